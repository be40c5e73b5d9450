#!/usr/bin/env bash
# The whole system's cost of the program's live loop-through (started by Enter, under Xvfb,
# at its stored settings, on a private sound server with no listener on its sinks and a
# tone playing into "in"), next to `arecord | aplay` at the same format (8 kHz mono 16-bit)
# with 0.2-s periods and the server's own loopback at 200 ms, in the same run: the CPU and
# wakeups per second of the client's threads and of the server's, each side over a steady
# window of the same length after start-up (bench/steady-cpu.sh).
#   bench/app-vs-alsa-utils.sh [SECONDS] [BUILD]
# TOLVANE_RIG=pipewire runs it on a private PipeWire (pipewire, pipewire-pulse and
# WirePlumber are the server there; the loopback is pw-loopback).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/steady-cpu.sh
source scripts/xvfb.sh
seconds=${1:-15}
build=${2:-build}
settle=3
work=$(mktemp -d)
pids=()
start_rig
cleanup() {
    stop_loopback || true
    stop_pids ${PEER_PIDS:-} "${pids[@]}"
    rm -rf "$work"
    stop_rig
}
trap cleanup EXIT

start_xvfb
pids+=("$XVFB_PID")
start_tone "$work" $((3 * (seconds + settle) + 20))
pids+=("$TONE_PID")

"$build/app/tolvane" >/dev/null 2>&1 &
app=$!
wid=$(program_window)
xdotool key --window "$wid" Return
ours=$(steady_cost "$settle" "$seconds" "$app" "$SERVER_PIDS")
# The program may close its window between the key's press and its release, which xdotool
# reports as an error for the release; the wait below is for the program itself.
xdotool key --window "$wid" Escape 2>/dev/null || true
wait "$app" || true

measure_peers "$work" "$settle" "$seconds" 8000 1 200000 1200000
print_report "$seconds" "$settle" "tolvane, stored settings" "$ours" "arecord | aplay, 0.2 s periods"
