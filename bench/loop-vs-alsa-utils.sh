#!/usr/bin/env bash
# Capture-to-playback CPU cost: loop_bench (the services over ALSA "default", no window)
# next to `arecord | aplay` at the same format, period and buffer sizes, on the private
# sound server, in the same run. Both are measured from outside over the same steady
# window after start-up (bench/steady-cpu.sh) and printed as CPU seconds per second.
#   bench/loop-vs-alsa-utils.sh [SECONDS] [BUILD] [BUFFER_MS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/steady-cpu.sh
seconds=${1:-15}
build=${2:-build}
buffer_ms=${3:-200}
settle=2
rate=8000 channels=1 bits=16 buffers=6

eval "$(bash scripts/sound-server start)"
work=$(mktemp -d)
pids=()
cleanup() {
    stop_pids "${pids[@]}" ${PEER_PIDS:-}
    rm -rf "$work"
    bash scripts/sound-server stop >/dev/null
}
trap cleanup EXIT
sox -n -t raw -r 48000 -e signed -b 16 -c 1 "$work/tone.raw" synth $((2 * (seconds + settle) + 10)) sine 700 vol 0.5
pacat --playback --device=in --raw --format=s16le --rate=48000 --channels=1 "$work/tone.raw" &
pids+=($!)

"$build/bench/loop_bench" $((seconds + settle + 5)) $rate $channels $bits "$buffer_ms" $buffers >/dev/null &
ours_pid=$!
ours=$(steady_cpu "$settle" "$seconds" "$ours_pid")
stop_pids "$ours_pid"

PEER_FIFO="$work/fifo"
mkfifo "$PEER_FIFO"
start_peer $rate $channels $((buffer_ms * 1000)) $((buffer_ms * buffers * 1000))
# shellcheck disable=SC2086
peer=$(steady_cpu "$settle" "$seconds" $PEER_PIDS)
# shellcheck disable=SC2086
stop_pids $PEER_PIDS
PEER_PIDS=

echo "loop_bench: $ours CPU s per second (${buffer_ms} ms buffers, over ${seconds} s after ${settle} s)"
echo "arecord | aplay: $peer CPU s per second (${buffer_ms} ms periods, the same window)"
echo "ratio (ours / arecord|aplay): $(ratio "$ours" "$peer")"
