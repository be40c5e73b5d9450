# Sourced by the end-to-end test and the benches that run the program's real window.
# start_xvfb [LOG] starts Xvfb on a free display, exports DISPLAY, leaves its pid in
# XVFB_PID, unsets QT_QPA_PLATFORM so that Qt draws on that display rather than on its
# offscreen platform, and returns once the server answers (1 if it does not).
start_xvfb() {
    local log=${1:-/dev/null} n display=
    for n in $(seq 90 120); do
        [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
        display=":$n"
        break
    done
    [[ -n $display ]] || { echo "no free X display" >&2; return 1; }
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$log" 2>&1 &
    XVFB_PID=$!
    export DISPLAY=$display
    unset QT_QPA_PLATFORM
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.05; done
    echo "Xvfb did not start" >&2
    return 1
}

# The window of the program just started, once it is shown (nothing within 10 s: status 1).
program_window() {
    local wid
    wid=$(timeout 10 xdotool search --sync --onlyvisible --name '^Tolvane$' | head -n 1)
    [[ -n $wid ]] && echo "$wid"
}
