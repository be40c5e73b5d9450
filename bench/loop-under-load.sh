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
# TOLVANE_LOAD_PEER=MS runs, beside the check and under the same load for as long, the
# server's own loopback at MS of latency on a second private server of the same kind, and
# prints the gaps in what it fed and in what it played: whether a gap under this load is
# a client's or the server's own. On PipeWire 10.667 ms puts the graph at 256 frames, the
# cycle the program asks for.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build}
filter=${3:-Cases/LoopLive.*}

load=()
peer=
work=$(mktemp -d)
cleanup() {
    for p in "${load[@]}"; do kill "$p" 2>/dev/null || true; done
    [[ -n $peer ]] && kill "$peer" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The server's own loopback at a latency, "in.monitor" and "out.monitor" recorded until the
# script's TERM; then each recording's gaps (bench/GapCount.cpp), from 2 s after the onset.
run_peer() {
    local latency=$1 recorders=() p tone
    source bench/steady-cpu.sh
    start_rig
    # Made as it plays: the check's length is not known here.
    sox -n -t raw -r 48000 -e signed -b 16 -c 1 - synth 36000 sine 700 vol 0.5 |
        pacat --playback --device=in --raw --format=s16le --rate=48000 --channels=1 &
    tone=$!
    start_loopback "$latency"
    for p in in out; do
        parec --device="$p.monitor" --raw --format=s16le --rate=8000 --channels=1 --latency-msec=40 \
            >"$work/$p.raw" &
        recorders+=($!)
    done
    finish() {
        local p
        stop_pids "${recorders[@]}" "$tone"
        stop_loopback
        stop_rig
        for p in in out; do
            echo "peer ($LOOPBACK_NAME), $p.monitor: $("$build/bench/gap_count" "$work/$p.raw" 8000 | tail -n 1)"
        done
        exit 0
    }
    trap finish TERM
    while :; do sleep 1; done
}
if [[ -n ${TOLVANE_LOAD_PEER:-} ]]; then
    run_peer "$TOLVANE_LOAD_PEER" &
    peer=$!
fi

cores=$(nproc)
for ((i = 0; i < cores; i++)); do
    bash -c 'while :; do :; done' &
    load+=($!)
done
echo "loop-under-load: $cores busy loops, $seconds s a case"
rig=scripts/sound-server
[[ ${TOLVANE_RIG:-} == pipewire ]] && rig=scripts/pipewire-server
status=0
TOLVANE_LOOP_SECONDS=$seconds bash "$rig" run \
    "$build/tests/live/live_tests" --gtest_filter="$filter" || status=$?
if [[ -n $peer ]]; then
    kill "$peer"
    wait "$peer" || true
    peer=
fi
exit $status
