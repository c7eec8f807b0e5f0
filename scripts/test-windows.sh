#!/usr/bin/env bash
# The Windows program's tests, on Linux:
#   1. cross-builds build/windows/brimlake.exe and the unit tests (windows
#      preset, mingw-w64);
#   2. makes the Wine prefix of that build (build/windows/wineprefix) once;
#   3. runs the unit tests under Wine (CTest runs them through Wine);
#   4. builds the end-to-end suite natively (the release preset's, which
#      scripts/test has built already) and runs all of it against
#      brimlake.exe (and brimlake-versions.exe) under Wine, paths spelled
#      Z:\....
# Needs g++-mingw-w64-x86-64-posix, wine64 and wine64-preloader (scripts/test
# installs them).
# Headless: nothing here needs a display; the one case that shows the usage
# box as a window brings its own (xvfb-run), or is skipped.
#
#   BRIMLAKE_WINE=/path/to/wine64   another Wine loader
#   E2E_FILTER='Windows*'           a GoogleTest filter for the e2e suite
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${BRIMLAKE_JOBS:-${JOBS:-$(nproc)}}

wine=${BRIMLAKE_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
for need in x86_64-w64-mingw32-g++-posix "$wine" "$wineserver"; do
  if ! command -v "$need" >/dev/null 2>&1; then
    echo "test-windows: $need is missing (apt-get install" \
      "g++-mingw-w64-x86-64-posix wine64 wine64-preloader)" >&2
    exit 1
  fi
done
# Wine's preloader, which the loader runs itself through when it is beside
# it: it reserves the Windows address ranges before anything else is
# mapped. Without it (Debian's wine64 only suggests wine64-preloader), the
# loader's own heap, which Linux places anywhere in the gigabyte above the
# loader (0x7d000000), now and then covers 0x7ffe0000, where Wine must map
# the shared user data: that process then ends at once with status 1 and no
# output ("failed to map the shared user data: c0000018", an error that
# WINEDEBUG=-all keeps quiet): about one start in 5000, of either program.
preloader=$(readlink -f "$(command -v "$wine")")-preloader
if [ ! -x "$preloader" ]; then
  echo "test-windows: $preloader is missing (apt-get install" \
    "wine64-preloader): without it one Wine start in thousands fails" >&2
  exit 1
fi

export WINEPREFIX=$top/build/windows/wineprefix
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko: nothing asks to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

status=0
fail() {
  echo "== windows: $1 FAILED"
  status=1
}

stopwine() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap stopwine EXIT

echo "== windows: build ($("$wine" --version))"
cmake --preset windows -DBRIMLAKE_WINE="$wine" >/dev/null
cmake --build --preset windows -j "$jobs"
for exe in brimlake.exe brimlake-versions.exe; do
  for dll in $(x86_64-w64-mingw32-objdump -p build/windows/$exe |
    sed -n 's/^\s*DLL Name: //p'); do
    case "${dll,,}" in
      kernel32.dll | user32.dll | msvcrt.dll) ;;
      *) echo "$exe needs $dll, which Windows does not ship"; fail link ;;
    esac
  done
done

# The prefix is made once and marked ready only when complete, so that a run
# cut short during its making starts it afresh next time.
if [ ! -f "$WINEPREFIX/.brimlake-ready" ]; then
  echo "== windows: making the Wine prefix"
  stopwine
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1 || true
  "$wineserver" -w
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "test-windows: wineboot did not make $WINEPREFIX" >&2
    exit 1
  fi
  touch "$WINEPREFIX/.brimlake-ready"
fi

echo "== windows: unit tests under Wine"
ctest --test-dir build/windows --output-on-failure -j "$jobs" || fail "unit tests"

echo "== windows: end-to-end suite against brimlake.exe under Wine"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target brimlake_e2e
BRIMLAKE_PROGRAM="$wine $top/build/windows/brimlake.exe" \
  BRIMLAKE_VERSIONS_PROGRAM="$wine $top/build/windows/brimlake-versions.exe" \
  BRIMLAKE_PATHS=windows \
  build/release/tests/e2e/brimlake_e2e --gtest_brief=1 \
  --gtest_filter="${E2E_FILTER:-*}" || fail "end-to-end suite"

# The same suite with one worker: the run as it was before there were
# workers.
echo "== windows: end-to-end suite again with BRIMLAKE_THREADS=1"
BRIMLAKE_THREADS=1 \
  BRIMLAKE_PROGRAM="$wine $top/build/windows/brimlake.exe" \
  BRIMLAKE_VERSIONS_PROGRAM="$wine $top/build/windows/brimlake-versions.exe" \
  BRIMLAKE_PATHS=windows \
  build/release/tests/e2e/brimlake_e2e --gtest_brief=1 \
  --gtest_filter="${E2E_FILTER:-*}" || fail "end-to-end suite, one worker"

exit $status
