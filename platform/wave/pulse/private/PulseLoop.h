// A main loop for the sound server's client library, run by one thread only: a device's
// worker, inside its stream's calls. The library's own loop writes to a wakeup pipe each time
// it schedules work for itself, twice for every packet the server sends, which a loop that
// only ever runs on the thread that schedules the work does not need. Inside platform/wave
// only.
#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <memory>
#include <vector>

// The library's event types, defined here for this loop.
struct pa_io_event;
struct pa_time_event;
struct pa_defer_event;

class TPulseLoop {
public:
    TPulseLoop();
    ~TPulseLoop();
    TPulseLoop(const TPulseLoop&) = delete;
    TPulseLoop& operator=(const TPulseLoop&) = delete;

    pa_mainloop_api* Api() { return &FApi; }
    // Runs the work due, then waits up to TimeoutMs (-1: for ever, 0: not at all) for a
    // descriptor or a timer, and handles what came. Answers how many events were handled,
    // or -1 when poll failed.
    int Run(int TimeoutMs);

private:
    friend struct TPulseLoopAccess;
    void Sweep();

    pa_mainloop_api FApi{};
    std::vector<std::unique_ptr<pa_io_event>> FIo;
    std::vector<std::unique_ptr<pa_time_event>> FTime;
    std::vector<std::unique_ptr<pa_defer_event>> FDefer;
    std::vector<pollfd> FPoll;
    std::vector<pa_io_event*> FPolled;  // the event of each FPoll entry
    bool FDead = false;                 // an event was freed since the last sweep
};
