#!/bin/sh
# Checks that delayfs lets parallel callers wait side by side: 16 stats of
# 16 files, all at once, take about one delay; one after another, 16.
#
#   bench/delayfs-check.sh [DELAY_US]     (default 100000, a tenth of a second)
#
# Each stat is a process of its own, so below about 10 ms the start of the
# processes (a few ms for 16) hides the delay.
#
# Needs root, /dev/fuse and libfuse3-dev (bench/setup.sh installs it).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
DELAY=${1:-100000}
[ "$(id -u)" = 0 ] || { echo "skipped: mounting FUSE needs root" >&2; exit 0; }
[ -c /dev/fuse ] || { echo "skipped: no /dev/fuse" >&2; exit 0; }

T=$(mktemp -d /tmp/brimlake-delayfs-bench-check.XXXXXX)
trap 'fusermount3 -u "$T/mnt" 2>/dev/null || umount "$T/mnt" 2>/dev/null || true; rm -rf "$T"' EXIT
cc -O2 -Wall -o "$T/delayfs" "$HERE/delayfs.c" $(pkg-config --cflags --libs fuse3)
mkdir "$T/back" "$T/mnt"
for i in $(seq 1 16); do echo "$i" >"$T/back/f$i"; done

now() { date +%s%N; }
ms() { echo $((($2 - $1) / 1000000)); }

"$T/delayfs" -o delay="$DELAY" "$T/back" "$T/mnt"
stat "$T/mnt" >/dev/null   # the root's attributes, cached from here on
: >"$T/mnt/.delayfs-stats"
s=$(now)
for i in $(seq 1 16); do stat "$T/mnt/f$i" >/dev/null & done
wait
e=$(now)
par=$(ms "$s" "$e")
pops=$(tr '\n' ' ' <"$T/mnt/.delayfs-stats")
fusermount3 -u "$T/mnt"

"$T/delayfs" -o delay="$DELAY" "$T/back" "$T/mnt"
stat "$T/mnt" >/dev/null
: >"$T/mnt/.delayfs-stats"
s=$(now)
for i in $(seq 1 16); do stat "$T/mnt/f$i" >/dev/null; done
e=$(now)
ser=$(ms "$s" "$e")
sops=$(tr '\n' ' ' <"$T/mnt/.delayfs-stats")
fusermount3 -u "$T/mnt"

d=$((DELAY / 1000))
echo "delay $d ms: 16 parallel stats $par ms (requests: $pops)"
echo "            16 stats in a row $ser ms (requests: $sops)"
# About one delay: under two, whatever the start of 16 processes costs.
if [ "$par" -lt $((2 * d)) ] && [ "$ser" -ge $((16 * d)) ]; then
  echo "ok: parallel callers overlap"
else
  echo "FAILED: 16 parallel stats should take about one delay" >&2
  exit 1
fi
