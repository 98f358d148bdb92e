# Sourced: makes sure the kernel hands aarch64 programs to qemu-user through binfmt_misc, with
# Debian's registration of its emulator (which the package's installation makes on a machine
# that runs systemd). Registrations are kernel-wide, so what this adds (the mount, the entry,
# enabling a disabled entry) is undone on the caller's way out, failed or interrupted too; what
# it found stays. Sets the caller's EXIT, INT, TERM and HUP traps.
binfmt=/proc/sys/fs/binfmt_misc
binfmt_entry=$binfmt/qemu-aarch64
binfmt_mounted='' binfmt_registered='' binfmt_enabled=''
binfmt_restore() {
  set +e # each step on its own: a failed one must not keep the others
  if [ -n "$binfmt_enabled" ]; then echo 0 > "$binfmt_entry"; fi
  if [ -n "$binfmt_registered" ]; then echo -1 > "$binfmt_entry"; fi
  if [ -n "$binfmt_mounted" ]; then umount "$binfmt"; fi
}
# A caller with more to undo sets binfmt_cleanup to its own function, run first.
binfmt_cleanup=${binfmt_cleanup:-:}
trap '"$binfmt_cleanup"; binfmt_restore' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# An enabled handler for 64-bit little-endian aarch64 ELF files (e_machine 0xb7 at byte 18),
# whatever its name.
binfmt_handled() {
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
  binfmt_mounted=1
fi
if ! grep -qx enabled "$binfmt/status"; then
  echo "binfmt_misc is disabled ($binfmt/status): aarch64 programs could not start others" >&2
  exit 1
fi
if ! binfmt_handled; then
  if [ ! -e "$binfmt_entry" ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf > "$binfmt/register"
    binfmt_registered=1
  elif grep -qx disabled "$binfmt_entry"; then
    echo 1 > "$binfmt_entry"
    binfmt_enabled=1
  fi
fi
