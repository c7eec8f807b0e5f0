#!/bin/sh
# brimlake benchmarks: one command, every scenario side by side with its
# peers, rounds alternating between the commands, medians and ratios at the
# end. Two parts: trees on the local disk, and a destination on delayfs (a
# FUSE passthrough that waits a set time before every operation, as a file
# server on a network does), at 0, 200 us and 1 ms a call.
#
#   bench/run.sh            full sizes (local part about 10 minutes; delayed
#                           part most of an hour, the 1 ms runs being most)
#   bench/run.sh quick      small sizes, to try it out (a few minutes)
#
# Environment:
#   BRIMLAKE_BENCH_DIR     where the trees go (default /tmp/brimlake-bench);
#                          the trees are kept and reused by later runs
#   BRIMLAKE_BENCH_BUILD   build folder for the program (default build/bench)
#   BRIMLAKE_BENCH_ROUNDS  rounds per scenario (default 5; the rescan runs
#                          three times as many)
#   BRIMLAKE_BENCH_PARTS   "local delayed" (default), or either one
#   BRIMLAKE_BENCH_DELAYS  delays of the delayed part in microseconds
#                          (default "0 200 1000")
#   BRIMLAKE_BENCH_DELAY_ROUNDS  rounds per delayed scenario below 1 ms
#                          (default 3; quick 1)
#   BRIMLAKE_BENCH_SLOW_ROUNDS   rounds per delayed scenario at 1 ms and
#                          more (default 1)
#
# brimlake runs as built (its default number of workers) and with
# BRIMLAKE_THREADS=1 ("brimlake-t1") in the local part.
#
# Needs: cmake, ninja, a C compiler, cp and the Debian packages that
# bench/setup.sh installs (hyperfine, time, rsync; for the delayed part
# libfuse3-dev, fuse3, rclone, and root with /dev/fuse, else it is skipped).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
MODE=${1:-full}
DIR=${BRIMLAKE_BENCH_DIR:-/tmp/brimlake-bench}
BUILD=${BRIMLAKE_BENCH_BUILD:-$ROOT/build/bench}
ROUNDS=${BRIMLAKE_BENCH_ROUNDS:-5}
PARTS=${BRIMLAKE_BENCH_PARTS:-local delayed}
DELAYS=${BRIMLAKE_BENCH_DELAYS:-0 200 1000}
SLOWROUNDS=${BRIMLAKE_BENCH_SLOW_ROUNDS:-1}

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
    NET="20 50 20 1024-16384" # 20,000 files of 1-16 KiB, 1,020 folders
    NETFILES=20000
    MB="1 1 200 4194304"      # 200 files of 4 MiB
    MBFILES=200
    DROUNDS=${BRIMLAKE_BENCH_DELAY_ROUNDS:-3}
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
    NET="5 10 20 1024-16384"  # 1,000 files, 55 folders
    NETFILES=1000
    MB="1 1 20 4194304"       # 20 files of 4 MiB
    MBFILES=20
    DROUNDS=${BRIMLAKE_BENCH_DELAY_ROUNDS:-1}
    ;;
  *) echo "usage: $0 [full|quick]" >&2; exit 2 ;;
esac

has() { case " $PARTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
if command -v dpkg-query >/dev/null; then
  sh "$HERE/setup.sh" || echo "== could not install; going on with what is here" >&2
fi
for tool in hyperfine rsync cp cmake cc; do
  command -v $tool >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (package time)" >&2; exit 1; }
if has delayed; then
  why=""
  [ "$(id -u)" = 0 ] || why="mounting FUSE needs root"
  [ -n "$why" ] || [ -c /dev/fuse ] || why="no /dev/fuse"
  for tool in rclone fusermount3 pkg-config; do
    [ -n "$why" ] || command -v $tool >/dev/null || why="missing: $tool"
  done
  [ -n "$why" ] || pkg-config --exists fuse3 || why="missing: libfuse3-dev"
  if [ -n "$why" ]; then
    echo "== delayed destination skipped: $why" >&2
    PARTS=$(echo " $PARTS " | sed 's/ delayed / /')
  fi
fi

# ---- build: the program as shipped, the same with fsync before naming each
# copy, and the bench's own tools.
echo "== building"
build() {  # folder, extra cmake arguments
  b=$1; shift
  cmake -S "$ROOT" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBRIMLAKE_TESTS=OFF "$@" >/dev/null
  cmake --build "$b" --target brimlake -j6 >/dev/null
}
build "$BUILD"
build "$BUILD-fsync" -DCMAKE_CXX_FLAGS=-DBRIMLAKE_FSYNC=1
mkdir -p "$BUILD/tools"
cc -O2 -o "$BUILD/tools/gentree" "$HERE/gentree.c"
cc -O2 -o "$BUILD/tools/floor" "$HERE/floor.c"
if has delayed; then
  # shellcheck disable=SC2046
  cc -O2 -o "$BUILD/tools/delayfs" "$HERE/delayfs.c" $(pkg-config --cflags --libs fuse3)
fi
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
    rm -rf "${DIR:?}/$name" "$DIR/$name.made"
    mkdir -p "$DIR/$name"
    "$GEN" "$DIR/$name/src" "$@"
    echo "$*" >"$DIR/$name.made"
  fi
}
if has local; then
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
fi
if has delayed; then
  tree net $NET
  tree mb $MB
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

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"  # median

line() { printf '%-44s %-15s %12s %10s\n' "$@"; }
# Each row's ratio is its median over the reference row's median (the row
# shown as 1).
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

cd "$DIR"
T1="env BRIMLAKE_THREADS=1 $BL"

# ================= local disk
if has local; then
S=$DIR/small
B=$DIR/big

# 1. Initial mirror of the small-file tree.
scenario initial "$ROUNDS" \
  -n brimlake --prepare "$(prep i-bl "rm -rf $S/dst-bl; sync")" "$BL $S/src $S/dst-bl" \
  -n brimlake-t1 --prepare "$(prep i-bl)" "$T1 $S/src $S/dst-bl" \
  -n cp-a --prepare "$(prep i-cp "rm -rf $S/dst-cp; sync")" "cp -a $S/src $S/dst-cp" \
  -n rsync-a --prepare "$(prep i-rs "rm -rf $S/dst-rs; sync")" "rsync -a $S/src/ $S/dst-rs/"

# 2. No-change rescan of the same, against the mirrors that scenario 1 left.
scenario rescan $((ROUNDS * 3)) \
  -n brimlake "$BL $S/src $S/dst-bl" \
  -n brimlake-t1 "$T1 $S/src $S/dst-bl" \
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
  -n brimlake-t1 --prepare "$(prep c-bl)" "$T1 $S/src $S/dst-bl" \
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
  -n brimlake-t1 --prepare "$(prep v-bl)" "$T1 $V/src $V/dst-bl" \
  -n rsync-backup --prepare "$(prep v-rs "$touchver; rm -rf $V/rs-backup; sync")" \
    "rsync -a --backup --backup-dir=$V/rs-backup $V/src/ $V/dst-rs/"

# 4. One big file.
mkdir -p "$B/dst-cp"
scenario big "$ROUNDS" \
  -n brimlake --prepare "$(prep b-bl "rm -rf $B/dst-bl; sync")" "$BL $B/src $B/dst-bl" \
  -n brimlake-t1 --prepare "$(prep b-bl)" "$T1 $B/src $B/dst-bl" \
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
    for tool in brimlake brimlake-t1 rsync-a; do
      rm -rf "$DIR/$t/dst"
      case $tool in
        rsync-a) set -- rsync -a "$DIR/$t/src/" "$DIR/$t/dst/" ;;
        *) set -- "$BL" "$DIR/$t/src" "$DIR/$t/dst" ;;
      esac
      # env before time, so that its own start is not what is measured
      one=""
      [ "$tool" != brimlake-t1 ] || one="env BRIMLAKE_THREADS=1"
      $one \
        /usr/bin/time -f %M -o "$RES/time.out" "$@" >/dev/null
      cat "$RES/time.out" >>"$RES/rss.$t.$tool"
    done
  done
done
rm -rf "$DIR/rssa/dst" "$DIR/rssb/dst"
fi

# ================= delayed destination
# The destination's folders live in $DIR/delayed and are seen through
# delayfs, mounted afresh before every run (so every run starts with cold
# caches and its own counts) at a mount point of its own in a temporary
# folder, unmounted at exit whatever happens.
if has delayed; then
DFS=$BUILD/tools/delayfs
BACK=$DIR/delayed
N=$DIR/net
MBT=$DIR/mb
OPS=$RES/ops
mkdir -p "$BACK" "$OPS"
MT=$(mktemp -d /tmp/brimlake-delayfs-bench.XXXXXX)
MNT=$MT/mnt
mkdir "$MNT"
unmount() {
  if mountpoint -q "$MNT"; then
    fusermount3 -u "$MNT" 2>/dev/null || umount -l "$MNT"
  fi
}
trap 'unmount; rmdir "$MNT" "$MT" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

# remount DELAY: a fresh delayfs over the destinations.
cat >"$RES/remount.sh" <<REMOUNT
if mountpoint -q $MNT; then fusermount3 -u $MNT; fi
$DFS -o delay=\$1 $BACK $MNT
REMOUNT
# counted FILE COMMAND...: runs the command, then keeps delayfs's counts.
cat >"$RES/counted.sh" <<COUNTED
out=\$1; shift
"\$@"; rc=\$?
cat $MNT/.delayfs-stats >"\$out"
exit \$rc
COUNTED

( cd "$N/src" && find . -type f -name 'f*0.dat' | sort >"$N/changed.list" )
[ -f "$N/counter" ] || echo 0 >"$N/counter"
# Same size, new bytes and a new time: rclone, which compares the contents
# when only the time differs, copies them too.
change="n=\$((\$(cat $N/counter) + 1)); echo \$n >$N/counter; \
$GEN -change $N/src $N/changed.list \$n"
RC="rclone --config /dev/null sync --transfers 16 --checkers 16"

for d in $DELAYS; do
  rounds=$DROUNDS
  [ "$d" -lt 1000 ] || rounds=$SLOWROUNDS
  c() { echo "sh $RES/counted.sh $OPS/d$d-$1"; }  # c scenario.command
  m="sh $RES/remount.sh $d"

  scenario "d$d-initial" "$rounds" \
    -n brimlake --prepare "$(prep "di$d-bl" "rm -rf $BACK/bl; sync; $m")" \
      "$(c initial.brimlake) $BL $N/src $MNT/bl" \
    -n rsync-a --prepare "$(prep "di$d-rs" "rm -rf $BACK/rs; sync; $m")" \
      "$(c initial.rsync-a) rsync -a $N/src/ $MNT/rs/" \
    -n rclone --prepare "$(prep "di$d-rc" "rm -rf $BACK/rc; sync; $m")" \
      "$(c initial.rclone) $RC $N/src $MNT/rc" \
    -n cp-a --prepare "$(prep "di$d-cp" "rm -rf $BACK/cp; sync; $m")" \
      "$(c initial.cp-a) cp -a $N/src $MNT/cp"

  scenario "d$d-nochange" "$rounds" \
    -n brimlake --prepare "$(prep "dn$d" "sync; $m")" "$(c nochange.brimlake) $BL $N/src $MNT/bl" \
    -n rsync-a --prepare "$(prep "dn$d")" "$(c nochange.rsync-a) rsync -a $N/src/ $MNT/rs/" \
    -n rclone --prepare "$(prep "dn$d")" "$(c nochange.rclone) $RC $N/src $MNT/rc"

  scenario "d$d-changed" "$rounds" \
    -n brimlake --prepare "$(prep "dc$d-bl" "$change; rm -rf $BACK/bl/_BRIMLAKE_; sync; $m")" \
      "$(c changed.brimlake) $BL $N/src $MNT/bl" \
    -n rsync-a --prepare "$(prep "dc$d" "$change; sync; $m")" \
      "$(c changed.rsync-a) rsync -a $N/src/ $MNT/rs/" \
    -n rclone --prepare "$(prep "dc$d-rc" "$change; rm -rf $BACK/rc-aside; sync; $m")" \
      "$(c changed.rclone) $RC --backup-dir $MNT/rc-aside $N/src $MNT/rc"

  scenario "d$d-big" "$rounds" \
    -n brimlake --prepare "$(prep "db$d-bl" "rm -rf $BACK/mb-bl; sync; $m")" \
      "$(c big.brimlake) $BL $MBT/src $MNT/mb-bl" \
    -n rsync-a --prepare "$(prep "db$d-rs" "rm -rf $BACK/mb-rs; sync; $m")" \
      "$(c big.rsync-a) rsync -a $MBT/src/ $MNT/mb-rs/" \
    -n rclone --prepare "$(prep "db$d-rc" "rm -rf $BACK/mb-rc; sync; $m")" \
      "$(c big.rclone) $RC $MBT/src $MNT/mb-rc" \
    -n cp-a --prepare "$(prep "db$d-cp" "rm -rf $BACK/mb-cp; sync; $m")" \
      "$(c big.cp-a) cp -a $MBT/src $MNT/mb-cp"
done
unmount
fi

# ---- the tables
echo
if has local; then
echo "brimlake benchmarks ($MODE), local disk, medians of $ROUNDS rounds (rescan: $((ROUNDS * 3)))"
line "scenario" "command" "median" "ratio"
# brimlake's ratio is the figure the targets speak of.
row "1 initial mirror, $SMALLFILES x 512 B" initial cp-a
row "2 no-change rescan" rescan floor
row "3 10% changed, versioning on" changed rsync-backup
row "3b versioned update, $VERFILES x 16 KiB, 10%" versioned rsync-backup
row "4 one $BIGMIB MiB file" big cp
row "fsync before naming, $RSSAFILES files" fsync brimlake
echo
printf '%-44s %-15s %12s %12s\n' "5 peak RSS, initial mirror" "command" "$RSSAFILES files" "$RSSBFILES files"
for tool in brimlake brimlake-t1 rsync-a; do
  a=$(median "$RES/rss.rssa.$tool")
  b=$(median "$RES/rss.rssb.$tool")
  printf '%-44s %-15s %9s KiB %9s KiB   (growth %s KiB)\n' "" "$tool" "$a" "$b" $((b - a))
done
echo
fi

if has delayed; then
# ops SCENARIO FILES: delayfs's counts of each command's last run, per file.
ops() {
  for f in "$OPS/$1".*; do
    name=${f##*/$1.}
    awk -v name="$name" -v per="$2" '
      $1 == "total" { total = $2; next }
      $2 / per >= 0.05 { list = list sprintf(" %s %.2f", $1, $2 / per) }
      END { printf "  %-15s %6.2f |%s\n", name, total / per, list }' "$f"
  done
}
for d in $DELAYS; do
  rounds=$DROUNDS
  [ "$d" -lt 1000 ] || rounds=$SLOWROUNDS
  echo "brimlake benchmarks ($MODE), destination on delayfs at $d us an operation, medians of $rounds rounds"
  line "scenario" "command" "median" "ratio"
  row "initial mirror, $NETFILES x 1-16 KiB" "d$d-initial" rclone
  row "no change" "d$d-nochange" rclone
  row "10% changed (versions; rclone --backup-dir)" "d$d-changed" rclone
  row "initial mirror, $MBFILES x 4 MiB" "d$d-big" rclone
  echo "operations per file (delayfs's counts, last round; the tree's files, or the 4 MiB files)"
  for sc in initial nochange changed; do
    echo " $sc"
    ops "d$d-$sc" "$NETFILES"
  done
  echo " 4 MiB files"
  ops "d$d-big" "$MBFILES"
  echo
done
fi
