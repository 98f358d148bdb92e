#!/usr/bin/env bash
# Runs test cases of the ThreadSanitizer build while programs of the plain build work on the
# tests' DDS domains and topics beside them, as on a robot's computer, and counts the report
# files that the tests' processes leave (every process of the tests writes to the folder).
# Usage: tsan-beside-peers.sh [ctest options...]
#   Without options: the SnapwickResponder cases and the tests of the DDS bridge and the
#   engine; "-R ." runs every test. Exit status 1 when a report file is left, else ctest's.
#   TSAN_BUILD (build-tsan), PLAIN_BUILD (build) and REPORTS (<TSAN_BUILD>/reports-beside) move
#   the folders. READERS=best-effort leaves the library's reader profile out of the QoS file,
#   so that its subscribers take the DDS default (best effort), as with a robot's file that
#   has none; ctest's own QoS fixture, which would put the sample back, is then left out.
# Needs root for the QoS file at its fixed path, as the tests do. Where other test runs share
# the machine, run it in a network and mount namespace of its own.
#
# Beside the tests, until they end:
#   - the agent on the example configuration in a temporary folder (domain 100, where it
#     subscribes to the robot's location topic);
#   - robot_peer serving on domain 0, the request/reply domain of every test, under a name of
#     its own (the robot's names would answer the tests that need them absent);
#   - three lanes that visit the tests' domains in turn: on each, a capture_responder that
#     answers every command on "cameraOpt_resp" and a snapwick run that publishes on
#     "cameraOpt" (the topics of the snapwick tests, on their domains too); on domain 100 also
#     a snapwick run on the agent's location topic.
# Where a test uses those topics, their commands and answers reach it as they would on the
# robot, and a test whose expectations they break passes on a repeat that meets no visit.
set -euo pipefail
# Every background job in a process group of its own, which the end stops as a whole.
set -m
here=$(cd "$(dirname "$0")/.." && pwd)
tsan=$(cd "${TSAN_BUILD:-$here/build-tsan}" && pwd)
plain=$(cd "${PLAIN_BUILD:-$here/build}" && pwd)
reports=${REPORTS:-$tsan/reports-beside}
agent=$plain/tolvane_main/tolvane
snapwick=$plain/snapwick/snapwick
responder=$plain/tests/snapwick/capture_responder
peer=$plain/tests/robot_peer/robot_peer
for p in "$tsan/CTestTestfile.cmake" "$agent" "$snapwick" "$responder" "$peer"; do
  if [ ! -e "$p" ]; then
    echo "not built yet: $p" >&2
    exit 1
  fi
done
if [ $# -eq 0 ]; then
  set -- -R 'SnapwickResponder|^(ResultTest|TopicTest|Places/LoadTest|RpcTest|SubscriberTest)\.'
fi
# The tests' domains: request/reply; the engine's and navigation's; snapwick's default, its
# responder cases' and its library cases'; the library's own.
domains=(0 73 74 100 $(seq 141 150) $(seq 160 162) $(seq 171 186))

rm -rf "$reports"
mkdir -p "$reports"
work=$(mktemp -d)
pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  sh "$here/tests/support/dds_qos_fixture.sh" restore "pid-$$" || true
  rm -rf "$work"
}
trap stop EXIT

qos=$here/quorrel/profiles/fastdds_qos_profiles_v3.2.xml
fixture=()
if [ "${READERS:-}" = best-effort ]; then
  sed '/<data_reader profile_name="morvik_common_data_reader_profile">/,/<\/data_reader>/d' "$qos" >"$work/qos.xml"
  qos=$work/qos.xml
  fixture=(-FA dds_qos)
fi
# The QoS file stays in place from before the first beside program until after the last.
sh "$here/tests/support/dds_qos_fixture.sh" install "$qos" "pid-$$"
export FASTRTPS_DEFAULT_PROFILES_FILE=$here/etc/fastdds_loopback_profiles.xml

mkdir "$work/agent"
cp "$here/etc/agent.application.example.yml" "$here/etc/agent.zaplogger.yml" "$plain/libQuorrel.so" "$work/agent/"
(cd "$work/agent" && exec "$agent" -w "$work/agent" -c "$work/agent") >"$work/agent.log" 2>&1 &
pids+=($!)
"$peer" --script '{"services": {"beside_robot_service": {}}}' </dev/null >"$work/peer.log" 2>&1 &
pids+=($!)

# One visit: the responder answers until its input closes after the snapwick run.
visit() {
  local domain=$1 fifo=$work/in.$BASHPID
  mkfifo "$fifo"
  "$responder" "$domain" cameraOpt echo <"$fifo" >/dev/null 2>&1 &
  local answering=$!
  exec 8>"$fifo"
  rm "$fifo"
  "$snapwick" --domain-id "$domain" --request-id beside --wait-before-publish-ms 1500 \
    --wait-before-exit-ms 1000 >/dev/null 2>&1 || true
  exec 8>&-
  wait "$answering" || true
  if [ "$domain" = 100 ]; then
    "$snapwick" --domain-id 100 --topic yrn_robot_nav_location --wait-before-publish-ms 1500 \
      --wait-before-exit-ms 0 >/dev/null 2>&1 || true
  fi
}
lanes=3
for ((lane = 0; lane < lanes; ++lane)); do
  (while true; do
    for ((i = lane; i < ${#domains[@]}; i += lanes)); do visit "${domains[i]}"; done
  done) &
  pids+=($!)
done
# The agent and the first visits have their participants by then.
sleep 5
if ! kill -0 "${pids[0]}" 2>/dev/null; then
  echo "the agent beside the tests ended early:" >&2
  tail -20 "$work/agent.log" >&2
  exit 1
fi

start=$(date +%s)
status=0
(cd "$tsan" && TSAN_OPTIONS="log_path=$reports/tsan" ctest --output-on-failure -j8 --timeout 600 \
  --repeat until-pass:3 "${fixture[@]}" "$@") || status=$?
echo "ctest status $status after $(($(date +%s) - start)) s"
count=$(find "$reports" -type f | wc -l)
echo "report files in $reports: $count"
if [ "$count" -gt 0 ]; then exit 1; fi
exit "$status"
