#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need; with "arm64", the
# ones of the aarch64 cross build instead.
# Idempotent: packages already present are left alone, nothing comes from outside apt.
# Usage: install-deps.sh [arm64]
set -euo pipefail
source "$(dirname "$0")/packages.sh"

# One run at a time: `make -j` starts the native and the cross set together, and two apt-gets
# fight over dpkg's lock. The lock is this script's own file, so nothing is left behind.
exec 9< "$0"
flock 9

if [ "${1:-}" = arm64 ]; then
  packages=("${cross_packages[@]}")
else
  packages=("${tool_packages[@]}" "${library_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
