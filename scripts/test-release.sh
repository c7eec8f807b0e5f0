#!/usr/bin/env bash
# The release as a user gets it:
#   1. the .deb (release preset, `--target package`): its SHA256SUMS, its
#      metadata (`dpkg-deb -I`, Depends from the dynamic libraries), the
#      copyright file and changelog, `lintian` (no error, no warning, and
#      at `-I --pedantic` no hardening or unneeded-section tag), its
#      content unpacked with `dpkg -x` into a temporary root (documents
#      over 4 kB compressed, the units in examples/), the unpacked program
#      mirroring a tree, and the shell completions loaded and asked;
#   2. as root, where brimlake is not installed: the package installed with
#      apt-get, `brimlake --version`, `man brimlake` and the installed bash
#      completion, then removed, and nothing of it left;
#   3. `cmake --install` into a temporary prefix;
#   4. the man pages, rendered without a warning by groff (and mandoc where
#      it is installed);
#   5. the systemd units, the template's too (systemd-analyze verify), and
#      the Task Scheduler XML (well formed), where the tools are at hand;
#   6. the Windows zip (windows preset): its SHA256SUMS, its content, its
#      brimlake.exe mirroring a tree under Wine and its --help, and the
#      exe's resources (llvm-readobj): the version, the copyright, the
#      manifest and the icon;
#   7. the MSI beside it: its tables (msiinfo), its files (msiextract: every
#      file of the zip, docs/ and contrib/ too), its icon and help links,
#      and under Wine, in a prefix of its own, an install over an older
#      MSI, brimlake.exe run from PATH on a tree, and the uninstall, after
#      which nothing is left.
# A step whose tool is missing says so and is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${BRIMLAKE_JOBS:-$(nproc)}

version=$(sed -n 's/^project(brimlake VERSION \([0-9][0-9.]*\).*/\1/p' \
  CMakeLists.txt)
if [ -z "$version" ]; then
  echo "test-release: no version in CMakeLists.txt's project()" >&2
  exit 1
fi
echo "== release: version $version"
copyright=$(sed -n 's/^Copyright (c) //p' LICENSE | head -n 1)
if [ -z "$copyright" ]; then
  echo "test-release: no 'Copyright (c) ...' line in LICENSE" >&2
  exit 1
fi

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

# `completions <what> <folder>`: bash's completions in folder, each loaded
# on its own in a bash without bash-completion (as `complete -p` shows it)
# and asked as bash asks them, in a small tree.
completions() {
  local what=$1 dir=$2 rc=0 out program
  for program in brimlake brimlake-versions; do
    out=$(bash --norc --noprofile -c \
      "source '$dir/$program' && complete -p $program" 2>&1) || rc=1
    grep -q " $program\$" <<<"$out" || { printf '%s\n' "$out"; rc=1; }
  done
  if [ $rc -ne 0 ]; then
    fail "$what bash completion does not load"
    return
  fi
  local at=$tmp/complete
  rm -rf "$at"
  mkdir -p "$at/dst/_BRIMLAKE_" "$at/dst/my photos" "$at/dst/sub" "$at/src"
  : >"$at/dst/a.txt"
  : >"$at/dst/my photos/b.jpg"
  # Each case: the words, the last one the word being completed; then =>
  # and the answers, sorted, each in [].
  out=$(cd "$at" && bash --norc --noprofile -c '
    source "$1/brimlake"
    source "$1/brimlake-versions"
    ask() {
      local f=$1 sorted
      shift
      COMP_WORDS=("$@")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMPREPLY=()
      "$f"
      mapfile -t sorted < <(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort)
      printf "%s => " "$*"
      printf "[%s]" "${sorted[@]}"
      echo
    }
    ask _brimlake brimlake --
    ask _brimlake brimlake s
    ask _brimlake brimlake src d
    ask _brimlake brimlake src dst ""
    ask _brimlake_versions brimlake-versions ""
    ask _brimlake_versions brimlake-versions --v
    ask _brimlake_versions brimlake-versions prune --
    ask _brimlake_versions brimlake-versions restore --a
    ask _brimlake_versions brimlake-versions list d
    ask _brimlake_versions brimlake-versions list dst ""
    ask _brimlake_versions brimlake-versions list dst "my\\ p"
    ask _brimlake_versions brimlake-versions restore --as-of 2024-01-01 dst a
    ask _brimlake_versions brimlake-versions prune --keep-last ""
    ask _brimlake_versions brimlake-versions list --s
    ask _brimlake_versions brimlake-versions runs --
    ask _brimlake_versions brimlake-versions runs d
  ' _ "$dir" 2>&1)
  local want
  want=$(cat <<'EOF'
brimlake -- => [--help][--version]
brimlake s => [src]
brimlake src d => [dst]
brimlake src dst  => []
brimlake-versions  => [list][prune][restore][runs]
brimlake-versions --v => [--version]
brimlake-versions prune -- => [--apply][--help][--keep-last][--keep-within]
brimlake-versions restore --a => [--as-of]
brimlake-versions list d => [dst]
brimlake-versions list dst  => [a.txt ][my\ photos/][sub/]
brimlake-versions list dst my\ p => [my\ photos/]
brimlake-versions restore --as-of 2024-01-01 dst a => [a.txt ]
brimlake-versions prune --keep-last  => []
brimlake-versions list --s => [--saved]
brimlake-versions runs -- => [--help][--last]
brimlake-versions runs d => [dst]
EOF
)
  if [ "$out" != "$want" ]; then
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$out") || true
    fail "$what bash completion answers"
  else
    echo "== release: $what bash completions load and answer"
  fi
}

# --- the .deb ---------------------------------------------------------------
echo "== release: package (release preset)"
# As released: linked dynamically (a build tree may have cached another
# choice).
cmake --preset release -DBRIMLAKE_STATIC=OFF >/dev/null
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
  depends=$(sed -n 's/^ Depends: //p' <<<"$info")
  for lib in libc6 libstdc++6; do
    tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$lib" ||
      fail "Depends ('$depends') does not name $lib"
  done

  # lintian: nothing at all, errors and warnings alike. An override goes in
  # packaging/ with the reason written beside it. Among the informational
  # and pedantic tags, none of hardening (fortified calls, relro, bindnow,
  # PIE) or of sections Debian strips (.comment, .note).
  if command -v lintian >/dev/null; then
    rc=0
    tags=$(lintian -I --pedantic --fail-on error,warning "$deb" 2>&1) || rc=$?
    tags=$(grep -v 'running with root privileges' <<<"$tags" || true)
    if [ $rc -ne 0 ] || grep -q '^[EW]: ' <<<"$tags"; then
      printf '%s\n' "$tags"
      fail "lintian (exit $rc)"
    elif grep -Eq '^[IP]: .*(hardening-|binary-has-unneeded-section)' <<<"$tags"; then
      printf '%s\n' "$tags"
      fail "lintian -I --pedantic: hardening or unneeded-section tags"
    else
      [ -z "$tags" ] || printf '%s\n' "$tags"
      echo "== release: lintian reports no error, no warning, no hardening or unneeded-section tag"
    fi
  else
    skip "lintian" "lintian is not installed"
  fi

  root=$tmp/deb
  dpkg -x "$deb" "$root"
  doc=usr/share/doc/brimlake
  for f in usr/bin/brimlake usr/share/man/man1/brimlake.1.gz \
    usr/bin/brimlake-versions usr/share/man/man1/brimlake-versions.1.gz \
    $doc/README.md.gz $doc/docs/scheduling.md.gz $doc/docs/reliability.md.gz \
    $doc/docs/usage.md \
    $doc/examples/brimlake.service $doc/examples/brimlake.timer \
    $doc/examples/brimlake@.service $doc/examples/brimlake@.timer \
    $doc/examples/photos.conf \
    $doc/copyright $doc/changelog.gz \
    usr/share/bash-completion/completions/brimlake \
    usr/share/bash-completion/completions/brimlake-versions \
    usr/share/zsh/vendor-completions/_brimlake \
    usr/share/zsh/vendor-completions/_brimlake-versions; do
    [ -e "$root/$f" ] || fail "the .deb has no /$f"
  done
  [ ! -e "$root/$doc/contrib" ] || fail "the .deb still has /$doc/contrib"
  # Debian Policy 12.3: documents over 4 kB compressed with gzip -9n (no
  # name, no time in the header); the copyright file never.
  while IFS= read -r -d '' f; do
    case $f in
      */copyright) ;;
      *.gz)
        if ! gzip -t "$f" 2>/dev/null; then
          fail "${f#"$root"} is not gzip"
        elif [ "$(od -An -tx1 -j3 -N5 "$f" | tr -d ' ')" != 0000000000 ]; then
          fail "${f#"$root"} carries a name or a time (not gzip -n)"
        fi
        ;;
      *) [ "$(stat -c %s "$f")" -le 4096 ] ||
        fail "${f#"$root"} is over 4 kB and not compressed" ;;
    esac
  done < <(find "$root/$doc" -type f -print0)
  # The same README as the source's, only compressed.
  gzip -dc "$root/$doc/README.md.gz" | cmp -s - README.md ||
    fail "README.md.gz is not README.md"
  # Dynamically linked against the system's C library, and brimlake-versions
  # also against its C++ library (brimlake's core uses none of it).
  for pair in brimlake:libc.so.6 brimlake-versions:libc.so.6 \
    brimlake-versions:libstdc++.so.6; do
    program=${pair%%:*} lib=${pair#*:}
    readelf -d "$root/usr/bin/$program" 2>/dev/null | grep NEEDED |
      grep -qF "[$lib]" || fail "/usr/bin/$program is not linked against $lib"
  done
  # The copyright file, machine-readable, made from LICENSE.
  dep5=$root/usr/share/doc/brimlake/copyright
  if [ -f "$dep5" ]; then
    for want in '^Format: https://www\.debian\.org/doc/packaging-manuals/copyright-format/1\.0/$' \
      '^Files: \*$' "^Copyright: $copyright\$" '^License: Expat$' \
      '^ Permission is hereby granted' '^ SOFTWARE\.$'; do
      grep -q "$want" "$dep5" || fail "copyright has no line $want"
    done
  fi
  # The changelog, whose newest entry is this release.
  newest=$(gzip -dc "$root/usr/share/doc/brimlake/changelog.gz" 2>/dev/null |
    head -n 1 || true)
  grep -q "^brimlake ($version) " <<<"$newest" ||
    fail "changelog.gz does not begin with $version: $newest"
  [ -x "$root/usr/bin/brimlake" ] && mirrors "the unpacked program" posixpath \
    "$root/usr/bin/brimlake"

  # --- the shell completions ---
  completions "the unpacked" "$root/usr/share/bash-completion/completions"
  if ! command -v zsh >/dev/null; then
    skip "zsh completion" "zsh is not installed"
  else
    zdir=$root/usr/share/zsh/vendor-completions
    rc=0
    for f in "$zdir"/_brimlake "$zdir"/_brimlake-versions; do
      zsh -n "$f" || { fail "zsh -n ${f#"$root"}"; rc=1; }
    done
    out=$(HOME=$tmp zsh -fc "fpath=('$zdir' \$fpath); autoload -Uz compinit
      compinit -u -D -d '$tmp/zcompdump'
      print -r -- \$_comps[brimlake] \$_comps[brimlake-versions]" 2>&1) || rc=$?
    if [ $rc -ne 0 ] || [ "$out" != "_brimlake _brimlake-versions" ]; then
      printf '%s\n' "$out"
      fail "zsh completion: compinit does not take it up"
    else
      echo "== release: zsh completion loads for both programs"
    fi
  fi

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
    # As the package has them; the template is verified as systemd
    # instantiates it.
    units=$tmp/units
    mkdir -p "$units"
    for unit in brimlake.service brimlake.timer brimlake@.service \
      brimlake@.timer; do
      sed "s#/usr/bin/brimlake #$root/usr/bin/brimlake #" \
        "$root/$doc/examples/$unit" >"$units/$unit"
    done
    for timer in brimlake.timer brimlake@.timer; do
      grep -q '^Persistent=true$' "$units/$timer" ||
        fail "$timer is not Persistent=true"
    done
    # What a run needs from the unit: its line per file not dropped by the
    # journal's rate limit, and the store made so that the first run is
    # logged; the template reads its roots from the tree's file.
    for service in brimlake.service brimlake@.service; do
      for want in '^LogRateLimitIntervalSec=0$' \
        '^ExecStartPre=/usr/bin/mkdir -p -m 0700 \${DST} \${DST}/_BRIMLAKE_$' \
        '^ExecStart=.*/usr/bin/brimlake \${SRC} \${DST}$'; do
        grep -q "$want" "$units/$service" || fail "$service has no line $want"
      done
    done
    grep -q '^EnvironmentFile=/etc/brimlake/%i\.conf$' "$units/brimlake@.service" ||
      fail "brimlake@.service reads no /etc/brimlake/%i.conf"
    grep -q '^SRC=/' "$root/$doc/examples/photos.conf" &&
      grep -q '^DST=/' "$root/$doc/examples/photos.conf" ||
      fail "photos.conf names no SRC and DST"
    rc=0
    out=$(cd "$units" && MANPATH=$root/usr/share/man systemd-analyze verify \
      brimlake.service brimlake.timer brimlake@.service brimlake@.timer \
      2>&1) || rc=$?
    if [ $rc -ne 0 ] || [ -n "$out" ]; then
      printf '%s\n' "$out"
      fail "systemd-analyze verify (exit $rc)"
    else
      echo "== release: systemd-analyze verify accepts the units and the template"
    fi
  fi
fi

# --- installed with apt-get, and removed again ---------------------------------
# Only as root, and only where no brimlake is installed: the test must not
# replace or remove one that someone uses. Several work trees on one machine
# take turns (flock).
installtest() {
  local lock=/run/lock/brimlake-release-install.lock
  [ -d /run/lock ] || lock=/tmp/brimlake-release-install.lock
  exec 9>"$lock"
  flock 9
  if dpkg-query -W -f='${Status}' brimlake 2>/dev/null | grep -q installed ||
    [ -e /usr/bin/brimlake ]; then
    skip "apt-get install of the .deb" "brimlake is already installed here"
    return
  fi
  local files
  files=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's#^\./#/#' |
    grep -v '/$')
  # dpkg's lock is the machine's: another install waits for it (up to ten
  # minutes) rather than fail, and a collision past that is tried again.
  apt=(apt-get -q -y -o DPkg::Lock::Timeout=600)
  aptrun() {
    local try
    for try in 1 2 3; do
      DEBIAN_FRONTEND=noninteractive "${apt[@]}" "$@" >"$tmp/apt.log" 2>&1 &&
        return 0
      grep -q 'Could not get lock\|is locked by another process' "$tmp/apt.log" ||
        return 1
      echo "== release: dpkg is locked by another install; trying again"
      sleep 10
    done
    return 1
  }
  trap 'DEBIAN_FRONTEND=noninteractive "${apt[@]}" remove brimlake \
    >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
  if ! aptrun install "$top/$deb"; then
    cat "$tmp/apt.log"
    fail "apt-get install $deb"
  else
    out=$(brimlake --version 2>&1) || fail "brimlake --version (exit $?)"
    [ "$out" = "brimlake $version" ] || fail "brimlake --version says '$out'"
    out=$(brimlake-versions --version 2>&1) || fail "brimlake-versions --version"
    [ "$out" = "brimlake-versions $version" ] ||
      fail "brimlake-versions --version says '$out'"
    if command -v man >/dev/null; then
      page=$(MANPAGER=cat MANWIDTH=80 man brimlake 2>&1) || fail "man brimlake"
      grep -q "sync finished" <<<"$page" || fail "man brimlake shows no page"
    else
      skip "man brimlake" "man is not installed"
    fi
    completions "the installed" /usr/share/bash-completion/completions
  fi
  aptrun remove brimlake || { cat "$tmp/apt.log"; fail "apt-get remove brimlake"; }
  trap 'rm -rf "$tmp"' EXIT
  local left=0
  while read -r f; do
    [ -e "$f" ] && { echo "left after removal: $f"; left=1; }
  done <<<"$files"
  [ -e /usr/share/doc/brimlake ] && { echo "left: /usr/share/doc/brimlake"; left=1; }
  dpkg-query -W -f='${Status}' brimlake 2>/dev/null | grep -q 'ok installed' &&
    left=1
  if [ $left -ne 0 ]; then
    fail "apt-get remove left something"
  else
    echo "== release: installed, ran --version, man and the completion, removed: nothing left"
  fi
  exec 9>&-
}
if [ -z "$deb" ]; then
  :
elif [ "$(id -u)" -ne 0 ]; then
  skip "apt-get install of the .deb" "needs root"
elif ! command -v apt-get >/dev/null || ! command -v flock >/dev/null; then
  skip "apt-get install of the .deb" "apt-get or flock is missing"
else
  installtest
fi

# --- cmake --install ---------------------------------------------------------
cmake --install build/release --prefix "$tmp/prefix" >/dev/null
for f in bin/brimlake share/man/man1/brimlake.1.gz bin/brimlake-versions \
  share/man/man1/brimlake-versions.1.gz share/doc/brimlake/README.md.gz \
  share/doc/brimlake/examples/brimlake@.service \
  share/bash-completion/completions/brimlake-versions \
  share/zsh/vendor-completions/_brimlake-versions; do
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
for f in brimlake.exe brimlake-versions.exe README.md LICENSE \
  docs/scheduling.md docs/reliability.md docs/usage.md \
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
    "ProductName=brimlake" "FileDescription=brimlake one-way mirror" \
    "LegalCopyright=Copyright (c) $copyright. MIT licence, see LICENSE."; do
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
  # The icon Explorer shows: res/brimlake.ico, each of its images.
  for type in ICON GROUP_ICON; do
    grep -q "^ *Type: $type (ID" <<<"$dump" || fail "brimlake.exe has no $type resource"
  done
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
# Its --help names the version store as Windows writes paths.
out=$("$wine" "$exe" --help 2>&1 | tr -d '\r') || true
if grep -qxF 'every file it overwrites under <dst>\_BRIMLAKE_.' <<<"$out"; then
  echo "== release: brimlake.exe --help writes <dst>\\_BRIMLAKE_"
else
  printf '%s\n' "$out"
  fail "brimlake.exe --help does not write <dst>\\_BRIMLAKE_"
fi

# --- the MSI ---------------------------------------------------------------------
msi=build/windows/brimlake-$version-win64.msi
if [ ! -f "$msi" ]; then
  fail "no $msi (wixl and msitools are needed)"
  exit 1
fi
grep -q " $(basename "$msi")\$" build/windows/SHA256SUMS ||
  fail "SHA256SUMS does not name $(basename "$msi")"
if ! command -v msiinfo >/dev/null; then
  skip "the MSI" "msiinfo is not installed (Debian's msitools)"
  exit $status
fi
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
quad=$version.0
for exe in brimlake.exe brimlake-versions.exe; do
  table File | awk -F'\t' -v f="$exe" -v v="$quad" '$3 == f && $5 == v' |
    grep -q . || fail "the MSI's $exe does not carry version $quad"
done
for f in LICENSE README.md reliability.md scheduling.md usage.md \
  brimlake-task.xml; do
  table File | awk -F'\t' -v f="$f" '$3 == f' | grep -q . ||
    fail "the MSI has no $f"
done
for d in "DOCSDIR	INSTALLDIR	docs" "CONTRIBDIR	INSTALLDIR	contrib"; do
  table Directory | grep -qxF "$d" || fail "the MSI has no folder ${d##*	}"
done
# Its files as the installer unpacks them: every file of the zip, the same.
if command -v msiextract >/dev/null; then
  extracted=$tmp/msiextract
  mkdir -p "$extracted"
  rc=0
  (cd "$extracted" && msiextract "$top/$msi" >/dev/null) || rc=$?
  installed=$(find "$extracted" -type f -name brimlake.exe -printf '%h\n' | head -n 1)
  if [ $rc -ne 0 ] || [ -z "$installed" ]; then
    fail "msiextract (exit $rc)"
  else
    left=0
    while IFS= read -r -d '' f; do
      rel=${f#"$dir/"}
      cmp -s "$f" "$installed/$rel" || { echo "not in the MSI: $rel"; left=1; }
    done < <(find "$dir" -type f -print0)
    if [ $left -ne 0 ]; then
      fail "the MSI does not hold every file of the zip"
    else
      echo "== release: the MSI holds every file of the zip (docs/, contrib/)"
    fi
  fi
else
  skip "msiextract" "msiextract is not installed (Debian's msitools)"
fi
# The installed-programs list: the icon, and help and information links to
# the installed README, set by immediate actions once INSTALLDIR is known
# (after CostFinalize) and before the product is registered.
table Icon | grep -q "^brimlake.ico	" || fail "the MSI has no icon"
table Property | grep -q "^ARPPRODUCTICON	brimlake.ico\$" ||
  fail "the MSI sets no ARPPRODUCTICON"
for pair in "ARPHELPLINK:[INSTALLDIR]README.md" \
  "ARPURLINFOABOUT:[INSTALLDIR]README.md" "ARPINSTALLLOCATION:[INSTALLDIR]"; do
  property=${pair%%:*} value=${pair#*:}
  action=$(table CustomAction |
    awk -F'\t' -v p="$property" -v v="$value" '$2 == 51 && $3 == p && $4 == v {print $1}')
  sequence=$(table InstallExecuteSequence |
    awk -F'\t' -v a="$action" '$1 == a {print $3}')
  if [ -z "$action" ] || [ -z "$sequence" ] || [ "$sequence" -le 1000 ] ||
    [ "$sequence" -ge 6100 ]; then
    fail "the MSI sets no $property to $value at install (action '$action', sequence '$sequence')"
  fi
done
upgradecode=$(sed -n 's/.*UpgradeCode="\([0-9A-F-]*\)".*/\1/p' packaging/brimlake.wxs)
table Property | grep -q "^UpgradeCode	{$upgradecode}\$" ||
  fail "the MSI's UpgradeCode is not $upgradecode"
table Property | grep -q "^ALLUSERS	1\$" || fail "the MSI is not per machine"
table Environment | grep -q "^PATH	=-\*PATH	\[~\];\[INSTALLDIR\]	brimlake.exe\$" ||
  fail "the MSI puts no folder on the system PATH"
for action in WriteEnvironmentStrings RemoveEnvironmentStrings \
  FindRelatedProducts RemoveExistingProducts; do
  table InstallExecuteSequence | grep -q "^$action	" ||
    fail "the MSI does not run $action"
done

# Under Wine, in a fresh prefix of its own: an older MSI of the same
# UpgradeCode first, then this one over it, which must replace it.
msitest() {
  export WINEPREFIX=$tmp/msiprefix
  trap '"$wineserver" -k >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1 || true
  "$wineserver" -w
  local staged=build/windows/_CPack_Packages/win64/ZIP/brimlake-$version-win64
  local old=$tmp/brimlake-0.9.0-win64.msi new=$tmp/brimlake-$version-win64.msi
  cp "$msi" "$new"
  cmake -DBRIMLAKE_MSI_VERSION=0.9.0 -DBRIMLAKE_MSI_FILES="$top/$staged" \
    -DBRIMLAKE_MSI_OUTPUT="$old" -P cmake/msi.cmake >/dev/null ||
    { fail "an older MSI"; return; }
  local installed="$WINEPREFIX/drive_c/Program Files/brimlake"
  local uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
  local envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
  products() { "$wine" reg query "$uninstall" /s 2>/dev/null | tr -d '\r' |
    grep -c 'DisplayName *REG_SZ *brimlake$' || true; }
  pathentries() { "$wine" reg query "$envkey" /v PATH 2>/dev/null | tr -d '\r' |
    grep -o 'C:\\Program Files\\brimlake\\\?' | wc -l; }

  checkinstalled() {
    [ "$(products)" -eq 1 ] || fail "$(products) brimlake products installed, not 1"
    "$wine" reg query "$uninstall" /s 2>/dev/null | tr -d '\r' |
      grep -q "DisplayVersion *REG_SZ *$version\$" ||
      fail "the installed product is not $version"
    for f in brimlake.exe brimlake-versions.exe LICENSE README.md \
      docs/reliability.md docs/scheduling.md docs/usage.md \
      contrib/brimlake-task.xml; do
      cmp -s "$installed/$f" "$staged/$f" || fail "the MSI installed no $f"
    done
    # Settings -> Apps: the help link, and the icon Windows Installer keeps.
    local readme='C:\Program Files\brimlake\README.md'
    for value in HelpLink URLInfoAbout; do
      "$wine" reg query "$uninstall" /s 2>/dev/null | tr -d '\r' |
        grep -qxF "    $value    REG_SZ    $readme" ||
        fail "the installed product has no $value $readme"
    done
    local icon
    icon=$("$wine" reg query 'HKCR\Installer\Products' /s 2>/dev/null | tr -d '\r' |
      sed -n 's/^ *ProductIcon *REG_SZ *C:\\windows\\Installer\\\(.*\)$/\1/p' |
      tr '\\' / | head -n 1)
    if [ -z "$icon" ] ||
      ! cmp -s "$WINEPREFIX/drive_c/windows/Installer/$icon" res/brimlake.ico; then
      fail "the installed product has no icon ('$icon')"
    fi
    [ "$(pathentries)" -eq 1 ] ||
      fail "the system PATH has $(pathentries) brimlake folders, not 1"
  }
  checkremoved() {
    if [ -e "$installed" ]; then
      find "$installed"
      fail "the uninstall left Program Files\\brimlake"
    fi
    [ "$(products)" -eq 0 ] || fail "the uninstall left the product registered"
    [ "$(pathentries)" -eq 0 ] || fail "the uninstall left brimlake on PATH"
    if find "$WINEPREFIX/drive_c/windows/Installer" -name brimlake.ico |
      grep -q .; then
      fail "the uninstall left the product's icon"
    fi
  }

  "$wine" msiexec /i "$(winepath "$new")" /qn || { fail "msiexec /i"; return; }
  checkinstalled
  # From PATH, as a user types it in a new command prompt.
  local out
  out=$("$wine" cmd /c brimlake --version 2>&1 | tr -d '\r') || true
  [ "$out" = "brimlake $version" ] || fail "brimlake --version from PATH: '$out'"
  mirrors "the MSI's brimlake.exe, run from PATH under Wine" winepath \
    "$wine" cmd /c brimlake
  "$wine" msiexec /x "$(winepath "$new")" /qn || fail "msiexec /x"
  checkremoved

  # An older version, then this one over it: this one replaces it. (Not
  # run from PATH here: Wine's uninstall leaves the separator before the
  # folder it takes out of PATH, and Wine's cmd stops searching at an empty
  # entry.)
  "$wine" msiexec /i "$(winepath "$old")" /qn || { fail "msiexec /i (older)"; return; }
  "$wine" msiexec /i "$(winepath "$new")" /qn || { fail "msiexec /i (upgrade)"; return; }
  checkinstalled
  "$wine" msiexec /x "$(winepath "$new")" /qn || fail "msiexec /x (upgrade)"
  checkremoved
  "$wineserver" -k >/dev/null 2>&1 || true
  if [ $status -eq 0 ]; then
    echo "== release: the MSI upgrades, runs from PATH and uninstalls cleanly"
  fi
}
msitest

exit $status
