#!/bin/sh
# Runs a DDS test program, and the peers it starts, with a /dev/shm of their own: shared-memory
# ports left behind by other tests (or by peers they killed) cannot delay its discovery, and its
# own leave with it. Without the rights for a private mount the program runs as it is.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  exec unshare -m --propagation private sh -c \
    'mount -t tmpfs -o size=512m,mode=1777 tmpfs /dev/shm && exec "$0" "$@"' "$@"
fi
exec "$@"
