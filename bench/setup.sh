#!/bin/sh
# Installs what the benchmarks need (Debian packages), if any is missing.
# Run as root, or with sudo at hand.
set -eu
need="hyperfine rsync time strace pkg-config libfuse3-dev fuse3 rclone"
missing=""
for p in $need; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -n "$missing" ] || exit 0
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
echo "== installing:$missing"
$sudo apt-get update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $missing
