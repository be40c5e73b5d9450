// A stream's interrupt: a flag that says one is due, and an eventfd that wakes a poll on it.
// Inside platform/wave only.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class TWakeSignal {
public:
    TWakeSignal() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~TWakeSignal() {
        if (FFd >= 0) ::close(FFd);
    }
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    bool Valid() const { return FFd >= 0; }
    // Readable while an interrupt is due, for a poll.
    int Fd() const { return FFd; }

    // Any thread; never blocks. A full counter (never reached in practice) leaves the
    // eventfd readable, which is all that is needed.
    void Raise() {
        FDue.store(true, std::memory_order_release);
        std::uint64_t one = 1;
        if (::write(FFd, &one, sizeof one) < 0) {
        }
    }
    // Whether an interrupt was due; it is not any more.
    bool Take() {
        if (!FDue.exchange(false, std::memory_order_acq_rel)) return false;
        Drain();
        return true;
    }
    // Due again, without waking: the next Take answers true.
    void Keep() { FDue.store(true, std::memory_order_release); }
    // Empties the eventfd after a poll woke on it; the flag stays.
    void Drain() {
        std::uint64_t count;
        if (::read(FFd, &count, sizeof count) < 0) {
        }
    }
    // Waits Time, or until an interrupt (false then).
    bool Pause(std::chrono::microseconds Time) {
        if (Take()) return false;
        pollfd wake{FFd, POLLIN, 0};
        int n = ::poll(&wake, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(Time).count()));
        return n == 0 || !Take();
    }

private:
    int FFd;
    std::atomic<bool> FDue{false};
};
