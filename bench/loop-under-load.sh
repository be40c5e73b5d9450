#!/usr/bin/env bash
# The live loop-through check with every core kept busy by other processes: one busy loop
# at normal priority per core this script may run on, for as long as the check runs. Each
# case loops a tone for SECONDS (60 by default) and fails on a single 5-ms gap, an xrun on
# either stream, a reconnect or a delay out of bounds. Exits with the check's status.
#   bench/loop-under-load.sh [SECONDS] [BUILD] [FILTER]
# TOLVANE_RIG=pipewire runs it on a private PipeWire (scripts/pipewire-server) instead of
# PulseAudio.
# Under `taskset -c 0,1` the check, the sound server and the load share two cores, as on a
# two-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build}
filter=${3:-Cases/LoopLive.*}

load=()
cleanup() {
    for p in "${load[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

cores=$(nproc)
for ((i = 0; i < cores; i++)); do
    bash -c 'while :; do :; done' &
    load+=($!)
done
echo "loop-under-load: $cores busy loops, $seconds s a case"
rig=scripts/sound-server
[[ ${TOLVANE_RIG:-} == pipewire ]] && rig=scripts/pipewire-server
TOLVANE_LOOP_SECONDS=$seconds bash "$rig" run \
    "$build/tests/live/live_tests" --gtest_filter="$filter"
