#!/usr/bin/env bash
# End to end: the real program in a real X window (Xvfb) on the private sound server,
# driven by real key events. Enter starts recording, a tone played into "in" comes out of
# "out", the window shows a yellow trace with a readout, Enter stops, Escape ends the
# program with exit code 0. Takes the program and, optionally, where to save a picture
# of the running window.
#   run.sh PROGRAM [SCREENSHOT.png]
set -euo pipefail
program=$1
shot=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

[[ -n "${TOLVANE_SOUND_SERVER:-}" && -n "${PULSE_SERVER:-}" ]] ||
    { echo "e2e: the private sound server is not running (scripts/sound-server)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "e2e: $*" >&2; exit 1; }

source "$here/../../scripts/xvfb.sh"
start_xvfb "$work/xvfb.log" || fail "Xvfb did not start"
pids+=("$XVFB_PID")

"$program" >"$work/program.log" 2>&1 &
app=$!
pids+=($app)
wid=$(program_window) || fail "no window titled Tolvane"
caption() { xdotool getwindowname "$wid"; }
# The program's icon reaches the window.
has_icon() { xprop -id "$wid" _NET_WM_ICON 2>/dev/null | grep -q 'Icon (64 x 64)'; }
for _ in $(seq 200); do has_icon && break; sleep 0.05; done
has_icon || fail "the window has no icon"
wait_caption() {
    for _ in $(seq 100); do [[ "$(caption)" == "$1" ]] && return 0; sleep 0.05; done
    fail "caption is '$(caption)', expected '$1'"
}
xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid"

# Bytes parec has written so far, and waiting until it has written more: 48 kHz 16-bit mono.
recorded() { stat -c %s "$work/out.raw"; }
wait_recorded() {
    local target=$1
    for _ in $(seq 250); do (($(recorded) >= target)) && return 0; sleep 0.02; done
    fail "parec recorded $(recorded) bytes from out.monitor, expected $target"
}

# Listen on "out" before anything plays.
parec --device=out.monitor --raw --format=s16le --rate=48000 --channels=1 --latency-msec=20 >"$work/out.raw" &
pids+=($!)
wait_recorded 1

xdotool key --window "$wid" Return
wait_caption "Tolvane - [Active]"

# The tone lasts well beyond the time the window is given to show it.
tone_hz=700
sox -n -t raw -r 48000 -e signed -b 16 -c 1 "$work/tone.raw" synth 5 sine $tone_hz vol 0.5
pacat --playback --device=in --raw --format=s16le --rate=48000 --channels=1 "$work/tone.raw" &
pids+=($!)

# The window while recording: a yellow trace of the tone, and a white readout over the
# black box. The program records 8 kHz 16-bit mono in blocks of 0.2 s and draws each block
# across the box's width, so the trace goes up and down tone_hz / 5 times across it, and a
# tone at half of full scale swings over half of the box's height. The tolerances (2 of the
# 140 cycles, a tenth of the swing) hide nothing a user would see: a flat trace of silence,
# a block drawn from half its samples or twice as many, or samples at the wrong scale are
# off by a factor of two or more, while a trace 1.5% narrower or 10% lower looks the same.
# Looked at again until a whole block of the tone is shown, for at most 3.5 s of the tone's 5.
geometry=$(xwininfo -id "$wid")
width=$(awk '/Width:/ { print $2 }' <<<"$geometry")
height=$(awk '/Height:/ { print $2 }' <<<"$geometry")
shown=0
deadline=$(($(date +%s%N) + 3500000000))
while (($(date +%s%N) < deadline)); do
    xwd -silent -id "$wid" >"$work/window.xwd"
    white=$(python3 "$here/xwdimage.py" count "$work/window.xwd" FFFFFF $((width / 4)) 0 $((width * 3 / 4)) $((height / 3)))
    if python3 "$here/xwdimage.py" tone "$work/window.xwd" FFFF00 $((tone_hz / 5)) 0.5 >"$work/tone.txt" &&
        ((white > 20)); then
        shown=1
        break
    fi
    sleep 0.1
done
[[ -n "$shot" ]] && python3 "$here/xwdimage.py" png "$work/window.xwd" "$shot"
echo "e2e: $(cat "$work/tone.txt"); $white white readout pixels in a ${width}x${height} window"
((shown)) || fail "the window shows no trace of the tone with a readout"

xdotool key --window "$wid" Return
wait_caption "Tolvane - [Inactive]"

# What came out of "out" is the tone: parec delivers in order with 20 ms of latency, so
# once it has written 0.2 s more, the file holds all that was played.
wait_recorded $(($(recorded) + 19200))
stats=$(sox -t raw -r 48000 -e signed -b 16 -c 1 "$work/out.raw" -n trim 0.5 stat 2>&1)
frequency=$(awk -F: '/Rough   frequency/ { gsub(/ /, "", $2); print $2 }' <<<"$stats")
amplitude=$(awk -F: '/RMS     amplitude/ { gsub(/ /, "", $2); print $2 }' <<<"$stats")
echo "e2e: out carried ${frequency} Hz at RMS ${amplitude}"
awk -v f="$frequency" 'BEGIN { exit !(f > 650 && f < 750) }' || fail "out did not carry the 700 Hz tone"

# The program may close its window between the key's press and its release, which xdotool
# reports as an error for the release; whether Escape ended the program is checked below.
xdotool key --window "$wid" Escape 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
kill -0 "$app" 2>/dev/null && fail "Escape did not end the program"
status=0
wait "$app" || status=$?
((status == 0)) || { cat "$work/program.log" >&2; fail "the program ended with exit code $status"; }
echo "e2e: passed"
