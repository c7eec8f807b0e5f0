#!/bin/sh
# System calls per file for each scenario, brimlake beside the floor and its
# peers, counted with strace -c -f (Debian package strace). Uses the trees and
# the build that bench/run.sh made (run it first, either mode).
#
#   bench/syscalls.sh
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
DIR=${BRIMLAKE_BENCH_DIR:-/tmp/brimlake-bench}
BUILD=${BRIMLAKE_BENCH_BUILD:-$ROOT/build/bench}
BL=$BUILD/brimlake
FLOOR=$BUILD/tools/floor
command -v strace >/dev/null || { echo "missing: strace" >&2; exit 1; }
[ -x "$BL" ] && [ -d "$DIR/small/src" ] || { echo "run bench/run.sh first" >&2; exit 1; }

S=$DIR/small
OUT=$DIR/syscalls
rm -rf "$OUT"
mkdir -p "$OUT"
FILES=$(find "$S/src" -type f | wc -l)
CHANGED=$(wc -l <"$S/changed.list")

# count label files-divisor command...: one line, the calls per file by name.
count() {
  label=$1 per=$2; shift 2
  strace -c -f -o "$OUT/strace.txt" "$@" >/dev/null 2>&1 || true
  awk -v label="$label" -v per="$per" '
    $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      calls = $4; name = $NF
      total += calls
      if (calls / per >= 0.05) list = list sprintf(" %s %.2f", name, calls / per)
    }
    END { printf "%-34s %6.2f  |%s\n", label, total / per, list }' "$OUT/strace.txt"
}

echo "system calls per file ($FILES files; scenario 3 per changed file, $CHANGED)"
printf '%-34s %6s  | %s\n' "run" "total" "by call (those >= 0.05 per file)"
rm -rf "$OUT/dst-bl" "$OUT/dst-cp" "$OUT/dst-rs"
count "1 initial: brimlake" "$FILES" "$BL" "$S/src" "$OUT/dst-bl"
count "1 initial: cp -a" "$FILES" cp -a "$S/src" "$OUT/dst-cp"
count "1 initial: rsync -a" "$FILES" rsync -a "$S/src/" "$OUT/dst-rs/"
count "2 rescan: brimlake" "$FILES" "$BL" "$S/src" "$OUT/dst-bl"
count "2 rescan: floor" "$FILES" "$FLOOR" "$S/src" "$OUT/dst-bl"
count "2 rescan: rsync -a" "$FILES" rsync -a "$S/src/" "$OUT/dst-rs/"
n=$(($(cat "$S/counter" 2>/dev/null || echo 0) + 1000))
( cd "$S/src" && xargs -a "$S/changed.list" touch -m -d @$((1700000000 + n)) )
echo "$n" >"$S/counter"
count "3 changed: brimlake" "$CHANGED" "$BL" "$S/src" "$OUT/dst-bl"
count "3 changed: rsync --backup-dir" "$CHANGED" rsync -a --backup \
  --backup-dir="$OUT/rs-backup" "$S/src/" "$OUT/dst-rs/"
rm -rf "$OUT/big-bl" "$OUT/big-cp"
mkdir -p "$OUT/big-cp"
count "4 big file: brimlake" 1 "$BL" "$DIR/big/src" "$OUT/big-bl"
count "4 big file: cp" 1 cp "$DIR/big/src/big.bin" "$OUT/big-cp/big.bin"
rm -rf "$OUT"/dst-* "$OUT"/big-* "$OUT/rs-backup"
