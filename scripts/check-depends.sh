#!/usr/bin/env bash
# The native package's Depends (the run-time list of packages.sh) against what dpkg-shlibdeps finds
# for its programs and library: the same package names, neither list longer.
# Usage: check-depends.sh <tolvane_*_amd64.deb>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/packages.sh"
deb=$(realpath "${1:?usage: check-depends.sh <tolvane_*_amd64.deb>}")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/debian"
printf 'Source: tolvane\n\nPackage: tolvane\nArchitecture: any\n' > "$tmp/debian/control"
dpkg-deb -R "$deb" "$tmp/debian/tolvane"
found=$(cd "$tmp" && dpkg-shlibdeps -O debian/tolvane/usr/bin/* debian/tolvane/usr/lib/*/tolvane/*.so | sed -n 's/^shlibs:Depends=//p' | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
listed=$(printf '%s\n' "${runtime_packages[@]}" | sort -u)

missing=$(comm -23 <(echo "$found") <(echo "$listed"))
extra=$(comm -13 <(echo "$found") <(echo "$listed"))
[ -z "$missing" ] || echo "dpkg-shlibdeps finds, packages.sh does not list: $missing" | tr '\n' ' '
[ -z "$extra" ] || echo "packages.sh lists, dpkg-shlibdeps does not find: $extra" | tr '\n' ' '
if [ -n "$missing$extra" ]; then
  echo
  exit 1
fi
echo "Depends match dpkg-shlibdeps: $(echo $listed)"
