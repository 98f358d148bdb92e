#!/usr/bin/env bash
# Makes the aarch64 sysroot of the cross build from Debian 12's arm64 packages: the libraries of
# the native build, extracted, with the few files that name host paths made relative to it.
# Kept between runs; made anew when the package list changes.
# Usage: arm64-sysroot.sh <sysroot folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/packages.sh"
root=${1:?usage: arm64-sysroot.sh <sysroot folder>}

# Removes a folder, never through a mount below it: mmdebstrap killed mid-run can leave its
# mounts of the host's /dev, /proc or /sys in the target. Those go first, deepest first, and rm
# stays on the folder's file system; a mount that will not go stops the script before rm.
remove() {
  local dir mount
  [ -e "$1" ] || return 0
  dir=$(realpath "$1")
  findmnt -rn -o TARGET | while read -r mount; do
    mount=$(printf '%b' "$mount")
    case $mount in "$dir"/*) echo "$mount" ;; esac
  done | sort -r | while read -r mount; do umount "$mount"; done
  rm -rf --one-file-system "$dir"
}

packages=("${library_packages[@]}" libc6-dev libstdc++-12-dev)
stamp=$(printf '%s\n' "${packages[@]}" | sort | sha256sum | cut -d' ' -f1)
# A run stopped between the two moves of the swap below.
if [ ! -e "$root" ] && [ -d "$root.old" ]; then
  mv "$root.old" "$root"
fi
if [ -f "$root/.packages" ] && [ "$(cat "$root/.packages")" = "$stamp" ]; then
  exit 0
fi

# Made beside the old one and swapped in only when whole: a failed or interrupted run keeps the
# old one and leaves no half sysroot in its place.
remove "$root.new"
remove "$root.old"
mkdir -p "$(dirname "$root")"
mmdebstrap --quiet --variant=extract --architectures=arm64 \
  --include="$(IFS=,; echo "${packages[*]}")" bookworm "$root.new"

# Links to absolute paths would resolve on the host: the linker then finds no libm.so or libz.so
# and silently takes a static archive instead.
find "$root.new" -path "$root.new/dev" -prune -o -type l -lname '/*' -print | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$root.new$target")" "$link"
done

# Fast CDR's and Fast DDS's CMake files name their install folder absolutely.
sed -i -e 's#"/usr/#"${CMAKE_SYSROOT}/usr/#g' -e 's#"/usr"#"${CMAKE_SYSROOT}/usr"#g' \
  "$root.new"/usr/lib/aarch64-linux-gnu/cmake/{fastcdr,fastrtps}/*.cmake

echo "$stamp" > "$root.new/.packages"
if [ -e "$root" ]; then
  mv "$root" "$root.old"
fi
mv "$root.new" "$root"
remove "$root.old"
