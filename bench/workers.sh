#!/bin/bash
# The workers on a delayed destination: initial mirror, no change and a
# tenth of the files changed (versions on), for brimlake at several worker
# counts (and any other builds) beside `rclone sync --transfers 16
# --checkers 16 --backup-dir` (which moves each old copy aside), with the
# operations delayfs counted. A quicker companion of run.sh's delayed part,
# for choosing the number of workers.
#
#   bench/workers.sh DELAY_US TOOLS...
#     TOOLS: name:program:threads, e.g. w16:build/bench/brimlake:16
#            (threads "default": BRIMLAKE_THREADS unset)
#
#   BRIMLAKE_BENCH_FILES=20000 or 5000   the tree (default 20000)
#   BRIMLAKE_BENCH_DELAY_ROUNDS=N        rounds (default 1); with more than
#                                        one, the medians and each one's
#                                        ratio to rclone's follow
#
# Needs root, /dev/fuse, libfuse3-dev and rclone (bench/setup.sh). The tree
# of 20,000 files of 1-16 KiB is the one run.sh uses (gentree DIR 25 40 20
# 1024-16384), the one of 5,000 files is gentree DIR 10 25 20 1024-16384;
# each is made once at $BRIMLAKE_BENCH_DIR/delayed-src[-5000] (default
# /tmp/brimlake-bench).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=${BRIMLAKE_BENCH_DIR:-/tmp/brimlake-bench}
DELAY=$1
shift
W=$(mktemp -d /tmp/brimlake-workers-bench.XXXXXX)
MNT=$W/mnt
BACK=$W/back
FILES=${BRIMLAKE_BENCH_FILES:-20000}
ROUNDS=${BRIMLAKE_BENCH_DELAY_ROUNDS:-1}
case $FILES in
  20000) SRC=$DIR/delayed-src; SHAPE="25 40 20" ;;
  5000) SRC=$DIR/delayed-src-5000; SHAPE="10 25 20" ;;
  *) echo "workers.sh: BRIMLAKE_BENCH_FILES is 20000 or 5000" >&2; exit 2 ;;
esac
mkdir -p "$MNT" "$BACK" "$DIR"
# shellcheck disable=SC2046
cc -O2 -o "$W/delayfs" "$HERE/delayfs.c" $(pkg-config --cflags --libs fuse3)
cc -O2 -o "$W/gentree" "$HERE/gentree.c"
# shellcheck disable=SC2086
[ -d "$SRC" ] || "$W/gentree" "$SRC" $SHAPE 1024-16384 >/dev/null
"$W/delayfs" -f -o delay="$DELAY",threads=64 "$BACK" "$MNT" 2>/dev/null &
trap 'fusermount3 -u "$MNT"; rm -rf "$W"' EXIT
for _ in $(seq 50); do mountpoint -q "$MNT" && break; sleep 0.1; done
find "$SRC/" -type f | sed "s|^$SRC//*||" | awk 'NR % 10 == 0' >"$W/change.list"
ops() { awk '/^total/{print $2}' "$MNT/.delayfs-stats"; }
timed() {  # name, scenario, command...
  local name=$1 scenario=$2
  shift 2
  : >"$MNT/.delayfs-stats"
  local s e t
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  t=$(echo "$e - $s" | bc)
  echo "$t" >>"$W/times.$name.$scenario"
  printf "%-8s %-10s %-12s %8.3f s  %8s operations\n" "$DELAY us" "$scenario" "$name" "$t" "$(ops)"
}
n=$(date +%s)
names=()
for round in $(seq "$ROUNDS"); do
  for runner in "$@" rclone; do
    name=${runner%%:*}
    [ "$round" -gt 1 ] || names+=("$name")
    rm -rf "${BACK:?}/$name" "${BACK:?}/$name-aside"
    sleep 1.2  # the kernel's entries from before expire
    if [ "$name" = rclone ]; then
      cmd=(rclone --config /dev/null sync "$SRC" "$MNT/$name" --transfers 16
        --checkers 16 --backup-dir "$MNT/$name-aside/$round")
    else
      prog=$(echo "$runner" | cut -d: -f2)
      threads=$(echo "$runner" | cut -d: -f3)
      cmd=(env BRIMLAKE_THREADS="$threads" "$prog" "$SRC" "$MNT/$name")
      [ "$threads" != default ] || cmd=(env -u BRIMLAKE_THREADS "$prog" "$SRC" "$MNT/$name")
    fi
    timed "$name" initial "${cmd[@]}"
    sleep 1.2
    timed "$name" nochange "${cmd[@]}"
    n=$((n + 1))
    "$W/gentree" -change "$SRC" "$W/change.list" "$n" >/dev/null
    sleep 1.2
    timed "$name" changed "${cmd[@]}"
  done
done
[ "$ROUNDS" -gt 1 ] || exit 0
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"  # median
echo "medians of $ROUNDS rounds, $FILES files, $DELAY us an operation (ratio to rclone)"
for scenario in initial nochange changed; do
  ref=$(median "$W/times.rclone.$scenario")
  for name in "${names[@]}"; do
    m=$(median "$W/times.$name.$scenario")
    printf "%-10s %-12s %8.3f s  %5.2f\n" "$scenario" "$name" "$m" "$(echo "$m / $ref" | bc -l)"
  done
done
