#!/usr/bin/env bash
# Runs the capture tool once with the given options, its library beside it.
# Usage: run-snapwick.sh <build folder> [snapwick options...]
set -euo pipefail
build=${1:-build}
shift || true
tool="$build/snapwick/snapwick"
if [ ! -x "$tool" ]; then
  echo "snapwick is not built yet: $tool" >&2
  exit 1
fi
profiles=/etc/morvik/dds/fastdds_qos_profiles_v3.2.xml
if [ ! -f "$profiles" ]; then
  echo "the DDS QoS profile file is missing: $profiles (quorrel/profiles/ has a sample)" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")/.." && pwd)
# DDS participants without a profile of their own stay on this machine.
export FASTRTPS_DEFAULT_PROFILES_FILE="$here/etc/fastdds_loopback_profiles.xml"
tool=$(cd "$(dirname "$tool")" && pwd)/snapwick
exec "$tool" "$@"
