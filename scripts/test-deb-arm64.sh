#!/usr/bin/env bash
# The arm64 package on the robot's kind of system: apt installs it into an arm64 Debian 12 tree
# made by mmdebstrap, its maintainer scripts and programs running under qemu-user through
# binfmt_misc. The installed agent is then started there with the unit's command line and
# environment file, on a private network: the system-info GET answers and SIGTERM ends it with 0.
# Usage: test-deb-arm64.sh <tolvane_*_arm64.deb>
set -uo pipefail # no -e: every check runs and is counted
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tree.sh"
deb=$(realpath "${1:?usage: test-deb-arm64.sh <tolvane_*_arm64.deb>}")

work=$(mktemp -d /var/tmp/tolvane-deb-arm64.XXXXXX)
tree=$work/tree
cleanup() { remove_tree "$work"; }
binfmt_cleanup=cleanup
source "$here/binfmt-aarch64.sh"

echo "making an arm64 Debian 12 tree with the package (mmdebstrap, qemu-user)"
if ! mmdebstrap --quiet --variant=apt --architectures=arm64 --include="$deb" \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  bookworm "$tree" >"$work/mmdebstrap.log" 2>&1; then
  cat "$work/mmdebstrap.log"
  exit 1
fi
check "apt installed the package" test "$(chroot "$tree" dpkg-query -W -f='${Status} ${Architecture}' tolvane)" \
  = "install ok installed arm64"
check "its unit is enabled" test -L "$tree/etc/systemd/system/multi-user.target.wants/tolvane.service"

unit=$tree/lib/systemd/system/tolvane.service
command=$(sed -n 's/^ExecStart=//p' "$unit")
environment=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
echo "starting: $command"

# In private network and mount namespaces: the agent's port, its DDS traffic and the mounts it
# needs stay in there.
unshare -n -m --propagation private bash -s "$tree" "$command" "$environment" >"$work/run.log" 2>&1 <<'EOF'
set -u
tree=$1 command=$2 environment=$3
ip link set lo up
mount --rbind /dev "$tree/dev"
mount -t tmpfs tmpfs "$tree/dev/shm"
mount -t proc proc "$tree/proc"
mount -t sysfs sysfs "$tree/sys"
mapfile -t vars < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$tree$environment")
cd "$tree/var/lib/tolvane"
# shellcheck disable=SC2086 # the unit's command line, split as systemd splits it here
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${vars[@]}" chroot "$tree" $command >agent.out 2>&1 &
agent=$!
code=000
for _ in $(seq 120); do
  code=$(curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:18401/web/dashboard/system/info)
  [ "$code" = 200 ] && break
  sleep 0.5
done
echo "get: $code"
kill -TERM "$agent"
wait "$agent"
echo "status: $?"
EOF
check "the installed agent answers the system-info GET under qemu-user" grep -qx "get: 200" "$work/run.log"
check "and SIGTERM ends it with 0" grep -qx "status: 0" "$work/run.log"
check "its start line is in its log" grep -q '"msg":"start version=' "$tree/var/log/tolvane/agent.log"
if [ "$failed" -ne 0 ]; then
  cat "$work/run.log"
  tail -n 30 "$tree/var/lib/tolvane/agent.out"
fi
echo "arm64: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
