#!/bin/sh
# Puts the QoS profile file at its fixed path for DDS tests and benchmarks, and puts back what
# was there before once the last user is done.
#   dds_qos_fixture.sh install <profile file> <holder id>
#   dds_qos_fixture.sh restore <holder id>
# Several runs (ctest runs of one or several build folders, a benchmark) may overlap: each
# registers as a holder; the first one installs (keeping any earlier file aside), the last one
# restores. A holder "pid-<n>" whose process is gone (it aborted before restoring) no longer
# counts. The holder id "caller" is "pid-<the process that runs this script>": ctest runs the
# install and the restore of one run itself, so each run is a holder of its own.
# TOLVANE_QOS_TARGET and TOLVANE_QOS_STATE move the two paths, for the fixture's own test.
set -eu

target=${TOLVANE_QOS_TARGET:-/etc/morvik/dds/fastdds_qos_profiles_v3.2.xml}
state=${TOLVANE_QOS_STATE:-/run/tolvane-dds-qos}
mkdir -p "$state/holders"
exec 9>"$state/lock"
flock 9

holder_file() { printf '%s/holders/%s' "$state" "$(printf '%s' "$1" | cksum | cut -d' ' -f1)"; }

# What was there before the first holder installed.
put_back() {
  if [ -e "$state/backup" ]; then
    mv "$state/backup" "$target"
  else
    rm -f "$target"
  fi
  if [ -e "$state/created" ]; then
    # Innermost first.
    for d in $(sort -r "$state/created"); do rmdir "$d" 2>/dev/null || true; done
    rm -f "$state/created"
  fi
}

# Holders whose process is gone; when they were the last, their restore is done now.
dropped=0
for f in "$state"/holders/*; do
  [ -f "$f" ] || continue
  case "$(cat "$f")" in
  pid-*)
    if [ ! -d "/proc/$(sed 's/^pid-//' "$f")" ]; then
      rm -f "$f"
      dropped=1
    fi
    ;;
  esac
done
if [ "$dropped" = 1 ] && [ -z "$(ls -A "$state/holders")" ]; then
  put_back
fi

holder=
case "${1:-}" in
install) holder=${3:-} ;;
restore) holder=${2:-} ;;
esac
if [ "$holder" = caller ]; then holder="pid-$PPID"; fi

case "${1:-}" in
install)
  src=$2
  if [ -z "$(ls -A "$state/holders")" ]; then
    rm -f "$state/backup" "$state/created"
    if [ -e "$target" ]; then
      cp -p "$target" "$state/backup"
    fi
    for d in "$(dirname "$(dirname "$target")")" "$(dirname "$target")"; do
      if [ ! -d "$d" ]; then
        mkdir "$d"
        echo "$d" >>"$state/created"
      fi
    done
  fi
  cp "$src" "$target.tmp.$$"
  mv "$target.tmp.$$" "$target"
  printf '%s\n' "$holder" >"$(holder_file "$holder")"
  ;;
restore)
  rm -f "$(holder_file "$holder")"
  [ -n "$(ls -A "$state/holders")" ] && exit 0
  put_back
  ;;
*)
  echo "usage: $0 install <profile file> <holder id> | restore <holder id>" >&2
  exit 2
  ;;
esac
