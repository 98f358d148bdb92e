#!/usr/bin/env bash
# The native package in a booted Debian 12: apt installs it into a tree made by mmdebstrap (so
# apt resolves its Depends), systemd-nspawn boots the tree on a private network, and systemctl
# inside (through nsenter into the container's leader, as these machines' PID 1 is no systemd)
# checks the service: started at boot, started again after a crash or an end of its own, stopped
# cleanly, its configuration and database kept over a reinstall and an upgrade, all of it gone on
# purge, and a QoS file that the robot had left alone.
# Usage: test-deb.sh <tolvane_*.deb> <fake libz.so.1>
set -uo pipefail # no -e: every check runs and is counted
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tree.sh"
deb=$(realpath "${1:?usage: test-deb.sh <tolvane_*.deb> <fake libz.so.1>}")
fake=$(realpath "${2:?usage: test-deb.sh <tolvane_*.deb> <fake libz.so.1>}")

work=$(mktemp -d /var/tmp/tolvane-deb.XXXXXX)
tree=$work/tree
nspawn_pid='' leader=''
finish() {
  local status=$?
  set +e
  if { [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; } && [ -n "$leader" ]; then
    echo "--- apt"; tail -n 40 "$work/apt.log"
    echo "--- journal"; inside journalctl -u tolvane.service --no-pager -n 80
    [ -f "$tree/var/tmp/runpath.log" ] && { echo "--- run path"; cat "$tree/var/tmp/runpath.log"; }
  fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" # the container's orderly power-off
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  remove_tree "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command until it succeeds, for at most the given seconds.
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.5
  done
}
inside() { nsenter -t "$leader" -a "$@"; }
prop() { inside systemctl show -p "$1" --value tolvane.service; }
main_pid() { prop MainPID; }
is_active() { [ "$(inside systemctl is-active tolvane.service)" = active ]; }
answers() {
  [ "$(inside curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:18401/web/dashboard/system/info)" = 200 ]
}
serving() { is_active && answers; }
stand_ins() { inside pgrep -f '^/bin/sh /usr/local/bin/supervised-stand-in' | sort; }
no_file() { [ ! -e "$tree$1" ] && [ ! -L "$tree$1" ]; }
same() { [ "$1" = "$2" ]; }
running_again() { local old=$1; is_active && [ "$(main_pid)" != "$old" ] && [ "$(main_pid)" != 0 ] && answers; }
journal_since() { inside journalctl -q -u tolvane.service --since "@$1" --no-pager; }
# grep -q would end the pipe early, which pipefail takes for a failure of the writer.
has() { grep -E "$@" >/dev/null; }
apt_inside() {
  echo "--- apt-get $*" >>"$work/apt.log"
  inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1
}

qos=/etc/morvik/dds/fastdds_qos_profiles_v3.2.xml
robot_qos='<?xml version="1.0"?><!-- the robot own profiles --><profiles/>'

# A supervised program of the configuration: ends on SIGTERM or SIGINT.
stand_in='#!/bin/sh
trap "exit 0" TERM INT
while :; do sleep 1 & wait $!; done'
applications='applications:
  - name: stand-in
    exeName: /usr/local/bin/supervised-stand-in
    command: run
    params: []
    cancelFile: ""
    autoRestart: true'

echo "making a Debian 12 tree with the package (mmdebstrap)"
# The robot's own QoS file is there before the package; binutils for the run-path check.
mmdebstrap --quiet --variant=apt \
  --include=systemd,systemd-sysv,dbus,curl,procps,binutils --include="$deb" \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --essential-hook="mkdir -p \"\$1/etc/morvik/dds\" && printf '%s\n' '$robot_qos' > \"\$1$qos\"" \
  bookworm "$tree" >"$work/mmdebstrap.log" 2>&1 || { cat "$work/mmdebstrap.log"; exit 1; }
# The conffile edited as an integrator would, with a supervised program.
printf '%s\n' "$stand_in" > "$tree/usr/local/bin/supervised-stand-in"
chmod 755 "$tree/usr/local/bin/supervised-stand-in"
config=$tree/etc/tolvane/agent.application.yml
grep -v '^applications: \[\]$' "$config" > "$work/config"
printf '# edited on the robot\n%s\n' "$applications" >> "$work/config"
cat "$work/config" > "$config"
cp "$deb" "$tree/var/tmp/tolvane.deb"
cp "$fake" "$tree/var/tmp/libz.so.1"
cp "$here/../tests/install/runpath_test.sh" "$tree/var/tmp/"
qos_sum=$(sha256sum < "$tree$qos")

echo "booting it (systemd-nspawn)"
systemd-nspawn -q -D "$tree" -b --register=no --keep-unit --private-network \
  </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
within 30 eval 'leader=$(pgrep -P "$nspawn_pid" -x systemd)' || { cat "$work/console.log"; exit 1; }
within 60 eval '[[ $(inside systemctl is-system-running 2>/dev/null) =~ ^(running|degraded)$ ]]' || true

check "after boot the service runs and the system-info GET answers" within 30 serving
check "enabled" same "$(inside systemctl is-enabled tolvane.service)" enabled
check "its start line is in the journal" eval 'inside journalctl -u tolvane.service --no-pager | has "\"msg\":\"start version="'
check "it logs to /var/log/tolvane" within 10 test -s "$tree/var/log/tolvane/agent.log"
check "its database is in /var/lib/tolvane" test -s "$tree/var/lib/tolvane/agent.db"
check "the robot's QoS file is left as it was" same "$(sha256sum < "$tree$qos")" "$qos_sum"
check "no library in the working directory is loaded" inside bash -c \
  'cd /var/tmp && bash runpath_test.sh libz.so.1 /usr/bin/tolvane /usr/bin/snapwick >runpath.log 2>&1'
check "the supervised program runs" within 15 eval '[ -n "$(stand_ins)" ]'

for signal in KILL SEGV ABRT; do
  pid=$(main_pid)
  old_stand_ins=$(stand_ins)
  inside kill -s "$signal" "$pid"
  check "after SIG$signal it runs again with a new PID within 15 s" within 15 running_again "$pid"
  check "after SIG$signal no old supervised program runs beside the new agent" \
    eval '! comm -12 <(stand_ins) <(printf "%s\n" $old_stand_ins) | has .'
done

# An end of its own with status 0: its HTTP listener fails on a port already taken.
inside systemctl stop tolvane.service
inside setsid perl -MIO::Socket::INET -e \
  'my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1:18401", Listen => 1, ReuseAddr => 1) or die; sleep 15' \
  </dev/null >/dev/null 2>&1 &
sleep 1
since=$(date +%s)
inside systemctl start tolvane.service
check "an agent whose listener failed ended with 0 and is started again" within 20 eval \
  'journal_since $since | grep -A3 "Deactivated successfully" | has "Scheduled restart job"'
check "and serves once the port is free" within 30 serving

# A configuration that cannot be read (status 2): started again every 5 s, not in a tight loop.
printf 'web: [unclosed\n' >> "$config"
since=$(date +%s)
inside systemctl restart tolvane.service # which sets NRestarts to 0
sleep 12
check "a configuration that cannot be read ends it with 2" eval \
  'journal_since $since | has "status=2/INVALIDARGUMENT"'
restarts=$(prop NRestarts)
check "and it is started again, at most 3 times in 12 s ($restarts)" test "$restarts" -ge 1 -a "$restarts" -le 3
cat "$work/config" > "$config"
check "and serves once the file is mended" within 20 serving

# Stop: SIGTERM, status 0 within 10 s, nothing killed by force, no supervised program left.
within 15 eval '[ -n "$(stand_ins)" ]' || true
since=$(date +%s)
start=$SECONDS
inside systemctl stop tolvane.service
check "systemctl stop ends it within 10 s" test $((SECONDS - start)) -le 10
check "with status 0" same "$(prop ExecMainStatus)/$(prop Result)" 0/success
check "nothing killed by force" eval '! journal_since $since | has "SIGKILL|timed out"'
check "no supervised program left" same "$(stand_ins)" ""

# Reinstall and upgrade keep the edited conffile and the database; each starts the service again.
inside systemctl start tolvane.service
within 30 serving || true
db_inode=$(stat -c %i "$tree/var/lib/tolvane/agent.db")
pid=$(main_pid)
check "apt reinstalls the package" apt_inside install --reinstall /var/tmp/tolvane.deb
check "a reinstall keeps the edited conffile" grep -q '^# edited on the robot' "$config"
check "a reinstall keeps the database" same "$(stat -c %i "$tree/var/lib/tolvane/agent.db")" "$db_inode"
check "a reinstall starts the service again" within 30 running_again "$pid"
mkdir "$work/upgrade"
dpkg-deb -R "$deb" "$work/upgrade/root"
sed -i 's/^Version: .*/&+upgrade1/' "$work/upgrade/root/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/upgrade/root" "$tree/var/tmp/tolvane-upgrade.deb" >/dev/null
pid=$(main_pid)
check "apt upgrades the package" apt_inside install /var/tmp/tolvane-upgrade.deb
check "an upgrade keeps the edited conffile" grep -q '^# edited on the robot' "$config"
check "an upgrade keeps the database" same "$(stat -c %i "$tree/var/lib/tolvane/agent.db")" "$db_inode"
check "an upgrade starts the service again" within 30 running_again "$pid"

# Remove stops the service and keeps the configuration and the data; purge leaves nothing.
check "apt removes the package" apt_inside remove tolvane
check "remove stops the service" eval '! inside pgrep -x tolvane >/dev/null'
check "remove keeps /etc/tolvane and /var/lib/tolvane" test -d "$tree/etc/tolvane" -a -e "$tree/var/lib/tolvane/agent.db"
check "apt purges the package" apt_inside purge tolvane
for path in /etc/tolvane /var/lib/tolvane /var/log/tolvane /etc/default/tolvane /lib/systemd/system/tolvane.service /usr/bin/tolvane; do
  check "purge leaves no $path" no_file "$path"
done
check "purge leaves no unit link" eval '[ -z "$(find "$tree/etc/systemd" -name "tolvane*")" ]'
check "purge leaves no unit" eval '! inside systemctl cat tolvane.service >/dev/null 2>&1'
check "purge leaves no process" eval '! inside pgrep -f "tolvane|supervised-stand-in" >/dev/null'
check "the robot's QoS file is still as it was" same "$(sha256sum < "$tree$qos")" "$qos_sum"

# Without a QoS file the package puts its sample in place, and purge takes that one away.
rm "$tree$qos"
check "apt installs the package on a running system" apt_inside install /var/tmp/tolvane.deb
check "a fresh install starts the service" within 30 serving
check "a robot without a QoS file gets the sample" cmp -s "$tree$qos" "$tree/usr/share/tolvane/fastdds_qos_profiles_v3.2.xml"
check "apt purges it again" apt_inside purge tolvane
check "purge removes the sample it put there" no_file "$qos"

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
