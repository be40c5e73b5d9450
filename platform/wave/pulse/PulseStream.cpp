// Streams in the PulseAudio protocol (see PulseBackend.h):
// - playback lets PulseAudio render 100 ms ahead, so the sink wakes ten times a second,
//   and each write goes where the last ended, over a pad of silence that the server
//   renders again (see Put): a block is heard right behind the last, however far ahead
//   the sink had rendered. A server that only speaks the protocol (PipeWire's) may not
//   render again, so there the sink keeps 5 or 10 ms. The server asks for data only about
//   twice a second. Its timing, interpolated here, is the delay the services' policy reads,
//   and a block that came after its pad had begun to play is an underrun;
// - capture hands over what came once a block's worth is there;
// - the device's worker runs the stream's main loop (the library's own) itself, so no
//   other thread is woken.
#include <poll.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PulseBackend.h"
#include "PulseLoop.h"
#include "WakeSignal.h"
#include "WaveLog.h"

namespace {

// Where a stream goes: empty for the server's own default (PULSE_SERVER, the client
// configuration) and its default sink or source.
struct TPulseTarget {
    std::string Server;
    std::string Device;
};

using TClock = std::chrono::steady_clock;

// How far ahead of the sink's clock playback is rendered on a server that does not render
// again: the server wakes the sink this often while the stream plays. The sink must find a
// render's worth at each wake, so the margin less this is how late a block may come: 20 ms
// at the short latency, 15 at the long one (a loop's blocks came at most 10 ms late with
// every core busy). The short one
// is taken where a render is a whole number of the stream's frames: at 5 ms, a render of a
// 44.1 kHz stream on a 48 kHz sink is 220.5 frames, and the server took 0.13 ms more of
// the stream each second than it played, so the queue ran dry every minute or two while
// the sound itself held; at 10 ms (441 frames) it holds.
constexpr unsigned ShortSinkLatencyMicroseconds = 5000;
constexpr unsigned LongSinkLatencyMicroseconds = 10000;
// What playback may hold ahead: a writer faster than real time (a file) waits beyond it.
constexpr unsigned PlaybackBufferMicroseconds = 1000000;
// The margin playback asks of the services' latency policy: how late a block may come
// without a gap being heard (a loop's blocks came at most 10 ms late with every core busy,
// and a capture post's step more). Where the sink does not render again, it must find a
// render's worth at each wake, so the slack is the margin less the sink latency.
constexpr unsigned MarginMicroseconds = 25000;
// Capture: the source's latency, and what the server keeps for a reader that falls behind.
// A block's last frames come with the source's next post, so its latency is how unevenly
// blocks are handed over, which the margin must cover: 20 ms made some blocks a post late.
constexpr unsigned FragmentMicroseconds = 10000;
// Playback on a server that renders again (see Put): how far ahead the sink renders (the
// server wakes it about this often, and renders this much again at each block at most);
// the pad is twice that. A delay reading this close to the pad is checked by a fresh one.
constexpr unsigned RenderAheadMicroseconds = 100000;
constexpr unsigned LateCheckMicroseconds = 3000;
// Playback on PulseAudio: from a start until the sink first takes frames of the stream, what
// is written is held back (see TPulsePlayback::Write), for this long at the most: an idle
// sink renders up to two seconds ahead before it comes to a new stream.
constexpr unsigned StartHoldMicroseconds = 2500000;
// ... and how long a write after a start waits for the sink to come before it holds what it
// is given: a live writer's next frames may come a block later, and only a write carries
// what is held. A sink that renders finely comes within a few ms.
constexpr unsigned StartWaitMicroseconds = 50000;
constexpr unsigned CaptureBufferMicroseconds = 2000000;
// Frames missing beyond this since the reader last caught up were dropped (see NoteOverrun).
constexpr unsigned OverrunMicroseconds = 100000;
// A capture read waits for this much when the block size is not known (Start(0)).
constexpr unsigned DefaultWakeMicroseconds = 20000;
// Bounds on waiting for the server: a connection and its stream ready, and one request
// answered. An open that waits longer cannot tell whether the server will ever answer (it
// is stopped, or hung), and fails: the services give up on it after a second. A drain
// gives up sooner on a server that does not answer, as it plays nothing then either.
constexpr std::chrono::milliseconds ConnectTimeout{800};
constexpr std::chrono::milliseconds ReplyTimeout{1000};
constexpr std::chrono::milliseconds DrainReplyTimeout{250};

pa_sample_format_t PulseFormat(unsigned BitsPerSample) {
    switch (BitsPerSample) {
        case 8:
            return PA_SAMPLE_U8;
        case 16:
            return PA_SAMPLE_S16LE;
        case 24:  // three bytes a sample, packed
            return PA_SAMPLE_S24LE;
        case 32:
            return PA_SAMPLE_S32LE;
        default:
            return PA_SAMPLE_INVALID;
    }
}

// The client library's record of a stream's sample format, rate and channels.
using TSampleFormat = pa_sample_spec;

MMRESULT CodeFor(int Error, MMRESULT InvalidMeans) {
    switch (Error) {
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_NOENTITY:
        case PA_ERR_TIMEOUT:
        case PA_ERR_KILLED:
        case PA_ERR_INVALIDSERVER:
        case PA_ERR_NODATA:
            return MMSYSERR_NODRIVER;
        case PA_ERR_BUSY:
            return MMSYSERR_ALLOCATED;
        case PA_ERR_INVALID:
        case PA_ERR_NOTSUPPORTED:
            return InvalidMeans;
        default:
            return MMSYSERR_ERROR;
    }
}

// A stream of either direction: what its capture and its playback stream share (the
// connection and its loop, waiting for the server, the state both keep).
class TPulseStream : public virtual IWaveStream {
public:
    TPulseStream(std::string Name, TWaveDirection Direction, const TPcmFormat& Format)
        : FName(std::move(Name)),
          FDirection(Direction),
          FFormat(Format),
          FFrameBytes(Format.FrameBytes()),
          FSinkLatencyMicroseconds(std::uint64_t(Format.Rate) * ShortSinkLatencyMicroseconds % 1000000 == 0
                                       ? ShortSinkLatencyMicroseconds
                                       : LongSinkLatencyMicroseconds) {}

    ~TPulseStream() override {
        if (FStream) {
            pa_stream_set_state_callback(FStream, nullptr, nullptr);
            pa_stream_set_underflow_callback(FStream, nullptr, nullptr);
            pa_stream_set_started_callback(FStream, nullptr, nullptr);
            pa_stream_disconnect(FStream);
            pa_stream_unref(FStream);
        }
        if (FContext) {
            pa_context_set_state_callback(FContext, nullptr, nullptr);
            pa_context_disconnect(FContext);
            pa_context_unref(FContext);
        }
        FLoop.reset();
    }

    MMRESULT Connect(const TPulseTarget& Target) {
        const pa_sample_format_t format = PulseFormat(FFormat.BitsPerSample);
        if (!pa_sample_format_valid(format) || !pa_sample_rate_valid(FFormat.Rate) ||
            FFormat.Channels > PA_CHANNELS_MAX || !pa_channels_valid(std::uint8_t(FFormat.Channels)))
            return Fail("sample format", PA_ERR_NOTSUPPORTED, WAVERR_BADFORMAT);
        const TSampleFormat sampleFormat{format, FFormat.Rate, std::uint8_t(FFormat.Channels)};
        if (!FWake.Valid()) return Fail("eventfd", PA_ERR_INTERNAL);
        FLoop = std::make_unique<TPulseLoop>();
        if (!FLoop->Valid()) return Fail("pa_mainloop_new", PA_ERR_INTERNAL);
        FContext = pa_context_new(FLoop->Api(), program_invocation_short_name);
        if (!FContext) return Fail("pa_context_new", PA_ERR_INTERNAL);
        if (pa_context_connect(FContext, Target.Server.empty() ? nullptr : Target.Server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Fail("pa_context_connect", pa_context_errno(FContext));
        const auto deadline = TClock::now() + ConnectTimeout;
        for (;;) {
            pa_context_state_t state = pa_context_get_state(FContext);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return Fail("pa_context_connect", pa_context_errno(FContext));
            if (!IterateUntil(deadline)) return Unanswered("pa_context_connect", ConnectTimeout);
        }
        pa_context_set_state_callback(FContext, &TPulseStream::OnContextState, this);
        if (FDirection == TWaveDirection::Playback) {
            // PulseAudio itself renders ahead and re-renders what a late write replaces; a
            // server that only speaks its protocol may not.
            if (!Await(pa_context_get_server_info(FContext, &TPulseStream::OnServerInfo, this),
                       "pa_context_get_server_info", Left(deadline), ConnectTimeout))
                return FFailed != MMSYSERR_NOERROR ? FFailed : MMSYSERR_NODRIVER;
            // The library checks a seek's offset against the frame size in unsigned
            // arithmetic, so a negative one passes only where that is a power of two.
            FRewrites = FPulseAudio && (FFrameBytes & (FFrameBytes - 1)) == 0;
            if (FRewrites) FSinkLatencyMicroseconds = RenderAheadMicroseconds;
            if (FPulseAudio) FHeld.resize(std::size_t(Frames(PlaybackBufferMicroseconds)) * FFrameBytes);
        }

        pa_channel_map map;
        pa_channel_map_init_extend(&map, FFormat.Channels, PA_CHANNEL_MAP_WAVEEX);
        const bool capture = FDirection == TWaveDirection::Capture;
        FStream = pa_stream_new(FContext, capture ? "Recording" : "Playback", &sampleFormat, &map);
        if (!FStream) return Fail("pa_stream_new", pa_context_errno(FContext), WAVERR_BADFORMAT);
        const char* device = Target.Device.empty() ? nullptr : Target.Device.c_str();
        pa_buffer_attr attr;
        int err;
        if (capture) {
            attr.maxlength = Bytes(CaptureBufferMicroseconds);
            attr.fragsize = Bytes(FragmentMicroseconds);
            attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
            err = pa_stream_connect_record(FStream, device, &attr,
                                           pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY));
        } else {
            // Without latency flags the server sets the sink's latency to the target length
            // less two minimum requests, and asks for data only once a minimum request is
            // missing. Without prebuffering the stream plays from the first write, and its
            // timeline runs on through an underrun (Put starts again from the margin).
            pa_stream_set_underflow_callback(FStream, &TPulseStream::OnUnderflow, this);
            pa_stream_set_started_callback(FStream, &TPulseStream::OnStarted, this);
            attr.maxlength = std::uint32_t(-1);
            attr.tlength = Bytes(PlaybackBufferMicroseconds);
            attr.minreq = Bytes((PlaybackBufferMicroseconds - FSinkLatencyMicroseconds) / 2);
            attr.prebuf = 0;
            attr.fragsize = std::uint32_t(-1);
            err = pa_stream_connect_playback(FStream, device, &attr, PA_STREAM_START_CORKED, nullptr, nullptr);
        }
        const char* call = capture ? "pa_stream_connect_record" : "pa_stream_connect_playback";
        if (err < 0) return Fail(call, pa_context_errno(FContext), WAVERR_BADFORMAT);
        for (;;) {
            pa_stream_state_t state = pa_stream_get_state(FStream);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return Fail(call, pa_context_errno(FContext), WAVERR_BADFORMAT);
            if (!IterateUntil(deadline)) return Unanswered(call, ConnectTimeout);
        }
        pa_stream_set_state_callback(FStream, &TPulseStream::OnStreamState, this);
        FWakeFrames = Frames(DefaultWakeMicroseconds);
        return MMSYSERR_NOERROR;
    }

    // The flag first, so that the loop, once woken, finds it.
    void Interrupt() override {
        FWake.Raise();
        FLoop->Wakeup();
    }

    // Waits Time by the clock; the server's reports wait meanwhile.
    static void Sleep(std::chrono::microseconds Time) {
        ::poll(nullptr, 0, int(std::chrono::duration_cast<std::chrono::milliseconds>(Time).count()));
    }

    bool Pause(std::chrono::microseconds Time) override { return FWake.Pause(Time); }

    std::uint64_t Xruns() const override { return FXruns.load(std::memory_order_relaxed); }

protected:
    // Playback: frames written and not yet heard, by a reading of the server's timing and
    // the time since: negative where the last frame written is already past.
    std::int64_t DelayFrom(const pa_timing_info* T) const {
        const std::int64_t queued =
            (T->write_index - T->read_index) / std::int64_t(FFrameBytes) - std::int64_t(FPadFrames);
        const std::int64_t ahead = std::int64_t(T->sink_usec) - std::int64_t(pa_timeval_age(&T->timestamp));
        return queued + ahead * std::int64_t(FFormat.Rate) / 1000000;
    }
    std::size_t PadFrames() const { return 2 * std::size_t(Frames(FSinkLatencyMicroseconds)); }

    std::uint32_t Frames(unsigned Microseconds) const {
        return std::uint32_t(FFormat.FramesIn(std::chrono::microseconds(Microseconds)));
    }
    std::uint32_t Bytes(unsigned Microseconds) const { return Frames(Microseconds) * FFrameBytes; }

    MMRESULT Fail(const char* Call, int Error, MMRESULT InvalidMeans = MMSYSERR_ERROR) {
        Say(Call, pa_strerror(Error));
        return CodeFor(Error, InvalidMeans);
    }
    void Say(const char* Call, const char* Reason) {
        char line[512];
        std::snprintf(line, sizeof line, "ALSA device \"%s\": sound server: %s: %s", FName.c_str(), Call, Reason);
        WaveDeviceError(line);
    }
    // A request the server did not answer within Waited: no device, as far as an open can
    // tell.
    MMRESULT Unanswered(const char* Call, std::chrono::microseconds Waited) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "the server did not answer in %.2g s", double(Waited.count()) / 1e6);
        Say(Call, reason);
        return MMSYSERR_NODRIVER;
    }

    // The stream's state once the loop has run: a server gone, or the stream killed, fails
    // it for good. The library reports it (OnGone), so the per-block path asks nothing.
    MMRESULT Alive() {
        if (FFailed != MMSYSERR_NOERROR) return FFailed;
        if (FGone) {
            int err = pa_context_errno(FContext);
            FFailed = Fail("connection", err == PA_OK ? PA_ERR_CONNECTIONTERMINATED : err);
            if (FFailed == MMSYSERR_NOERROR) FFailed = MMSYSERR_NODRIVER;
        }
        return FFailed;
    }

    static void OnContextState(pa_context* Context, void* Self) {
        if (pa_context_get_state(Context) != PA_CONTEXT_READY) static_cast<TPulseStream*>(Self)->FGone = true;
    }
    static void OnStreamState(pa_stream* Stream, void* Self) {
        if (pa_stream_get_state(Stream) != PA_STREAM_READY) static_cast<TPulseStream*>(Self)->FGone = true;
    }

    static void OnUnderflow(pa_stream*, void* Self) {
        auto* s = static_cast<TPulseStream*>(Self);
        // Only once the sink took frames: before that nothing ran dry.
        if (!s->FStarted) return;
        s->FUnderflowReported = true;
    }
    // Playback: whether the stream ran dry, with a report of it from the server taken into
    // account. Where the server renders ahead, a report is checked against a reading of now:
    // one came just after playback started with 200 ms queued, and taking it for an underrun
    // put the next frames where the sink had rendered to, 90 ms after the last ones.
    bool RanDry() {
        if (!FUnderflowReported) return FUnderflowed;
        FUnderflowReported = false;
        if (FRewrites && !FUnderflowed) {
            if (!Await(pa_stream_update_timing_info(FStream, nullptr, nullptr), "pa_stream_update_timing_info"))
                return FUnderflowed;
            const pa_timing_info* t = pa_stream_get_timing_info(FStream);
            if (t && !t->write_index_corrupt) {
                FTimingKnown = true;
                if (DelayFrom(t) >= 0) return false;
            }
        }
        if (!FUnderflowed) FXruns.fetch_add(1, std::memory_order_relaxed);
        FUnderflowed = true;
        return true;
    }
    static void OnStarted(pa_stream*, void* Self) { static_cast<TPulseStream*>(Self)->FStarted = true; }
    static void OnServerInfo(pa_context*, const pa_server_info* Info, void* Self) {
        if (Info && Info->server_name && !std::strstr(Info->server_name, "PipeWire"))
            static_cast<TPulseStream*>(Self)->FPulseAudio = true;
    }

    // Runs the loop once: waits for the server or an interrupt, then handles what came.
    void Wait() {
        if (FLoop->Run(-1) < 0 && FFailed == MMSYSERR_NOERROR) FFailed = Fail("poll", PA_ERR_INTERNAL);
    }

    // Capture: waits for Need frames to be here. The server sends what the source posts,
    // every few milliseconds; rather than waking for each, the worker sleeps until all but
    // the last fragment of them are due by the clock, then takes what came and waits for
    // the rest as it comes. An interrupt ends the sleep.
    void WaitForFrames(std::size_t Need) {
        const bool idle = FCorked || FFlushes > 0;
        const std::size_t ready = idle ? 0 : Readable();
        const auto due = std::int64_t(Need - std::min(Need, ready)) * 1000000 / FFormat.Rate - FragmentMicroseconds;
        if (idle || due < 2000) {
            Wait();
            return;
        }
        pollfd wake{FWake.Fd(), POLLIN, 0};
        ::poll(&wake, 1, int(due / 1000));
        DispatchPending();
    }

    // Handles what the server has sent without waiting (its reports to a writer that never
    // has to wait).
    void DispatchPending() {
        while (FLoop->Run(0) > 0) {
        }
    }

    // Runs the loop once, waiting at most until Deadline; false at the deadline or when
    // the loop fails.
    bool IterateUntil(TClock::time_point Deadline) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(Deadline - TClock::now()).count();
        if (left <= 0) return false;
        return FLoop->Run(int((left + 999) / 1000)) >= 0;
    }

    // Waits for the server to carry out a request, up to Limit, or until an interrupt (it
    // stays due for the transfer that follows). True once done. A server gone fails the
    // stream; one that does not answer in time does not: it may be stopped (a debugger, a
    // dying device) and answer again, so the request is given up, a line says so (with
    // Bound as the time waited), and the stream goes on.
    bool Await(pa_operation* Op, const char* Call, std::chrono::microseconds Limit = ReplyTimeout,
               std::chrono::microseconds Bound = std::chrono::microseconds(0)) {
        if (!Op) {
            FFailed = Fail(Call, pa_context_errno(FContext));
            return false;
        }
        const auto deadline = TClock::now() + Limit;
        bool given = false;  // given up: unanswered, or interrupted
        while (pa_operation_get_state(Op) == PA_OPERATION_RUNNING) {
            if (FWake.Take()) {
                FWake.Keep();
                given = true;
                break;
            }
            if (Alive() != MMSYSERR_NOERROR) break;
            if (!IterateUntil(deadline)) {
                given = TClock::now() >= deadline;
                if (given) Unanswered(Call, Bound.count() > 0 ? Bound : Limit);
                break;
            }
        }
        const bool done = pa_operation_get_state(Op) == PA_OPERATION_DONE;
        if (pa_operation_get_state(Op) == PA_OPERATION_RUNNING) pa_operation_cancel(Op);
        pa_operation_unref(Op);
        if (!done && !given && FFailed == MMSYSERR_NOERROR) FFailed = Fail(Call, pa_context_errno(FContext));
        return done;
    }

    // Sends a request that is not waited for; false (and the stream failed) when it cannot.
    bool Send(pa_operation* Op, const char* Call) {
        if (!Op) {
            FFailed = Fail(Call, pa_context_errno(FContext));
            return false;
        }
        pa_operation_unref(Op);
        DispatchPending();
        return true;
    }

    static std::chrono::microseconds Left(TClock::time_point Deadline) {
        return std::max(std::chrono::duration_cast<std::chrono::microseconds>(Deadline - TClock::now()),
                        std::chrono::microseconds(0));
    }

    // Capture: whole frames queued here, less what was taken of the fragment in hand.
    std::size_t Readable() {
        std::size_t bytes = pa_stream_readable_size(FStream);
        if (bytes == std::size_t(-1)) return 0;
        return (bytes - std::min(bytes, FPeekOffset)) / FFrameBytes;
    }

    // Capture, where the reader has caught up (what is here is less than it waits for, so
    // nothing is on its way but the source's next post): the frames missing against the
    // clock since Start. Where that grew by more than a post or two since the last time, the
    // frames were dropped while the reader was away (the server keeps a buffer's length
    // for it): an overrun. The clock and the device may drift apart, slowly; that moves
    // the count from one time to the next by far less.
    void NoteOverrun(std::size_t Ready) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - FRecordingSince);
        const std::int64_t missing =
            elapsed.count() * std::int64_t(FFormat.Rate) / 1000000 - std::int64_t(FTaken + Ready);
        if (FMissingKnown && missing - FMissing > std::int64_t(Frames(OverrunMicroseconds)))
            FXruns.fetch_add(1, std::memory_order_relaxed);
        FMissing = missing;
        FMissingKnown = true;
    }

    // Copies Frames frames out of the queue (a hole in it as silence).
    std::size_t Take(std::uint8_t* To, std::size_t Frames) {
        std::size_t want = Frames * FFrameBytes, done = 0;
        while (done < want) {
            if (FPeekLength == 0) {
                const void* data = nullptr;
                std::size_t length = 0;
                if (pa_stream_peek(FStream, &data, &length) < 0) {
                    FFailed = Fail("pa_stream_peek", pa_context_errno(FContext));
                    return 0;
                }
                if (length == 0) break;
                FPeek = static_cast<const std::uint8_t*>(data);
                FPeekLength = length;
                FPeekOffset = 0;
            }
            std::size_t n = std::min(want - done, FPeekLength - FPeekOffset);
            if (FPeek)
                std::memcpy(To + done, FPeek + FPeekOffset, n);
            else
                std::memset(To + done, FFormat.SilenceByte(), n);
            done += n;
            FPeekOffset += n;
            if (FPeekOffset == FPeekLength) {
                pa_stream_drop(FStream);
                FPeek = nullptr;
                FPeekLength = FPeekOffset = 0;
            }
        }
        FTaken += done / FFrameBytes;
        return done / FFrameBytes;
    }

    // Capture: everything queued here goes.
    void Discard() {
        if (FPeekLength > 0) pa_stream_drop(FStream);
        FPeek = nullptr;
        FPeekLength = FPeekOffset = 0;
        const void* data;
        std::size_t length;
        while (pa_stream_peek(FStream, &data, &length) >= 0 && length > 0) pa_stream_drop(FStream);
    }

    // Playback: writes N frames. Where playback starts (after open or a drop), they go at
    // the read index, to be heard as soon as the sink can; so too after the stream ran dry
    // on a server that does not render again (its timeline runs on, so a frame at the write
    // index would fall due in the past).
    bool Put(const void* Buffer, std::size_t N) {
        // Where the server renders ahead, frames go where the last ones ended, over the
        // pad of silence after them (the server renders that part again), and the pad is
        // made whole after them: the sink never runs dry between blocks, and a block is
        // heard right behind the last however far ahead the sink had rendered. After an
        // underrun they go where the sink plays now.
        if (FCorked)
            FUnderflowReported = false;  // of the playback dropped
        else
            RanDry();
        const pa_timing_info* t = FTimingKnown ? pa_stream_get_timing_info(FStream) : nullptr;
        const bool onRead = FCorked || (FUnderflowed && (!FRewrites || !t));
        std::int64_t offset = -std::int64_t(FPadFrames * FFrameBytes);
        if (onRead)
            offset = 0;
        else if (FUnderflowed)
            offset -= std::min<std::int64_t>(DelayFrom(t), 0) * std::int64_t(FFrameBytes);
        const pa_seek_mode_t seek = onRead ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE;
        if (FCorked) {
            FStarted = false;
            FHolding = !FHeld.empty();
            FHoldUntil = TClock::now() + std::chrono::microseconds(StartHoldMicroseconds);
            FWaitUntil = TClock::now() + std::chrono::microseconds(StartWaitMicroseconds);
        }
        if (onRead) FTimingKnown = false;
        const bool restart = onRead || FUnderflowed;
        FUnderflowed = false;
        if (pa_stream_write(FStream, Buffer, N * FFrameBytes, nullptr, offset, seek) < 0) {
            FFailed = Fail("pa_stream_write", pa_context_errno(FContext));
            return false;
        }
        if (FRewrites) {
            // What is left of the pad after those frames stays, and as much again goes
            // after it; a new pad goes where nothing is left of the old one.
            const std::size_t pad = PadFrames();
            const std::size_t left = restart || N >= FPadFrames ? 0 : FPadFrames - N;
            const std::size_t add = left > 0 ? N : pad;
            if (FPad.size() < pad * FFrameBytes) FPad.assign(pad * FFrameBytes, FFormat.SilenceByte());
            if (pa_stream_write(FStream, FPad.data(), add * FFrameBytes, nullptr, std::int64_t(left * FFrameBytes),
                                PA_SEEK_RELATIVE) < 0) {
                FFailed = Fail("pa_stream_write", pa_context_errno(FContext));
                return false;
            }
            FPadFrames = pad;
        } else {
            FPadFrames = 0;
        }
        if (FCorked) {
            pa_operation* op = pa_stream_cork(FStream, 0, nullptr, nullptr);
            if (!op) {
                FFailed = Fail("pa_stream_cork", pa_context_errno(FContext));
                return false;
            }
            pa_operation_unref(op);
            FCorked = false;
        }
        // What was written goes to the server now, not when the loop next runs.
        DispatchPending();
        return true;
    }

    // Asks the server for the stream's timing, unless a request is on its way.
    void AskTiming() {
        if (FTimingPending) return;
        if (pa_operation* op = pa_stream_update_timing_info(FStream, &TPulseStream::OnTiming, this)) {
            FTimingPending = true;
            pa_operation_unref(op);
        }
    }
    static void OnTiming(pa_stream*, int Success, void* Self) {
        auto* s = static_cast<TPulseStream*>(Self);
        s->FTimingPending = false;
        if (s->FTimingStale) {
            s->FTimingStale = false;
            return;
        }
        if (Success) s->FTimingKnown = true;
    }
    // Capture: the server has flushed what it held; what came before is stale.
    static void OnFlushed(pa_stream*, int, void* Self) {
        auto* s = static_cast<TPulseStream*>(Self);
        --s->FFlushes;
        s->Discard();
    }

    std::string FName;
    const TWaveDirection FDirection;
    TPcmFormat FFormat;
    std::size_t FFrameBytes;
    unsigned FSinkLatencyMicroseconds;  // playback (see ShortSinkLatencyMicroseconds)
    // Playback: whether the server is PulseAudio itself, and whether it renders ahead and
    // again (see Put), with the pad after the last frames.
    bool FPulseAudio = false;
    bool FRewrites = false;
    std::size_t FPadFrames = 0;
    std::vector<std::uint8_t> FPad;
    TWakeSignal FWake;
    std::unique_ptr<TPulseLoop> FLoop;
    pa_context* FContext = nullptr;
    pa_stream* FStream = nullptr;
    bool FCorked = true;  // capture: not recording; playback: not started since open or a drop
    std::size_t FWakeFrames = 0;
    // Capture: since when it records, the frames taken since, and those missing against the
    // clock when the reader last caught up (see NoteOverrun).
    TClock::time_point FRecordingSince;
    std::uint64_t FTaken = 0;
    std::int64_t FMissing = 0;
    bool FMissingKnown = false;
    // Capture: the fragment being read (null data for a hole), its length, what was taken.
    const std::uint8_t* FPeek = nullptr;
    std::size_t FPeekLength = 0, FPeekOffset = 0;
    // Playback: whether the sink has taken frames since playback started, whether the
    // stream ran dry since the last write, and the server's timing since playback started
    // (asked for, known).
    bool FStarted = false;
    bool FUnderflowed = false;
    bool FUnderflowReported = false;  // by the server, and not yet checked (RanDry)
    // Playback on PulseAudio, from a start until the sink first takes from the stream or
    // FHoldUntil: what is written waits in FHeld (a buffer's length, made at connect), and
    // goes from FHeldFrom on once the sink has come (see TPulsePlayback::Write).
    bool FHolding = false;
    TClock::time_point FHoldUntil, FWaitUntil;
    std::vector<std::uint8_t> FHeld;
    std::size_t FHeldFrames = 0, FHeldFrom = 0;
    bool FTimingPending = false, FTimingKnown = false;
    bool FTimingStale = false;  // the reading asked for was asked for before a drop
    // Capture: flushes asked for and not answered yet; until then what comes is stale.
    int FFlushes = 0;
    std::atomic<std::uint64_t> FXruns{0};
    bool FGone = false;                   // the connection or the stream left its ready state
    MMRESULT FFailed = MMSYSERR_NOERROR;  // once the server failed, every transfer answers this
};

class TPulseCapture final : public TPulseStream, public ICaptureStream {
public:
    TPulseCapture(std::string Name, const TPcmFormat& Format)
        : TPulseStream(std::move(Name), TWaveDirection::Capture, Format) {}

    MMRESULT Start(std::size_t BlockFrames) override {
        if (Alive() != MMSYSERR_NOERROR) return FFailed;
        FWakeFrames = BlockFrames > 0 ? BlockFrames : Frames(DefaultWakeMicroseconds);
        if (!FCorked) return MMSYSERR_NOERROR;
        // Not waited for: the server records from when it comes to the request, after any
        // flush asked for before (see Drop).
        if (!Send(pa_stream_cork(FStream, 0, nullptr, nullptr), "pa_stream_cork")) return FFailed;
        FCorked = false;
        FRecordingSince = TClock::now();
        FTaken = 0;
        FMissingKnown = false;
        return MMSYSERR_NOERROR;
    }

    void Drop() override {
        if (FFailed != MMSYSERR_NOERROR || FCorked) return;
        FCorked = true;
        // Not waited for. What the server sent before it flushed comes before its answer to
        // the flush, so until that answer everything that comes is stale (OnFlushed).
        Discard();
        if (!Send(pa_stream_cork(FStream, 1, nullptr, nullptr), "pa_stream_cork")) return;
        if (pa_operation* op = pa_stream_flush(FStream, &TPulseStream::OnFlushed, static_cast<TPulseStream*>(this))) {
            ++FFlushes;
            pa_operation_unref(op);
            DispatchPending();
        } else {
            FFailed = Fail("pa_stream_flush", pa_context_errno(FContext));
        }
    }

    TStreamResult Read(void* Buffer, std::size_t Frames) override {
        TStreamResult result;
        for (;;) {
            if (Alive() != MMSYSERR_NOERROR) {
                result.Error = FFailed;
                return result;
            }
            const bool interrupted = FWake.Take();
            if (Frames == 0 && interrupted) result.Interrupted = true;
            if (Frames == 0) return result;
            if (!FCorked && FFlushes == 0) {
                // Interrupted (a stop coming), what is here is handed over first and the
                // interrupt ends the next read: nothing recorded is lost at a stop.
                if (interrupted) DispatchPending();
                const std::size_t ready = Readable();
                if (ready < std::min(Frames, FWakeFrames)) NoteOverrun(ready);
                if (interrupted && ready > 0) FWake.Keep();
                if (ready >= std::min(Frames, interrupted ? 1 : FWakeFrames)) {
                    result.Frames = long(Take(static_cast<std::uint8_t*>(Buffer), std::min(Frames, ready)));
                    if (FFailed != MMSYSERR_NOERROR) result = {0, false, FFailed};
                    return result;
                }
            }
            if (interrupted) {
                result.Interrupted = true;
                return result;
            }
            WaitForFrames(std::min(Frames, FWakeFrames));
        }
    }
};

class TPulsePlayback final : public TPulseStream, public IPlaybackStream {
public:
    TPulsePlayback(std::string Name, const TPcmFormat& Format)
        : TPulseStream(std::move(Name), TWaveDirection::Playback, Format) {}

    void Drop() override {
        if (FFailed != MMSYSERR_NOERROR || FCorked) return;
        // Stopped where it is; the next write starts again from the margin.
        // Neither is waited for: the server carries them out in order, before the
        // write that starts playback again. A timing reading asked for before them
        // would be taken for one after (OnTiming).
        FCorked = true;
        FTimingStale = FTimingPending;
        Send(pa_stream_cork(FStream, 1, nullptr, nullptr), "pa_stream_cork") &&
            Send(pa_stream_flush(FStream, nullptr, nullptr), "pa_stream_flush");
        FPadFrames = 0;
        FHolding = false;
        FHeldFrames = FHeldFrom = 0;
    }

    void Drain() override {
        if (FCorked || FFailed != MMSYSERR_NOERROR) return;
        // The server's own drain is not answered for a stream without prebuffering, so the
        // stream's timing says when the sink has taken every frame written; the sink's own
        // latency then plays out. A buffer's length at the most, and a reply beyond it. The
        // close that drains does not end it: an interrupt still due was for the command.
        FWake.Take();
        const auto deadline = TClock::now() + std::chrono::microseconds(PlaybackBufferMicroseconds) + ReplyTimeout;
        // What is held back goes first, once the sink has come to the stream.
        while (Held() > 0 && FFailed == MMSYSERR_NOERROR && TClock::now() < deadline) {
            if (Holding()) {
                IterateUntil(std::min(FHoldUntil, deadline));
                continue;
            }
            if (!PutHeld()) IterateUntil(deadline);
            Alive();
        }
        while (TClock::now() < deadline) {
            if (!Await(pa_stream_update_timing_info(FStream, nullptr, nullptr), "pa_stream_update_timing_info",
                       DrainReplyTimeout))
                return;
            const pa_timing_info* t = pa_stream_get_timing_info(FStream);
            if (!t) return;
            const std::int64_t left = t->write_index - std::int64_t(FPadFrames * FFrameBytes) - t->read_index;
            const auto wait =
                left > 0
                    ? std::chrono::microseconds(left / std::int64_t(FFrameBytes) * 1000000 / std::int64_t(FFormat.Rate))
                    : std::chrono::microseconds(t->sink_usec);
            Sleep(std::min<std::chrono::microseconds>(std::max(wait, std::chrono::microseconds(1000)),
                                                      std::chrono::microseconds(100000)));
            if (left <= 0) return;
        }
    }

    TStreamResult Write(const void* Buffer, std::size_t Frames) override {
        TStreamResult result;
        DispatchPending();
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
            // PulseAudio has the sink render again, as far back as it can, for every write
            // that comes between a start and the sink's first frames of the stream. A sink
            // that had rendered ahead (idle, or its latency just cut by a new client) goes
            // back a little more at each, and renders the stream's start where its
            // monitor's readers had already been handed what it rendered before: they never
            // hear it. So, as with a plain write, only the first write goes before the sink
            // takes from the stream; what comes meanwhile is held here, and goes with the next
            // write once the sink has come. A sink that renders finely comes at once: the
            // first write after the start waits for it a little, and sends it all then.
            if (Holding()) {
                if (TClock::now() < FWaitUntil) {
                    if (!IterateUntil(FWaitUntil) && TClock::now() < FWaitUntil && FFailed == MMSYSERR_NOERROR)
                        FFailed = Fail("poll", PA_ERR_INTERNAL);
                    continue;
                }
                const std::size_t room = FHeld.size() / FFrameBytes - FHeldFrames;
                if (room > 0) {
                    const std::size_t n = std::min(Frames, room);
                    std::memcpy(FHeld.data() + FHeldFrames * FFrameBytes, Buffer, n * FFrameBytes);
                    FHeldFrames += n;
                    result.Frames = long(n);
                    return result;
                }
                if (!IterateUntil(FHoldUntil) && TClock::now() < FHoldUntil && FFailed == MMSYSERR_NOERROR)
                    FFailed = Fail("poll", PA_ERR_INTERNAL);
                continue;
            }
            if (Held() > 0) {
                if (!PutHeld() && FFailed == MMSYSERR_NOERROR) Wait();
                continue;
            }
            const std::size_t n = Room(Frames);
            if (FFailed != MMSYSERR_NOERROR) continue;
            if (n == 0) {
                Wait();
                continue;
            }
            if (!Put(Buffer, n)) continue;
            result.Frames = long(n);
            return result;
        }
    }

    std::chrono::microseconds PlaybackMargin() const override { return std::chrono::microseconds(MarginMicroseconds); }

    // What plays ahead of a frame written now: what the server holds, and what the sink
    // has rendered and not yet played, from the server's timing and the time since. A
    // reading of a sink that plays runs on by the clock, so the one asked for at the last
    // block serves; where there is none since playback started, or the sink had not started
    // then (an idle sink can take a second), one is asked for there and then. A fresh one
    // is asked for on the way, for the next block.
    std::optional<std::int64_t> Delay() override {
        if (Alive() != MMSYSERR_NOERROR) return std::nullopt;
        DispatchPending();
        if (FCorked || RanDry()) return 0;
        const pa_timing_info* t = FTimingKnown ? pa_stream_get_timing_info(FStream) : nullptr;
        if (!t || !t->playing || t->write_index_corrupt) {
            if (!Await(pa_stream_update_timing_info(FStream, nullptr, nullptr), "pa_stream_update_timing_info"))
                return std::nullopt;
            if (RanDry()) return 0;
            t = pa_stream_get_timing_info(FStream);
            if (!t) return std::nullopt;
            FTimingKnown = true;
        }
        std::int64_t delay = DelayFrom(t);
        if (FRewrites && delay < std::int64_t(Frames(LateCheckMicroseconds))) {
            // Close to running into the pad: a reading of now says whether it did.
            if (!Await(pa_stream_update_timing_info(FStream, nullptr, nullptr), "pa_stream_update_timing_info"))
                return std::nullopt;
            t = pa_stream_get_timing_info(FStream);
            if (!t) return std::nullopt;
            delay = DelayFrom(t);
        }
        AskTiming();
        if (FRewrites && delay < 0 && Held() == 0) {
            // The pad played where this block was due: an underrun, though the server
            // never ran dry.
            FXruns.fetch_add(1, std::memory_order_relaxed);
            FUnderflowed = true;
            return 0;
        }
        return std::max<std::int64_t>(delay, 0) + std::int64_t(Held());
    }

private:
    // Playback held back since a start (see Write): while the sink has not yet taken from the
    // stream, and what is still to go.
    bool Holding() {
        if (FHolding && (FStarted || TClock::now() >= FHoldUntil)) FHolding = false;
        return FHolding;
    }
    std::size_t Held() const { return FHeldFrames - FHeldFrom; }
    // Sends as much of what was held as there is room for; false where there was none. The
    // first of it, where the sink has already played past the start's silence (a live
    // writer's next write came a block after the sink did), goes where the sink plays now,
    // as at a start: the sink ran dry of silence only, so that is no underrun.
    bool PutHeld() {
        const std::size_t n = Room(Held());
        if (n == 0 || FFailed != MMSYSERR_NOERROR) return false;
        if (FHeldFrom == 0 && FRewrites) {
            const pa_timing_info* t = FTimingKnown ? pa_stream_get_timing_info(FStream) : nullptr;
            if (!t) {
                if (!Await(pa_stream_update_timing_info(FStream, nullptr, nullptr), "pa_stream_update_timing_info"))
                    return false;
                t = pa_stream_get_timing_info(FStream);
                if (!t) return false;
                FTimingKnown = true;
            }
            FUnderflowReported = false;
            if (DelayFrom(t) < 0) FUnderflowed = true;
        }
        if (!Put(FHeld.data() + FHeldFrom * FFrameBytes, n)) return false;
        FHeldFrom += n;
        if (FHeldFrom == FHeldFrames) FHeldFrom = FHeldFrames = 0;
        return true;
    }
    // Frames of Want that can go now: a write takes back the pad that follows the last one
    // and puts a new one after it. Fails the stream where the library cannot tell.
    std::size_t Room(std::size_t Want) {
        const std::size_t writable = pa_stream_writable_size(FStream);
        if (writable == std::size_t(-1)) {
            FFailed = Fail("pa_stream_writable_size", pa_context_errno(FContext));
            return 0;
        }
        const std::size_t room = writable + FPadFrames * FFrameBytes;
        const std::size_t pad = FRewrites ? PadFrames() : 0;
        return std::min(Want, room / FFrameBytes - std::min(room / FFrameBytes, pad));
    }
};

class TPulseBackend final : public IWaveBackend {
public:
    TPulseBackend(std::string Name, TPulseTarget Target) : FName(std::move(Name)), FTarget(std::move(Target)) {}

    MMRESULT OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) override {
        return Open<TPulseCapture>(Format, Out);
    }
    MMRESULT OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) override {
        return Open<TPulsePlayback>(Format, Out);
    }

private:
    template <class TStream, class TContract>
    MMRESULT Open(const TPcmFormat& Format, std::unique_ptr<TContract>& Out) {
        WaveClearOpenError();
        auto stream = std::make_unique<TStream>(FName, Format);
        if (MMRESULT r = stream->Connect(FTarget)) return r;
        Out = std::move(stream);
        return MMSYSERR_NOERROR;
    }

    std::string FName;
    TPulseTarget FTarget;
};

}  // namespace

std::shared_ptr<IWaveBackend> MakePulseBackend(const std::string& Name, const std::string& Server,
                                               const std::string& Device) {
    return std::make_shared<TPulseBackend>(Name, TPulseTarget{Server, Device});
}
