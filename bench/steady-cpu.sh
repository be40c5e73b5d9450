# Shared by the benches that compare a loop-through against its peers (`arecord | aplay`,
# the server's own loopback): every side is measured the same way, from outside, over a
# steady window of the same length after start-up, the sound server's threads with the
# client's, since what a client asks of the server is paid there.
#   source bench/steady-cpu.sh

# "CPU-nanoseconds runs" so far of the processes given, all their threads together, from
# the scheduler's own account (finer than clock ticks): the CPU time used, and how often a
# thread was put on a CPU, which for threads that sleep between jobs is their wakeups.
task_stats() {
    local pid total=0 runs=0 task t n
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*/schedstat; do
            read -r t _ n <"$task" 2>/dev/null || continue
            total=$((total + t))
            runs=$((runs + n))
        done
    done
    echo "$total $runs"
}

# steady_cost SETTLE SECONDS "CLIENT PIDS" "SERVER PIDS": waits SETTLE seconds for start-up
# to end, then prints, over the next SECONDS, the CPU seconds per second and the wakeups
# per second of the client's processes and of the server's, taken over the same window:
#   client_cpu client_wakeups server_cpu server_wakeups
steady_cost() {
    local settle=$1 seconds=$2 client=$3 server=$4
    sleep "$settle"
    local c0 s0 c1 s1
    # shellcheck disable=SC2086
    { c0=$(task_stats $client); s0=$(task_stats $server); }
    sleep "$seconds"
    # shellcheck disable=SC2086
    { c1=$(task_stats $client); s1=$(task_stats $server); }
    awk -v c0="$c0" -v c1="$c1" -v s0="$s0" -v s1="$s1" -v s="$seconds" 'BEGIN {
        split(c0, a); split(c1, b); split(s0, p); split(s1, q)
        printf "%.5f %.1f %.5f %.1f", (b[1] - a[1]) / 1e9 / s, (b[2] - a[2]) / s, (q[1] - p[1]) / 1e9 / s, (q[2] - p[2]) / s
    }'
}

# The private sound server of TOLVANE_RIG (pulseaudio unless "pipewire"), started with no
# listener on its sinks: a listener makes a sink tick finely for every client and so hides
# what a client's own choice of latency costs. Exports its environment; sets RIG (the
# script) and SERVER_PIDS (every process of the server: PipeWire's is three).
start_rig() {
    RIG=scripts/sound-server
    [[ ${TOLVANE_RIG:-} == pipewire ]] && RIG=scripts/pipewire-server
    eval "$(TOLVANE_SOUND_SERVER_LISTEN="" bash "$RIG" start)"
    if [[ $RIG == scripts/pipewire-server ]]; then
        SERVER_PIDS="$(<"$TOLVANE_SOUND_SERVER/pipewire.pid") $(<"$TOLVANE_SOUND_SERVER/pipewire-pulse.pid")"
        SERVER_PIDS+=" $(<"$TOLVANE_SOUND_SERVER/wireplumber.pid")"
    else
        SERVER_PIDS=$(<"$TOLVANE_SOUND_SERVER/pid")
    fi
}

stop_rig() {
    bash "$RIG" stop >/dev/null 2>&1 || true
}

# A steady tone into "in" for the whole run, by the server's own protocol; sets TONE_PID.
# Its cost on the server is in every side's figure alike.
start_tone() {
    local work=$1 seconds=$2
    sox -n -t raw -r 48000 -e signed -b 16 -c 1 "$work/tone.raw" synth "$seconds" sine 700 vol 0.5
    pacat --playback --device=in --raw --format=s16le --rate=48000 --channels=1 "$work/tone.raw" &
    TONE_PID=$!
}

# The peer: arecord | aplay at a format, period and buffer, started in the background; sets
# PEER_PIDS to its two processes.
start_peer() {
    local rate=$1 channels=$2 period_us=$3 buffer_us=$4
    arecord -q -D default -f S16_LE -r "$rate" -c "$channels" --period-time="$period_us" --buffer-time="$buffer_us" \
        -t raw 2>/dev/null >"$PEER_FIFO" &
    local rec=$!
    aplay -q -D default -f S16_LE -r "$rate" -c "$channels" --period-time="$period_us" --buffer-time="$buffer_us" \
        -t raw <"$PEER_FIFO" 2>/dev/null &
    PEER_PIDS="$rec $!"
}

# The server's own loop-through from "in" to "out", at LATENCY_MS (200 unless given):
# PulseAudio's module-loopback (it runs inside the server, so LOOPBACK_PIDS is empty) or
# PipeWire's pw-loopback.
start_loopback() {
    local latency=${1:-200}
    LOOPBACK_PIDS=
    LOOPBACK_MODULE=
    if [[ $RIG == scripts/pipewire-server ]]; then
        pw-loopback --latency="$latency" --capture-props='node.target=in' --playback-props='node.target=out' \
            >/dev/null 2>&1 &
        LOOPBACK_PIDS=$!
        LOOPBACK_NAME="pw-loopback, $latency ms"
    else
        LOOPBACK_MODULE=$(pactl load-module module-loopback source=in.monitor sink=out latency_msec="$latency")
        LOOPBACK_NAME="module-loopback, $latency ms"
    fi
}

stop_loopback() {
    [[ -n ${LOOPBACK_MODULE:-} ]] && pactl unload-module "$LOOPBACK_MODULE" 2>/dev/null
    # shellcheck disable=SC2086
    [[ -n ${LOOPBACK_PIDS:-} ]] && stop_pids $LOOPBACK_PIDS
    LOOPBACK_MODULE= LOOPBACK_PIDS=
}

stop_pids() {
    local p
    for p in "$@"; do kill -INT "$p" 2>/dev/null || true; done
    for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a (the peer used no measurable CPU)" }'
}

# One line of the table: LABEL and the four figures of steady_cost.
print_cost() {
    local label=$1 cost=$2
    awk -v l="$label" -v c="$cost" 'BEGIN {
        split(c, f)
        printf "%-34s %9.2f %9.1f %9.2f %9.1f %9.2f\n", l, f[1] * 1000, f[2], f[3] * 1000, f[4], (f[1] + f[3]) * 1000
    }'
}

print_cost_header() {
    printf "%-34s %9s %9s %9s %9s %9s\n" "" "client" "client" "server" "server" "whole"
    printf "%-34s %9s %9s %9s %9s %9s\n" "side" "ms/s" "wakeups/s" "ms/s" "wakeups/s" "ms/s"
}

# The whole system's CPU of two steady_cost results, as "ours / theirs".
whole_ratio() {
    local a b
    a=$(awk -v c="$1" 'BEGIN { split(c, f); print f[1] + f[3] }')
    b=$(awk -v c="$2" 'BEGIN { split(c, f); print f[1] + f[3] }')
    ratio "$a" "$b"
}

# measure_peers WORK SETTLE SECONDS RATE CHANNELS PERIOD_US BUFFER_US: the two peers, one
# after the other, each the same way and over a window as long as the side measured before
# them: `arecord | aplay` at that format, period and buffer, then the server's loopback.
# Sets PEER_COST and LOOP_COST (steady_cost's four figures).
measure_peers() {
    local work=$1 settle=$2 seconds=$3
    PEER_FIFO="$work/fifo"
    mkfifo "$PEER_FIFO"
    start_peer "$4" "$5" "$6" "$7"
    PEER_COST=$(steady_cost "$settle" "$seconds" "$PEER_PIDS" "$SERVER_PIDS")
    # shellcheck disable=SC2086
    stop_pids $PEER_PIDS
    PEER_PIDS=
    start_loopback
    LOOP_COST=$(steady_cost "$settle" "$seconds" "${LOOPBACK_PIDS:-}" "$SERVER_PIDS")
    stop_loopback
}

# print_report SECONDS SETTLE LABEL COST PEER_LABEL: the table of a side and its peers.
print_report() {
    echo "over $1 s after $2 s, on ${RIG#scripts/}:"
    print_cost_header
    print_cost "$3" "$4"
    print_cost "$5" "$PEER_COST"
    print_cost "$LOOPBACK_NAME" "$LOOP_COST"
    echo "whole system, ours / arecord|aplay: $(whole_ratio "$4" "$PEER_COST")"
    echo "whole system, ours / ${LOOPBACK_NAME%%,*}: $(whole_ratio "$4" "$LOOP_COST")"
}
