#!/usr/bin/env bash
# The release as a user gets it:
#   1. the .deb (release preset, `--target package`): its SHA256SUMS, its
#      metadata (`dpkg-deb -I`), its content unpacked with `dpkg -x` into a
#      temporary root, and the unpacked program mirroring a tree;
#   2. `cmake --install` into a temporary prefix;
#   3. the man page, rendered without a warning by groff (and mandoc where it
#      is installed);
#   4. the systemd units (systemd-analyze verify) and the Task Scheduler XML
#      (well formed), where the tools are at hand;
#   5. the Windows zip (windows preset): its SHA256SUMS, its content, its
#      brimlake.exe mirroring a tree under Wine, and the exe's resources
#      (llvm-readobj): the version and the manifest.
# A step whose tool is missing says so and is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

version=$(sed -n 's/^project(brimlake VERSION \([0-9][0-9.]*\).*/\1/p' \
  CMakeLists.txt)
if [ -z "$version" ]; then
  echo "test-release: no version in CMakeLists.txt's project()" >&2
  exit 1
fi
echo "== release: version $version"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
  echo "== release: $1 FAILED"
  status=1
}
skip() { echo "== release: $1 skipped: $2"; }

# A small tree; `mirrors <name> <program...>` runs the program on it (the
# paths given by the spelling functions) and compares the result.
maketree() {
  rm -rf "$1"
  mkdir -p "$1/src/photos/2024" "$1/src/empty"
  printf 'one\n' >"$1/src/a.txt"
  printf 'two\n' >"$1/src/photos/2024/b.jpg"
  printf 'three\n' >"$1/src/photos/c d.txt"
}
trees=0
posixpath() { printf '%s' "$1"; }
winepath() { printf 'Z:%s' "${1//\//\\}"; }
mirrors() {
  local what=$1 spell=$2
  shift 2
  local root
  root=$tmp/tree$((++trees))
  maketree "$root"
  local out rc=0
  out=$("$@" "$($spell "$root/src")" "$($spell "$root/dst")" 2>&1) || rc=$?
  if [ $rc -ne 0 ] || ! diff -r "$root/src" "$root/dst" >/dev/null ||
    [ "$(grep -c '^synced: ' <<<"$out")" -ne 3 ]; then
    printf '%s\n' "$out"
    fail "$what: first run (exit $rc)"
    return
  fi
  # A changed file is copied over its old copy, which is saved.
  printf 'one, changed\n' >"$root/src/a.txt"
  touch -d '2001-02-03 04:05:06' "$root/src/a.txt"
  rc=0
  out=$("$@" "$($spell "$root/src")" "$($spell "$root/dst")" 2>&1) || rc=$?
  local saved
  saved=$(find "$root/dst/_BRIMLAKE_/a.txt" -type f -name a.txt 2>/dev/null || true)
  if [ $rc -ne 0 ] || ! cmp -s "$root/src/a.txt" "$root/dst/a.txt" ||
    [ -z "$saved" ] || [ "$(cat "$saved")" != one ]; then
    printf '%s\n' "$out"
    fail "$what: second run (exit $rc)"
    return
  fi
  echo "== release: $what mirrors a tree"
}

# --- the .deb ---------------------------------------------------------------
echo "== release: package (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target package >/dev/null
deb=$(ls build/release/brimlake_"$version"_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  fail "no build/release/brimlake_${version}_*.deb"
else
  (cd build/release && sha256sum --quiet -c SHA256SUMS) || fail "deb SHA256SUMS"
  grep -q " $(basename "$deb")\$" build/release/SHA256SUMS ||
    fail "SHA256SUMS does not name $(basename "$deb")"

  info=$(dpkg-deb -I "$deb")
  for field in "Package: brimlake" "Version: $version" "Section: utils" \
    "Architecture: $(dpkg --print-architecture)" "Maintainer: .*<.*@.*>" \
    "Description: .*mirror"; do
    grep -q "^ $field" <<<"$info" || fail "dpkg-deb -I has no '$field'"
  done
  grep -q "^ Depends:" <<<"$info" && fail "the static program has Depends"

  root=$tmp/deb
  dpkg -x "$deb" "$root"
  for f in usr/bin/brimlake usr/share/man/man1/brimlake.1.gz \
    usr/bin/brimlake-versions usr/share/man/man1/brimlake-versions.1.gz \
    usr/share/doc/brimlake/README.md usr/share/doc/brimlake/docs/scheduling.md \
    usr/share/doc/brimlake/contrib/brimlake.service \
    usr/share/doc/brimlake/contrib/brimlake.timer; do
    [ -e "$root/$f" ] || fail "the .deb has no /$f"
  done
  [ -x "$root/usr/bin/brimlake" ] && mirrors "the unpacked program" posixpath \
    "$root/usr/bin/brimlake"

  # --- the man pages ---
  for name in brimlake brimlake-versions; do
    page=$tmp/$name.1
    upper=$(tr a-z A-Z <<<"$name")
    if ! gzip -dc "$root/usr/share/man/man1/$name.1.gz" >"$page"; then
      fail "$name.1.gz does not unpack"
      continue
    fi
    grep -q "^\.TH $upper 1 .*\"brimlake $version\"" "$page" ||
      fail "$name(1) does not carry version $version"
    if [ "$name" = brimlake ]; then
      for section in SYNOPSIS DESCRIPTION "VERSION STORE" MARKER "RUN LOG" \
        "EXIT STATUS" LIMITS; do
        grep -q "^\.SH \"\?$section\"\?\$" "$page" ||
          fail "brimlake(1) has no $section section"
      done
    fi
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff on $name(1)"
    [ -z "$warnings" ] || { printf '%s\n' "$warnings"; fail "groff warnings"; }
    if command -v mandoc >/dev/null; then
      warnings=$(mandoc -T lint "$page" 2>&1) || true
      [ -z "$warnings" ] || { printf '%s\n' "$warnings"; fail "mandoc lint"; }
    else
      skip "mandoc -T lint" "mandoc is not installed"
    fi
    echo "== release: $name(1) renders without warnings"
  done

  # --- the systemd units, run against the unpacked program and page ---
  if ! command -v systemd-analyze >/dev/null; then
    skip "systemd-analyze verify" "systemd-analyze is not installed"
  else
    units=$tmp/units
    mkdir -p "$units"
    sed "s#/usr/bin/brimlake#$root/usr/bin/brimlake#" \
      contrib/brimlake.service >"$units/brimlake.service"
    cp contrib/brimlake.timer "$units/"
    grep -q '^Persistent=true$' "$units/brimlake.timer" ||
      fail "brimlake.timer is not Persistent=true"
    rc=0
    out=$(MANPATH=$root/usr/share/man systemd-analyze verify \
      "$units/brimlake.service" "$units/brimlake.timer" 2>&1) || rc=$?
    if [ $rc -ne 0 ] || [ -n "$out" ]; then
      printf '%s\n' "$out"
      fail "systemd-analyze verify (exit $rc)"
    else
      echo "== release: systemd-analyze verify accepts the units"
    fi
  fi
fi

# --- cmake --install ---------------------------------------------------------
cmake --install build/release --prefix "$tmp/prefix" >/dev/null
for f in bin/brimlake share/man/man1/brimlake.1.gz bin/brimlake-versions \
  share/man/man1/brimlake-versions.1.gz share/doc/brimlake/README.md; do
  [ -e "$tmp/prefix/$f" ] || fail "cmake --install put no $f"
done

# --- the Task Scheduler XML ----------------------------------------------------
if command -v xmllint >/dev/null; then
  xmllint --noout contrib/brimlake-task.xml || fail "brimlake-task.xml"
  grep -q "encoding=\"UTF-16\"" <(iconv -f UTF-16 -t UTF-8 \
    contrib/brimlake-task.xml) || fail "brimlake-task.xml is not UTF-16"
else
  skip "brimlake-task.xml" "xmllint is not installed"
fi

# --- the Windows zip ------------------------------------------------------------
wine=${BRIMLAKE_WINE:-/usr/lib/wine/wine64}
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  skip "Windows zip" "mingw-w64 is not installed"
  exit $status
fi
echo "== release: package (windows preset)"
cmake --preset windows -DBRIMLAKE_WINE="$wine" >/dev/null
cmake --build --preset windows -j "$jobs" --target package >/dev/null
zip=build/windows/brimlake-$version-win64.zip
if [ ! -f "$zip" ]; then
  fail "no $zip"
  exit 1
fi
(cd build/windows && sha256sum --quiet -c SHA256SUMS) || fail "zip SHA256SUMS"
unzipped=$tmp/zip
mkdir -p "$unzipped"
(cd "$unzipped" && cmake -E tar xf "$top/$zip")
dir=$unzipped/brimlake-$version-win64
for f in brimlake.exe brimlake-versions.exe README.md docs/scheduling.md \
  contrib/brimlake-task.xml; do
  [ -f "$dir/$f" ] || fail "the zip has no brimlake-$version-win64/$f"
done
exe=$dir/brimlake.exe

# The resources: the version resource's strings are UTF-16, the manifest is
# UTF-8; both are read from llvm-readobj's hex dump of each resource.
readobj=$(command -v llvm-readobj ||
  ls /usr/bin/llvm-readobj-* 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$readobj" ]; then
  skip "resources" "llvm-readobj is not installed (Debian's llvm)"
else
  dump=$("$readobj" --coff-resources "$exe")
  hexof() { # the hex of one resource type's data, in upper case
    awk -v type="$1" '
      /^ *Type: / { on = ($2 == type) }
      on && /^ *[0-9A-F]+: / {
        line = $0
        sub(/^ *[0-9A-F]+: /, "", line)
        sub(/  \|.*$/, "", line)
        gsub(/ /, "", line)
        printf "%s", line
      }' <<<"$dump"
  }
  utf16() { printf '%s' "$1" | iconv -t UTF-16LE | od -An -tx1 -v |
    tr -d ' \n' | tr a-f A-F; }
  info=$(hexof VERSIONINFO)
  [ -n "$info" ] || fail "brimlake.exe has no version resource"
  for pair in "FileVersion=$version" "ProductVersion=$version" \
    "OriginalFilename=brimlake.exe" "InternalName=brimlake" \
    "ProductName=brimlake" "FileDescription=brimlake one-way mirror"; do
    key=$(utf16 "${pair%%=*}") value=$(utf16 "${pair#*=}")
    grep -Eq "${key}0000(0000)?${value}0000" <<<"$info" ||
      fail "version resource: no $pair"
  done
  IFS=. read -r major minor patch <<<"$version"
  fixed=$(printf '%04X%04X%04X%04X' "$minor" "$major" 0 "$patch" |
    sed 's/\(..\)\(..\)/\2\1/g')
  grep -q "BD04EFFE00000100$fixed$fixed" <<<"$info" ||
    fail "version resource: fixed file and product version are not $version"
  manifest=$(printf '%b' "$(hexof MANIFEST | sed 's/../\\x&/g')")
  [ -n "$manifest" ] || fail "brimlake.exe has no manifest"
  for want in '<longPathAware[^>]*>true</longPathAware>' \
    'requestedExecutionLevel level="asInvoker"' \
    'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"'; do
    grep -q "$want" <<<"$manifest" || fail "manifest: no $want"
  done
  grep -qi activeCodePage <<<"$manifest" && fail "manifest sets a code page"
  [ $status -eq 0 ] && echo "== release: resources carry $version and the manifest"
fi

# The zip's program under Wine, in the Wine prefix of the windows build.
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
if [ ! -x "$wine" ] || [ -z "$wineserver" ]; then
  skip "the zip's brimlake.exe under Wine" "Wine is not installed"
  exit $status
fi
export WINEPREFIX=$top/build/windows/wineprefix WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
trap '"$wineserver" -k >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
if [ ! -f "$WINEPREFIX/.brimlake-ready" ]; then
  echo "== release: making the Wine prefix"
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1 || true
  "$wineserver" -w
  [ -f "$WINEPREFIX/system.reg" ] && touch "$WINEPREFIX/.brimlake-ready"
fi
mirrors "the zip's brimlake.exe under Wine" winepath "$wine" "$exe"

exit $status
