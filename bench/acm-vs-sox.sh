#!/usr/bin/env bash
# Encode and decode speed of each codec beside sox converting the same audio to and from
# the same format, both as a multiple of real time over CPU time, and their ratio.
#   bench/acm-vs-sox.sh [acm_bench binary] [seconds of audio]
# acm_bench converts in memory, block by block; sox's figure includes its start-up and its
# WAV file reading and writing (on a temporary directory), which long audio makes small.
set -euo pipefail

bench=${1:-build/bench/acm_bench}
seconds=${2:-60}
[[ -x "$bench" ]] || { echo "acm-vs-sox: no $bench (build the acm_bench target)" >&2; exit 2; }
command -v sox >/dev/null || { echo "acm-vs-sox: sox is missing (scripts/setup installs it)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The audio both convert: a sweep on the left, a tone on the right.
sox -n -r 44100 -c 2 -b 16 -e signed -t raw "$tmp/in-44100-2.raw" synth "$seconds" sine 300-3000 sine 1130 gain -9
sox -n -r 8000 -c 1 -b 16 -e signed -t raw "$tmp/in-8000-1.raw" synth "$seconds" sine 300-3000 gain -9

"$bench" --input-dir "$tmp" >"$tmp/acm.tsv"

# CPU seconds (user + system) of a command, the best of three runs.
cpu_seconds() {
    local best="" t
    for _ in 1 2 3; do
        t=$( { TIMEFORMAT='%U %S'; time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ print $1 + $2 }')
        if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}

sox_encoding() {
    case "$1" in
        alaw) echo a-law ;;
        mulaw) echo u-law ;;
        ima) echo ima-adpcm ;;
        msadpcm) echo ms-adpcm ;;
        gsm) echo gsm-full-rate ;;
    esac
}

printf '%-8s %-7s %14s %14s %12s   %s\n' codec dir "tolvane x rt" "sox x rt" "tolvane/sox" format
while IFS=$'\t' read -r key dir acm format; do
    case "$key" in gsm) rate=8000 channels=1 ;; *) rate=44100 channels=2 ;; esac
    raw="$tmp/in-$rate-$channels.raw" wav="$tmp/$key.wav"
    if [[ "$dir" == encode ]]; then
        cpu=$(cpu_seconds sox -t raw -r "$rate" -c "$channels" -e signed -b 16 "$raw" -t wav -e "$(sox_encoding "$key")" "$wav")
    else
        [[ -f "$wav" ]] || sox -t raw -r "$rate" -c "$channels" -e signed -b 16 "$raw" -t wav -e "$(sox_encoding "$key")" "$wav"
        cpu=$(cpu_seconds sox "$wav" -t raw -e signed -b 16 "$tmp/out.raw")
    fi
    awk -v key="$key" -v dir="$dir" -v acm="$acm" -v cpu="$cpu" -v s="$seconds" -v format="$format" 'BEGIN {
        if (cpu <= 0) cpu = 0.001  # below the timer: at least a millisecond
        sox = s / cpu
        printf "%-8s %-7s %14.0f %14.0f %12.2f   %s\n", key, dir, acm, sox, acm / sox, format
    }'
done <"$tmp/acm.tsv"
