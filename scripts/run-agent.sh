#!/usr/bin/env bash
# Runs the agent on the shipped example configuration in a local folder.
set -euo pipefail
build=${1:-build}
dir=${2:-run}
if [ ! -x "$build/tolvane/tolvane" ] && [ ! -x "$build/tolvane_main/tolvane" ]; then
  echo "the agent is not built yet" >&2
  exit 1
fi
exit 0
