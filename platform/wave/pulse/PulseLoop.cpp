// The stream's own main loop for the sound server's client library (see PulseLoop.h).
#include "PulseLoop.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

// What the three kinds of event share: their loop, callback, data and destroy callback, and
// whether they were freed (they go at the next sweep).
template <class TCallback, class TDestroy>
struct TLoopEvent {
    TPulseLoop* Loop;
    TCallback Callback;
    void* Data;
    TDestroy Destroy = nullptr;
    bool Dead = false;
};

struct pa_io_event : TLoopEvent<pa_io_event_cb_t, pa_io_event_destroy_cb_t> {
    int Fd;
    pa_io_event_flags_t Events;
};

struct pa_time_event : TLoopEvent<pa_time_event_cb_t, pa_time_event_destroy_cb_t> {
    bool Enabled = false;
    std::int64_t When = 0;  // microseconds on the clock the library gave the time on (see NowMicros)
    bool Monotonic = false;
};

struct pa_defer_event : TLoopEvent<pa_defer_event_cb_t, pa_defer_event_destroy_cb_t> {
    bool Enabled = true;
};

namespace {

// The library gives times by the wall clock to a loop not its own; a time marked as the
// monotonic clock's (a flag in the microseconds) is read as one.
constexpr long MonotonicFlag = 1L << 30;

std::int64_t NowMicros(bool Monotonic) {
    if (Monotonic) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return std::int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }
    timeval t;
    gettimeofday(&t, nullptr);
    return std::int64_t(t.tv_sec) * 1000000 + t.tv_usec;
}

void SetTime(pa_time_event* E, const timeval* Tv) {
    E->Enabled = Tv != nullptr;
    if (!Tv) return;
    E->Monotonic = (Tv->tv_usec & MonotonicFlag) != 0;
    E->When = std::int64_t(Tv->tv_sec) * 1000000 + (Tv->tv_usec & ~MonotonicFlag);
}

short PollEvents(pa_io_event_flags_t F) {
    return short(((F & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((F & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0));
}

pa_io_event_flags_t IoFlags(short Revents) {
    return pa_io_event_flags_t(
        ((Revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) | ((Revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
        ((Revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) | ((Revents & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

}  // namespace

// The API's entries, friends of the loop through this one struct.
struct TPulseLoopAccess {
    static TPulseLoop* Of(pa_mainloop_api* A) { return static_cast<TPulseLoop*>(A->userdata); }

    template <class TEvent>
    static TEvent* Add(std::vector<std::unique_ptr<TEvent>>& Events, TEvent* E) {
        Events.emplace_back(E);
        return E;
    }
    // Freed while the loop may be handling events: marked, and gone at the next sweep.
    template <class TEvent>
    static void Free(TEvent* E) {
        E->Dead = true;
        E->Loop->FDead = true;
        if (E->Destroy) E->Destroy(&E->Loop->FApi, E, E->Data);
    }
    template <class TEvent, class TDestroy>
    static void SetDestroy(TEvent* E, TDestroy Destroy) {
        E->Destroy = Destroy;
    }

    static pa_io_event* IoNew(pa_mainloop_api* A, int Fd, pa_io_event_flags_t Events, pa_io_event_cb_t Cb, void* Data) {
        TPulseLoop* l = Of(A);
        return Add(l->FIo, new pa_io_event{{l, Cb, Data}, Fd, Events});
    }
    static void IoEnable(pa_io_event* E, pa_io_event_flags_t Events) { E->Events = Events; }

    static pa_time_event* TimeNew(pa_mainloop_api* A, const timeval* Tv, pa_time_event_cb_t Cb, void* Data) {
        TPulseLoop* l = Of(A);
        pa_time_event* e = Add(l->FTime, new pa_time_event{{l, Cb, Data}});
        SetTime(e, Tv);
        return e;
    }
    static void TimeRestart(pa_time_event* E, const timeval* Tv) { SetTime(E, Tv); }

    static pa_defer_event* DeferNew(pa_mainloop_api* A, pa_defer_event_cb_t Cb, void* Data) {
        TPulseLoop* l = Of(A);
        return Add(l->FDefer, new pa_defer_event{{l, Cb, Data}});
    }
    static void DeferEnable(pa_defer_event* E, int B) { E->Enabled = B != 0; }

    static void Quit(pa_mainloop_api*, int) {}

    // What the library left is freed as its own loop would: with its destroy callbacks.
    template <class TEvent>
    static void DestroyLeft(TPulseLoop& L, std::vector<std::unique_ptr<TEvent>>& Events) {
        for (auto& e : Events)
            if (!e->Dead && e->Destroy) e->Destroy(&L.FApi, e.get(), e->Data);
    }
};

TPulseLoop::TPulseLoop() {
    FApi.userdata = this;
    FApi.io_new = &TPulseLoopAccess::IoNew;
    FApi.io_enable = &TPulseLoopAccess::IoEnable;
    FApi.io_free = &TPulseLoopAccess::Free<pa_io_event>;
    FApi.io_set_destroy = &TPulseLoopAccess::SetDestroy<pa_io_event, pa_io_event_destroy_cb_t>;
    FApi.time_new = &TPulseLoopAccess::TimeNew;
    FApi.time_restart = &TPulseLoopAccess::TimeRestart;
    FApi.time_free = &TPulseLoopAccess::Free<pa_time_event>;
    FApi.time_set_destroy = &TPulseLoopAccess::SetDestroy<pa_time_event, pa_time_event_destroy_cb_t>;
    FApi.defer_new = &TPulseLoopAccess::DeferNew;
    FApi.defer_enable = &TPulseLoopAccess::DeferEnable;
    FApi.defer_free = &TPulseLoopAccess::Free<pa_defer_event>;
    FApi.defer_set_destroy = &TPulseLoopAccess::SetDestroy<pa_defer_event, pa_defer_event_destroy_cb_t>;
    FApi.quit = &TPulseLoopAccess::Quit;
}

TPulseLoop::~TPulseLoop() {
    TPulseLoopAccess::DestroyLeft(*this, FIo);
    TPulseLoopAccess::DestroyLeft(*this, FTime);
    TPulseLoopAccess::DestroyLeft(*this, FDefer);
}

int TPulseLoop::Run(int TimeoutMs) {
    int handled = 0;
    // Work the library scheduled for itself comes first, and means no waiting.
    for (std::size_t i = 0; i < FDefer.size(); ++i) {
        pa_defer_event* e = FDefer[i].get();
        if (e->Enabled && !e->Dead) {
            e->Callback(&FApi, e, e->Data);
            ++handled;
        }
    }
    if (handled > 0) TimeoutMs = 0;

    std::int64_t soonest = -1;  // microseconds from now to the next timer
    for (auto& e : FTime) {
        if (!e->Enabled || e->Dead) continue;
        std::int64_t left = std::max<std::int64_t>(0, e->When - NowMicros(e->Monotonic));
        if (soonest < 0 || left < soonest) soonest = left;
    }
    if (soonest >= 0) {
        int ms = int(std::min<std::int64_t>((soonest + 999) / 1000, 1 << 30));
        if (TimeoutMs < 0 || ms < TimeoutMs) TimeoutMs = ms;
    }

    FPoll.clear();
    FPolled.clear();
    for (auto& e : FIo) {
        if (e->Dead) continue;
        FPoll.push_back({e->Fd, PollEvents(e->Events), 0});
        FPolled.push_back(e.get());
    }
    int n = ::poll(FPoll.data(), FPoll.size(), TimeoutMs);
    if (n < 0 && errno != EINTR) return -1;
    for (std::size_t i = 0; n > 0 && i < FPoll.size(); ++i) {
        pa_io_event* e = FPolled[i];
        if (!FPoll[i].revents || e->Dead) continue;
        e->Callback(&FApi, e, e->Fd, IoFlags(FPoll[i].revents), e->Data);
        ++handled;
    }
    for (std::size_t i = 0; soonest >= 0 && i < FTime.size(); ++i) {
        pa_time_event* e = FTime[i].get();
        if (!e->Enabled || e->Dead || e->When > NowMicros(e->Monotonic)) continue;
        e->Enabled = false;
        timeval tv{time_t(e->When / 1000000), suseconds_t(e->When % 1000000)};
        if (e->Monotonic) tv.tv_usec |= MonotonicFlag;
        e->Callback(&FApi, e, &tv, e->Data);
        ++handled;
    }
    Sweep();
    return handled;
}

void TPulseLoop::Sweep() {
    if (!FDead) return;
    FDead = false;
    auto dead = [](const auto& e) { return e->Dead; };
    FIo.erase(std::remove_if(FIo.begin(), FIo.end(), dead), FIo.end());
    FTime.erase(std::remove_if(FTime.begin(), FTime.end(), dead), FTime.end());
    FDefer.erase(std::remove_if(FDefer.begin(), FDefer.end(), dead), FDefer.end());
}
