#!/bin/sh
# The QoS fixture drops holders whose process is gone, so the original file comes back, and
# keeps overlapping runs apart.
set -eu
fixture=$(dirname "$0")/dds_qos_fixture.sh
dir=$(mktemp -d)
runs=
trap 'for p in $runs; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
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

# Two ctest runs of one tree: each is the holder "caller" from a process of its own, so the
# first run's restore leaves the sample to the second.
cat >"$dir/run.sh" <<'EOF'
sh "$fixture" install "$dir/sample.xml" caller
echo installed >"$1.said"
read -r _ <"$1.go"
sh "$fixture" restore caller
echo restored >"$1.said"
EOF
export fixture dir
start_run() {
  mkfifo "$dir/$1.said" "$dir/$1.go"
  sh "$dir/run.sh" "$dir/$1" &
  runs="$runs $!"
  read -r said <"$dir/$1.said"
  [ "$said" = installed ] || fail "run $1 did not install"
}
end_run() {
  echo go >"$dir/$1.go"
  read -r said <"$dir/$1.said"
  [ "$said" = restored ] || fail "run $1 did not restore"
}
start_run a
start_run b
[ "$(ls "$TOLVANE_QOS_STATE/holders" | wc -l)" = 2 ] || fail "the runs share a holder"
end_run a
[ "$(cat "$TOLVANE_QOS_TARGET")" = sample ] || fail "sample removed under the other run"
end_run b
wait
[ "$(cat "$TOLVANE_QOS_TARGET")" = original ] || fail "original not restored after both runs"
[ -z "$(ls -A "$TOLVANE_QOS_STATE/holders")" ] || fail "holders left after both runs: $(ls "$TOLVANE_QOS_STATE/holders")"
echo "1 passed, 0 failed"
