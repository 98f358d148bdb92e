#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone, nothing comes from outside apt.
set -euo pipefail

packages=(
  g++ make cmake pkg-config ca-certificates openssl git
  libfastrtps-dev libfastcdr-dev fastddsgen default-jre-headless
  nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libboost-dev libssl-dev libcpp-httplib-dev libcurl4-openssl-dev
  libsoci-dev libsqlite3-dev sqlite3 libpq-dev libmariadb-dev
  libre2-dev uuid-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql mariadb-server mariadb-client
  util-linux procps psmisc
)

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
