// A stream's main loop for the sound server's client library: the library's own loop, run
// by one thread only (a device's worker, inside its stream's calls) and woken from any
// thread (an interrupt). Inside platform/wave only.
#pragma once

#include <pulse/mainloop.h>

class TPulseLoop {
public:
    TPulseLoop() : FLoop(pa_mainloop_new()) {}
    ~TPulseLoop() {
        if (FLoop) pa_mainloop_free(FLoop);
    }
    TPulseLoop(const TPulseLoop&) = delete;
    TPulseLoop& operator=(const TPulseLoop&) = delete;

    // False when the library could not make the loop.
    bool Valid() const { return FLoop != nullptr; }
    pa_mainloop_api* Api() { return pa_mainloop_get_api(FLoop); }
    // Runs the work due, then waits up to TimeoutMs (-1: for ever, 0: not at all) for the
    // server, a timer or a Wakeup, and handles what came. Answers how many events were
    // handled, or -1 when the wait failed.
    int Run(int TimeoutMs) {
        if (pa_mainloop_prepare(FLoop, TimeoutMs < 0 ? -1 : TimeoutMs * 1000) < 0) return -1;
        if (pa_mainloop_poll(FLoop) < 0) return -1;
        return pa_mainloop_dispatch(FLoop);
    }
    // Any thread: a Run that waits returns at once, and the next one does not wait.
    void Wakeup() { pa_mainloop_wakeup(FLoop); }

private:
    pa_mainloop* FLoop;
};
