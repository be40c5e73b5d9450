#!/usr/bin/env bash
# The whole system's cost of capture-to-playback through the services alone (loop_bench
# over ALSA "default", no window), next to `arecord | aplay` at the same format, period and
# buffer sizes and the server's own loopback at 200 ms, in the same run, on a private sound
# server with no listener on its sinks and a tone playing into "in": the CPU and wakeups
# per second of the client's threads and of the server's, each side over a steady window
# of the same length after start-up (bench/steady-cpu.sh).
#   bench/loop-vs-alsa-utils.sh [SECONDS] [BUILD] [BUFFER_MS]
# TOLVANE_RIG=pipewire runs it on a private PipeWire.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/steady-cpu.sh
seconds=${1:-15}
build=${2:-build}
buffer_ms=${3:-200}
settle=3
rate=8000 channels=1 bits=16 buffers=6
work=$(mktemp -d)
pids=()
start_rig
cleanup() {
    stop_loopback || true
    stop_pids "${pids[@]}" ${PEER_PIDS:-}
    rm -rf "$work"
    stop_rig
}
trap cleanup EXIT
start_tone "$work" $((3 * (seconds + settle) + 20))
pids+=("$TONE_PID")

"$build/bench/loop_bench" $((seconds + settle + 5)) $rate $channels $bits "$buffer_ms" $buffers >/dev/null &
ours_pid=$!
ours=$(steady_cost "$settle" "$seconds" "$ours_pid" "$SERVER_PIDS")
stop_pids "$ours_pid"

measure_peers "$work" "$settle" "$seconds" $rate $channels $((buffer_ms * 1000)) $((buffer_ms * buffers * 1000))
print_report "$seconds" "$settle" "loop_bench, ${buffer_ms} ms buffers" "$ours" "arecord | aplay, ${buffer_ms} ms periods"
