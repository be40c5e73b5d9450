// Streams on PipeWire (see PipeWireBackend.h). Each stream has a context of its own on a
// pw_thread_loop, PipeWire's loop on its own thread, as the library intends: that thread
// only handles the server's messages (state, format, errors), rarely. The graph's cycle
// calls the stream on the context's real-time data thread (PW_STREAM_FLAG_RT_PROCESS); it
// moves frames between the graph's buffer and a lock-free queue, and wakes the device's
// worker through an eventfd only when the worker waits and what it waits for is there:
// - capture: once a block's worth has come (Start's block), so the worker wakes once a block;
// - playback: once there is room again, which a live writer never waits for. A cycle that
//   finds too little plays the rest as silence and counts one underrun; the services'
//   policy starts again from its margin.
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FrameRing.h"
#include "PipeWireBackend.h"
#include "WakeSignal.h"
#include "WaveLog.h"

namespace {

using TClock = std::chrono::steady_clock;

// Bounds on waiting for the server: a connection and a node linked, and one request.
constexpr std::chrono::milliseconds ConnectTimeout{3000};
// An open waits this long at most for the server to answer and link a node: one that
// waits longer cannot tell whether the server will ever answer (it is stopped, or hung),
// and the services give up on it after a second.
constexpr std::chrono::milliseconds OpenTimeout{800};
// A drain gives up once no cycle has taken a frame for this long: the graph has stopped
// (a server stopped, or hung), and plays nothing.
constexpr std::chrono::milliseconds DrainStallTimeout{250};
// The graph's cycle each stream asks for: 5.375 ms at the stream's rate. The quantum is
// the graph's, the least that any of its nodes asks for, and PipeWire 0.3.65 takes the
// power of two at or below it: 5.375 ms at 48 kHz (258 frames) runs the graph at 256
// frames, 5.3 ms.
// - Playback: what the graph holds at a block's start is up to two quanta (the frames the
//   last cycle took, and the sink's own quantum), which the margin must cover. At 512
//   frames a 20-ms margin ran dry, and 30, which held, put the loop 5 ms over a block and
//   30 ms.
// - Capture: a block's last frames come with the cycle that ends after them, so the
//   cycle's length is how unevenly blocks arrive, which the margin must cover too. At 512
//   frames blocks came up to 10 ms unevenly, and the 50-ms loops ran dry twice in 200 s.
//   Asking for the block (up to 40 ms) let them come up to 25 ms late.
// Where capture and playback are two graphs (two devices, each driving its own), the
// whole system costs a fifth more than with capture at 512 (33 against 27 ms of CPU a
// second, the server waking 1180 times a second against 800); where they share one (one
// card), nothing more.
constexpr unsigned CycleMicroseconds = 5375;
// The margin playback asks of the services' latency policy: how late a block may come
// without a gap being heard, plus what the graph holds (two quanta, 10.7 ms). 18 ms held
// on a quiet machine; 20 also held with every core busy.
constexpr unsigned MarginMicroseconds = 20000;
// A graph may run a longer cycle than asked (another client's, or one the settings force:
// at 2048 frames a 20-ms margin ran dry 11 times in 20 s). The margin then grows by three
// times what the cycle is longer by (two quanta held, and capture's unevenness), beyond
// this much (a graph at 44.1 kHz runs its 256 frames in 5.8 ms).
constexpr unsigned CycleSlackMicroseconds = 1000;
// What playback may hold ahead: a writer faster than real time (a file) waits beyond it.
constexpr unsigned PlaybackBufferMicroseconds = 1000000;
// What capture keeps for a reader that falls behind; beyond it the frames that come are
// lost, one overrun for each time it runs full.
constexpr unsigned CaptureBufferMicroseconds = 2000000;
// A capture read waits for this much when the block size is not known (Start(0)).
constexpr unsigned DefaultWakeMicroseconds = 20000;
// The worker's wait never outlasts this, so a server that stops cycling without saying so is
// noticed (a transfer then fails) rather than hanging: far beyond any cycle.
constexpr int StallTimeoutMilliseconds = 2000;
// Formats no sound card or graph runs at: refused as PulseAudio's protocol refuses them.
constexpr unsigned MaxRate = 768000;
// A channel beyond the speaker positions of the wave format has none the server could mix
// it to: as many as WAVE_FORMAT_EXTENSIBLE names, and the same number of auxiliary ones.
constexpr unsigned PositionedChannels = 18;
constexpr unsigned MaxChannels = 2 * PositionedChannels;

spa_audio_format PipeWireFormat(unsigned BitsPerSample) {
    switch (BitsPerSample) {
        case 8:
            return SPA_AUDIO_FORMAT_U8;
        case 16:
            return SPA_AUDIO_FORMAT_S16_LE;
        case 24:  // three bytes a sample, packed
            return SPA_AUDIO_FORMAT_S24_LE;
        case 32:
            return SPA_AUDIO_FORMAT_S32_LE;
        default:
            return SPA_AUDIO_FORMAT_UNKNOWN;
    }
}

// The wave format's channel order (WAVE_FORMAT_EXTENSIBLE's default mask, lowest bit first).
constexpr spa_audio_channel WaveChannelOrder[PositionedChannels] = {
    SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,  SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
    SPA_AUDIO_CHANNEL_RR,  SPA_AUDIO_CHANNEL_FLC, SPA_AUDIO_CHANNEL_FRC, SPA_AUDIO_CHANNEL_RC,  SPA_AUDIO_CHANNEL_SL,
    SPA_AUDIO_CHANNEL_SR,  SPA_AUDIO_CHANNEL_TC,  SPA_AUDIO_CHANNEL_TFL, SPA_AUDIO_CHANNEL_TFC, SPA_AUDIO_CHANNEL_TFR,
    SPA_AUDIO_CHANNEL_TRL, SPA_AUDIO_CHANNEL_TRC, SPA_AUDIO_CHANNEL_TRR,
};

std::int64_t MonotonicNanoseconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The library once per process; it counts its own users and is never torn down, as
// streams may come and go until the program ends.
void InitPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A stream of either direction: what its capture and its playback stream share (the
// connection, the loop's thread and the graph's cycle, the ring between it and the worker).
class TPipeWireStream : public virtual IWaveStream {
public:
    TPipeWireStream(std::string Name, TWaveDirection Direction, const TPcmFormat& Format)
        : FName(std::move(Name)),
          FDirection(Direction),
          FFormat(Format),
          FFrameBytes(Format.FrameBytes()),
          FRing(Frames(Direction == TWaveDirection::Capture ? CaptureBufferMicroseconds : PlaybackBufferMicroseconds),
                FFrameBytes),
          FSilence(FFormat.SilenceByte()),
          FReady(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    ~TPipeWireStream() override {
        if (FLoop) {
            // The loop's thread ends first: no callback runs while the objects go.
            pw_thread_loop_stop(FLoop);
            if (FStream) {
                spa_hook_remove(&FStreamListener);
                pw_stream_destroy(FStream);
            }
            if (FCore) {
                spa_hook_remove(&FCoreListener);
                pw_core_disconnect(FCore);
            }
            if (FContext) pw_context_destroy(FContext);
            pw_thread_loop_destroy(FLoop);
        }
        if (FReady >= 0) ::close(FReady);
    }

    MMRESULT Connect(const std::string& Target) {
        const spa_audio_format format = PipeWireFormat(FFormat.BitsPerSample);
        if (format == SPA_AUDIO_FORMAT_UNKNOWN || FFormat.Rate == 0 || FFormat.Rate > MaxRate ||
            FFormat.Channels == 0 || FFormat.Channels > MaxChannels)
            return Fail("sample format", "not supported", WAVERR_BADFORMAT);
        if (!FWake.Valid() || FReady < 0) return Fail("eventfd", std::strerror(errno));
        InitPipeWire();
        FLoop = pw_thread_loop_new("tolvane-pw", nullptr);
        if (!FLoop) return Fail("pw_thread_loop_new", std::strerror(errno));
        // The configuration of a real-time client, as audio programs take: its data thread,
        // which the graph's cycle calls, runs at real-time priority where that is granted.
        // With the plain client's it ran at normal priority, and on a busy machine a cycle
        // came to this stream up to 40 ms late: blocks late, and playback ran dry.
        FContext = pw_context_new(pw_thread_loop_get_loop(FLoop),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (!FContext) return Fail("pw_context_new", std::strerror(errno));
        if (pw_thread_loop_start(FLoop) < 0) return Fail("pw_thread_loop_start", std::strerror(errno));

        TLock lock(FLoop);
        FCore = pw_context_connect(FContext, nullptr, 0);
        if (!FCore) return Fail("pw_context_connect", std::strerror(errno), MMSYSERR_NODRIVER);
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = &TPipeWireStream::OnCoreError;
            e.done = &TPipeWireStream::OnCoreDone;
            return e;
        }();
        pw_core_add_listener(FCore, &FCoreListener, &coreEvents, this);
        // Its answer says the server answers at all, whether or not a node is linked.
        FSyncSeq = pw_core_sync(FCore, PW_ID_CORE, 0);

        const bool capture = FDirection == TWaveDirection::Capture;
        char latency[64];
        std::snprintf(latency, sizeof latency, "%u/%u", Frames(CycleMicroseconds), FFormat.Rate);
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback",
                              PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_LATENCY, latency, nullptr);
        if (!props) return Fail("pw_properties_new", std::strerror(errno));
        if (!Target.empty() && Target != "-1") pw_properties_set(props, PW_KEY_TARGET_OBJECT, Target.c_str());
        pw_properties_set(props, PW_KEY_APP_NAME, program_invocation_short_name);
        // Fewer channels than the node's are their mean, as on a card's own mixer: summed at
        // -3 dB each, the two alike channels of a mono source played in stereo come out
        // 3 dB louder, and a loop through two such mixes clips.
        pw_properties_set(props, "channelmix.normalize", "true");
        FStream = pw_stream_new(FCore, capture ? "Recording" : "Playback", props);
        if (!FStream) return Fail("pw_stream_new", std::strerror(errno));
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &TPipeWireStream::OnStateChanged;
            e.param_changed = &TPipeWireStream::OnParamChanged;
            e.process = &TPipeWireStream::OnProcess;
            return e;
        }();
        pw_stream_add_listener(FStream, &FStreamListener, &streamEvents, this);

        spa_audio_info_raw info{};
        info.format = format;
        info.rate = FFormat.Rate;
        info.channels = FFormat.Channels;
        if (FFormat.Channels == 1)
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        else
            for (unsigned c = 0; c < FFormat.Channels; ++c)
                info.position[c] = c < PositionedChannels
                                       ? WaveChannelOrder[c]
                                       : spa_audio_channel(SPA_AUDIO_CHANNEL_AUX0 + c - PositionedChannels);
        std::uint8_t podBuffer[1024];
        spa_pod_builder builder;
        spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // Active, as the session manager links only a stream that is; once linked it goes
        // inactive until capture starts (Start) or playback is written (Write), so the graph
        // does not run for it meanwhile.
        const auto flags =
            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(FStream, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params,
                              1) < 0)
            return Fail("pw_stream_connect", std::strerror(errno), WAVERR_BADFORMAT);

        // Ready once linked to a node in the format asked for. No node (no session manager,
        // no such target) leaves the stream waiting: no device.
        const auto deadline = TClock::now() + OpenTimeout;
        while (!FNegotiated && !FGone.load(std::memory_order_acquire)) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - TClock::now()).count();
            if (left <= 0 && !FAnswered) {
                char reason[64];
                std::snprintf(reason, sizeof reason, "the server did not answer in %.2g s",
                              double(OpenTimeout.count()) / 1e3);
                return Fail("pw_context_connect", reason, MMSYSERR_NODRIVER);
            }
            if (left <= 0) return Fail("pw_stream_connect", "no node linked in time", MMSYSERR_NODRIVER);
            timespec abstime;
            pw_thread_loop_get_time(FLoop, &abstime, left);
            pw_thread_loop_timed_wait_full(FLoop, &abstime);
        }
        if (FGone.load(std::memory_order_acquire)) {
            // Refused by the graph (no conversion to or from the node) is a format it cannot
            // play; a connection lost is no server.
            const bool formatRefused = FCoreGone.load(std::memory_order_acquire) == false;
            return Fail("pw_stream_connect", FError.empty() ? "stream failed" : FError.c_str(),
                        formatRefused ? WAVERR_BADFORMAT : MMSYSERR_NODRIVER);
        }
        pw_stream_set_active(FStream, false);
        FWakeFrames = Frames(DefaultWakeMicroseconds);
        return MMSYSERR_NOERROR;
    }

    void Interrupt() override { FWake.Raise(); }

    bool Pause(std::chrono::microseconds Time) override { return FWake.Pause(Time); }

    std::uint64_t Xruns() const override { return FXruns.load(std::memory_order_relaxed); }

protected:
    // The loop's lock, for calls on the stream from the worker.
    class TLock {
    public:
        explicit TLock(pw_thread_loop* Loop) : FLoop(Loop) { pw_thread_loop_lock(FLoop); }
        ~TLock() { pw_thread_loop_unlock(FLoop); }
        TLock(const TLock&) = delete;
        TLock& operator=(const TLock&) = delete;

    private:
        pw_thread_loop* FLoop;
    };

    std::uint32_t Frames(unsigned Microseconds) const {
        return std::uint32_t(FFormat.FramesIn(std::chrono::microseconds(Microseconds)));
    }

    MMRESULT Fail(const char* Call, const char* Error, MMRESULT Code = MMSYSERR_ERROR) {
        char line[512];
        std::snprintf(line, sizeof line, "ALSA device \"%s\": PipeWire: %s: %s", FName.c_str(), Call, Error);
        WaveDeviceError(line);
        return Code;
    }

    // A server gone, or the stream ended by it, fails the stream for good.
    MMRESULT Alive() {
        if (FFailed == MMSYSERR_NOERROR && FGone.load(std::memory_order_acquire)) {
            std::string error;
            {
                TLock lock(FLoop);
                error = FError;
            }
            FFailed = Fail("connection", error.empty() ? "the stream ended" : error.c_str(), MMSYSERR_NODRIVER);
        }
        return FFailed;
    }

    static void Sleep(std::chrono::microseconds Time) {
        ::poll(nullptr, 0, int(std::chrono::duration_cast<std::chrono::milliseconds>(Time).count()));
    }

    // The worker waits for Need frames (capture) or Need frames of room (playback), an
    // interrupt, or the server gone. The cycle wakes it once they are there.
    void WaitFor(std::size_t Need) {
        FWant.store(Need, std::memory_order_release);
        const std::size_t have = FDirection == TWaveDirection::Capture ? FRing.Size() : FRing.Capacity() - FRing.Size();
        if (have < Need && !FGone.load(std::memory_order_acquire)) {
            pollfd fds[2] = {{FWake.Fd(), POLLIN, 0}, {FReady, POLLIN, 0}};
            const int n = ::poll(fds, 2, StallTimeoutMilliseconds);
            if (n == 0 && FActive && FRing.Size() == FLastStallSize && !FGone.load(std::memory_order_acquire)) {
                // No cycle moved a frame for this long while the stream ran: the graph has
                // stopped (a server that froze or lost its driver).
                if (++FStalls * StallTimeoutMilliseconds >= int(ConnectTimeout.count()) && FFailed == MMSYSERR_NOERROR)
                    FFailed = Fail("graph", "no cycle for seconds", MMSYSERR_NODRIVER);
            } else {
                FStalls = 0;
            }
            FLastStallSize = FRing.Size();
        }
        FWant.store(0, std::memory_order_release);
        std::uint64_t count;
        if (::read(FReady, &count, sizeof count) < 0) {
        }
    }

    // Waits until no cycle is under way (one takes microseconds).
    void WaitForCycle() {
        while (FInCycle.load(std::memory_order_acquire)) std::this_thread::yield();
    }

    // Playback: what the graph has taken and not played, as of now.
    std::int64_t GraphFrames() const {
        std::uint32_t seq;
        std::int64_t at, frames;
        do {
            seq = FTimeSeq.load(std::memory_order_acquire);
            at = FTimeAt.load(std::memory_order_relaxed);
            frames = FTimeFrames.load(std::memory_order_relaxed);
        } while ((seq & 1) || FTimeSeq.load(std::memory_order_acquire) != seq);
        if (at == 0) return 0;
        const std::int64_t played = (MonotonicNanoseconds() - at) * std::int64_t(FFormat.Rate) / 1000000000;
        return frames - played;
    }

    void Signal() {
        std::uint64_t one = 1;
        if (::write(FReady, &one, sizeof one) < 0) {
        }
    }

    // ---- the loop's thread

    void Gone(const char* Error, bool CoreGone) {
        if (FError.empty() && Error) FError = Error;
        if (CoreGone) FCoreGone.store(true, std::memory_order_release);
        FGone.store(true, std::memory_order_release);
        Signal();
        pw_thread_loop_signal(FLoop, false);
    }

    static void OnCoreDone(void* Self, std::uint32_t Id, int Seq) {
        auto* s = static_cast<TPipeWireStream*>(Self);
        if (Id == PW_ID_CORE && Seq == s->FSyncSeq) s->FAnswered = true;
    }

    static void OnCoreError(void* Self, std::uint32_t Id, int, int Res, const char* Message) {
        auto* s = static_cast<TPipeWireStream*>(Self);
        // An error of the core itself (the connection: -EPIPE when the server is gone) ends
        // every stream on it; one about another object is that object's (the stream reports
        // its own).
        if (Id == PW_ID_CORE) s->Gone(Message ? Message : std::strerror(-Res), Res == -EPIPE);
    }

    static void OnStateChanged(void* Self, pw_stream_state, pw_stream_state State, const char* Error) {
        auto* s = static_cast<TPipeWireStream*>(Self);
        if (State == PW_STREAM_STATE_ERROR || (State == PW_STREAM_STATE_UNCONNECTED && s->FNegotiated))
            s->Gone(Error ? Error : "unconnected", false);
        else if (State == PW_STREAM_STATE_UNCONNECTED)
            s->Gone(Error ? Error : "unconnected", true);
    }

    static void OnParamChanged(void* Self, std::uint32_t Id, const spa_pod* Param) {
        auto* s = static_cast<TPipeWireStream*>(Self);
        if (Id != SPA_PARAM_Format || !Param) return;
        s->FNegotiated = true;
        pw_thread_loop_signal(s->FLoop, false);
    }

    // ---- the graph's real-time cycle: no allocation, no lock, no log

    static void OnProcess(void* Self) {
        auto* s = static_cast<TPipeWireStream*>(Self);
        // The cycle's side of the ring is the cycle's unless the worker holds it for a
        // moment (playback's Drop); a cycle that finds it held never waits: it plays silence.
        bool idle = false;
        const bool held = !s->FInCycle.compare_exchange_strong(idle, true, std::memory_order_acq_rel);
        pw_buffer* b = pw_stream_dequeue_buffer(s->FStream);
        if (b) {
            if (s->FDirection == TWaveDirection::Capture)
                s->Capture(b);
            else
                s->Play(b, held);
            pw_stream_queue_buffer(s->FStream, b);
        }
        if (!held) s->FInCycle.store(false, std::memory_order_release);
    }

    void Capture(pw_buffer* B) {
        spa_data& d = B->buffer->datas[0];
        if (!d.data || !d.chunk || !FRecording.load(std::memory_order_acquire)) return;
        const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        const std::size_t frames = size / FFrameBytes;
        const std::size_t pushed = FRing.Push(static_cast<const std::uint8_t*>(d.data) + offset, frames);
        // Full: what came is lost, one overrun until the reader makes room again.
        if (pushed < frames) {
            if (!FOverflowing) FXruns.fetch_add(1, std::memory_order_relaxed);
            FOverflowing = true;
        } else {
            FOverflowing = false;
        }
        const std::size_t want = FWant.load(std::memory_order_acquire);
        if (want > 0 && FRing.Size() >= want) Signal();
    }

    void Play(pw_buffer* B, bool Held) {
        spa_data& d = B->buffer->datas[0];
        if (!d.data || !d.chunk) return;
        std::size_t quantum = d.maxsize / FFrameBytes;
        if (B->requested > 0) quantum = std::min<std::size_t>(quantum, B->requested);
        auto* out = static_cast<std::uint8_t*>(d.data);
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(FFrameBytes);
        d.chunk->size = std::uint32_t(quantum * FFrameBytes);
        if (Held) {
            // A drop under way: what is queued goes unplayed anyway.
            std::memset(out, FSilence, quantum * FFrameBytes);
            return;
        }
        const std::size_t queued = FRing.Size();
        std::size_t taken = 0;
        // Playback starts with a whole quantum queued (or the last frames of a drain), so
        // the first cycle is not half silence; once it plays, a cycle that finds too little
        // plays what there is and silence, one underrun, and it starts again.
        const bool playing = FPlaying.load(std::memory_order_relaxed);
        if (playing || queued >= quantum || (queued > 0 && FDraining.load(std::memory_order_acquire))) {
            taken = FRing.Pop(out, quantum);
            if (taken < quantum && playing && !FDraining.load(std::memory_order_acquire)) {
                FXruns.fetch_add(1, std::memory_order_relaxed);
            }
            FPlaying.store(taken == quantum, std::memory_order_relaxed);
        }
        std::memset(out + taken * FFrameBytes, FSilence, (quantum - taken) * FFrameBytes);

        // What the graph holds ahead of the next frame, and this cycle's frames, as of now.
        pw_time t{};
        std::int64_t ahead = 0;
        if (pw_stream_get_time_n(FStream, &t, sizeof t) == 0 && t.rate.denom > 0) {
            ahead = t.delay * std::int64_t(t.rate.num) * std::int64_t(FFormat.Rate) / std::int64_t(t.rate.denom) +
                    std::int64_t(t.buffered);
            NoteCycle(t);
        }
        FTimeSeq.fetch_add(1, std::memory_order_acq_rel);
        FTimeAt.store(MonotonicNanoseconds(), std::memory_order_relaxed);
        FTimeFrames.store(taken > 0 ? std::int64_t(taken) + std::max<std::int64_t>(ahead, 0) : 0,
                          std::memory_order_relaxed);
        FTimeSeq.fetch_add(1, std::memory_order_acq_rel);

        const std::size_t want = FWant.load(std::memory_order_acquire);
        if (want > 0 && FRing.Capacity() - FRing.Size() >= want) Signal();
    }

    // The graph's cycle: the least its clock moved from one cycle to the next over the last
    // CycleWindow (a cycle the graph skipped moves it twice as far), published for the
    // margin.
    void NoteCycle(const pw_time& T) {
        if (FLastTicks != 0 && T.ticks > FLastTicks) FLeastTicks = std::min(FLeastTicks, T.ticks - FLastTicks);
        FLastTicks = T.ticks;
        if (++FCycles < CycleWindow) return;
        if (FLeastTicks != ~std::uint64_t(0))
            FCycleMicroseconds.store(std::int64_t(FLeastTicks) * 1000000 * T.rate.num / T.rate.denom,
                                     std::memory_order_relaxed);
        FLeastTicks = ~std::uint64_t(0);
        FCycles = 0;
    }

    static constexpr unsigned CycleWindow = 16;

    std::string FName;
    const TWaveDirection FDirection;
    TPcmFormat FFormat;
    std::size_t FFrameBytes;
    TFrameRing FRing;
    int FSilence;
    TWakeSignal FWake;
    int FReady;  // eventfd: the cycle has what the worker waits for, or the server is gone
    pw_thread_loop* FLoop = nullptr;
    pw_context* FContext = nullptr;
    pw_core* FCore = nullptr;
    pw_stream* FStream = nullptr;
    spa_hook FCoreListener{};
    spa_hook FStreamListener{};

    // The worker's.
    bool FActive = false;  // capture: started; playback: written since open or a drop
    std::size_t FWakeFrames = 0;
    int FStalls = 0;
    std::size_t FLastStallSize = 0;
    MMRESULT FFailed = MMSYSERR_NOERROR;  // once failed, every transfer answers this

    // The loop's thread's, read by the worker with the loop locked.
    bool FNegotiated = false;
    int FSyncSeq = -1;       // the open's sync with the server
    bool FAnswered = false;  // the server answered it
    std::string FError;

    // Shared with the cycle.
    std::atomic<bool> FGone{false};      // the connection or the stream ended
    std::atomic<bool> FCoreGone{false};  // the connection itself
    std::atomic<std::size_t> FWant{0};   // what the worker waits for; 0 when it does not
    std::atomic<bool> FInCycle{false};   // a cycle is under way, or the worker holds its side of the ring
    std::atomic<bool> FRecording{false};
    std::atomic<bool> FPlaying{false};
    std::atomic<bool> FDraining{false};
    std::atomic<std::uint64_t> FXruns{0};
    std::atomic<std::int64_t> FCycleMicroseconds{0};  // playback: the graph's cycle, once known
    bool FOverflowing = false;                        // the cycle's own
    std::uint64_t FLastTicks = 0, FLeastTicks = ~std::uint64_t(0);
    unsigned FCycles = 0;
    // The last cycle's reading for Delay, under a sequence count.
    std::atomic<std::uint32_t> FTimeSeq{0};
    std::atomic<std::int64_t> FTimeAt{0};
    std::atomic<std::int64_t> FTimeFrames{0};
};

class TPipeWireCapture final : public TPipeWireStream, public ICaptureStream {
public:
    TPipeWireCapture(std::string Name, const TPcmFormat& Format)
        : TPipeWireStream(std::move(Name), TWaveDirection::Capture, Format) {}

    MMRESULT Start(std::size_t BlockFrames) override {
        if (MMRESULT r = Alive()) return r;
        FWakeFrames = BlockFrames > 0 ? BlockFrames : Frames(DefaultWakeMicroseconds);
        if (FActive) return MMSYSERR_NOERROR;
        FRecording.store(true, std::memory_order_release);
        TLock lock(FLoop);
        if (pw_stream_set_active(FStream, true) < 0) return FFailed = Fail("pw_stream_set_active", "failed");
        FActive = true;
        return MMSYSERR_NOERROR;
    }

    void Drop() override {
        if (FFailed != MMSYSERR_NOERROR || !FActive) return;
        FRecording.store(false, std::memory_order_release);
        {
            TLock lock(FLoop);
            pw_stream_set_active(FStream, false);
            FActive = false;
        }
        // A cycle under way may still queue what it had; once it is done, nothing more
        // comes, and everything queued is stale.
        WaitForCycle();
        FRing.SkipTo(FRing.WritePosition());
    }

    TStreamResult Read(void* Buffer, std::size_t Frames) override {
        TStreamResult result;
        for (;;) {
            if (Alive() != MMSYSERR_NOERROR) {
                result.Error = FFailed;
                return result;
            }
            const bool interrupted = FWake.Take();
            if (Frames == 0) {
                result.Interrupted = interrupted;
                return result;
            }
            if (FActive) {
                // Interrupted (a stop coming), what is here is handed over first and the
                // interrupt ends the next read: nothing recorded is lost at a stop.
                const std::size_t ready = FRing.Size();
                if (interrupted && ready > 0) FWake.Keep();
                if (ready >= std::min(Frames, interrupted ? 1 : FWakeFrames)) {
                    result.Frames = long(FRing.Pop(Buffer, std::min(Frames, ready)));
                    return result;
                }
            }
            if (interrupted) {
                result.Interrupted = true;
                return result;
            }
            WaitFor(std::min(Frames, FWakeFrames));
        }
    }
};

class TPipeWirePlayback final : public TPipeWireStream, public IPlaybackStream {
public:
    TPipeWirePlayback(std::string Name, const TPcmFormat& Format)
        : TPipeWireStream(std::move(Name), TWaveDirection::Playback, Format) {}

    void Drop() override {
        if (FFailed != MMSYSERR_NOERROR) return;
        // What was written goes unplayed, and its room is free at once: the next write
        // must not wait for a cycle, as a stream stopped here has none until it is written
        // again. The worker takes the cycle's side of the ring for that (a cycle takes
        // microseconds, and one that comes meanwhile plays silence), and with it the
        // graph's reading, which was of what is dropped.
        bool idle = false;
        while (!FInCycle.compare_exchange_weak(idle, true, std::memory_order_acq_rel)) {
            idle = false;
            std::this_thread::yield();
        }
        FRing.SkipTo(FRing.WritePosition());
        FPlaying.store(false, std::memory_order_relaxed);
        FTimeSeq.fetch_add(1, std::memory_order_acq_rel);
        FTimeAt.store(0, std::memory_order_relaxed);
        FTimeFrames.store(0, std::memory_order_relaxed);
        FTimeSeq.fetch_add(1, std::memory_order_acq_rel);
        FInCycle.store(false, std::memory_order_release);
        // Stopped, so the graph need not run for it until the next write.
        if (FActive) {
            TLock lock(FLoop);
            pw_stream_flush(FStream, false);
            pw_stream_set_active(FStream, false);
            FActive = false;
        }
    }

    void Drain() override {
        if (!FActive || FFailed != MMSYSERR_NOERROR) return;
        // The cycle plays what is left even where it is less than a quantum; a buffer's
        // length at the most, then what the graph holds.
        FDraining.store(true, std::memory_order_release);
        const auto deadline = TClock::now() + std::chrono::microseconds(PlaybackBufferMicroseconds) + ConnectTimeout;
        std::size_t lastSize = FRing.Size();
        auto lastTaken = TClock::now();
        while (FRing.Size() > 0 && TClock::now() < deadline && Alive() == MMSYSERR_NOERROR) {
            if (FRing.Size() != lastSize) {
                lastSize = FRing.Size();
                lastTaken = TClock::now();
            } else if (TClock::now() - lastTaken >= DrainStallTimeout) {
                Fail("drain", "no cycle took a frame: what was left is dropped");
                break;
            }
            const auto wait = std::chrono::microseconds(std::int64_t(FRing.Size()) * 1000000 / FFormat.Rate);
            Sleep(std::clamp<std::chrono::microseconds>(wait, std::chrono::microseconds(1000),
                                                        std::chrono::microseconds(50000)));
        }
        if (Alive() == MMSYSERR_NOERROR) {
            const std::int64_t left = GraphFrames();
            if (left > 0) Sleep(std::chrono::microseconds(left * 1000000 / FFormat.Rate + 1000));
        }
        FDraining.store(false, std::memory_order_release);
    }

    TStreamResult Write(const void* Buffer, std::size_t Frames) override {
        TStreamResult result;
        for (;;) {
            if (Alive() != MMSYSERR_NOERROR) {
                result.Error = FFailed;
                return result;
            }
            if (FWake.Take()) {
                result.Interrupted = true;
                return result;
            }
            if (Frames == 0) return result;
            const std::size_t room = FRing.Capacity() - FRing.Size();
            if (room == 0) {
                // A quantum's room, or what is left to write: one wake per cycle at most.
                WaitFor(std::min(Frames, std::size_t(this->Frames(CycleMicroseconds))));
                continue;
            }
            result.Frames = long(FRing.Push(Buffer, std::min(Frames, room)));
            if (!FActive) {
                TLock lock(FLoop);
                if (pw_stream_set_active(FStream, true) < 0) {
                    FFailed = Fail("pw_stream_set_active", "failed");
                    return {0, false, FFailed};
                }
                FActive = true;
            }
            return result;
        }
    }

    std::chrono::microseconds PlaybackMargin() const override {
        const std::int64_t cycle = FCycleMicroseconds.load(std::memory_order_relaxed);
        const std::int64_t longer = std::max<std::int64_t>(cycle - CycleMicroseconds - CycleSlackMicroseconds, 0);
        return std::chrono::microseconds(MarginMicroseconds + 3 * longer);
    }

    // Frames written and not heard: what is queued here, and what the graph took and has
    // not played, as of now (the last cycle's reading, less what played since). Underruns
    // are counted by the cycle as they happen, so Xruns needs no bringing up to date.
    std::optional<std::int64_t> Delay() override {
        if (Alive() != MMSYSERR_NOERROR) return std::nullopt;
        if (!FActive) return 0;
        return std::int64_t(FRing.Size()) + std::max<std::int64_t>(GraphFrames(), 0);
    }
};

class TPipeWireBackend final : public IWaveBackend {
public:
    TPipeWireBackend(std::string Name, std::string PlaybackNode, std::string CaptureNode)
        : FName(std::move(Name)), FPlaybackNode(std::move(PlaybackNode)), FCaptureNode(std::move(CaptureNode)) {}

    MMRESULT OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) override {
        return Open<TPipeWireCapture>(Format, FCaptureNode, Out);
    }
    MMRESULT OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) override {
        return Open<TPipeWirePlayback>(Format, FPlaybackNode, Out);
    }

private:
    template <class TStream, class TContract>
    MMRESULT Open(const TPcmFormat& Format, const std::string& Node, std::unique_ptr<TContract>& Out) {
        WaveClearOpenError();
        auto stream = std::make_unique<TStream>(FName, Format);
        if (MMRESULT r = stream->Connect(Node)) return r;
        Out = std::move(stream);
        return MMSYSERR_NOERROR;
    }

    std::string FName;
    std::string FPlaybackNode, FCaptureNode;
};

}  // namespace

std::shared_ptr<IWaveBackend> MakePipeWireBackend(const std::string& Name, const std::string& PlaybackNode,
                                                  const std::string& CaptureNode) {
    return std::make_shared<TPipeWireBackend>(Name, PlaybackNode, CaptureNode);
}
