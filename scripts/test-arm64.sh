#!/usr/bin/env bash
# Runs the tests of the aarch64 build under qemu-user; further arguments go to ctest.
# Usage: test-arm64.sh <cross build folder> [ctest options...]
set -euo pipefail
build=$(cd "${1:?usage: test-arm64.sh <cross build folder> [ctest options...]}" && pwd)
shift
sysroot=$build/sysroot

# Test programs start others (peers, death tests and children that run a test again): the
# kernel hands those to qemu too. The programs that ctest starts need none: they run through the
# emulator of the toolchain file.
source "$(dirname "$0")/binfmt-aarch64.sh"

export QEMU_LD_PREFIX=$sysroot
# qemu 7.2 refuses IP_MULTICAST_IF; the shim stands in for it in the emulated programs alone.
shim=$build/tests/support/libmulticast_if_shim.so
if [ -f "$shim" ]; then
  export QEMU_SET_ENV=LD_PRELOAD=$shim
else
  echo "no $shim (cmake --build $build --target multicast_if_shim): running without it" >&2
fi

cd "$build"
# Not exec'd, so that the restore above runs; the script ends with ctest's status.
ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:3 "$@"
