#!/usr/bin/env bash
# Capture-to-playback CPU cost: loop_bench (the services over ALSA "default") next to
# `arecord | aplay` at the same format, period and buffer sizes, on the private sound
# server, in the same run. Prints CPU seconds per second of audio for each and the ratio.
#   bench/loop-vs-alsa-utils.sh [SECONDS] [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${2:-build}
rate=8000 channels=1 bits=16 period_ms=20 buffers=4

eval "$(bash scripts/sound-server start)"
trap 'bash scripts/sound-server stop >/dev/null' EXIT

ours=$("$build/bench/loop_bench" "$seconds" $rate $channels $bits $period_ms $buffers)
echo "$ours"
ours_cpu=$(sed -E 's/.*, ([0-9.]+) CPU s per audio s/\1/' <<<"$ours")

# arecord | aplay for the same time, both sides' CPU counted.
period_us=$((period_ms * 1000))
buffer_us=$((period_ms * buffers * 1000))
report=$(mktemp)
/usr/bin/time -o "$report" -f '%U %S' bash -c "timeout -s INT $seconds arecord -q -D default -f S16_LE -r $rate -c $channels \
  --period-time=$period_us --buffer-time=$buffer_us -t raw | aplay -q -D default -f S16_LE -r $rate -c $channels \
  --period-time=$period_us --buffer-time=$buffer_us -t raw" >/dev/null 2>&1 || true
peer=$(tail -n 1 "$report")
rm -f "$report"
peer_cpu=$(awk -v s="$seconds" '{ printf "%.5f", ($1 + $2) / s }' <<<"$peer")
echo "arecord | aplay: $seconds s, $(awk '{ print $1 + $2 }' <<<"$peer") CPU s, $peer_cpu CPU s per audio s"
awk -v a="$ours_cpu" -v b="$peer_cpu" 'BEGIN { if (b > 0) printf "ratio (ours / arecord|aplay): %.2f\n", a / b; else print "ratio: peer used no measurable CPU" }'
