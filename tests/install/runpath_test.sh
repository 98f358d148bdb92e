#!/usr/bin/env bash
# The programs' run paths name no folder relative to the working directory: a libz.so.1 dropped
# into the folder a program is started in is not loaded. As a check that such a drop would be
# seen, the same program given that folder on LD_LIBRARY_PATH does load it.
# Usage: runpath_test.sh <fake libz.so.1> <program>...
set -uo pipefail
fake=${1:?usage: runpath_test.sh <fake libz.so.1> <program>...}
shift
failed=0
fail() { echo "FAIL: $*"; failed=1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$fake" "$dir/libz.so.1"

for program in "$@"; do
  program=$(realpath "$program")
  entries=$(readelf -d "$program" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  IFS=: read -r -a paths <<< "$entries:"
  for path in "${paths[@]}"; do
    case $path in
      '$ORIGIN'|'$ORIGIN/'*|/*) ;;
      *) fail "$program: run path entry '$path' (of '$entries') is relative to the working directory" ;;
    esac
  done

  rm -f "$dir/fake-libz-loaded"
  out=$(cd "$dir" && env -u LD_LIBRARY_PATH "$program" -h 2>&1)
  status=$?
  [ -e "$dir/fake-libz-loaded" ] && fail "$program loaded libz.so.1 from its working directory"
  [ "$status" -eq 0 ] || fail "$program -h in a folder with a libz.so.1 ended with $status: $out"

  rm -f "$dir/fake-libz-loaded"
  out=$(cd "$dir" && LD_LIBRARY_PATH=$dir "$program" -h 2>&1)
  status=$?
  if [ ! -e "$dir/fake-libz-loaded" ] && [ "$status" -eq 0 ]; then
    fail "$program did not load the fake libz.so.1 even from LD_LIBRARY_PATH: the check sees nothing"
  fi
  echo "$program: run path '$entries'"
done

[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
