// The ALSA backend: each stream is one PCM opened non-blocking, so the worker waits in
// poll() on the PCM's descriptors plus an eventfd that Interrupt signals. The device's
// clock paces everything; nothing here spins. Only a drain and a close wait by the clock,
// each for a bound, as a plugin's own may wait on its server for as long as it is stopped.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "AlsaBackend.h"
#include "WakeSignal.h"
#include "WaveBackend.h"
#include "WaveLog.h"

namespace {

// Playback runs in periods of about 20 ms; its buffer of a second takes a whole block at
// once, so the worker writes each block in one go instead of following the device period
// by period.
// Capture runs in periods of 20 ms until Start knows the block size; from then on one
// period is one block (or an even share of one longer than MaxCapturePeriod), since a
// block is handed over only once it is full, so fewer, larger periods cost no delay.
constexpr unsigned PeriodMicroseconds = 20000;
constexpr unsigned PlaybackBufferMicroseconds = 1000000;
constexpr unsigned CapturePeriodsPerBuffer = 4;
constexpr unsigned MinCaptureBufferMicroseconds = 400000;
constexpr unsigned MaxCapturePeriodMicroseconds = 250000;
// The margin playback asks of the services' latency policy: how late a block may come
// without a gap being heard, a period and the slack beyond it.
constexpr unsigned MarginMicroseconds = PeriodMicroseconds + 20000;
// A drain gives up once the device has taken no frame for this long: a server that stopped
// playing. One that plays takes frames at least once a period (its requests through the
// pulse plugin come about every 30 ms, PipeWire's cycles every few ms).
constexpr std::chrono::milliseconds DrainStall(250);
// How long a close is waited for before it goes on by itself (see ~TAlsaStream).
constexpr std::chrono::milliseconds CloseWait(100);

// A failed ALSA (or system) call as a service code. The code alone cannot say what went
// wrong, so ALSA's own text goes to the log with the call and the device. InvalidMeans is
// what EINVAL stands for at that step: a format the device refuses while setting hardware
// parameters, a plain error elsewhere.
// Reason, when given, is the sound library's own account, which says more than the code's
// text (an unknown name, a missing card).
MMRESULT AlsaFailure(const std::string& Device, const char* Call, int Err, MMRESULT InvalidMeans = MMSYSERR_ERROR,
                     const char* Reason = nullptr) {
    char line[512];
    std::snprintf(line, sizeof line, "ALSA device \"%s\": %s: %s", Device.c_str(), Call,
                  Reason && *Reason ? Reason : snd_strerror(Err));
    WaveDeviceError(line);
    switch (-Err) {
        case EBUSY:
            return MMSYSERR_ALLOCATED;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTCONN:
        case ECONNREFUSED:
        case ECONNRESET:
        case ESHUTDOWN:
            return MMSYSERR_NODRIVER;
        case EINVAL:
            return InvalidMeans;
        case ENOMEM:
            return MMSYSERR_NOMEM;
        default:
            return MMSYSERR_ERROR;
    }
}

struct TPcmClose {
    void operator()(snd_pcm_t* Pcm) const { snd_pcm_close(Pcm); }
};
using TPcmHandle = std::unique_ptr<snd_pcm_t, TPcmClose>;

struct TConfigDelete {
    void operator()(snd_config_t* Config) const { snd_config_delete(Config); }
};
using TConfigHandle = std::unique_ptr<snd_config_t, TConfigDelete>;

snd_pcm_format_t AlsaFormat(unsigned BitsPerSample) {
    switch (BitsPerSample) {
        case 8:  // 8-bit PCM in a wave format is unsigned, centred on 0x80
            return SND_PCM_FORMAT_U8;
        case 16:
            return SND_PCM_FORMAT_S16_LE;
        case 24:  // three bytes a sample, packed
            return SND_PCM_FORMAT_S24_3LE;
        case 32:
            return SND_PCM_FORMAT_S32_LE;
        default:
            return SND_PCM_FORMAT_UNKNOWN;
    }
}

// One PCM of either direction: what its capture and its playback stream share (the
// parameters, the wait in poll(), recovering an xrun).
class TAlsaStream : public virtual IWaveStream {
public:
    // Opens Device as a TStream (TAlsaCapture or TAlsaPlayback) in Format.
    template <class TStream, class TContract>
    static MMRESULT Open(const std::string& Device, const TPcmFormat& Format, std::unique_ptr<TContract>& Out);

    // The close runs on a thread of its own: the pulse plugin stops its stream on close and
    // waits for the server's reply, for up to libpulse's 30 s when the server is stopped. It
    // is waited for a while, so that a card is free again for the next open, but never
    // after a drain found the server stopped.
    ~TAlsaStream() override {
        auto closed = std::make_shared<std::promise<void>>();
        std::future<void> done = closed->get_future();
        std::thread([Pcm = FPcm.release(), closed] {
            snd_pcm_close(Pcm);
            closed->set_value();
        }).detach();
        if (!FStalled) done.wait_for(CloseWait);
    }

    void Drop() override {
        // Also after a failure: a vanished device answers with an error, which changes nothing.
        snd_pcm_drop(FPcm.get());
        snd_pcm_prepare(FPcm.get());
    }

    void Interrupt() override { FWake->Raise(); }

    bool Pause(std::chrono::microseconds Time) override { return FWake->Pause(Time); }

    std::uint64_t Xruns() const override { return FXruns.load(std::memory_order_relaxed); }

protected:
    TAlsaStream(std::string Device, TWaveDirection Direction, const TPcmFormat& Format, TPcmHandle Pcm,
                std::unique_ptr<TWakeSignal> Wake)
        : FDevice(std::move(Device)),
          FDirection(Direction),
          FFormat(Format),
          FPcm(std::move(Pcm)),
          FWake(std::move(Wake)) {}

    MMRESULT Fail(const char* Call, int Err) { return AlsaFailure(FDevice, Call, Err); }

    snd_pcm_uframes_t Frames(unsigned Microseconds) const {
        return snd_pcm_uframes_t(FFormat.FramesIn(std::chrono::microseconds(Microseconds)));
    }

    // One block a period, or an even share of a long block, so that periods end where blocks do.
    snd_pcm_uframes_t CapturePeriodFor(std::size_t BlockFrames) const {
        snd_pcm_uframes_t most = std::max<snd_pcm_uframes_t>(1, Frames(MaxCapturePeriodMicroseconds));
        std::size_t shares = (BlockFrames + most - 1) / most;
        return snd_pcm_uframes_t((BlockFrames + shares - 1) / shares);
    }

    // Sets the hardware and software parameters for periods of Period frames in a buffer of
    // Buffer frames (the device picks the nearest it can), and takes the poll descriptors.
    MMRESULT Configure(snd_pcm_uframes_t Period, snd_pcm_uframes_t Buffer) {
        snd_pcm_t* pcm = FPcm.get();
        snd_pcm_format_t format = AlsaFormat(FFormat.BitsPerSample);
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        int err = snd_pcm_hw_params_any(pcm, hw);
        if (err < 0) return Fail("snd_pcm_hw_params_any", err);
        auto refused = [&](const char* Call) { return AlsaFailure(FDevice, Call, err, WAVERR_BADFORMAT); };
        if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
            return refused("snd_pcm_hw_params_set_access");
        if ((err = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0) return refused("snd_pcm_hw_params_set_format");
        if ((err = snd_pcm_hw_params_set_channels(pcm, hw, FFormat.Channels)) < 0)
            return refused("snd_pcm_hw_params_set_channels");
        // The exact rate: where the device runs at another, ALSA's plug layer or the sound
        // server converts.
        if ((err = snd_pcm_hw_params_set_rate(pcm, hw, FFormat.Rate, 0)) < 0)
            return refused("snd_pcm_hw_params_set_rate");
        snd_pcm_uframes_t period = Period;
        if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0)
            return refused("snd_pcm_hw_params_set_period_size_near");
        snd_pcm_uframes_t buffer = std::max(Buffer, 2 * period);
        if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
            return refused("snd_pcm_hw_params_set_buffer_size_near");
        if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return refused("snd_pcm_hw_params");
        if ((err = snd_pcm_hw_params_get_period_size(hw, &period, nullptr)) < 0)
            return Fail("snd_pcm_hw_params_get_period_size", err);
        if ((err = snd_pcm_hw_params_get_buffer_size(hw, &buffer)) < 0)
            return Fail("snd_pcm_hw_params_get_buffer_size", err);

        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return Fail("snd_pcm_sw_params_current", err);
        // Wake the worker a period at a time.
        if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0)
            return Fail("snd_pcm_sw_params_set_avail_min", err);
        // Capture runs only from Start. Playback starts with the first frame written (the
        // policy's margin): a threshold would hold back a last header shorter than it, which
        // Drain would not play either, as it plays out a running stream only.
        snd_pcm_uframes_t start = 1;
        if (FDirection == TWaveDirection::Capture && (err = snd_pcm_sw_params_get_boundary(sw, &start)) < 0)
            return Fail("snd_pcm_sw_params_get_boundary", err);
        if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, start)) < 0)
            return Fail("snd_pcm_sw_params_set_start_threshold", err);
        if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return Fail("snd_pcm_sw_params", err);

        int count = snd_pcm_poll_descriptors_count(pcm);
        if (count <= 0) return Fail("snd_pcm_poll_descriptors_count", count < 0 ? count : -EINVAL);
        std::vector<pollfd> fds(std::size_t(count) + 1);
        if ((err = snd_pcm_poll_descriptors(pcm, fds.data(), unsigned(count))) < 0)
            return Fail("snd_pcm_poll_descriptors", err);
        fds.back() = {FWake->Fd(), POLLIN, 0};
        FPollFds = std::move(fds);
        FPeriod = period;
        return MMSYSERR_NOERROR;
    }

    // Read and Write: try to move frames; when none can move, wait for the device or an
    // interrupt and try again. Xruns are recovered and counted on the way; any other
    // failure is final.
    template <class TMove>
    TStreamResult Transfer(std::size_t Frames, const char* Call, TMove Move) {
        TStreamResult result;
        for (;;) {
            if (FFailed != MMSYSERR_NOERROR) {
                result.Error = FFailed;
                return result;
            }
            if (FWake->Take()) {
                result.Interrupted = true;
                return result;
            }
            if (Frames == 0) return result;
            // ALSA would start a prepared capture stream on the first read; here only Start
            // does, so until then a read has nothing to wait for but an interrupt.
            if (FDirection == TWaveDirection::Capture && snd_pcm_state(FPcm.get()) == SND_PCM_STATE_PREPARED) {
                Wait(false);
                continue;
            }
            snd_pcm_sframes_t moved = Move(Frames);
            if (moved > 0) {
                result.Frames = long(moved);
                return result;
            }
            if (moved == 0 || moved == -EAGAIN)
                Wait(true);
            else if (moved == -EPIPE || moved == -ESTRPIPE)
                Recover(int(moved));
            else
                FFailed = Fail(Call, int(moved));
        }
    }

    // Waits until Interrupt is called or, with Device, until the device can move frames
    // or has something to report. Sets FFailed when the device is gone.
    void Wait(bool Device) {
        snd_pcm_t* pcm = FPcm.get();
        pollfd& wake = FPollFds.back();
        wake.revents = 0;
        const nfds_t pcmCount = nfds_t(FPollFds.size() - 1);
        // The descriptors are asked for again before each wait: a plugin may rearm its own
        // only then (one that signals an eventfd from its threads leaves it readable until
        // asked, and every poll would return at once).
        if (Device) {
            if (int err = snd_pcm_poll_descriptors(pcm, FPollFds.data(), unsigned(pcmCount)); err < 0) {
                FFailed = Fail("snd_pcm_poll_descriptors", err);
                return;
            }
        }
        pollfd* fds = Device ? FPollFds.data() : &wake;
        nfds_t count = Device ? pcmCount + 1 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno != EINTR) FFailed = Fail("poll", -errno);
            return;
        }
        if (wake.revents & POLLIN) {
            FWake->Drain();
            return;
        }
        if (!Device) return;
        unsigned short revents = 0;
        if (int err = snd_pcm_poll_descriptors_revents(pcm, FPollFds.data(), pcmCount, &revents); err < 0) {
            FFailed = Fail("snd_pcm_poll_descriptors_revents", err);
            return;
        }
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // An xrun or a suspend shows on the next transfer, which recovers it. In any
            // other state the error would only repeat: the device is gone or broken.
            snd_pcm_state_t state = snd_pcm_state(pcm);
            if (state != SND_PCM_STATE_XRUN && state != SND_PCM_STATE_SUSPENDED)
                FFailed = Fail("poll", state == SND_PCM_STATE_DISCONNECTED || (revents & POLLHUP) ? -ENODEV : -EIO);
            return;
        }
        if (revents & (POLLIN | POLLOUT)) return;
        // Woken with nothing to move, whatever the plugin's reason: what the device still
        // lacks of a period is waited for by the clock, so the worker never spins.
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        const std::uint64_t missing =
            FPeriod - std::min<std::uint64_t>(FPeriod, std::uint64_t(std::max<snd_pcm_sframes_t>(avail, 0)));
        const auto due = std::chrono::microseconds(std::max<std::uint64_t>(missing * 1000000 / FFormat.Rate, 1000));
        pollfd only = wake;
        if (::poll(&only, 1, int((due.count() + 999) / 1000)) > 0) FWake->Drain();
    }

    // After a suspend the kernel has resumed the device before this process runs again, so
    // the wait for resume inside snd_pcm_recover does not go round in practice.
    void Recover(int Err) {
        snd_pcm_t* pcm = FPcm.get();
        if (int err = snd_pcm_recover(pcm, Err, 1); err < 0) {
            FFailed = Fail("snd_pcm_recover", err);
            return;
        }
        FXruns.fetch_add(1, std::memory_order_relaxed);
        // Recovery leaves the PCM prepared; a capture stream only runs once started.
        if (FDirection == TWaveDirection::Capture) {
            if (int err = snd_pcm_start(pcm); err < 0) FFailed = Fail("snd_pcm_start", err);
        }
    }

    std::string FDevice;
    const TWaveDirection FDirection;
    TPcmFormat FFormat;
    TPcmHandle FPcm;
    std::unique_ptr<TWakeSignal> FWake;
    std::vector<pollfd> FPollFds;  // the PCM's descriptors, then FWake's; filled by Configure
    snd_pcm_uframes_t FPeriod = 0;
    std::atomic<std::uint64_t> FXruns{0};
    MMRESULT FFailed = MMSYSERR_NOERROR;  // once the device failed, every transfer answers this
    bool FStalled = false;                // a drain gave up: the device had stopped taking frames
};

class TAlsaCapture final : public TAlsaStream, public ICaptureStream {
public:
    static constexpr TWaveDirection Direction = TWaveDirection::Capture;

    TAlsaCapture(std::string Device, const TPcmFormat& Format, TPcmHandle Pcm, std::unique_ptr<TWakeSignal> Wake)
        : TAlsaStream(std::move(Device), Direction, Format, std::move(Pcm), std::move(Wake)) {}

    MMRESULT Start(std::size_t BlockFrames) override {
        if (FFailed != MMSYSERR_NOERROR) return FFailed;
        snd_pcm_t* pcm = FPcm.get();
        if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) return MMSYSERR_NOERROR;
        if (BlockFrames > 0) {
            snd_pcm_uframes_t period = CapturePeriodFor(BlockFrames);
            if (period != FPeriod) {
                snd_pcm_drop(pcm);
                if (MMRESULT r = Configure(period, std::max<snd_pcm_uframes_t>(period * CapturePeriodsPerBuffer,
                                                                               Frames(MinCaptureBufferMicroseconds))))
                    return FFailed = r;
            }
        }
        if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) {
            if (int err = snd_pcm_prepare(pcm); err < 0) return Fail("snd_pcm_prepare", err);
        }
        if (int err = snd_pcm_start(pcm); err < 0) return Fail("snd_pcm_start", err);
        return MMSYSERR_NOERROR;
    }

    TStreamResult Read(void* Buffer, std::size_t Frames) override {
        return Transfer(Frames, "snd_pcm_readi", [&](std::size_t N) { return snd_pcm_readi(FPcm.get(), Buffer, N); });
    }
};

class TAlsaPlayback final : public TAlsaStream, public IPlaybackStream {
public:
    static constexpr TWaveDirection Direction = TWaveDirection::Playback;

    TAlsaPlayback(std::string Device, const TPcmFormat& Format, TPcmHandle Pcm, std::unique_ptr<TWakeSignal> Wake)
        : TAlsaStream(std::move(Device), Direction, Format, std::move(Pcm), std::move(Wake)) {}

    TStreamResult Write(const void* Buffer, std::size_t Frames) override {
        return Transfer(Frames, "snd_pcm_writei", [&](std::size_t N) { return snd_pcm_writei(FPcm.get(), Buffer, N); });
    }

    // Not snd_pcm_drain: a plugin's drain waits on its server with no bound (the pulse
    // plugin for a reply, PipeWire's for the graph to play). Played out is the device's delay
    // at zero, or the underrun that follows the last frame. While it plays, the device takes
    // frames (its free space grows); once it has taken none for DrainStall it has stopped,
    // and what it holds is lost. Through a server's plugin the delay also runs down while the
    // server is stopped, so it only ends the wait early.
    void Drain() override {
        snd_pcm_t* pcm = FPcm.get();
        if (FFailed != MMSYSERR_NOERROR) return;
        using TClock = std::chrono::steady_clock;
        auto taken = TClock::now();
        snd_pcm_sframes_t most = -1;
        while (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) {
            const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
            snd_pcm_sframes_t delay = 0;
            if (avail < 0 || snd_pcm_delay(pcm, &delay) < 0 || delay <= 0) break;
            const auto now = TClock::now();
            if (avail > most) {
                most = avail;
                taken = now;
            } else if (now - taken >= DrainStall) {
                FStalled = true;
                return;
            }
            // The device wakes no one while it plays out, so the wait is the clock's: what is
            // left, or a period at the most.
            const auto left = std::chrono::microseconds(std::int64_t(delay) * 1000000 / FFormat.Rate);
            const auto step =
                std::clamp(left, std::chrono::microseconds(1000), std::chrono::microseconds(PeriodMicroseconds));
            ::poll(nullptr, 0, int((step.count() + 999) / 1000));
        }
        // A server's plugin reads its delay from the server's clock as it last heard of it,
        // a few ms ahead of what the sink has played, and closing takes the stream's rest
        // back out of the sink (through PulseAudio's plugin the last 2 ms were lost): what
        // the device reports as played out is given a period more.
        ::poll(nullptr, 0, int(PeriodMicroseconds / 1000));
    }

    std::chrono::microseconds PlaybackMargin() const override { return std::chrono::microseconds(MarginMicroseconds); }

    // No delay reading (Delay): through a server's plugin what the PCM reports includes
    // what the sink renders ahead, which can never be dropped and which the stream cannot
    // tell apart, so catching up on it ran the sink dry. The policy gives the margin at
    // every start and keeps what plays ahead as it is.
};

}  // namespace

// The library's thread-local error handler. Some versions of its header declare it outside
// their extern "C" block, so it is reached by its C symbol here.
extern "C" snd_local_error_handler_t AlsaSetLocalErrorHandler(snd_local_error_handler_t Handler) __asm__(
    "snd_lib_error_set_local");

namespace {

// The sound library's first complaint while this thread opens a PCM.
thread_local char LibraryReason[256];

void KeepLibraryReason(const char*, int, const char*, int, const char* Format, va_list Args) {
    if (LibraryReason[0]) return;
    std::vsnprintf(LibraryReason, sizeof LibraryReason, Format, Args);
}

template <class TStream, class TContract>
MMRESULT TAlsaStream::Open(const std::string& Device, const TPcmFormat& Format, std::unique_ptr<TContract>& Out) {
    WaveClearOpenError();
    snd_pcm_format_t format = AlsaFormat(Format.BitsPerSample);
    if (format == SND_PCM_FORMAT_UNKNOWN || Format.Channels == 0 || Format.Rate == 0) return WAVERR_BADFORMAT;

    constexpr bool capture = TStream::Direction == TWaveDirection::Capture;
    // The library's own lines for a name it cannot open (several, on standard error) are
    // taken instead: the first says why, and becomes the reason of one line.
    LibraryReason[0] = '\0';
    snd_local_error_handler_t former = AlsaSetLocalErrorHandler(KeepLibraryReason);
    snd_pcm_t* raw = nullptr;
    int err = snd_pcm_open(&raw, Device.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                           SND_PCM_NONBLOCK);
    AlsaSetLocalErrorHandler(former);
    if (err < 0) return AlsaFailure(Device, "snd_pcm_open", err, MMSYSERR_ERROR, LibraryReason);
    TPcmHandle pcm(raw);

    auto wake = std::make_unique<TWakeSignal>();
    if (!wake->Valid()) return AlsaFailure(Device, "eventfd", -errno);

    auto stream = std::make_unique<TStream>(Device, Format, std::move(pcm), std::move(wake));
    snd_pcm_uframes_t period = stream->Frames(PeriodMicroseconds);
    snd_pcm_uframes_t buffer = capture ? std::max<snd_pcm_uframes_t>(period * CapturePeriodsPerBuffer,
                                                                     stream->Frames(MinCaptureBufferMicroseconds))
                                       : stream->Frames(PlaybackBufferMicroseconds);
    if (MMRESULT r = stream->Configure(std::max<snd_pcm_uframes_t>(1, period), buffer)) return r;
    Out = std::move(stream);
    return MMSYSERR_NOERROR;
}

class TAlsaBackend final : public IWaveBackend {
public:
    explicit TAlsaBackend(std::string Device) : FDevice(std::move(Device)) {}

    MMRESULT OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) override {
        return TAlsaStream::Open<TAlsaCapture>(FDevice, Format, Out);
    }
    MMRESULT OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) override {
        return TAlsaStream::Open<TAlsaPlayback>(FDevice, Format, Out);
    }

private:
    std::string FDevice;
};

}  // namespace

std::shared_ptr<IWaveBackend> MakeAlsaBackend(const std::string& DeviceName) {
    return std::make_shared<TAlsaBackend>(DeviceName.empty() ? "default" : DeviceName);
}

namespace {
void IgnoreLibraryLines(const char*, int, const char*, int, const char*, va_list) {}
}  // namespace

std::optional<TAlsaPcmDefinition> AlsaPcmDefinition(const std::string& Name) {
    // A name that cannot be evaluated (the system's default with no card) makes the library
    // write several lines; the open that follows gives its reason in the device's one line.
    snd_local_error_handler_t former = AlsaSetLocalErrorHandler(IgnoreLibraryLines);
    struct TRestore {
        snd_local_error_handler_t Former;
        ~TRestore() { AlsaSetLocalErrorHandler(Former); }
    } restore{former};
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0) return std::nullopt;
    std::optional<TAlsaPcmDefinition> result;
    snd_config_t* found = nullptr;
    if (snd_config_search_definition(top, "pcm", Name.c_str(), &found) >= 0) {
        TConfigHandle definition(found);
        auto field = [&](const char* Key) {
            snd_config_t* node = nullptr;
            const char* value = nullptr;
            if (snd_config_search(found, Key, &node) >= 0 && snd_config_get_string(node, &value) >= 0)
                return std::string(value);
            return std::string();
        };
        result = TAlsaPcmDefinition{field("type"), field("server"), field("device"), field("playback_node"),
                                    field("capture_node")};
    }
    snd_config_unref(top);
    return result;
}
