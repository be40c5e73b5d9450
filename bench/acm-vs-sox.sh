#!/usr/bin/env bash
# Encode and decode speed of each codec beside sox converting the same audio to and from
# the same format, both as a multiple of real time per CPU second of steady conversion, and
# their ratio.
#   bench/acm-vs-sox.sh [acm_bench binary] [seconds of audio] [rounds]
# Both sides are timed over N and 2N seconds of the same audio (N is the second argument)
# and take the slope, CPU per extra second of audio, so that start-up and any other fixed
# cost drop out. acm_bench times its passes in memory, block by block. sox is timed as a
# whole process (user + system) and writes nothing: encoding goes to /dev/null, decoding to
# sox's null output. The slope of the same input read with no codec is taken off sox's:
# sox reading the PCM into its samples for encoding, cat reading the encoded file for
# decoding. What is left is sox's codec, with its conversion between its own 32-bit samples
# and the codec's 16-bit ones, which acm_bench's codecs take as they are.
# Every timing is the least of at least [rounds] runs (default 5), more where a few seconds
# allow; the four runs behind a sox figure take turns, so that a busy moment of the machine
# falls on them alike.
set -euo pipefail

bench=${1:-build/bench/acm_bench}
seconds=${2:-60}
rounds=${3:-5}
[[ -x "$bench" ]] || { echo "acm-vs-sox: no $bench (build the acm_bench target)" >&2; exit 2; }
command -v sox >/dev/null || { echo "acm-vs-sox: sox is missing (scripts/setup installs it)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "acm-vs-sox: python3 is missing (scripts/setup installs it)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The audio both convert, 2N seconds: a sweep on the left, a tone on the right. sox also gets
# the first N seconds as a file of their own; acm_bench passes over the first half itself.
long=$((2 * seconds))
sox -n -r 44100 -c 2 -b 16 -e signed -t raw "$tmp/in-44100-2.raw" synth "$long" sine 300-3000 sine 1130 gain -9
sox -n -r 8000 -c 1 -b 16 -e signed -t raw "$tmp/in-8000-1.raw" synth "$long" sine 300-3000 gain -9
mkdir "$tmp/half"
for f in in-44100-2 in-8000-1; do
    head -c $(($(stat -c %s "$tmp/$f.raw") / 2)) "$tmp/$f.raw" >"$tmp/half/$f.raw"
done

"$bench" --input-dir "$tmp" --rounds "$rounds" >"$tmp/acm.tsv"

# The extra CPU seconds (user + system, to the microsecond) of a command over a baseline,
# from N to 2N seconds of audio:
#   extra_cpu BASELINE... -- COMMAND...
# with {} in the arguments standing for the directory of the input ($tmp/half, then $tmp).
# The four runs take turns, $rounds times or as many more as ten seconds allow (at most 50),
# and each keeps its least CPU time. A command that fails stops the script.
extra_cpu() {
    python3 -c '
import resource, subprocess, sys, time
rounds, half, whole = int(sys.argv[1]), sys.argv[2], sys.argv[3]
cut = sys.argv.index("--")
commands = [[a.replace("{}", d) for a in args] for args in (sys.argv[4:cut], sys.argv[cut + 1:]) for d in (half, whole)]
best = [float("inf")] * 4
runs, start = 0, time.monotonic()
while runs < rounds or (runs < 50 and time.monotonic() - start < 10):
    for i, command in enumerate(commands):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        best[i] = min(best[i], after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    runs += 1
print(f"{best[3] - best[2] - (best[1] - best[0]):.6f}")' "$rounds" "$tmp/half" "$tmp" "$@"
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
    pcm=(-t raw -r "$rate" -c "$channels" -e signed -b 16)
    encoding=$(sox_encoding "$key")
    input="{}/in-$rate-$channels.raw"
    if [[ "$dir" == encode ]]; then
        cpu=$(extra_cpu sox "${pcm[@]}" "$input" -n -- sox "${pcm[@]}" "$input" -t wav -e "$encoding" /dev/null)
    else
        for d in "$tmp/half" "$tmp"; do
            [[ -f "$d/$key.wav" ]] || sox "${pcm[@]}" "$d/in-$rate-$channels.raw" -t wav -e "$encoding" "$d/$key.wav"
        done
        cpu=$(extra_cpu cat "{}/$key.wav" -- sox "{}/$key.wav" -n)
    fi
    awk -v key="$key" -v dir="$dir" -v acm="$acm" -v cpu="$cpu" -v s="$seconds" -v format="$format" 'BEGIN {
        if (cpu <= 0) {  # within the timing noise: no figure
            printf "%-8s %-7s %14.0f %14s %12s   %s\n", key, dir, acm, "-", "-", format
            exit
        }
        sox = s / cpu
        printf "%-8s %-7s %14.0f %14.0f %12.2f   %s\n", key, dir, acm, sox, acm / sox, format
    }'
done <"$tmp/acm.tsv"
