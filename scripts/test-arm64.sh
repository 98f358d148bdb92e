#!/usr/bin/env bash
# Runs the tests of the aarch64 build under qemu-user; further arguments go to ctest.
# Usage: test-arm64.sh <cross build folder> [ctest options...]
set -euo pipefail
build=$(cd "${1:?usage: test-arm64.sh <cross build folder> [ctest options...]}" && pwd)
shift
sysroot=$build/sysroot

# Test programs start others (peers, death tests and children that run a test again): the
# kernel hands those to qemu too, with Debian's registration of its aarch64 emulator, which the
# package's installation makes on a machine that runs systemd. The programs that ctest starts
# need none: they run through the emulator of the toolchain file.
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
[ -e "$binfmt/qemu-aarch64" ] || cat /usr/lib/binfmt.d/qemu-aarch64.conf > "$binfmt/register"
export QEMU_LD_PREFIX=$sysroot
# qemu 7.2 refuses IP_MULTICAST_IF; the shim stands in for it in the emulated programs alone.
shim=$build/tests/support/libmulticast_if_shim.so
if [ -f "$shim" ]; then
  export QEMU_SET_ENV=LD_PRELOAD=$shim
else
  echo "no $shim (cmake --build $build --target multicast_if_shim): running without it" >&2
fi

cd "$build"
exec ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:3 "$@"
