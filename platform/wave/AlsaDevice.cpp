// The ALSA backend: each stream is one PCM opened non-blocking, so the worker waits in
// poll() on the PCM's descriptors plus an eventfd that Interrupt signals. The device's
// clock paces everything; nothing here sleeps or spins.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "WaveBackend.h"

namespace {

// About 20 ms a period: the worker wakes 50 times a second, often enough for a live
// display and for small headers, rarely enough to cost nothing. Four periods (80 ms) of
// buffer ride out a busy machine without making what is heard lag noticeably.
constexpr unsigned PeriodMicroseconds = 20000;
constexpr unsigned PeriodsPerBuffer = 4;

// A failed ALSA (or system) call as a service code. The code alone cannot say what went
// wrong, so ALSA's own text goes to the log with the call and the device. InvalidMeans is
// what EINVAL stands for at that step: a format the device refuses while setting hardware
// parameters, a plain error elsewhere.
MMRESULT AlsaFailure(const std::string& Device, const char* Call, int Err, MMRESULT InvalidMeans = MMSYSERR_ERROR) {
    std::fprintf(stderr, "tolvane: ALSA %s on \"%s\": %s\n", Call, Device.c_str(), snd_strerror(Err));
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

class TFileDescriptor {
public:
    explicit TFileDescriptor(int Fd = -1) : FFd(Fd) {}
    TFileDescriptor(TFileDescriptor&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}
    TFileDescriptor& operator=(TFileDescriptor&&) = delete;
    ~TFileDescriptor() {
        if (FFd >= 0) ::close(FFd);
    }
    int Get() const { return FFd; }

private:
    int FFd;
};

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

class TAlsaStream final : public IWaveStream {
public:
    static MMRESULT Open(const std::string& Device, TWaveDirection Direction, const TPcmFormat& Format,
                         std::unique_ptr<IWaveStream>& Out);

    MMRESULT Start() override {
        if (FDirection != TWaveDirection::Capture) return MMSYSERR_NOERROR;
        if (FFailed != MMSYSERR_NOERROR) return FFailed;
        snd_pcm_t* pcm = FPcm.get();
        snd_pcm_state_t state = snd_pcm_state(pcm);
        if (state == SND_PCM_STATE_RUNNING) return MMSYSERR_NOERROR;
        if (state != SND_PCM_STATE_PREPARED) {
            if (int err = snd_pcm_prepare(pcm); err < 0) return Fail("snd_pcm_prepare", err);
        }
        if (int err = snd_pcm_start(pcm); err < 0) return Fail("snd_pcm_start", err);
        return MMSYSERR_NOERROR;
    }

    void Drop() override {
        // Also after a failure: a vanished device answers with an error, which changes nothing.
        snd_pcm_drop(FPcm.get());
        snd_pcm_prepare(FPcm.get());
    }

    TStreamResult Read(void* Buffer, std::size_t Frames) override {
        return Transfer(Frames, "snd_pcm_readi", [&](std::size_t N) { return snd_pcm_readi(FPcm.get(), Buffer, N); });
    }

    TStreamResult Write(const void* Buffer, std::size_t Frames) override {
        return Transfer(Frames, "snd_pcm_writei", [&](std::size_t N) { return snd_pcm_writei(FPcm.get(), Buffer, N); });
    }

    void Interrupt() override {
        // The flag says an interrupt is due; the eventfd only wakes a poll. A full counter
        // (never reached in practice) leaves it readable, which is all that is needed.
        FInterrupt.store(true, std::memory_order_release);
        std::uint64_t one = 1;
        if (::write(FWake.Get(), &one, sizeof one) < 0) {
        }
    }

    std::uint64_t Xruns() const override { return FXruns.load(std::memory_order_relaxed); }

private:
    TAlsaStream(std::string Device, TWaveDirection Direction, TPcmHandle Pcm, TFileDescriptor Wake)
        : FDevice(std::move(Device)), FDirection(Direction), FPcm(std::move(Pcm)), FWake(std::move(Wake)) {}

    MMRESULT Fail(const char* Call, int Err) { return AlsaFailure(FDevice, Call, Err); }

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
            if (TakeInterrupt()) {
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

    bool TakeInterrupt() {
        if (!FInterrupt.exchange(false, std::memory_order_acq_rel)) return false;
        DrainWake();
        return true;
    }

    void DrainWake() {
        std::uint64_t count;
        if (::read(FWake.Get(), &count, sizeof count) < 0) {
        }
    }

    // Waits until Interrupt is called or, with Device, until the device can move frames
    // or has something to report. Sets FFailed when the device is gone.
    void Wait(bool Device) {
        snd_pcm_t* pcm = FPcm.get();
        pollfd& wake = FPollFds.back();
        wake.revents = 0;
        pollfd* fds = Device ? FPollFds.data() : &wake;
        nfds_t count = Device ? nfds_t(FPollFds.size()) : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno != EINTR) FFailed = Fail("poll", -errno);
            return;
        }
        if (wake.revents & POLLIN) DrainWake();
        if (!Device) return;
        unsigned short revents = 0;
        if (int err = snd_pcm_poll_descriptors_revents(pcm, FPollFds.data(), FPollFds.size() - 1, &revents); err < 0) {
            FFailed = Fail("snd_pcm_poll_descriptors_revents", err);
            return;
        }
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // An xrun or a suspend shows on the next transfer, which recovers it. In any
            // other state the error would only repeat: the device is gone or broken.
            snd_pcm_state_t state = snd_pcm_state(pcm);
            if (state != SND_PCM_STATE_XRUN && state != SND_PCM_STATE_SUSPENDED)
                FFailed = Fail("poll", state == SND_PCM_STATE_DISCONNECTED || (revents & POLLHUP) ? -ENODEV : -EIO);
        }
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
    TWaveDirection FDirection;
    TPcmHandle FPcm;
    TFileDescriptor FWake;         // eventfd: readable while an interrupt is due
    std::vector<pollfd> FPollFds;  // the PCM's descriptors, then FWake; filled at open
    std::atomic<bool> FInterrupt{false};
    std::atomic<std::uint64_t> FXruns{0};
    MMRESULT FFailed = MMSYSERR_NOERROR;  // once the device failed, every transfer answers this
};

MMRESULT TAlsaStream::Open(const std::string& Device, TWaveDirection Direction, const TPcmFormat& Format,
                           std::unique_ptr<IWaveStream>& Out) {
    snd_pcm_format_t format = AlsaFormat(Format.BitsPerSample);
    if (format == SND_PCM_FORMAT_UNKNOWN || Format.Channels == 0 || Format.Rate == 0) return WAVERR_BADFORMAT;

    bool capture = Direction == TWaveDirection::Capture;
    snd_pcm_t* raw = nullptr;
    if (int err = snd_pcm_open(&raw, Device.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                               SND_PCM_NONBLOCK);
        err < 0)
        return AlsaFailure(Device, "snd_pcm_open", err);
    TPcmHandle pcm(raw);

    TFileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.Get() < 0) return AlsaFailure(Device, "eventfd", -errno);

    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm.get(), hw);
    if (err < 0) return AlsaFailure(Device, "snd_pcm_hw_params_any", err);
    if ((err = snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return AlsaFailure(Device, "snd_pcm_hw_params_set_access", err, WAVERR_BADFORMAT);
    if ((err = snd_pcm_hw_params_set_format(pcm.get(), hw, format)) < 0)
        return AlsaFailure(Device, "snd_pcm_hw_params_set_format", err, WAVERR_BADFORMAT);
    if ((err = snd_pcm_hw_params_set_channels(pcm.get(), hw, Format.Channels)) < 0)
        return AlsaFailure(Device, "snd_pcm_hw_params_set_channels", err, WAVERR_BADFORMAT);
    // The exact rate: where the device runs at another, ALSA's plug layer or the sound
    // server converts.
    if ((err = snd_pcm_hw_params_set_rate(pcm.get(), hw, Format.Rate, 0)) < 0)
        return AlsaFailure(Device, "snd_pcm_hw_params_set_rate", err, WAVERR_BADFORMAT);
    unsigned periodTime = PeriodMicroseconds;
    if ((err = snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &periodTime, nullptr)) < 0)
        return AlsaFailure(Device, "snd_pcm_hw_params_set_period_time_near", err, WAVERR_BADFORMAT);
    unsigned bufferTime = periodTime * PeriodsPerBuffer;
    if ((err = snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &bufferTime, nullptr)) < 0)
        return AlsaFailure(Device, "snd_pcm_hw_params_set_buffer_time_near", err, WAVERR_BADFORMAT);
    if ((err = snd_pcm_hw_params(pcm.get(), hw)) < 0)
        return AlsaFailure(Device, "snd_pcm_hw_params", err, WAVERR_BADFORMAT);

    snd_pcm_uframes_t period = 0;
    if ((err = snd_pcm_hw_params_get_period_size(hw, &period, nullptr)) < 0)
        return AlsaFailure(Device, "snd_pcm_hw_params_get_period_size", err);

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm.get(), sw)) < 0)
        return AlsaFailure(Device, "snd_pcm_sw_params_current", err);
    // Wake the worker a period at a time.
    if ((err = snd_pcm_sw_params_set_avail_min(pcm.get(), sw, period)) < 0)
        return AlsaFailure(Device, "snd_pcm_sw_params_set_avail_min", err);
    // Capture runs only from Start. Playback starts with the first frame written: the
    // services have no "drain", so a last header shorter than any threshold would
    // otherwise never be heard.
    snd_pcm_uframes_t start = 1;
    if (capture && (err = snd_pcm_sw_params_get_boundary(sw, &start)) < 0)
        return AlsaFailure(Device, "snd_pcm_sw_params_get_boundary", err);
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, start)) < 0)
        return AlsaFailure(Device, "snd_pcm_sw_params_set_start_threshold", err);
    if ((err = snd_pcm_sw_params(pcm.get(), sw)) < 0) return AlsaFailure(Device, "snd_pcm_sw_params", err);

    int count = snd_pcm_poll_descriptors_count(pcm.get());
    if (count <= 0) return AlsaFailure(Device, "snd_pcm_poll_descriptors_count", count < 0 ? count : -EINVAL);
    std::vector<pollfd> fds(std::size_t(count) + 1);
    if ((err = snd_pcm_poll_descriptors(pcm.get(), fds.data(), unsigned(count))) < 0)
        return AlsaFailure(Device, "snd_pcm_poll_descriptors", err);
    fds.back() = {wake.Get(), POLLIN, 0};

    std::unique_ptr<TAlsaStream> stream(new TAlsaStream(Device, Direction, std::move(pcm), std::move(wake)));
    stream->FPollFds = std::move(fds);
    Out = std::move(stream);
    return MMSYSERR_NOERROR;
}

class TAlsaBackend final : public IWaveBackend {
public:
    explicit TAlsaBackend(std::string Device) : FDevice(std::move(Device)) {}

    MMRESULT Open(TWaveDirection Direction, const TPcmFormat& Format, std::unique_ptr<IWaveStream>& Out) override {
        return TAlsaStream::Open(FDevice, Direction, Format, Out);
    }

private:
    std::string FDevice;
};

}  // namespace

std::shared_ptr<IWaveBackend> MakeAlsaBackend(const char* DeviceName) {
    return std::make_shared<TAlsaBackend>(DeviceName && *DeviceName ? DeviceName : "default");
}
