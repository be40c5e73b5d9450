#include "VirtualDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// One open stream, of either direction. Its state lives under the device's lock; the
// clock decides how many frames a capture stream may read and how many a playback stream
// plays.
class TVirtualWaveDevice::TStream : public virtual IWaveStream {
public:
    TStream(std::shared_ptr<TVirtualWaveDevice> Device, TWaveDirection Direction, const TPcmFormat& Format)
        : FDevice(std::move(Device)), FDirection(Direction), FFormat(Format) {}

    void Interrupt() override {
        std::lock_guard lock(FDevice->FLock);
        FInterrupt = true;
        FDevice->FChanged.notify_all();
    }

    bool Pause(std::chrono::microseconds Time) override {
        std::unique_lock lock(FDevice->FLock);
        FPauseUntil = FDevice->FNow + Time;
        Block(lock, TBlock::Pause);
        if (!FInterrupt) return true;
        FInterrupt = false;
        return false;
    }

    std::uint64_t Xruns() const override {
        std::lock_guard lock(FDevice->FLock);
        return FXruns;
    }

    // The test's clock, which paces the services' latency policy.
    std::chrono::microseconds Now() const override {
        std::lock_guard lock(FDevice->FLock);
        return FDevice->FNow;
    }

    void ObserveWorker(const std::atomic<TWorkerState>* State) override {
        std::lock_guard lock(FDevice->FLock);
        FWorker = State;
    }

    // With the device's lock held: whether this stream's worker has done all it can at the
    // present clock reading. A stream without a worker (opened by a test) has none to wait
    // for.
    bool Idle() const {
        if (!FWorker) return true;
        switch (FWorker->load(std::memory_order_acquire)) {
            case TWorkerState::Waiting:
            case TWorkerState::Ended:
                return true;
            case TWorkerState::InStream:
                // Inside a call on this stream (or on the way in or out of one): idle only
                // while blocked there on something that has not happened.
                return FBlocked != TBlock::None && !CanGoOn(FBlocked);
            case TWorkerState::Running:
                break;
        }
        return false;
    }

    // Called with the device's lock held when the clock moves on to Now.
    virtual void Tick(std::chrono::microseconds Now) = 0;

    // With the device's lock held: frames written and not yet played (playback), frames
    // recorded and not yet read (capture).
    virtual std::size_t Buffered() const { return 0; }
    virtual std::size_t Pending() const { return 0; }
    void Kill() { FDead = true; }

protected:
    // The stream leaves the device. The destructor of each final class calls it first, while
    // the whole stream is still there: the device calls Tick and Idle on every stream it has.
    void Leave() {
        std::lock_guard lock(FDevice->FLock);
        auto& list = FDevice->FStreams;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        --FDevice->FOpen[FDirection];
    }

    // What a blocking call waits for: frames to read or room to write (Move), the clock to
    // reach FPauseUntil.
    enum class TBlock { None, Move, Pause };

    // With the device's lock held: whether a Read (capture) or a Write (playback) has
    // frames, or room for them, to move.
    virtual bool CanMove() const = 0;

    // With the device's lock held: whether a call blocked on Kind may return.
    bool CanGoOn(TBlock Kind) const {
        switch (Kind) {
            case TBlock::Move:
                return FInterrupt || FDead || CanMove();
            case TBlock::Pause:
                return FInterrupt || FDevice->FNow >= FPauseUntil;
            case TBlock::None:
                break;
        }
        return true;
    }

    // Waits until a call blocked on Kind may return; while it waits, Settle sees it blocked.
    void Block(std::unique_lock<std::mutex>& Lock, TBlock Kind) {
        if (CanGoOn(Kind)) return;
        FBlocked = Kind;
        FDevice->FIdle.notify_all();
        FDevice->FChanged.wait(Lock, [&] { return CanGoOn(Kind); });
        FBlocked = TBlock::None;
    }

    // Waits until there is something to move, an interrupt or the device's end; false (with
    // R saying which of the latter two) when there is nothing to move.
    bool Await(std::unique_lock<std::mutex>& Lock, TStreamResult& R) {
        Block(Lock, TBlock::Move);
        if (FDead) {
            R.Error = MMSYSERR_NODRIVER;
            return false;
        }
        if (FInterrupt) {
            FInterrupt = false;
            R.Interrupted = true;
            return false;
        }
        return true;
    }
    std::size_t FrameBytes() const { return FFormat.FrameBytes(); }
    std::size_t FramesIn(std::chrono::microseconds T) const { return std::size_t(FFormat.FramesIn(T)); }

    std::shared_ptr<TVirtualWaveDevice> FDevice;
    const TWaveDirection FDirection;
    TPcmFormat FFormat;
    bool FRunning = false;
    bool FInterrupt = false;
    bool FDead = false;  // its device vanished
    std::uint64_t FXruns = 0;
    // The state of the services' worker, which outlives the stream; what the call in
    // progress waits for; the clock reading a Pause waits for.
    const std::atomic<TWorkerState>* FWorker = nullptr;
    TBlock FBlocked = TBlock::None;
    std::chrono::microseconds FPauseUntil{0};
};

class TVirtualWaveDevice::TCapture final : public TStream, public ICaptureStream {
public:
    TCapture(std::shared_ptr<TVirtualWaveDevice> Device, const TPcmFormat& Format)
        : TStream(std::move(Device), TWaveDirection::Capture, Format) {}
    ~TCapture() override { Leave(); }

    MMRESULT Start(std::size_t) override {
        std::lock_guard lock(FDevice->FLock);
        if (!FRunning) {
            FRunning = true;
            FStartedAt = FDevice->FNow;
            FProduced = 0;
            FConsumed = 0;
        }
        return MMSYSERR_NOERROR;
    }

    void Drop() override {
        std::lock_guard lock(FDevice->FLock);
        FRunning = false;
    }

    TStreamResult Read(void* Buffer, std::size_t Frames) override {
        std::unique_lock lock(FDevice->FLock);
        TStreamResult r;
        if (!Await(lock, r)) return r;
        std::size_t n = std::min<std::size_t>(Frames, Available());
        auto* out = static_cast<std::uint8_t*>(Buffer);
        std::size_t bytes = n * FFormat.FrameBytes();
        auto& input = FDevice->FInput;
        std::size_t fed = std::min(bytes, input.size());
        std::copy(input.begin(), input.begin() + std::ptrdiff_t(fed), out);
        input.erase(input.begin(), input.begin() + std::ptrdiff_t(fed));
        // Past the fed samples the device hears silence.
        std::memset(out + fed, FFormat.SilenceByte(), bytes - fed);
        FConsumed += n;
        r.Frames = long(n);
        return r;
    }

    void Tick(std::chrono::microseconds Now) override {
        if (!FRunning) return;
        FProduced = FramesIn(Now - FStartedAt);
        std::size_t cap = FDevice->FCaptureBufferFrames;
        if (cap > 0 && FProduced - FConsumed > cap) {
            // Overrun: what the stream held is lost, and so is what it heard meanwhile.
            auto& input = FDevice->FInput;
            std::size_t lost = std::min(input.size(), (FProduced - FConsumed) * FrameBytes());
            input.erase(input.begin(), input.begin() + std::ptrdiff_t(lost));
            FConsumed = FProduced;
            ++FXruns;
            ++FDevice->FOverruns;
        }
    }

    std::size_t Pending() const override { return Available(); }

private:
    bool CanMove() const override { return Available() > 0; }
    std::size_t Available() const { return FRunning ? FProduced - FConsumed : 0; }

    std::chrono::microseconds FStartedAt{0};
    std::size_t FProduced = 0, FConsumed = 0;
};

class TVirtualWaveDevice::TPlayback final : public TStream, public IPlaybackStream {
public:
    TPlayback(std::shared_ptr<TVirtualWaveDevice> Device, const TPcmFormat& Format)
        : TStream(std::move(Device), TWaveDirection::Playback, Format) {}
    ~TPlayback() override { Leave(); }

    void Drop() override {
        std::lock_guard lock(FDevice->FLock);
        FRunning = false;
        FBuffer.clear();
    }

    // The clock is the test's: what the stream holds stays there for PlaybackBuffered.
    void Drain() override {}

    TStreamResult Write(const void* Buffer, std::size_t Frames) override {
        std::unique_lock lock(FDevice->FLock);
        TStreamResult r;
        std::size_t cap = FDevice->FPlaybackBufferFrames;
        if (!Await(lock, r)) return r;
        std::size_t room = cap - FBuffer.size() / FrameBytes();
        std::size_t n = std::min(Frames, room);
        auto* in = static_cast<const std::uint8_t*>(Buffer);
        FBuffer.insert(FBuffer.end(), in, in + n * FrameBytes());
        if (!FRunning) {
            // Playback starts: the sink plays its first frame once its start delay is over.
            FRunning = true;
            FPlayedUpTo = FDevice->FNow + FDevice->FPlaybackStartDelay;
            FPlayCarry = 0;
        }
        r.Frames = long(n);
        return r;
    }

    std::chrono::microseconds PlaybackMargin() const override {
        std::lock_guard lock(FDevice->FLock);
        return FDevice->FPlaybackMargin;
    }

    // What its buffer holds. The clock moves only in Advance, which plays what is due, so
    // the reading (and Xruns) is always up to date.
    std::optional<std::int64_t> Delay() override {
        std::lock_guard lock(FDevice->FLock);
        return std::int64_t(Buffered());
    }

    // Frames due from FPlayedUpTo to Now at the playback clock's pace, with the sub-frame
    // remainder kept (in 10^-15 frames, so exact over any run); nothing is due before a
    // sink that is starting has started.
    void Tick(std::chrono::microseconds Now) override {
        if (!FRunning) return;
        if (Now <= FPlayedUpTo) return;
        constexpr std::uint64_t unit = 1000000ull * 1000000000ull;
        using wide = unsigned __int128;
        wide us = wide(std::uint64_t((Now - FPlayedUpTo).count()));
        wide scaled = us * FFormat.Rate * FDevice->FPlaybackPace + FPlayCarry;
        std::size_t due = std::size_t(scaled / unit);
        FPlayCarry = std::uint64_t(scaled % unit);
        FPlayedUpTo = Now;
        std::size_t have = FBuffer.size() / FrameBytes();
        std::size_t n = std::min(due, have);
        if (n > 0) {
            auto end = FBuffer.begin() + std::ptrdiff_t(n * FrameBytes());
            if (FDevice->FKeepPlayed)
                FDevice->FPlayed.push_back({Now, std::vector<std::uint8_t>(FBuffer.begin(), end)});
            FBuffer.erase(FBuffer.begin(), end);
            FDevice->FPlayedBytes += n * FrameBytes();
        }
        if (due > have) {
            // Ran dry: an underrun; the device idles until the next write.
            ++FXruns;
            ++FDevice->FUnderruns;
            FRunning = false;
        }
    }

    std::size_t Buffered() const override { return FBuffer.size() / FrameBytes(); }

private:
    bool CanMove() const override { return FBuffer.size() < FDevice->FPlaybackBufferFrames * FrameBytes(); }

    std::deque<std::uint8_t> FBuffer;
    std::chrono::microseconds FPlayedUpTo{0};  // played up to here; ahead of the clock while starting
    std::uint64_t FPlayCarry = 0;
};

TVirtualWaveDevice::TVirtualWaveDevice(std::size_t PlaybackBufferFrames)
    : FPlaybackBufferFrames(std::max<std::size_t>(1, PlaybackBufferFrames)) {}

std::shared_ptr<TVirtualWaveDevice> TVirtualWaveDevice::Create(std::size_t PlaybackBufferFrames) {
    return std::shared_ptr<TVirtualWaveDevice>(new TVirtualWaveDevice(PlaybackBufferFrames));
}

void TVirtualWaveDevice::FeedInput(std::span<const std::uint8_t> Bytes) {
    std::lock_guard lock(FLock);
    FInput.insert(FInput.end(), Bytes.begin(), Bytes.end());
}

void TVirtualWaveDevice::Advance(std::chrono::microseconds Time) {
    std::lock_guard lock(FLock);
    FNow += Time;
    for (TStream* s : FStreams) s->Tick(FNow);
    FChanged.notify_all();
}

bool TVirtualWaveDevice::Settle(std::chrono::milliseconds Deadline) {
    auto end = std::chrono::steady_clock::now() + Deadline;
    // A blocking stream call wakes this; a worker that goes to wait for work does not (it
    // waits on its own device, and the real device's path pays nothing for this), so that
    // is looked for again at short and growing intervals.
    std::chrono::microseconds poll(20);
    std::unique_lock lock(FLock);
    while (!std::all_of(FStreams.begin(), FStreams.end(), [](const TStream* S) { return S->Idle(); })) {
        if (std::chrono::steady_clock::now() >= end) return false;
        FIdle.wait_for(lock, poll);
        poll = std::min<std::chrono::microseconds>(poll * 2, std::chrono::milliseconds(1));
    }
    return true;
}

std::chrono::microseconds TVirtualWaveDevice::Now() const {
    std::lock_guard lock(FLock);
    return FNow;
}

void TVirtualWaveDevice::SetMaxOpen(TWaveDirection Direction, int N) {
    std::lock_guard lock(FLock);
    FMaxOpen[Direction] = N;
}

void TVirtualWaveDevice::Unplug() {
    std::lock_guard lock(FLock);
    FUnplugged = true;
    for (TStream* s : FStreams) s->Kill();
    FChanged.notify_all();
}

void TVirtualWaveDevice::Replug() {
    std::lock_guard lock(FLock);
    FUnplugged = false;
}

void TVirtualWaveDevice::SetKeepPlayed(bool Keep) {
    std::lock_guard lock(FLock);
    FKeepPlayed = Keep;
}

std::vector<TVirtualWaveDevice::TPlayedChunk> TVirtualWaveDevice::TakePlayed() {
    std::lock_guard lock(FLock);
    std::vector<TPlayedChunk> taken;
    taken.swap(FPlayed);
    return taken;
}

void TVirtualWaveDevice::SetPlaybackMargin(std::chrono::microseconds Margin) {
    std::lock_guard lock(FLock);
    FPlaybackMargin = Margin;
}

void TVirtualWaveDevice::SetPlaybackStartDelay(std::chrono::microseconds Delay) {
    std::lock_guard lock(FLock);
    FPlaybackStartDelay = Delay;
}

void TVirtualWaveDevice::SetPlaybackClockPpm(double Ppm) {
    std::lock_guard lock(FLock);
    FPlaybackPace = std::uint64_t(std::llround(1e9 + Ppm * 1e3));
}

std::uint64_t TVirtualWaveDevice::PlayedBytes() const {
    std::lock_guard lock(FLock);
    return FPlayedBytes;
}

std::vector<std::uint8_t> TVirtualWaveDevice::Played() const {
    std::lock_guard lock(FLock);
    std::vector<std::uint8_t> all;
    for (const auto& c : FPlayed) all.insert(all.end(), c.Bytes.begin(), c.Bytes.end());
    return all;
}

std::vector<TVirtualWaveDevice::TPlayedChunk> TVirtualWaveDevice::PlayedChunks() const {
    std::lock_guard lock(FLock);
    return FPlayed;
}

std::size_t TVirtualWaveDevice::PlaybackBuffered() const {
    std::lock_guard lock(FLock);
    std::size_t n = 0;
    for (TStream* s : FStreams) n += s->Buffered();
    return n;
}

std::size_t TVirtualWaveDevice::CapturePending() const {
    std::lock_guard lock(FLock);
    std::size_t n = 0;
    for (TStream* s : FStreams) n += s->Pending();
    return n;
}

std::optional<TPcmFormat> TVirtualWaveDevice::LastOpened(TWaveDirection Direction) const {
    std::lock_guard lock(FLock);
    auto it = FLastOpened.find(Direction);
    return it == FLastOpened.end() ? std::nullopt : std::optional<TPcmFormat>(it->second);
}

int TVirtualWaveDevice::OpenCount(TWaveDirection Direction) const {
    std::lock_guard lock(FLock);
    auto it = FOpen.find(Direction);
    return it == FOpen.end() ? 0 : it->second;
}

void TVirtualWaveDevice::SetCaptureBufferFrames(std::size_t Frames) {
    std::lock_guard lock(FLock);
    FCaptureBufferFrames = Frames;
}

std::uint64_t TVirtualWaveDevice::Overruns() const {
    std::lock_guard lock(FLock);
    return FOverruns;
}

std::uint64_t TVirtualWaveDevice::Underruns() const {
    std::lock_guard lock(FLock);
    return FUnderruns;
}

MMRESULT TVirtualWaveDevice::OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) {
    return OpenStream<TCapture>(TWaveDirection::Capture, Format, Out);
}

MMRESULT TVirtualWaveDevice::OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) {
    return OpenStream<TPlayback>(TWaveDirection::Playback, Format, Out);
}

template <class TKind, class TContract>
MMRESULT TVirtualWaveDevice::OpenStream(TWaveDirection Direction, const TPcmFormat& Format,
                                        std::unique_ptr<TContract>& Out) {
    std::lock_guard lock(FLock);
    if (FUnplugged) return MMSYSERR_NODRIVER;
    auto max = FMaxOpen.find(Direction);
    if (max != FMaxOpen.end() && FOpen[Direction] >= max->second) return MMSYSERR_ALLOCATED;
    auto stream = std::make_unique<TKind>(shared_from_this(), Format);
    FStreams.push_back(stream.get());
    ++FOpen[Direction];
    FLastOpened[Direction] = Format;
    Out = std::move(stream);
    return MMSYSERR_NOERROR;
}
