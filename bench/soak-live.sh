#!/usr/bin/env bash
# The real program's loop-through for an hour (by default) on the private sound server,
# under Xvfb, with a steady tone played into "in": its memory, threads and open files after
# the first minute and at the end, and the dropouts on "out.monitor" (bench/GapCount.cpp).
# "in.monitor" is recorded beside it, so that a gap of the tone itself is told apart.
# Exits 1 if the RSS at the end is above 1.01 times the first minute's, if the threads or
# files changed, or if the loop dropped out.
#   bench/soak-live.sh [SECONDS] [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/xvfb.sh
seconds=${1:-3600}
build=${2:-build}
rate=8000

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

start_xvfb
pids+=("$XVFB_PID")

sox -n -t raw -r 48000 -e signed -b 16 -c 1 - synth $((seconds + 30)) sine 440 vol 0.5 |
    pacat --playback --device=in --raw --format=s16le --rate=48000 --channels=1 &
pids+=($!)
parec --device=in.monitor --raw --format=s16le --rate=$rate --channels=1 >"$work/in.raw" &
pids+=($!)
parec --device=out.monitor --raw --format=s16le --rate=$rate --channels=1 >"$work/out.raw" &
pids+=($!)

"$build/app/tolvane" >"$work/program.log" 2>&1 &
app=$!
pids+=($app)
wid=$(program_window)
xdotool key --window "$wid" Return

sample() {
    local rss threads fds
    rss=$(awk '/^VmRSS/ { print $2 }' /proc/"$app"/status)
    threads=$(ls /proc/"$app"/task | wc -l)
    fds=$(ls /proc/"$app"/fd | wc -l)
    echo "$rss $threads $fds"
}
sleep 60
read -r rss1 threads1 fds1 < <(sample)
echo "after 60 s: RSS ${rss1} kB, ${threads1} threads, ${fds1} open files"
for ((t = 60; t < seconds; t += 60)); do
    sleep 60
    read -r rss threads fds < <(sample)
    echo "after $((t + 60)) s: RSS ${rss} kB, ${threads} threads, ${fds} open files"
done
read -r rss2 threads2 fds2 < <(sample)
# The program may close its window between the key's press and its release, which xdotool
# reports as an error for the release; the wait below is for the program itself.
xdotool key --window "$wid" Escape 2>/dev/null || true
wait "$app" || true
# The recorders stop with the program, while the tone still plays: the recordings end with
# the loop, and what follows the last window of tone is not counted.
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true

echo "in.monitor:  $("$build/bench/gap_count" "$work/in.raw" $rate | tail -n 1)"
out=$("$build/bench/gap_count" "$work/out.raw" $rate)
echo "$out" | sed 's/^/out.monitor: /'
status=0
awk -v a="$rss1" -v b="$rss2" 'BEGIN { printf "RSS at the end: %.4f x the first minute'"'"'s\n", b / a; exit !(b <= 1.01 * a) }' || status=1
[[ $threads1 == "$threads2" && $fds1 == "$fds2" ]] || { echo "threads or open files changed"; status=1; }
[[ $(echo "$out" | tail -n 1) == 0\ gaps* ]] || status=1
cat "$work/program.log"
exit $status
