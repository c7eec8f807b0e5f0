#!/usr/bin/env bash
# Builds brimlake on first use (and again whenever a source changed), then
# runs it: ./brimlake.sh <src> <dst>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build/quick"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  cmake -S "$here" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBRIMLAKE_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target brimlake >/dev/null
exec "$build/brimlake" "$@"
