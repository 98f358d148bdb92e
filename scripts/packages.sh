# The Debian packages of the build, sourced by the install and sysroot scripts.

# Run on the build machine: compiler, build tools, test servers and tools.
tool_packages=(
  g++ make cmake pkg-config ca-certificates openssl git
  fastddsgen default-jre-headless sqlite3
  postgresql mariadb-server mariadb-client
  util-linux procps psmisc wrk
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

# The aarch64 build on an amd64 machine: cross compiler, emulator, sysroot maker.
cross_packages=(
  g++-12-aarch64-linux-gnu qemu-user-static mmdebstrap file
  make cmake pkg-config ca-certificates
)
