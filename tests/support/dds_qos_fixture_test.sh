#!/bin/sh
# The QoS fixture drops holders whose process is gone, so the original file comes back.
set -eu
fixture=$(dirname "$0")/dds_qos_fixture.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export TOLVANE_QOS_TARGET="$dir/etc/morvik/dds/profiles.xml" TOLVANE_QOS_STATE="$dir/state"
mkdir -p "$(dirname "$TOLVANE_QOS_TARGET")"
echo original >"$TOLVANE_QOS_TARGET"
echo sample >"$dir/sample.xml"
fail() { echo "FAILED: $1"; exit 1; }

# A holder that aborted: its process is gone and it never restored.
sh -c 'exit 0' &
dead=$!
wait "$dead" || true
sh "$fixture" install "$dir/sample.xml" "pid-$dead"
[ "$(cat "$TOLVANE_QOS_TARGET")" = sample ] || fail "sample not installed"

# A live holder comes and goes: the dead one no longer keeps the sample in place.
sh "$fixture" install "$dir/sample.xml" "pid-$$"
sh "$fixture" restore "pid-$$"
[ "$(cat "$TOLVANE_QOS_TARGET")" = original ] || fail "original not restored: $(cat "$TOLVANE_QOS_TARGET")"
[ -z "$(ls -A "$TOLVANE_QOS_STATE/holders")" ] || fail "holders left: $(ls "$TOLVANE_QOS_STATE/holders")"

# A live holder still counts: the sample stays until it restores.
sh "$fixture" install "$dir/sample.xml" "pid-$$"
sh "$fixture" install "$dir/sample.xml" build-folder
sh "$fixture" restore build-folder
[ "$(cat "$TOLVANE_QOS_TARGET")" = sample ] || fail "sample removed under a live holder"
sh "$fixture" restore "pid-$$"
[ "$(cat "$TOLVANE_QOS_TARGET")" = original ] || fail "original not restored at the end"
echo "1 passed, 0 failed"
