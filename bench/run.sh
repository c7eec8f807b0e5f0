#!/bin/sh
# brimlake benchmarks: one command, every scenario side by side with its
# peers, rounds alternating between the commands, medians and ratios at the
# end.
#
#   bench/run.sh            full sizes (a few minutes)
#   bench/run.sh quick      small sizes, to try it out
#
# Environment:
#   BRIMLAKE_BENCH_DIR     where the trees go (default /tmp/brimlake-bench);
#                          the trees are kept and reused by later runs
#   BRIMLAKE_BENCH_BUILD   build folder for the program (default build/bench)
#   BRIMLAKE_BENCH_ROUNDS  rounds per scenario (default 5; the rescan runs
#                          three times as many)
#
# Needs: cmake, ninja, a C compiler, hyperfine, /usr/bin/time, rsync, cp.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
MODE=${1:-full}
DIR=${BRIMLAKE_BENCH_DIR:-/tmp/brimlake-bench}
BUILD=${BRIMLAKE_BENCH_BUILD:-$ROOT/build/bench}
ROUNDS=${BRIMLAKE_BENCH_ROUNDS:-5}

case $MODE in
  full)
    SMALL="40 50 50 512"      # 100,000 files of 512 bytes, 2,000 leaf folders
    SMALLFILES=100000
    BIGMIB=1024
    RSSA="10 20 50 512"       # 10,000 files
    RSSAFILES=10000
    RSSB="40 100 50 512"      # 200,000 files
    RSSBFILES=200000
    VER="20 20 50 16384"      # 20,000 files of 16 KiB
    VERFILES=20000
    ;;
  quick)
    SMALL="10 20 50 512"      # 10,000 files
    SMALLFILES=10000
    BIGMIB=128
    RSSA="2 10 50 512"        # 1,000 files
    RSSAFILES=1000
    RSSB="8 50 50 512"        # 20,000 files
    RSSBFILES=20000
    VER="4 10 50 16384"       # 2,000 files of 16 KiB
    VERFILES=2000
    ;;
  *) echo "usage: $0 [full|quick]" >&2; exit 2 ;;
esac

for tool in hyperfine rsync cp cmake cc; do
  command -v $tool >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (package time)" >&2; exit 1; }

# ---- build: the program as shipped, the same with fsync before naming each
# copy, and the bench's own tools.
echo "== building"
build() {  # folder, extra cmake arguments
  b=$1; shift
  cmake -S "$ROOT" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBRIMLAKE_TESTS=OFF "$@" >/dev/null
  cmake --build "$b" --target brimlake >/dev/null
}
build "$BUILD"
build "$BUILD-fsync" -DCMAKE_CXX_FLAGS=-DBRIMLAKE_FSYNC=1
mkdir -p "$BUILD/tools"
cc -O2 -o "$BUILD/tools/gentree" "$HERE/gentree.c"
cc -O2 -o "$BUILD/tools/floor" "$HERE/floor.c"
BL=$BUILD/brimlake
BLF=$BUILD-fsync/brimlake
GEN=$BUILD/tools/gentree
FLOOR=$BUILD/tools/floor

# ---- trees, generated once per size and kept.
mkdir -p "$DIR"
tree() {  # name, gentree arguments
  name=$1; shift
  if [ "$(cat "$DIR/$name.made" 2>/dev/null)" != "$*" ]; then
    echo "== generating $name ($*)"
    rm -rf "$DIR/$name" "$DIR/$name.made"
    mkdir -p "$DIR/$name"
    "$GEN" "$DIR/$name/src" "$@"
    echo "$*" >"$DIR/$name.made"
  fi
}
tree small $SMALL
tree rssa $RSSA
tree rssb $RSSB
tree ver $VER
if [ "$(cat "$DIR/big.made" 2>/dev/null)" != "$BIGMIB" ]; then
  echo "== generating big ($BIGMIB MiB)"
  rm -rf "$DIR/big" "$DIR/big.made"
  mkdir -p "$DIR/big/src"
  "$GEN" -big "$DIR/big/src/big.bin" "$BIGMIB"
  echo "$BIGMIB" >"$DIR/big.made"
fi

RES=$DIR/results
rm -rf "$RES"
mkdir -p "$RES"

# ---- one scenario: rounds of one run of each command in turn, each with
# its own preparation (untimed). Arguments: scenario, rounds, then
# hyperfine's own: -n name [--prepare preparation] command, for each command.
scenario() {
  sc=$1; rounds=$2; shift 2
  echo "== $sc: $rounds rounds"
  r=0
  while [ $r -lt "$rounds" ]; do
    r=$((r + 1))
    hyperfine -N --style none --runs 1 --export-csv "$RES/round.csv" \
      "$@" >/dev/null 2>"$RES/hyperfine.err" ||
      { cat "$RES/hyperfine.err" >&2; exit 1; }
    # command,mean,stddev,median,user,system,min,max: one run, so mean is it.
    tail -n +2 "$RES/round.csv" | while IFS=, read -r name mean rest; do
      echo "$mean" >>"$RES/$sc.$name"
    done
  done
}

# A preparation as a script of its own (hyperfine runs commands and
# preparations without a shell here): prep name 'shell text' prints the
# command that runs it.
prep() {
  [ $# -lt 2 ] || printf '%s\n' "$2" >"$RES/prep-$1.sh"
  echo "sh $RES/prep-$1.sh"
}

median() {  # file of numbers, one a line
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

S=$DIR/small
B=$DIR/big
cd "$DIR"

# 1. Initial mirror of the small-file tree.
scenario initial "$ROUNDS" \
  -n brimlake --prepare "$(prep i-bl "rm -rf $S/dst-bl; sync")" "$BL $S/src $S/dst-bl" \
  -n cp-a --prepare "$(prep i-cp "rm -rf $S/dst-cp; sync")" "cp -a $S/src $S/dst-cp" \
  -n rsync-a --prepare "$(prep i-rs "rm -rf $S/dst-rs; sync")" "rsync -a $S/src/ $S/dst-rs/"

# 2. No-change rescan of the same, against the mirrors that scenario 1 left.
scenario rescan $((ROUNDS * 3)) \
  -n brimlake "$BL $S/src $S/dst-bl" \
  -n floor "$FLOOR $S/src $S/dst-bl" \
  -n rsync-a "rsync -a $S/src/ $S/dst-rs/"

# 3. A tenth of the files changed (a new last-write time on every file whose
# number ends in 0), versioning on. Each preparation gives those files a time
# not used before and removes the saved versions of the run before.
( cd "$S/src" && find . -type f -name 'f*0.dat' | sort >"$S/changed.list" )
echo 0 >"$S/counter"
touchchanged="n=\$((\$(cat $S/counter) + 1)); echo \$n >$S/counter; \
cd $S/src && xargs -a $S/changed.list touch -m -d @\$((1700000000 + n))"
scenario changed "$ROUNDS" \
  -n brimlake --prepare "$(prep c-bl "$touchchanged; rm -rf $S/dst-bl/_BRIMLAKE_; sync")" \
    "$BL $S/src $S/dst-bl" \
  -n rsync-backup --prepare "$(prep c-rs "$touchchanged; rm -rf $S/rs-backup; sync")" \
    "rsync -a --backup --backup-dir=$S/rs-backup $S/src/ $S/dst-rs/"

# 3b. The versioned update: 16 KiB files, a tenth of them changed, versioning
# on, as 3 (the mirrors are made first, untimed).
V=$DIR/ver
[ -d "$V/dst-bl" ] || "$BL" "$V/src" "$V/dst-bl" >/dev/null
[ -d "$V/dst-rs" ] || rsync -a "$V/src/" "$V/dst-rs/"
( cd "$V/src" && find . -type f -name 'f*0.dat' | sort >"$V/changed.list" )
[ -f "$V/counter" ] || echo 0 >"$V/counter"
touchver="n=\$((\$(cat $V/counter) + 1)); echo \$n >$V/counter; \
cd $V/src && xargs -a $V/changed.list touch -m -d @\$((1700000000 + n))"
scenario versioned "$ROUNDS" \
  -n brimlake --prepare "$(prep v-bl "$touchver; rm -rf $V/dst-bl/_BRIMLAKE_; sync")" \
    "$BL $V/src $V/dst-bl" \
  -n rsync-backup --prepare "$(prep v-rs "$touchver; rm -rf $V/rs-backup; sync")" \
    "rsync -a --backup --backup-dir=$V/rs-backup $V/src/ $V/dst-rs/"

# 4. One big file.
mkdir -p "$B/dst-cp"
scenario big "$ROUNDS" \
  -n brimlake --prepare "$(prep b-bl "rm -rf $B/dst-bl; sync")" "$BL $B/src $B/dst-bl" \
  -n cp --prepare "$(prep b-cp "rm -f $B/dst-cp/big.bin; sync")" "cp $B/src/big.bin $B/dst-cp/big.bin"

# Flushing each copy before it is named, on the smaller tree.
R=$DIR/rssa
scenario fsync "$ROUNDS" \
  -n brimlake --prepare "$(prep f-bl "rm -rf $R/dst-bl; sync")" "$BL $R/src $R/dst-bl" \
  -n brimlake-fsync --prepare "$(prep f-bl)" "$BLF $R/src $R/dst-bl"

# 5. Peak resident memory of an initial mirror, small and large tree.
echo "== rss: 3 rounds"
for r in 1 2 3; do
  for t in rssa rssb; do
    rm -rf "$DIR/$t/dst-bl" "$DIR/$t/dst-rs"
    /usr/bin/time -f %M -o "$RES/time.out" "$BL" "$DIR/$t/src" "$DIR/$t/dst-bl" >/dev/null
    cat "$RES/time.out" >>"$RES/rss.$t.brimlake"
    /usr/bin/time -f %M -o "$RES/time.out" rsync -a "$DIR/$t/src/" "$DIR/$t/dst-rs/"
    cat "$RES/time.out" >>"$RES/rss.$t.rsync-a"
  done
done

# ---- the table
line() { printf '%-44s %-15s %12s %10s\n' "$@"; }
echo
echo "brimlake benchmarks ($MODE), medians of $ROUNDS rounds (rescan: $((ROUNDS * 3)))"
line "scenario" "command" "median" "ratio"
row() {  # label, scenario, reference command
  label=$1 sc=$2 ref=$3
  refm=$(median "$RES/$sc.$ref")
  for f in "$RES/$sc".*; do
    name=${f##*/$sc.}
    m=$(median "$f")
    ratio=$(awk -v a="$m" -v b="$refm" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    line "$label" "$name" "$(awk -v m="$m" 'BEGIN { printf "%.3f s", m }')" \
      "$( [ "$name" = "$ref" ] && echo "1" || echo "$ratio")"
    label=""
  done
}
# Each row's ratio is its median over the reference row's median (the row
# shown as 1): brimlake's ratio is the figure the targets speak of.
row "1 initial mirror, $SMALLFILES x 512 B" initial cp-a
row "2 no-change rescan" rescan floor
row "3 10% changed, versioning on" changed rsync-backup
row "3b versioned update, $VERFILES x 16 KiB, 10%" versioned rsync-backup
row "4 one $BIGMIB MiB file" big cp
row "fsync before naming, $RSSAFILES files" fsync brimlake
echo
printf '%-44s %-15s %12s %12s\n' "5 peak RSS, initial mirror" "command" "$RSSAFILES files" "$RSSBFILES files"
for tool in brimlake rsync-a; do
  a=$(median "$RES/rss.rssa.$tool")
  b=$(median "$RES/rss.rssb.$tool")
  printf '%-44s %-15s %9s KiB %9s KiB   (growth %s KiB)\n' "" "$tool" "$a" "$b" $((b - a))
done
