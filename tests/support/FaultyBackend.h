// Faults for the tests of the services and the components, kept on the test side: a
// backend that wraps a real one and fails chosen calls with chosen codes a chosen number
// of times, and a guard under which no thread can start.
#pragma once

#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "WaveBackend.h"

// The service calls a test can make fail.
enum class TWaveCall {
    InOpen,
    InPrepare,
    InUnprepare,
    InAddBuffer,
    InStart,
    InStop,
    InReset,
    InClose,
    OutOpen,
    OutPrepare,
    OutUnprepare,
    OutWrite,
    OutReset,
    OutClose,
};

// A real backend (the virtual device, mostly) behind a wrapper that answers chosen calls
// with a code instead of doing them. An open (InOpen, OutOpen) and a capture stream's
// start (InStart) fail in the backend, where a device's own failure comes from, after the
// services' checks: the device is never opened or started. The other calls never reach a
// backend, so they fail in front of the services: the test programs are linked with each
// of those calls wrapped (FaultyBackend.cpp, and CMakeLists.txt beside it). Faults armed
// and not used are dropped when the wrapper goes. Thread-safe: the services may open and
// start a stream on the device's worker.
class TFaultyBackend final : public IWaveBackend {
public:
    explicit TFaultyBackend(std::shared_ptr<IWaveBackend> Real);
    ~TFaultyBackend() override;
    TFaultyBackend(const TFaultyBackend&) = delete;
    TFaultyBackend& operator=(const TFaultyBackend&) = delete;

    // The next Times calls of Call answer Code.
    void Fail(TWaveCall Call, MMRESULT Code, int Times = 1);

    MMRESULT OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) override;
    MMRESULT OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) override;

private:
    template <class TReal>
    class TStream;
    class TCapture;
    class TPlayback;
    // The code Call is to answer, counting the fault used; 0 when it is to go on.
    MMRESULT Take(TWaveCall Call);

    std::shared_ptr<IWaveBackend> FReal;
    std::mutex FLock;
    std::map<TWaveCall, std::pair<MMRESULT, int>> FFaults;
};

// Wraps Real in a TFaultyBackend and installs that for both directions (SetWaveBackend).
std::shared_ptr<TFaultyBackend> InstallFaultyBackend(std::shared_ptr<IWaveBackend> Real);

// While one lives, no thread can start in this process, as when the system has no room
// for another: a thread made without attributes of its own (a device's worker) asks for
// a stack larger than any address space. Make none while other threads may start some.
class TNoNewThreads {
public:
    TNoNewThreads();
    ~TNoNewThreads();
    TNoNewThreads(const TNoNewThreads&) = delete;
    TNoNewThreads& operator=(const TNoNewThreads&) = delete;

private:
    pthread_attr_t FFormer;
};
