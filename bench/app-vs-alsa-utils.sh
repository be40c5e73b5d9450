#!/usr/bin/env bash
# The program's CPU use over live loop-through (started by Enter, under Xvfb, on the
# private sound server, with a tone playing into "in") next to `arecord | aplay` at the
# same format (8 kHz mono 16-bit) and 0.2-s periods, in the same run. Both are measured
# from outside over the same steady window after start-up (bench/steady-cpu.sh).
#   bench/app-vs-alsa-utils.sh [SECONDS] [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/steady-cpu.sh
source scripts/xvfb.sh
seconds=${1:-15}
build=${2:-build}
settle=2
eval "$(bash scripts/sound-server start)"
work=$(mktemp -d)
pids=()
cleanup() {
    stop_pids ${PEER_PIDS:-} "${pids[@]}"
    rm -rf "$work"
    bash scripts/sound-server stop >/dev/null
}
trap cleanup EXIT

start_xvfb
pids+=("$XVFB_PID")
sox -n -t raw -r 48000 -e signed -b 16 -c 1 "$work/tone.raw" synth $((2 * (seconds + settle) + 15)) sine 700 vol 0.5
pacat --playback --device=in --raw --format=s16le --rate=48000 --channels=1 "$work/tone.raw" &
pids+=($!)

"$build/app/tolvane" >/dev/null 2>&1 &
app=$!
wid=$(program_window)
xdotool key --window "$wid" Return
ours=$(steady_cpu "$settle" "$seconds" "$app")
xdotool key --window "$wid" Escape
wait "$app" || true

PEER_FIFO="$work/fifo"
mkfifo "$PEER_FIFO"
start_peer 8000 1 200000 1200000
# shellcheck disable=SC2086
peer=$(steady_cpu "$settle" "$seconds" $PEER_PIDS)
# shellcheck disable=SC2086
stop_pids $PEER_PIDS
PEER_PIDS=

echo "tolvane: $ours CPU s per second of loop-through (over ${seconds} s after ${settle} s)"
echo "arecord | aplay: $peer CPU s per second (0.2 s periods, 1.2 s buffer, the same window)"
echo "ratio (tolvane / arecord|aplay): $(ratio "$ours" "$peer")"
