# The Debian packages of the build, sourced by the install and sysroot scripts, and read by
# CMake for the package's Depends. `bash packages.sh runtime` prints the run-time list.

# Run on the build machine: compiler, build tools, test servers and tools.
tool_packages=(
  g++ make cmake pkg-config ca-certificates openssl git
  fastddsgen default-jre-headless sqlite3
  postgresql mariadb-server mariadb-client
  util-linux procps psmisc wrk
  lintian dpkg-dev mmdebstrap arch-test systemd-container curl
)

# Compiled and linked against; the aarch64 sysroot is made of the same list.
library_packages=(
  libfastrtps-dev libfastcdr-dev
  nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libboost-dev libssl-dev libcpp-httplib-dev libcurl4-openssl-dev
  libsoci-dev libsqlite3-dev libpq-dev libmariadb-dev
  libre2-dev uuid-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

# What the programs and the library need at run time: the package's Depends, checked against
# dpkg-shlibdeps by the package test.
runtime_packages=(
  libc6 libstdc++6 libgcc-s1
  libfastrtps2.9 libfastcdr1
  libcpp-httplib0.11 libcurl4 libssl3 libre2-9 libyaml-cpp0.7 zlib1g
  libsoci-core4.0 libsoci-sqlite3-4.0 libsoci-postgresql4.0 libsoci-mysql4.0
)

# The aarch64 build on an amd64 machine: cross compiler, emulator, sysroot maker.
cross_packages=(
  g++-12-aarch64-linux-gnu qemu-user-static mmdebstrap file
  make cmake pkg-config ca-certificates
)

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = runtime ]; then
  echo "${runtime_packages[@]}"
fi
