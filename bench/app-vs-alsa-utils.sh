#!/usr/bin/env bash
# The program's CPU use over SECONDS of live loop-through (started by Enter, under Xvfb,
# on the private sound server, with a tone playing into "in") next to `arecord | aplay`
# at the same format (8 kHz mono 16-bit) and 0.2-s periods, in the same run, as a ratio.
#   bench/app-vs-alsa-utils.sh [SECONDS] [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${2:-build}
eval "$(bash scripts/sound-server start)"
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
    bash scripts/sound-server stop >/dev/null
}
trap cleanup EXIT

ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }  # own and waited children
hz=$(getconf CLK_TCK)

Xvfb :97 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=:97
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
sox -n -t raw -r 48000 -e signed -b 16 -c 1 "$work/tone.raw" synth $((seconds + 5)) sine 700 vol 0.5
pacat --playback --device=in --raw --format=s16le --rate=48000 --channels=1 "$work/tone.raw" &
pids+=($!)

"$build/app/tolvane" >/dev/null 2>&1 &
app=$!
pids+=($app)
wid=$(timeout 10 xdotool search --sync --onlyvisible --name '^Tolvane$' | head -n 1)
xdotool key --window "$wid" Return
sleep 1
t0=$(ticks "$app")
sleep "$seconds"
t1=$(ticks "$app")
ours=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.4f", (b - a) / hz / s }')
echo "tolvane: $ours CPU s per second of loop-through"
xdotool key --window "$wid" Escape
wait "$app" || true

report=$(mktemp)
/usr/bin/time -o "$report" -f '%U %S' bash -c "timeout -s INT $seconds arecord -q -D default -f S16_LE -r 8000 -c 1 \
  --period-time=200000 --buffer-time=1200000 -t raw | aplay -q -D default -f S16_LE -r 8000 -c 1 \
  --period-time=200000 --buffer-time=1200000 -t raw" >/dev/null 2>&1 || true
peer=$(awk -v s="$seconds" '{ printf "%.4f", ($1 + $2) / s }' "$report")
rm -f "$report"
echo "arecord | aplay: $peer CPU s per second"
awk -v a="$ours" -v b="$peer" 'BEGIN { if (b > 0) printf "ratio (tolvane / arecord|aplay): %.2f\n", a / b; else print "ratio: the peer used no measurable CPU" }'
