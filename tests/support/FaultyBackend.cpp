/*
 * Wraps a real wave backend so that tests can make chosen calls fail a set number of times and
 * then go on as usual. Faults are kept in two places: opening either direction and starting
 * capture are checked by the wrapper object and its streams, while the remaining service calls are
 * caught by link-time wrappers that consult one process-wide table. Fail picks the place, and each
 * intercepted call takes its fault before any real code runs. A separate guard makes the creation
 * of new threads fail while it lives.
 */
#include "FaultyBackend.h"

#include <cstddef>
#include <stdexcept>

#include "WaveResolver.h"
#include "WaveServices.h"

namespace {

// The faults of the calls no backend sees, each with the wrapper that armed it.
struct TServiceFault {
    MMRESULT Code;
    int Times;
    // Only compared with the address of a wrapper being destroyed, never dereferenced.
    const TFaultyBackend* Owner;
};
// Guards the table below, which every wrapper object in the process shares; FLock guards only one
// object's own faults. No code here holds both.
std::mutex ServiceLock;
std::map<TWaveCall, TServiceFault>& ServiceFaults() {
    static std::map<TWaveCall, TServiceFault> faults;
    return faults;
}

// Uses up one failure of the call, if armed, and yields its code. With Times 2, the first call
// leaves 1, the second reaches 0 and erases the entry, and the third finds nothing and goes
// through.
MMRESULT TakeServiceFault(TWaveCall Call) {
    std::lock_guard lock(ServiceLock);
    auto it = ServiceFaults().find(Call);
    if (it == ServiceFaults().end()) return MMSYSERR_NOERROR;
    MMRESULT code = it->second.Code;
    if (--it->second.Times <= 0) ServiceFaults().erase(it);
    return code;
}

// Fail routes by this test, so it must name exactly the calls that ask Take. A call listed here
// without a Take would be armed and never fail.
bool ReachesTheBackend(TWaveCall Call) {
    return Call == TWaveCall::InOpen || Call == TWaveCall::OutOpen || Call == TWaveCall::InStart;
}

}  // namespace

// A stream of the real backend (a TReal, ICaptureStream or IPlaybackStream): what both
// directions pass on.
template <class TReal>
class TFaultyBackend::TStream : public virtual IWaveStream {
public:
    TStream(std::unique_ptr<TReal> Real, TFaultyBackend& Owner) : FReal(std::move(Real)), FOwner(Owner) {}

    // Through the virtual IWaveStream base these forwards also serve as the overrides for the
    // direction's own interface, so the derived streams add only what differs.
    void Drop() override { FReal->Drop(); }
    void Interrupt() override { FReal->Interrupt(); }
    bool Pause(std::chrono::microseconds Time) override { return FReal->Pause(Time); }
    std::uint64_t Xruns() const override { return FReal->Xruns(); }
    std::chrono::microseconds Now() const override { return FReal->Now(); }
    void ObserveWorker(const std::atomic<TWorkerState>* State) override { FReal->ObserveWorker(State); }

protected:
    std::unique_ptr<TReal> FReal;
    // Outlives the stream: the services hold the backend while any of its streams is open.
    TFaultyBackend& FOwner;
};

// A capture stream whose Start may fail.
class TFaultyBackend::TCapture final : public TStream<ICaptureStream>, public ICaptureStream {
public:
    using TStream::TStream;

    MMRESULT Start(std::size_t BlockFrames) override {
        // The count belongs to the backend, not to the stream: with Times 1 and two capture
        // streams, only the first Start of either fails. The real stream is not started then.
        if (MMRESULT f = FOwner.Take(TWaveCall::InStart)) return f;
        return FReal->Start(BlockFrames);
    }
    TStreamResult Read(void* Buffer, std::size_t Frames) override { return FReal->Read(Buffer, Frames); }
};

// Has no fault of its own: playback fails at OutOpen, or in the service wrappers before a stream
// is involved.
class TFaultyBackend::TPlayback final : public TStream<IPlaybackStream>, public IPlaybackStream {
public:
    using TStream::TStream;

    TStreamResult Write(const void* Buffer, std::size_t Frames) override { return FReal->Write(Buffer, Frames); }
    void Drain() override { FReal->Drain(); }
    std::chrono::microseconds PlaybackMargin() const override { return FReal->PlaybackMargin(); }
    std::optional<std::int64_t> Delay() override { return FReal->Delay(); }
};

TFaultyBackend::TFaultyBackend(std::shared_ptr<IWaveBackend> Real) : FReal(std::move(Real)) {
    if (!FReal) throw std::invalid_argument("TFaultyBackend needs a backend to wrap");
}

// Removes only the faults this wrapper armed, so none leaks into a later test. An entry that
// another wrapper has since armed again carries that owner and stays.
TFaultyBackend::~TFaultyBackend() {
    std::lock_guard lock(ServiceLock);
    auto& faults = ServiceFaults();
    for (auto it = faults.begin(); it != faults.end();)
        it = it->second.Owner == this ? faults.erase(it) : std::next(it);
}

// Arming a call again replaces its code and count rather than adding to them. A service fault
// applies to the whole process, whichever backend is installed.
void TFaultyBackend::Fail(TWaveCall Call, MMRESULT Code, int Times) {
    if (ReachesTheBackend(Call)) {
        std::lock_guard lock(FLock);
        FFaults[Call] = {Code, Times};
        return;
    }
    std::lock_guard lock(ServiceLock);
    ServiceFaults()[Call] = {Code, Times, this};
}

// Unlike the service table, a spent entry stays in the map with count 0, which the test below
// treats as not armed.
MMRESULT TFaultyBackend::Take(TWaveCall Call) {
    std::lock_guard lock(FLock);
    auto it = FFaults.find(Call);
    if (it == FFaults.end() || it->second.second <= 0) return MMSYSERR_NOERROR;
    --it->second.second;
    return it->second.first;
}

MMRESULT TFaultyBackend::OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) {
    // MMSYSERR_NOERROR is 0, so a nonzero code returns here, before the real device is opened and
    // with Out untouched.
    if (MMRESULT f = Take(TWaveCall::InOpen)) return f;
    std::unique_ptr<ICaptureStream> real;
    if (MMRESULT r = FReal->OpenCapture(Format, real)) return r;
    Out = std::make_unique<TCapture>(std::move(real), *this);
    return MMSYSERR_NOERROR;
}

MMRESULT TFaultyBackend::OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) {
    if (MMRESULT f = Take(TWaveCall::OutOpen)) return f;
    std::unique_ptr<IPlaybackStream> real;
    if (MMRESULT r = FReal->OpenPlayback(Format, real)) return r;
    Out = std::make_unique<TPlayback>(std::move(real), *this);
    return MMSYSERR_NOERROR;
}

// The caller shares ownership with the installed backend and can arm faults through the result at
// any time. A null Real throws before SetWaveBackend, leaving the installed backend as it was.
std::shared_ptr<TFaultyBackend> InstallFaultyBackend(std::shared_ptr<IWaveBackend> Real) {
    auto faulty = std::make_shared<TFaultyBackend>(std::move(Real));
    SetWaveBackend(faulty);
    return faulty;
}

// Changes the default attributes of the whole process: a thread created without attributes of its
// own, as std::thread does, then asks for a stack that cannot be mapped, and its creation fails.
// Threads already running are unaffected. Nested guards must end in reverse order, since each
// restores what it found.
TNoNewThreads::TNoNewThreads() {
    if (pthread_getattr_default_np(&FFormer) != 0) throw std::runtime_error("pthread_getattr_default_np failed");
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 2^50 bytes: beyond the 47 bits of address space a process is given by default.
    const bool set =
        pthread_attr_setstacksize(&huge, std::size_t(1) << 50) == 0 && pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
    if (!set) {
        // The destructor does not run when a constructor throws, so the saved attributes are
        // released here.
        pthread_attr_destroy(&FFormer);
        throw std::runtime_error("cannot set the default stack of new threads");
    }
}

TNoNewThreads::~TNoNewThreads() {
    pthread_setattr_default_np(&FFormer);
    pthread_attr_destroy(&FFormer);
}

// The service calls no backend sees, wrapped at link time: the linker's --wrap sends every
// call of the services' own symbol to __wrap_ and keeps the services' function as __real_.
// The names are the C++ symbols of the declarations in WaveServices.h; CMakeLists.txt
// lists the same, and a name that differs from either fails the link.
#define TOLVANE_WRAP(Symbol, Call, Name, Params, Args)                \
    MMRESULT Real##Name Params __asm__("__real_" Symbol);             \
    MMRESULT Wrapped##Name Params __asm__("__wrap_" Symbol);          \
    MMRESULT Wrapped##Name Params {                                   \
        if (MMRESULT f = TakeServiceFault(TWaveCall::Call)) return f; \
        return Real##Name Args;                                       \
    }

// In the mangled names the number is the length of the function name, 19 for waveInPrepareHeader,
// and the letters after it give the parameters: j for unsigned int, P7WAVEHDR for a pointer to
// WAVEHDR. An armed fault returns before the real function, so a failed prepare leaves the header
// unprepared and a failed close leaves the device open.
TOLVANE_WRAP("_Z19waveInPrepareHeaderjP7WAVEHDRj", InPrepare, WaveInPrepareHeader, (HWAVEIN H, WAVEHDR* P, UINT Cb),
             (H, P, Cb))
TOLVANE_WRAP("_Z21waveInUnprepareHeaderjP7WAVEHDRj", InUnprepare, WaveInUnprepareHeader,
             (HWAVEIN H, WAVEHDR* P, UINT Cb), (H, P, Cb))
TOLVANE_WRAP("_Z15waveInAddBufferjP7WAVEHDRj", InAddBuffer, WaveInAddBuffer, (HWAVEIN H, WAVEHDR* P, UINT Cb),
             (H, P, Cb))
TOLVANE_WRAP("_Z10waveInStopj", InStop, WaveInStop, (HWAVEIN H), (H))
TOLVANE_WRAP("_Z11waveInResetj", InReset, WaveInReset, (HWAVEIN H), (H))
TOLVANE_WRAP("_Z11waveInClosej", InClose, WaveInClose, (HWAVEIN H), (H))
TOLVANE_WRAP("_Z20waveOutPrepareHeaderjP7WAVEHDRj", OutPrepare, WaveOutPrepareHeader, (HWAVEOUT H, WAVEHDR* P, UINT Cb),
             (H, P, Cb))
TOLVANE_WRAP("_Z22waveOutUnprepareHeaderjP7WAVEHDRj", OutUnprepare, WaveOutUnprepareHeader,
             (HWAVEOUT H, WAVEHDR* P, UINT Cb), (H, P, Cb))
TOLVANE_WRAP("_Z12waveOutWritejP7WAVEHDRj", OutWrite, WaveOutWrite, (HWAVEOUT H, WAVEHDR* P, UINT Cb), (H, P, Cb))
TOLVANE_WRAP("_Z12waveOutResetj", OutReset, WaveOutReset, (HWAVEOUT H), (H))
TOLVANE_WRAP("_Z12waveOutClosej", OutClose, WaveOutClose, (HWAVEOUT H), (H))
