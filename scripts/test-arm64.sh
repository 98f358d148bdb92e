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
# need none: they run through the emulator of the toolchain file. Registrations are kernel-wide,
# so what the run adds (the mount, the entry, enabling a disabled entry) it undoes on its way
# out, failed or interrupted too; what it found stays.
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-aarch64
mounted='' registered='' enabled=''
restore() {
  set +e # each step on its own: a failed one must not keep the others
  if [ -n "$enabled" ]; then echo 0 > "$entry"; fi
  if [ -n "$registered" ]; then echo -1 > "$entry"; fi
  if [ -n "$mounted" ]; then umount "$binfmt"; fi
}
trap restore EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# An enabled handler for 64-bit little-endian aarch64 ELF files (e_machine 0xb7 at byte 18),
# whatever its name.
handled() {
  local e
  for e in "$binfmt"/*; do
    case ${e##*/} in register | status) continue ;; esac
    grep -qx enabled "$e" && grep -q '^offset 0$' "$e" &&
      grep -Eq '^magic 7f454c460201.{24}b700' "$e" && return 0
  done
  return 1
}

if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted=1
fi
if ! grep -qx enabled "$binfmt/status"; then
  echo "binfmt_misc is disabled ($binfmt/status): test programs could not start others" >&2
  exit 1
fi
if ! handled; then
  if [ ! -e "$entry" ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf > "$binfmt/register"
    registered=1
  elif grep -qx disabled "$entry"; then
    echo 1 > "$entry"
    enabled=1
  fi
fi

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
