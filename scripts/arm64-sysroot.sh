#!/usr/bin/env bash
# Makes the aarch64 sysroot of the cross build from Debian 12's arm64 packages: the libraries of
# the native build and the package's run-time list, extracted, with the few files that name host paths made relative to it.
# Kept between runs; made anew when the package list changes.
# Usage: arm64-sysroot.sh <sysroot folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/packages.sh"
source "$here/tree.sh"
root=${1:?usage: arm64-sysroot.sh <sysroot folder>}

packages=("${library_packages[@]}" "${runtime_packages[@]}" libc6-dev libstdc++-12-dev)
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
remove_tree "$root.new"
remove_tree "$root.old"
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
remove_tree "$root.old"
