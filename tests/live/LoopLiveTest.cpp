// The live loop-through as the program runs it: TQuavelIN hands every block to TQuavelOut,
// on the private sound server. A steady tone is played into sink "in" and what comes out
// is recorded from "out.monitor", both by this test in the server's own protocol, which
// also places each stream's positions in time (see TProbe). Checked: not one 5-ms gap, a
// loop delay within a margin of one buffer that holds still, and neither of the program's
// streams connecting to the server again.
#include <gtest/gtest.h>
#include <pthread.h>
#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>
#include <sched.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "AcmCodec.h"
#include "LiveComponents.h"
#include "LiveSupport.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr unsigned Rate = 48000;
constexpr double Amplitude = 0.5;
constexpr double ToneHz = 440, MarkHz = 1200;
constexpr double MarkEvery = 1.0, MarkLength = 0.03;  // seconds
constexpr std::size_t Window = Rate / 200;            // 5 ms

// The probes' threads run at real-time priority where that is granted (as it is to the
// program's own workers), so that the test's player and recorder keep time on a busy
// machine.
void ProbePriority() {
    sched_param p{};
    p.sched_priority = 20;
    pthread_setschedparam(pthread_self(), SCHED_RR, &p);
}

double Now() {
    return std::chrono::duration<double>(TClock::now().time_since_epoch()).count();
}

// A 48 kHz mono 16-bit stream of the test's own on a sink or monitor of the private server,
// in the server's own protocol, which also places stream positions in time: Times[i] is
// when frame Frames[i] is (playback) or was (capture) on the sink's clock. A placement
// comes from the server's timing, asked for at irregular moments: a sink renders in steps,
// and its latency, with the position it goes with, changes in a sawtooth over each step.
// Read always at one phase of it (as ALSA's plugin reads, at its fixed timing updates), a
// run's placements were off by up to a step, a different amount in each run; read at every
// phase, the median is right.
class TProbe {
public:
    std::vector<double> Times;
    std::vector<double> Frames;

    // Readings come at most one per 2 ms; room is made for Seconds of them up front (see
    // the recorder's buffer in the test).
    TProbe(const std::string& Device, bool Playback, double Seconds) : FPlayback(Playback) {
        Times.reserve(std::size_t(Seconds * 500) + 1000);
        Frames.reserve(Times.capacity());
        FLoop = pa_threaded_mainloop_new();
        FContext = pa_context_new(pa_threaded_mainloop_get_api(FLoop), "loop-test-probe");
        pa_context_set_state_callback(FContext, &TProbe::Signal, this);
        if (pa_context_connect(FContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(FLoop) < 0) {
            ADD_FAILURE() << "cannot connect for " << Device;
            return;
        }
        pa_threaded_mainloop_lock(FLoop);
        while (pa_context_get_state(FContext) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(FContext)))
            pa_threaded_mainloop_wait(FLoop);
        if (pa_context_get_state(FContext) == PA_CONTEXT_READY) Open(Device);
        pa_threaded_mainloop_unlock(FLoop);
        if (!Ok()) ADD_FAILURE() << "cannot open " << Device;
    }
    ~TProbe() {
        Finish();
        if (FStream) {
            pa_stream_disconnect(FStream);
            pa_stream_unref(FStream);
        }
        if (FContext) {
            pa_context_disconnect(FContext);
            pa_context_unref(FContext);
        }
        if (FLoop) pa_threaded_mainloop_free(FLoop);
    }
    bool Ok() const { return FStream && FReady; }
    // Stops the probe's loop: no reading comes after it, so Times and Frames may be read.
    void Finish() {
        if (FLoop && !FFinished) pa_threaded_mainloop_stop(FLoop);
        FFinished = true;
    }

    // Plays (Playback) or records Count frames, waiting as the stream needs; asks for the
    // stream's timing once it is due. False once the stream has failed.
    bool Transfer(std::int16_t* Samples, std::size_t Count) {
        pa_threaded_mainloop_lock(FLoop);
        const std::size_t want = Count * sizeof(std::int16_t);
        std::size_t done = 0;
        bool ok = true;
        while (done < want && ok) {
            if (pa_stream_get_state(FStream) != PA_STREAM_READY) {
                ok = false;
                break;
            }
            if (FPlayback) {
                const std::size_t room = pa_stream_writable_size(FStream);
                if (room == 0 || room == std::size_t(-1)) {
                    pa_threaded_mainloop_wait(FLoop);
                    continue;
                }
                const std::size_t n = std::min(room, want - done);
                ok = pa_stream_write(FStream, reinterpret_cast<std::uint8_t*>(Samples) + done, n, nullptr, 0,
                                     PA_SEEK_RELATIVE) == 0;
                done += n;
            } else {
                const void* data = nullptr;
                std::size_t length = 0;
                if (pa_stream_peek(FStream, &data, &length) < 0) {
                    ok = false;
                    break;
                }
                if (length == 0) {
                    pa_threaded_mainloop_wait(FLoop);
                    continue;
                }
                const std::size_t n = std::min(length - FTaken, want - done);
                auto* to = reinterpret_cast<std::uint8_t*>(Samples) + done;
                if (data)
                    std::memcpy(to, static_cast<const std::uint8_t*>(data) + FTaken, n);
                else
                    std::memset(to, 0, n);  // a hole in the stream
                done += n;
                FTaken += n;
                if (FTaken == length) {
                    pa_stream_drop(FStream);
                    FTaken = 0;
                }
            }
        }
        AskTiming();
        pa_threaded_mainloop_unlock(FLoop);
        return ok;
    }
    // The clock time of Frame: the median over every reading.
    double TimeOf(double Frame) const {
        std::vector<double> t;
        for (std::size_t i = 0; i < Times.size(); ++i) t.push_back(Times[i] + (Frame - Frames[i]) / Rate);
        std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
        return t[t.size() / 2];
    }
    bool RanDry() const { return FRanDry; }

private:
    void Open(const std::string& Device) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, Rate, 1};
        const char* device = Device.empty() ? nullptr : Device.c_str();  // empty: the server's default
        FStream = pa_stream_new(FContext, FPlayback ? "loop-test-player" : "loop-test-recorder", &format, nullptr);
        if (!FStream) return;
        pa_stream_set_state_callback(FStream, &TProbe::Signal, this);
        pa_stream_set_write_callback(FStream, &TProbe::SignalIo, this);
        pa_stream_set_read_callback(FStream, &TProbe::SignalIo, this);
        pa_stream_set_underflow_callback(FStream, &TProbe::OnDry, this);
        pa_stream_set_overflow_callback(FStream, &TProbe::OnDry, this);
        // The player asks for 10-ms requests and keeps half a second buffered, so that a
        // loaded machine never starves it (at 100 ms it once ran dry on two busy cores); what
        // it holds delays only the tone's way into "in", and the loop is timed from "in"
        // itself. The recorders take 40-ms fragments: a recorder's fragment is the latency it
        // asks of its source, and a finer one makes the server run at the recorder's pace
        // rather than the program's (10 ms ran PipeWire's graph at 256 frames where the
        // program asks 512 of capture), so the loop would not be what a user hears. Gaps are
        // found in the samples recorded, whatever the fragment.
        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = Bytes(500000);
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = Bytes(10000);
        attr.fragsize = Bytes(40000);
        // The player's half second is its own queue: were it the whole latency, the sink's
        // share shrinking once the program asks for its few ms would leave the queue short.
        const int err = FPlayback
                            ? pa_stream_connect_playback(FStream, device, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr)
                            : pa_stream_connect_record(FStream, device, &attr, PA_STREAM_ADJUST_LATENCY);
        if (err < 0) return;
        while (pa_stream_get_state(FStream) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(FLoop);
        FReady = pa_stream_get_state(FStream) == PA_STREAM_READY;
    }
    static std::uint32_t Bytes(unsigned Microseconds) {
        return std::uint32_t(std::uint64_t(Rate) * Microseconds / 1000000 * sizeof(std::int16_t));
    }

    // At most one request at a time, each at a random moment 2 to 13 ms after the last
    // answer (a sink's step is 10 ms at most here), so the readings fall at every phase.
    void AskTiming() {
        if (FAsked || TClock::now() < FNextTiming) return;
        if (pa_operation* op = pa_stream_update_timing_info(FStream, &TProbe::OnTiming, this)) {
            FAsked = true;
            pa_operation_unref(op);
        }
    }
    static void OnTiming(pa_stream* Stream, int Success, void* Self) {
        auto* p = static_cast<TProbe*>(Self);
        p->FAsked = false;
        p->FNextTiming = TClock::now() + std::chrono::microseconds(2000 + p->FRandom() % 11000);
        const pa_timing_info* t = Success ? pa_stream_get_timing_info(Stream) : nullptr;
        if (!t || !t->synchronized_clocks) return;
        // The server's time of the reading, on this test's clock.
        timeval now;
        gettimeofday(&now, nullptr);
        const double at = Now() - double(pa_timeval_diff(&now, &t->timestamp)) / 1e6;
        if (p->FPlayback) {
            // The frame the sink reads next plays once what it has rendered has played.
            p->Times.push_back(at + double(t->sink_usec) / 1e6);
            p->Frames.push_back(double(t->read_index) / sizeof(std::int16_t));
        } else {
            // The last frame the server took in was recorded the source's latency ago; from a
            // monitor, it plays on the monitored sink after that sink's latency.
            p->Times.push_back(at - double(t->source_usec) / 1e6 + double(t->sink_usec) / 1e6);
            p->Frames.push_back(double(t->write_index) / sizeof(std::int16_t));
        }
    }
    static void Signal(pa_context*, void* Self) { pa_threaded_mainloop_signal(static_cast<TProbe*>(Self)->FLoop, 0); }
    static void Signal(pa_stream* Stream, void* Self) {
        // The loop's thread keeps time as the probe's own does (see ProbePriority). The
        // server's answer that the stream is ready comes on that thread, never on the
        // test's own (which runs the program's window thread).
        if (pa_stream_get_state(Stream) == PA_STREAM_READY) ProbePriority();
        pa_threaded_mainloop_signal(static_cast<TProbe*>(Self)->FLoop, 0);
    }
    static void SignalIo(pa_stream*, std::size_t, void* Self) {
        pa_threaded_mainloop_signal(static_cast<TProbe*>(Self)->FLoop, 0);
    }
    static void OnDry(pa_stream*, void* Self) { static_cast<TProbe*>(Self)->FRanDry = true; }

    bool FPlayback;
    pa_threaded_mainloop* FLoop = nullptr;
    pa_context* FContext = nullptr;
    pa_stream* FStream = nullptr;
    bool FReady = false;
    bool FAsked = false;
    bool FFinished = false;
    std::size_t FTaken = 0;  // recorder: what was read of the fragment in hand
    std::atomic<bool> FRanDry{false};
    TClock::time_point FNextTiming;
    std::minstd_rand FRandom{12345};
};

// Where a run starts with the ladder (see Signal), the length of its step K.
double LadderStep(std::size_t K) {
    return 0.030 + 0.010 * double(K % 6);
}

// The signal played into "in": silence, then the tone with a short mark at another pitch
// every MarkEvery seconds (the same level, so a mark is no gap). With Ladder, the time
// before the tone is a ladder of steps at MarkHz and ToneHz in turn, each of its own length
// (30 to 80 ms): where a recording of it starts tells which part of the ladder it is.
double Signal(std::size_t Frame, std::size_t ToneFrom, bool Ladder = false) {
    if (Frame < ToneFrom) {
        if (!Ladder) return 0;
        double t = double(Frame) / Rate, at = 0;
        std::size_t k = 0;
        while (at + LadderStep(k) <= t) at += LadderStep(k++);
        return Amplitude * std::sin(2 * M_PI * (k % 2 ? ToneHz : MarkHz) * t);
    }
    double t = double(Frame - ToneFrom) / Rate;
    double inMark = std::fmod(t, MarkEvery);
    double f = inMark < MarkLength ? MarkHz : ToneHz;
    return Amplitude * std::sin(2 * M_PI * f * t);
}

// Where the pitch of Samples (at SampleRate) turns between MarkHz and ToneHz, in seconds from
// their first 5 ms at half the tone's level: the turns of the ladder (see Signal). A turn
// counts once the new pitch has held for 5 ms, so that a codec's dip at it (GSM 6.10 takes a
// few ms to take up a new pitch) makes no turn of its own.
std::vector<double> LadderTurns(const std::vector<double>& Samples, unsigned SampleRate) {
    const std::size_t win = SampleRate / 200, hop = SampleRate / 1000;
    const double level = Amplitude / std::sqrt(2.0) / 2;
    std::vector<double> turns;
    std::optional<std::size_t> first;
    int pitch = 0, held = 0, candidate = 0;
    std::size_t since = 0;
    auto power = [&](std::size_t From, double Hz) {
        const double w = 2 * M_PI * Hz / SampleRate, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (std::size_t i = From; i < From + win; ++i) {
            const double s0 = Samples[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    for (std::size_t at = 0; at + win <= Samples.size(); at += hop) {
        if (!first) {
            if (Rms(Samples, at, win) < level) continue;
            first = at;
        }
        const int now = power(at, MarkHz) > power(at, ToneHz) ? 1 : -1;
        if (pitch == 0) {
            pitch = now;
            continue;
        }
        if (now == pitch) {
            held = 0;
            continue;
        }
        if (held == 0 || now != candidate) since = at;
        candidate = now;
        if (++held < 5) continue;
        turns.push_back(double(since + win / 2 - *first) / SampleRate);
        pitch = now;
        held = 0;
    }
    return turns;
}

// Server events that name a new playback or recording stream, counted while running.
class TNewStreamCounter {
public:
    TNewStreamCounter() {
        FFile = FTemp.Path() / "events.txt";
        FChild = std::make_unique<TChild>(std::vector<std::string>{"pactl", "subscribe"}, FFile.string());
        std::this_thread::sleep_for(300ms);  // pactl is listening before anything is counted
    }
    // From here on events count.
    void Mark() {
        std::error_code ec;
        FFrom = long(std::filesystem::file_size(FFile, ec));
    }
    int Count() {
        FChild->Stop();
        std::FILE* f = std::fopen(FFile.c_str(), "r");
        if (!f) return -1;
        std::fseek(f, FFrom, SEEK_SET);
        int n = 0;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            std::string s(line);
            if (s.find("'new'") != std::string::npos &&
                (s.find("sink-input") != std::string::npos || s.find("source-output") != std::string::npos))
                ++n;
        }
        std::fclose(f);
        return n;
    }

private:
    TTempDir FTemp;
    std::filesystem::path FFile;
    std::unique_ptr<TChild> FChild;
    long FFrom = 0;
};

struct TLoopCase {
    const char* Name;
    std::vector<std::uint8_t> Format;
    double BufferTime;
    bool RecorderFirst;  // out.monitor is being recorded before Start, or only from after it
    // On a server of its own where nothing reads "out" until after Start: the sink is idle
    // when the output connects, and takes up to its idle render (2 s) to start taking
    // frames. The output then catches up with the loop; everything is checked from
    // SettleSeconds after Start on, which leaves out only that start.
    bool OutIdleAtStart = false;
    double SettleSeconds = 0;
    // On PipeWire only: the graph forced to this many frames a cycle (at 48 kHz) for the
    // run, far beyond what the program asks. The first blocks may run dry while playback
    // learns the cycle; from SettleSeconds on, nothing may. Each longer cycle may add to
    // the delay: the graph holds two of playback, and capture comes a cycle unevenly.
    unsigned ForcedCycle = 0;
};

// Forces the graph's cycle for as long as it lives; 0 lets it be again.
class TForcedCycle {
public:
    explicit TForcedCycle(unsigned Frames) : FOk(Force(Frames)) {}
    ~TForcedCycle() {
        if (!Force(0)) ADD_FAILURE() << "pw-metadata could not let the graph's cycle be again";
    }
    bool Ok() const { return FOk; }

private:
    static bool Force(unsigned Frames) {
        const std::string command =
            "pw-metadata -n settings 0 clock.force-quantum " + std::to_string(Frames) + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    bool FOk;
};

std::vector<std::uint8_t> Stereo44100() {
    return MakePcmFormat(44100, 2, 16);
}

// A format the chooser offers for Tag (Bits picks PCM's sample size), as it leaves it in
// the component's record: padded to the record's 50 bytes, as the stored blocks are.
std::vector<std::uint8_t> Offered(WORD Tag, unsigned Rate, unsigned Channels, unsigned Bits = 0) {
    for (std::vector<std::uint8_t> f : AcmStandardFormats(Tag))
        if (ReadLE32(&f[4]) == Rate && ReadLE16(&f[2]) == Channels && (!Bits || ReadLE16(&f[14]) == Bits)) {
            f.resize(std::max<std::size_t>(f.size(), 50), 0);
            return f;
        }
    return {};
}

class LoopLive : public TLiveComponents<testing::TestWithParam<TLoopCase>> {};

// How long the tone loops through: 20 s, or TOLVANE_LOOP_SECONDS for a longer run by hand.
double LoopSeconds() {
    const char* s = std::getenv("TOLVANE_LOOP_SECONDS");
    return s ? std::max(5.0, std::atof(s)) : 20.0;
}

TEST_P(LoopLive, AToneLoopsThroughWithoutAGapAtASteadyDelayOnTheSameStreams) {
    const TLoopCase& c = GetParam();
    ASSERT_FALSE(c.Format.empty()) << "the chooser offers no such format";
    const double seconds = LoopSeconds();
    std::optional<TForcedCycle> forced;
    if (c.ForcedCycle) {
        const char* kind = std::getenv("TOLVANE_SOUND_SERVER_KIND");
        if (!kind || std::string(kind) != "pipewire") GTEST_SKIP() << "the graph's cycle is PipeWire's";
        forced.emplace(c.ForcedCycle);
        ASSERT_TRUE(forced->Ok()) << "pw-metadata could not force the graph's cycle";
    }
    std::unique_ptr<TPrivateServer> server;
    std::vector<std::unique_ptr<TScopedEnv>> scoped;
    if (c.OutIdleAtStart) {
        TScopedEnv listen("TOLVANE_SOUND_SERVER_LISTEN", "in");
        try {
            server = std::make_unique<TPrivateServer>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        scoped = server->Use();
    }
    auto* in = new TQuavelIN(Host.get());
    auto* out = new TQuavelOut(Host.get());
    SetBytes(in->WaveFormat(), c.Format);
    out->WaveFormat()->CopyFrom(in->WaveFormat());
    in->SetBuffers(6);
    in->SetABufferTime(c.BufferTime);
    // When each block came, to tell a block that came late from playback that fell behind.
    const double bytesPerSecond = ReadLE32(&c.Format[8]);
    std::vector<std::pair<double, int>> arrivals;
    arrivals.reserve(std::size_t(LoopSeconds() / c.BufferTime) + 1000);
    // What the first blocks hold, for the cases that judge the first block (see below).
    std::vector<std::uint8_t> handed;
    in->OnData = [&](TObject*, char* D, int N) {
        if (arrivals.size() < arrivals.capacity()) arrivals.emplace_back(Now(), N);
        if (c.OutIdleAtStart && arrivals.size() <= 2) handed.insert(handed.end(), D, D + N);
        out->Write(D, N);
    };

    // The tone starts 1 s in: silence first makes the onset clear.
    const std::size_t toneFrom = Rate;
    // It plays on well beyond the end of the run: once it ends, the player runs dry. Its end
    // stays out of the checked run for GSM 6.10 too, which codes a tone that stops abruptly
    // as up to 50 ms of near silence and then about 0.25 s of near-constant offset at a sixth
    // of the tone's level, as it stops at some points of its cycle (sox's GSM gives the same
    // samples): a gap count that reached into that tail would find the quiet stretch.
    const std::size_t total = toneFrom + std::size_t((seconds + c.SettleSeconds + 6) * Rate);
    const double runSeconds = double(total) / Rate;
    TProbe player("in", true, runSeconds);
    std::unique_ptr<TProbe> recorder;
    // What the program records, recorded by the test the same way as what it plays: the
    // loop's delay is timed between the two, so that whatever the server misreports of a
    // recording's timing (pipewire-pulse's latencies are about 25 ms off) cancels.
    TProbe input("", false, runSeconds);
    ASSERT_TRUE(input.Ok());
    ASSERT_TRUE(player.Ok());
    // The probes run in the program's process, at a priority above its workers: a buffer
    // grown as it goes (a copy of megabytes at each doubling, on the recorder's thread) once
    // held a block back on the program's window thread by 16 ms. Room for the whole run is
    // made before anything plays.
    std::vector<std::int16_t> heard, fed;
    heard.reserve(total + Rate);
    fed.reserve(total + Rate);
    std::atomic<bool> stop{false};
    std::mutex heardLock;
    std::thread recording;
    auto startRecording = [&] {
        recorder = std::make_unique<TProbe>("out.monitor", false, runSeconds);
        ASSERT_TRUE(recorder->Ok());
        recording = std::thread([&] {
            ProbePriority();
            std::array<std::int16_t, 480> buf;
            while (!stop && recorder->Transfer(buf.data(), buf.size())) {
                std::lock_guard lock(heardLock);
                heard.insert(heard.end(), buf.begin(), buf.end());
            }
        });
    };
    std::thread feeding([&] {
        ProbePriority();
        std::array<std::int16_t, 480> buf;
        while (!stop && input.Transfer(buf.data(), buf.size())) {
            std::lock_guard lock(heardLock);
            fed.insert(fed.end(), buf.begin(), buf.end());
        }
    });
    std::thread playing([&] {
        ProbePriority();
        std::array<std::int16_t, 480> buf;
        std::uint64_t put = 0;
        while (!stop && put < total) {
            for (std::size_t i = 0; i < buf.size(); ++i)
                buf[i] = std::int16_t(std::lround(32767 * Signal(put + i, toneFrom, c.OutIdleAtStart)));
            if (!player.Transfer(buf.data(), buf.size())) break;
            put += buf.size();
        }
    });

    TNewStreamCounter events;
    if (c.RecorderFirst) startRecording();
    in->Open();
    out->Open();
    const double start = Now();
    if (!c.RecorderFirst) {
        // A sink that was idle is recorded from just after Start, before the first block
        // plays: its recorder is then the short-latency client that has just connected.
        PumpUntil([] { return false; }, c.OutIdleAtStart ? 0 : 300);
        startRecording();
    }
    // Start-up is over once the tone has come through; from then on the streams stay.
    PumpUntil([] { return false; }, int(1000 * (1.0 + c.BufferTime + c.SettleSeconds)) + 1500);
    events.Mark();
    std::uint64_t outXrunsAtStart = 0;
    tolvaneWaveOutGetXruns(out->WaveOutHandle(), &outXrunsAtStart);
    PumpUntil([] { return false; }, int(1000 * seconds));
    int reconnects = events.Count();
    std::uint64_t inXruns = 0, outXruns = 0;
    EXPECT_EQ(tolvaneWaveInGetXruns(in->WaveInHandle(), &inXruns), MMSYSERR_NOERROR);
    EXPECT_EQ(tolvaneWaveOutGetXruns(out->WaveOutHandle(), &outXruns), MMSYSERR_NOERROR);
    stop = true;
    in->Close();
    out->Close();
    Application->ProcessMessages();
    playing.join();
    recording.join();
    feeding.join();
    player.Finish();
    recorder->Finish();
    input.Finish();
    // A probe that failed makes the run say nothing of the program: its gaps are the test's.
    ASSERT_FALSE(player.RanDry()) << "the test's own tone player ran dry: gaps in this run are not the program's";
    ASSERT_FALSE(recorder->RanDry()) << "the test's own recorder of the output overran: gaps in this run are not "
                                        "the program's";
    ASSERT_FALSE(input.RanDry()) << "the test's own recorder of the input overran";

    std::vector<double> s, f;
    {
        std::lock_guard lock(heardLock);
        for (std::int16_t v : heard) s.push_back(v / 32768.0);
        for (std::int16_t v : fed) f.push_back(v / 32768.0);
    }
    // The tone's onset in a recording: the first 5 ms at half its level.
    const double toneRms = Amplitude / std::sqrt(2.0);
    auto onsetOf = [&](const std::vector<double>& Samples) {
        std::size_t at = 0;
        while (at + Window <= Samples.size() && Rms(Samples, at, Window) < toneRms / 2) at += Window / 5;
        return at;
    };
    // Gaps: 5-ms windows from From to To below a tenth of their median level. A tenth of the
    // level is 20 dB down: a dropout of 5 ms or more is always below it, while the tone
    // itself, at any phase, is far above it. Each gap's time from From, and the median.
    auto gapsIn = [&](const std::vector<double>& Samples, std::size_t From, std::size_t To) {
        std::vector<double> levels;
        for (std::size_t at = From; at + Window <= To; at += Window) levels.push_back(Rms(Samples, at, Window));
        std::vector<double> sorted = levels;
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        std::vector<double> found;
        for (std::size_t i = 0; i < levels.size(); ++i)
            if (levels[i] < median / 10) found.push_back(double(i * Window) / Rate);
        return std::make_pair(found, median);
    };

    // The tone went into "in" without a gap over the whole run, or the run says nothing of
    // the program: a gap there is the test's own player's.
    const std::size_t onsetIn = onsetOf(f);
    ASSERT_LT(onsetIn + Window, f.size()) << "the tone never went into the input";
    const auto [fedGaps, fedMedian] =
        gapsIn(f, onsetIn, std::min(f.size(), onsetIn + std::size_t((seconds + c.SettleSeconds + 1.5) * Rate)));
    ASSERT_TRUE(fedGaps.empty()) << "the test's own tone player left " << fedGaps.size() << " gaps in the input, the "
                                 << "first " << fedGaps.front() << " s after its onset: not the program's";
    EXPECT_NEAR(fedMedian, toneRms, toneRms * 0.2) << "the input's level";

    const std::size_t onset = onsetOf(s);
    ASSERT_LT(onset + Window, s.size()) << "the tone never came out";
    // The output's gaps over the steady run, from its onset.
    const std::size_t from = onset + std::size_t(std::max(0.5, c.SettleSeconds) * Rate);
    const std::size_t to = std::min(s.size(), onset + std::size_t((seconds + c.SettleSeconds) * Rate));
    ASSERT_GT(to - from, 100 * Window);
    const auto [gapsAt, median] = gapsIn(s, from, to);
    EXPECT_NEAR(median, toneRms, toneRms * 0.2);
    const std::size_t gaps = gapsAt.size();
    for (std::size_t i = 0; i < std::min<std::size_t>(gaps, 5); ++i)
        ADD_FAILURE() << "gap at " << gapsAt[i] << " s into the steady run";
    EXPECT_EQ(gaps, 0u);

    // The loop delay at every mark: where the mark starts on the output (its pitch's share
    // of the power crosses a half, in 1-ms steps) against where it starts on the input.
    std::vector<double> delays;
    const std::size_t markWindow = Rate / 200;
    // The first frame from From on, before To, where the mark has begun in Samples.
    auto markStart = [&](const std::vector<double>& Samples, double From, double To) -> std::optional<std::size_t> {
        auto at = std::size_t(std::max(From, 0.0));
        const auto end = std::size_t(std::min(To, double(Samples.size() - markWindow)));
        for (; at < end; at += Rate / 1000) {
            std::vector<double> w(Samples.begin() + long(at), Samples.begin() + long(at + markWindow));
            if (MeasureTone(w, Rate, MarkHz).Purity >= 0.5) return at;
        }
        return std::nullopt;
    };
    for (int k = 1;; ++k) {
        if (k * MarkEvery < c.SettleSeconds) continue;
        // Where the mark was played into "in", by the player's own account (within tens of
        // ms): it is looked for on the input from 0.1 s before that to 0.3 s after.
        const double playedAt = player.TimeOf(double(toneFrom) + k * MarkEvery * Rate);
        const double zeroIn = input.Frames.back() - (input.Times.back() - playedAt) * Rate;
        if (zeroIn - 0.1 * Rate < 0) continue;
        const std::optional<std::size_t> atIn = markStart(f, zeroIn - 0.1 * Rate, zeroIn + 0.3 * Rate);
        if (!atIn) {
            if (zeroIn + 0.3 * Rate > double(f.size())) break;
            ADD_FAILURE() << "mark " << k << " not found on the input";
            continue;
        }
        const double inAt = input.TimeOf(double(*atIn + markWindow / 2));
        // The output frame recorded as the mark went in; it comes out within the next 0.6 s.
        const double zero = recorder->Frames.back() - (recorder->Times.back() - inAt) * Rate;
        if (zero < 0) continue;
        if (zero + 0.6 * Rate > double(to)) break;
        const std::optional<std::size_t> at = markStart(s, zero, zero + 0.6 * Rate);
        if (!at) {
            ADD_FAILURE() << "mark " << k << " not found on the output";
            continue;
        }
        delays.push_back(recorder->TimeOf(double(*at + markWindow / 2)) - inAt);
    }
    ASSERT_GE(delays.size(), std::size_t(seconds / MarkEvery) - 3);
    std::vector<double> d = delays;
    std::sort(d.begin(), d.end());
    const double typical = d[d.size() / 2];
    // How far behind its schedule (the earliest block's, with each block's length after it)
    // the latest block came, over the checked run.
    std::vector<double> behind;  // each block's arrival less the audio before it
    double audio = 0;
    for (const auto& [at, n] : arrivals) {
        if (at - start > c.SettleSeconds + 1.0 && at - start < c.SettleSeconds + 1.0 + seconds)
            behind.push_back(at - audio);
        audio += n / bytesPerSecond;
    }
    const double late = behind.empty() ? 0
                                       : *std::max_element(behind.begin(), behind.end()) -
                                             *std::min_element(behind.begin(), behind.end());
    std::printf(
        "%s: %zu gaps, loop delay %.1f ms (%.1f to %.1f), %d streams connected again, xruns in %llu out %llu, "
        "blocks at most %.1f ms late\n",
        c.Name, gaps, typical * 1000, d.front() * 1000, d.back() * 1000, reconnects,
        static_cast<unsigned long long>(inXruns), static_cast<unsigned long long>(outXruns), late * 1000);
    RecordProperty("loop_delay_ms", int(typical * 1000));
    if (c.OutIdleAtStart) {
        // The first block after Start is heard from its first frame: the ladder's turns in it
        // come at the same times from the output's onset as from the block's first frame,
        // less only what the recorder of the output could not be given. A sink that had
        // rendered ahead renders a new stream again from as far back as its monitor's
        // readers can take back, their latency (this recorder's 40-ms fragment), so the
        // first 40 ms after the stream starts, less the margin of silence that comes first,
        // never reach the recording (of any player's stream: the server's own player loses
        // 20 ms to a 20-ms recorder). A start that lost frames of its own (0.1 to 0.3 s, as
        // the first block on such a sink lost before) moves every turn by more; the ladder's
        // steps, each of another length, tell which turn the output begins on.
        std::vector<double> pcm;
        if (ReadLE16(&c.Format[0]) == WAVE_FORMAT_PCM) {
            pcm = Channel(handed.data(), handed.size() / 2, 1, 16, 0);
        } else {
            std::unique_ptr<IAcmCodec> codec;
            ASSERT_EQ(AcmOpenCodec(c.Format.data(), c.Format.size(), codec), MMSYSERR_NOERROR);
            std::vector<std::uint8_t> block(codec->PcmBlockBytes());
            for (std::size_t at = 0; at + codec->EncodedBlockBytes() <= handed.size();
                 at += codec->EncodedBlockBytes()) {
                codec->Decode(handed.data() + at, block.data());
                auto part = Channel(block.data(), block.size() / 2, 1, 16, 0);
                pcm.insert(pcm.end(), part.begin(), part.end());
            }
        }
        const std::vector<double> in = LadderTurns(pcm, ReadLE32(&c.Format[4]));
        const std::vector<double> heardTurns = LadderTurns(s, Rate);
        ASSERT_GE(in.size(), 4u) << "the first blocks hold too few of the ladder's turns";
        ASSERT_GE(heardTurns.size(), 3u) << "the output's start holds too few of the ladder's turns";
        // The turn of the block that the output's first turn is: the one whose next two
        // steps have the same lengths (each step is 10 ms longer or shorter than the next).
        const double step0 = heardTurns[1] - heardTurns[0], step1 = heardTurns[2] - heardTurns[1];
        std::optional<std::size_t> match;
        for (std::size_t j = 0; j + 2 < in.size() && !match; ++j)
            if (std::abs(in[j + 1] - in[j] - step0) < 0.005 && std::abs(in[j + 2] - in[j + 1] - step1) < 0.005)
                match = j;
        ASSERT_TRUE(match) << "the output's first steps (" << step0 * 1000 << " and " << step1 * 1000
                           << " ms) are no steps of the first blocks";
        const double lost = in[*match] - heardTurns[0];
        std::printf("%s: the first block heard from %.1f ms into it\n", c.Name, lost * 1000);
        // The recorder's 40 ms less the smallest margin (PipeWire's 20 ms), and 5 ms for
        // finding the turns.
        EXPECT_GE(lost, -0.005) << "the output began with sound the first block does not hold";
        EXPECT_LE(lost, 0.025) << "the first block lost its start";
        EXPECT_LT(in[*match], c.BufferTime) << "the output began past the first block";
    }
    // The delay is one buffer and a margin; it neither steps nor grows.
    const double longerCycles = c.ForcedCycle ? 3.0 * c.ForcedCycle / Rate : 0;
    EXPECT_LE(typical, c.BufferTime + 0.030 + longerCycles);
    EXPECT_GE(typical, c.BufferTime);
    EXPECT_LE(d.back() - typical, 0.010);
    EXPECT_LE(typical - d.front(), 0.010);
    EXPECT_EQ(reconnects, 0) << "a stream connected to the server again while running";
    if (c.ForcedCycle)
        EXPECT_EQ(outXruns - outXrunsAtStart, 0u) << "after the start-up";
    else
        EXPECT_EQ(outXruns, 0u) << outXrunsAtStart << " of them in the start-up";
    EXPECT_EQ(inXruns, 0u);
}

// The stored settings (8 kHz mono, 0.2 s) in every format tag the chooser offers: 16-bit PCM
// and GSM 6.10 as the stored records hold them, the others as the chooser makes them. A-law
// and mu-law (a block of one sample, which the codec's device batches) also at the higher
// rates and at the shorter buffers the chooser and the window allow.
INSTANTIATE_TEST_SUITE_P(Cases, LoopLive,
                         testing::Values(TLoopCase{"StoredPcm", StoredPcmBlock(), 0.2, true},
                                         TLoopCase{"StoredPcmRecordedFromAfterStart", StoredPcmBlock(), 0.2, false},
                                         TLoopCase{"StoredPcmOutIdleAtStart", StoredPcmBlock(), 0.2, false, true, 5.0},
                                         TLoopCase{"Stereo44100In50ms", Stereo44100(), 0.05, true},
                                         TLoopCase{"Pcm8Bit", Offered(WAVE_FORMAT_PCM, 8000, 1, 8), 0.2, true},
                                         TLoopCase{"Gsm610", StoredGsmBlock(), 0.2, true},
                                         // The codec's device writes a block in parts.
                                         TLoopCase{"Gsm610OutIdleAtStart", StoredGsmBlock(), 0.2, false, true, 5.0},
                                         TLoopCase{"ImaAdpcm", Offered(WAVE_FORMAT_IMA_ADPCM, 8000, 1), 0.2, true},
                                         TLoopCase{"MsAdpcm", Offered(WAVE_FORMAT_ADPCM, 8000, 1), 0.2, true},
                                         TLoopCase{"ALaw", Offered(WAVE_FORMAT_ALAW, 8000, 1), 0.2, true},
                                         TLoopCase{"MuLaw", Offered(WAVE_FORMAT_MULAW, 8000, 1), 0.2, true},
                                         TLoopCase{"ALaw22050", Offered(WAVE_FORMAT_ALAW, 22050, 1), 0.2, true},
                                         TLoopCase{"MuLaw22050", Offered(WAVE_FORMAT_MULAW, 22050, 1), 0.2, true},
                                         TLoopCase{"ALaw44100Stereo", Offered(WAVE_FORMAT_ALAW, 44100, 2), 0.2, true},
                                         TLoopCase{"MuLaw44100Stereo", Offered(WAVE_FORMAT_MULAW, 44100, 2), 0.2, true},
                                         TLoopCase{"ALawIn50ms", Offered(WAVE_FORMAT_ALAW, 8000, 1), 0.05, true},
                                         TLoopCase{"MuLawIn50ms", Offered(WAVE_FORMAT_MULAW, 8000, 1), 0.05, true},
                                         TLoopCase{"StoredPcmInAGraphForcedTo2048Frames", StoredPcmBlock(), 0.2, true,
                                                   false, 3.0, 2048}),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
