#!/usr/bin/env bash
# Runs the agent on the shipped example configuration in a local folder, until Ctrl-C.
# Usage: run-agent.sh <build folder> <run folder>
set -euo pipefail
build=${1:-build}
dir=${2:-run}
agent="$build/tolvane_main/tolvane"
if [ ! -x "$agent" ]; then
  echo "the agent is not built yet: $agent" >&2
  exit 1
fi
mkdir -p "$dir"
here=$(cd "$(dirname "$0")/.." && pwd)
# The example is refreshed; a logging file edited in the run folder is kept.
cp "$here/etc/agent.application.example.yml" "$dir/"
cp -n "$here/etc/agent.zaplogger.yml" "$dir/" || true
if [ -f "$build/libQuorrel.so" ]; then
  cp "$build/libQuorrel.so" "$dir/"
fi
dir=$(cd "$dir" && pwd)
# DDS participants without a profile of their own stay on this machine.
export FASTRTPS_DEFAULT_PROFILES_FILE="$here/etc/fastdds_loopback_profiles.xml"
agent=$(cd "$(dirname "$agent")" && pwd)/tolvane
exec "$agent" -w "$dir" -c "$dir"
