# Shared by the benches that compare a loop-through against `arecord | aplay`: both sides
# are measured the same way, from outside, over the same steady window after start-up.
#   source bench/steady-cpu.sh

# CPU nanoseconds used so far by the processes given, all their threads together (the
# scheduler's own account, finer than clock ticks).
cpu_ns() {
    local pid total=0 task t
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*/schedstat; do
            read -r t _ <"$task" 2>/dev/null || continue
            total=$((total + t))
        done
    done
    echo "$total"
}

# steady_cpu SETTLE SECONDS PID...: waits SETTLE seconds for start-up to end, then prints
# the CPU seconds per second the processes use over the next SECONDS.
steady_cpu() {
    local settle=$1 seconds=$2
    shift 2
    sleep "$settle"
    local t0 t1
    t0=$(cpu_ns "$@")
    sleep "$seconds"
    t1=$(cpu_ns "$@")
    awk -v a="$t0" -v b="$t1" -v s="$seconds" 'BEGIN { printf "%.5f", (b - a) / 1e9 / s }'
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

stop_pids() {
    local p
    for p in "$@"; do kill -INT "$p" 2>/dev/null || true; done
    for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a (the peer used no measurable CPU)" }'
}
