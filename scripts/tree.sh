# Shared by the scripts that make and test Debian trees with mmdebstrap (sourced).

# Removes a folder, never through a mount below it: mmdebstrap or systemd-nspawn killed mid-run
# can leave mounts of the host's /dev, /proc or /sys in the tree. Those go first, deepest first,
# and rm stays on the folder's file system; a mount that will not go stops the caller before rm.
remove_tree() {
  local dir mount
  [ -e "$1" ] || return 0
  dir=$(realpath "$1")
  findmnt -rn -o TARGET | while read -r mount; do
    mount=$(printf '%b' "$mount")
    case $mount in "$dir"/*) echo "$mount" ;; esac
  done | sort -r | while read -r mount; do umount "$mount"; done
  rm -rf --one-file-system "$dir"
}

# One named check of a tree's test: runs the command and counts it, printing "ok: NAME" or
# "FAIL: NAME".
passed=0 failed=0
check() {
  local name=$1
  shift
  if "$@"; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAIL: $name"
    failed=$((failed + 1))
  fi
}
