#!/bin/bash
# The workers' targets on this machine, one command each part:
#   local  50,000 files of 512 bytes (gentree 50 20 50 512) on the local
#          disk: initial mirror, no change, a tenth of the files changed with
#          versions on; brimlake with its default number of workers and with
#          BRIMLAKE_THREADS=1, beside `cp -a` (initial) and `rsync -a --backup
#          --backup-dir` (changed);
#   wine   the same three for brimlake.exe under Wine, default and one
#          worker (needs build/windows/brimlake.exe and the Wine prefix that
#          scripts/test-windows.sh makes);
#   rss    peak resident memory (/usr/bin/time -f %M) of an initial mirror
#          and of a run with no change at 1,000,000 files of 512 bytes
#          (gentree 100 100 100 512, about 8 GiB of disk for the two trees).
#
#   bench/targets.sh [local] [wine] [rss]      (none named: all three)
#
# BRIMLAKE_BENCH_ROUNDS sets the rounds (default 5; Wine 3). Each round
# runs every command once, one after another; the table gives medians and
# each one's ratio to the row named after "vs". Trees live in
# $BRIMLAKE_BENCH_DIR (default /tmp/brimlake-bench) and are kept.
# bench/workers.sh measures the delayed destination.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
DIR=${BRIMLAKE_BENCH_DIR:-/tmp/brimlake-bench}
BUILD=${BRIMLAKE_BENCH_BUILD:-$ROOT/build/bench}
ROUNDS=${BRIMLAKE_BENCH_ROUNDS:-5}
PARTS=${*:-local wine rss}
has() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }

mkdir -p "$DIR" "$BUILD/tools"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRIMLAKE_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target brimlake >/dev/null
cc -O2 -o "$BUILD/tools/gentree" "$HERE/gentree.c"
BL=$BUILD/brimlake
GEN=$BUILD/tools/gentree
RES=$(mktemp -d /tmp/brimlake-targets.XXXXXX)
trap 'rm -rf "$RES"' EXIT

tree() {  # folder, gentree shape
  local d=$1
  shift
  if [ "$(cat "$d.made" 2>/dev/null)" != "$*" ]; then
    echo "== generating $d ($*)"
    rm -rf "$d" "$d.made"
    mkdir -p "$d"
    "$GEN" "$d/src" "$@" >/dev/null
    (cd "$d/src" && find . -type f | awk 'NR % 10 == 0') >"$d/change.list"
    echo "$*" >"$d.made"
  fi
}

# timed scenario name command...: one run, its wall time kept.
timed() {
  local sc=$1 name=$2 s e
  shift 2
  s=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  e=$(date +%s%N)
  echo "$(((e - s) / 1000))" >>"$RES/$sc.$name"
}
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"  # median
table() {  # title, reference, scenario:label...
  local title=$1 ref=$2 sc label f name m r
  shift 2
  echo "$title, medians (ratio to $ref)"
  for arg in "$@"; do
    sc=${arg%%:*} label=${arg#*:}
    r=$(median "$RES/$sc.$ref")
    for f in "$RES/$sc".*; do
      name=${f##*/"$sc".}
      m=$(median "$f")
      printf '  %-34s %-14s %10.1f ms %6.2f\n' "$label" "$name" \
        "$(echo "$m / 1000" | bc -l)" "$(echo "$m / $r" | bc -l)"
    done
  done
}

# Each runner (name=command prefix; the command gets source and
# destination) once, each on a destination of its own; clear: what is
# removed first below that destination ("" the whole destination, "-"
# nothing).
runeach() {  # tag, tree folder, path spelling function, clear, runners...
  local tag=$1 t=$2 spell=$3 clear=$4 name cmd
  shift 4
  for runner in "$@"; do
    name=${runner%%=*} cmd=${runner#*=}
    if [ "$clear" != - ]; then
      rm -rf "$t/dst-$name$clear"
      sync
    fi
    # shellcheck disable=SC2086
    timed "$tag" "$name" $cmd "$($spell "$t/src")" "$($spell "$t/dst-$name")"
  done
}

# The three scenarios, in rounds; on the local disk cp -a and rsync beside
# them.
scenarios() {  # tag, tree folder, path spelling function, runners...
  local tag=$1 t=$2 spell=$3 n r
  shift 3
  n=$(date +%s)
  # rsync's mirror, made once before the first change (untimed)
  [ "$tag" != local ] || [ -d "$t/dst-rs" ] || rsync -a "$t/src/" "$t/dst-rs/"
  for r in $(seq "$ROUNDS"); do
    runeach "$tag-initial" "$t" "$spell" "" "$@"
    if [ "$tag" = local ]; then
      rm -rf "$t/dst-cp"
      sync
      timed "$tag-initial" cp-a cp -a "$t/src" "$t/dst-cp"
    fi
    runeach "$tag-nochange" "$t" "$spell" - "$@"
    n=$((n + 1))
    "$GEN" -change "$t/src" "$t/change.list" "$n" >/dev/null
    runeach "$tag-changed" "$t" "$spell" /_BRIMLAKE_ "$@"
    if [ "$tag" = local ]; then
      rm -rf "$t/aside"
      sync
      timed "$tag-changed" rsync-backup rsync -a --backup --backup-dir="$t/aside" \
        "$t/src/" "$t/dst-rs/"
    fi
  done
}
asis() { echo "$1"; }
onwine() { echo "Z:${1//\//\\}"; }

T50=$DIR/t50k
if has local || has wine; then tree "$T50" 50 20 50 512; fi

if has local; then
  echo "== local: $ROUNDS rounds"
  scenarios local "$T50" asis "brimlake=env -u BRIMLAKE_THREADS $BL" \
    "brimlake-t1=env BRIMLAKE_THREADS=1 $BL"
  table "local disk, 50,000 x 512 B" brimlake-t1 local-initial:initial \
    local-nochange:"no change" local-changed:"10% changed, versions"
  echo "  (cp -a and rsync-backup above are the yardsticks of initial and changed)"
fi

if has wine; then
  EXE=$ROOT/build/windows/brimlake.exe
  WINE=${BRIMLAKE_WINE:-/usr/lib/wine/wine64}
  export WINEPREFIX=${WINEPREFIX:-$ROOT/build/windows/wineprefix} WINEDEBUG=-all
  if [ ! -x "$EXE" ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== wine: skipped (build/windows/brimlake.exe or its Wine prefix is missing:" \
      "run scripts/test-windows.sh first)"
  else
    ROUNDS=${BRIMLAKE_BENCH_ROUNDS:-3}
    wineserver=$(dirname "$WINE")/wineserver
    "$wineserver" -p  # kept running: no run pays for its start
    echo "== wine: $ROUNDS rounds"
    scenarios wine "$T50" onwine "brimlake.exe=env -u BRIMLAKE_THREADS $WINE $EXE" \
      "brimlake.exe-t1=env BRIMLAKE_THREADS=1 $WINE $EXE"
    "$wineserver" -k || true
    table "under Wine, 50,000 x 512 B" brimlake.exe-t1 wine-initial:initial \
      wine-nochange:"no change" wine-changed:"10% changed, versions"
  fi
fi

if has rss; then
  T1M=$DIR/t1m
  tree "$T1M" 100 100 100 512
  echo "== rss: peak resident memory at 1,000,000 files"
  for threads in default 1; do
    one="env -u BRIMLAKE_THREADS"
    [ "$threads" = default ] || one="env BRIMLAKE_THREADS=$threads"
    rm -rf "$T1M/dst"
    sync
    s=$(date +%s%N)
    $one /usr/bin/time -f %M -o "$RES/rss" "$BL" "$T1M/src" "$T1M/dst" >/dev/null || true
    e=$(date +%s%N)
    printf '  initial, workers %-8s %8s KiB %8.1f s\n' "$threads" "$(cat "$RES/rss")" \
      "$(echo "($e - $s) / 1000000000" | bc -l)"
    s=$(date +%s%N)
    $one /usr/bin/time -f %M -o "$RES/rss" "$BL" "$T1M/src" "$T1M/dst" >/dev/null || true
    e=$(date +%s%N)
    printf '  no change, workers %-6s %8s KiB %8.1f s\n' "$threads" "$(cat "$RES/rss")" \
      "$(echo "($e - $s) / 1000000000" | bc -l)"
  done
  rm -rf "$T1M/dst"
fi
