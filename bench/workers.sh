#!/bin/bash
# The workers on a delayed destination: initial mirror, no change and a
# tenth of the files changed (versions on), one run each, for brimlake at
# several worker counts (and any other builds) beside rclone, with the
# operations delayfs counted. A quicker companion of run.sh's delayed part,
# for choosing the number of workers.
#
#   bench/workers.sh DELAY_US TOOLS...
#     TOOLS: name:program:threads, e.g. w16:build/bench/brimlake:16
#
# Needs root, /dev/fuse, libfuse3-dev and rclone (bench/setup.sh), and the
# tree of 20,000 files that run.sh makes (gentree DIR 25 40 20 1024-16384),
# at $BRIMLAKE_BENCH_DIR/delayed-src (default /tmp/brimlake-bench).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=${BRIMLAKE_BENCH_DIR:-/tmp/brimlake-bench}
DELAY=$1
shift
W=$(mktemp -d /tmp/brimlake-workers-bench.XXXXXX)
MNT=$W/mnt
BACK=$W/back
SRC=$DIR/delayed-src
mkdir -p "$MNT" "$BACK"
cc -O2 -o "$W/delayfs" "$HERE/delayfs.c" $(pkg-config --cflags --libs fuse3)
cc -O2 -o "$W/gentree" "$HERE/gentree.c"
[ -d "$SRC" ] || "$W/gentree" "$SRC" 25 40 20 1024-16384 >/dev/null
"$W/delayfs" -f -o delay="$DELAY",threads=64 "$BACK" "$MNT" 2>/dev/null &
trap 'fusermount3 -u "$MNT"; rm -rf "$W"' EXIT
for i in $(seq 50); do mountpoint -q "$MNT" && break; sleep 0.1; done
find "$SRC/" -type f | sed "s|^$SRC//*||" | awk 'NR % 10 == 0' >"$W/change.list"
ops() { awk '/^total/{print $2}' "$MNT/.delayfs-stats"; }
timed() {  # label, command...
  local label=$1
  shift
  : >"$MNT/.delayfs-stats"
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  printf "%-28s %8.2f s  %8s operations\n" "$label" "$(echo "$e - $s" | bc)" "$(ops)"
}
n=0
for runner in "$@" rclone; do
  name=${runner%%:*}
  rm -rf "${BACK:?}/$name"
  sleep 1.2  # the kernel's entries from before expire
  if [ "$name" = rclone ]; then
    cmd=(rclone sync "$SRC" "$MNT/$name" --transfers 16 --checkers 16)
  else
    prog=$(echo "$runner" | cut -d: -f2)
    threads=$(echo "$runner" | cut -d: -f3)
    cmd=(env BRIMLAKE_THREADS="$threads" "$prog" "$SRC" "$MNT/$name")
  fi
  timed "$DELAY us initial $name" "${cmd[@]}"
  sleep 1.2
  timed "$DELAY us no change $name" "${cmd[@]}"
  n=$((n + 1))
  "$W/gentree" -change "$SRC" "$W/change.list" $((1000 + n)) >/dev/null
  sleep 1.2
  timed "$DELAY us 10% changed $name" "${cmd[@]}"
done
