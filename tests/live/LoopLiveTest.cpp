// The live loop-through as the program runs it: TQuavelIN hands every block to TQuavelOut,
// on the private sound server. A steady tone is played into sink "in" and what comes out
// is recorded from "out.monitor", both by this test through ALSA, which also reads each
// stream's own position in time (its delay as the server reports it). Checked: not one
// 5-ms gap, a loop delay within a margin of one buffer that holds still, and neither of
// the program's streams connecting to the server again.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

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

// A 48 kHz mono 16-bit PCM of the test's own on a device of the private server, blocking,
// with the clock reading of each stream position it has seen: Times[i] is when frame
// Frames[i] is (playback) or was (capture) on the sink.
struct TProbe {
    snd_pcm_t* Pcm = nullptr;
    std::vector<double> Times;
    std::vector<double> Frames;

    TProbe(const std::string& Device, snd_pcm_stream_t Stream) {
        if (snd_pcm_open(&Pcm, Device.c_str(), Stream, 0) < 0) {
            ADD_FAILURE() << "cannot open " << Device;
            Pcm = nullptr;
            return;
        }
        // 10-ms periods: the probe's own wakeups are far finer than a 5-ms gap matters.
        if (snd_pcm_set_params(Pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, Rate, 0, 40000) < 0) {
            ADD_FAILURE() << "cannot set up " << Device;
            snd_pcm_close(Pcm);
            Pcm = nullptr;
        }
    }
    ~TProbe() {
        if (Pcm) snd_pcm_close(Pcm);
    }
    // Notes where in time the stream is, given the frames moved so far.
    void Note(std::uint64_t Moved, bool Playback) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(Pcm, &delay) < 0) return;
        double now = Now();
        // Playback: frame Moved plays after the delay. Capture: frame Moved + delay is now.
        Times.push_back(Playback ? now + double(delay) / Rate : now - double(delay) / Rate);
        Frames.push_back(double(Moved));
    }
    // The clock time of Frame: the median over every reading, so a late wakeup does not count.
    double TimeOf(double Frame) const {
        std::vector<double> t;
        for (std::size_t i = 0; i < Times.size(); ++i) t.push_back(Times[i] + (Frame - Frames[i]) / Rate);
        std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
        return t[t.size() / 2];
    }
};

// The signal played into "in": silence, then the tone with a short mark at another pitch
// every MarkEvery seconds (the same level, so a mark is no gap).
double Signal(std::size_t Frame, std::size_t ToneFrom) {
    if (Frame < ToneFrom) return 0;
    double t = double(Frame - ToneFrom) / Rate;
    double inMark = std::fmod(t, MarkEvery);
    double f = inMark < MarkLength ? MarkHz : ToneHz;
    return Amplitude * std::sin(2 * M_PI * f * t);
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
};

std::vector<std::uint8_t> Stereo44100() {
    return MakePcmFormat(44100, 2, 16);
}

class LoopLive : public TLiveComponents<testing::TestWithParam<TLoopCase>> {};

// How long the tone loops through: 20 s, or TOLVANE_LOOP_SECONDS for a longer run by hand.
double LoopSeconds() {
    const char* s = std::getenv("TOLVANE_LOOP_SECONDS");
    return s ? std::max(5.0, std::atof(s)) : 20.0;
}

TEST_P(LoopLive, AToneLoopsThroughWithoutAGapAtASteadyDelayOnTheSameStreams) {
    const TLoopCase& c = GetParam();
    const double seconds = LoopSeconds();
    std::unique_ptr<TPrivateServer> server;
    std::unique_ptr<TScopedEnv> pulse;
    if (c.OutIdleAtStart) {
        TScopedEnv listen("TOLVANE_SOUND_SERVER_LISTEN", "in");
        try {
            server = std::make_unique<TPrivateServer>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        pulse = std::make_unique<TScopedEnv>("PULSE_SERVER", server->Env("PULSE_SERVER"));
    }
    auto* in = new TQuavelIN(Host.get());
    auto* out = new TQuavelOut(Host.get());
    SetBytes(in->WaveFormat(), c.Format);
    out->WaveFormat()->CopyFrom(in->WaveFormat());
    in->SetBuffers(6);
    in->SetABufferTime(c.BufferTime);
    in->OnData = [&](TObject*, char* D, int N) { out->Write(D, N); };

    TProbe player("pulse:in", SND_PCM_STREAM_PLAYBACK);
    std::unique_ptr<TProbe> recorder;
    ASSERT_TRUE(player.Pcm);
    std::vector<std::int16_t> heard;
    std::atomic<bool> stop{false};
    std::mutex heardLock;
    std::thread recording;
    auto startRecording = [&] {
        recorder = std::make_unique<TProbe>("pulse:out.monitor", SND_PCM_STREAM_CAPTURE);
        ASSERT_TRUE(recorder->Pcm);
        recording = std::thread([&] {
            ProbePriority();
            std::array<std::int16_t, 480> buf;
            std::uint64_t got = 0;
            while (!stop) {
                snd_pcm_sframes_t n = snd_pcm_readi(recorder->Pcm, buf.data(), buf.size());
                if (n == -EPIPE) {
                    ADD_FAILURE() << "the test's own recorder overran";
                    snd_pcm_prepare(recorder->Pcm);
                    continue;
                }
                if (n <= 0) continue;
                got += std::uint64_t(n);
                std::lock_guard lock(heardLock);
                heard.insert(heard.end(), buf.begin(), buf.begin() + n);
                recorder->Note(got, false);
            }
        });
    };
    // The tone starts 1 s in: silence first makes the onset clear.
    const std::size_t toneFrom = Rate;
    const std::size_t total = toneFrom + std::size_t((seconds + c.SettleSeconds + 2) * Rate);
    std::thread playing([&] {
        ProbePriority();
        std::array<std::int16_t, 480> buf;
        std::uint64_t put = 0;
        while (!stop && put < total) {
            for (std::size_t i = 0; i < buf.size(); ++i)
                buf[i] = std::int16_t(std::lround(32767 * Signal(put + i, toneFrom)));
            snd_pcm_sframes_t n = snd_pcm_writei(player.Pcm, buf.data(), buf.size());
            if (n == -EPIPE) {
                ADD_FAILURE() << "the test's own player ran dry";
                snd_pcm_prepare(player.Pcm);
                continue;
            }
            if (n > 0) {
                put += std::uint64_t(n);
                player.Note(put, true);
            }
        }
    });

    TNewStreamCounter events;
    if (c.RecorderFirst) startRecording();
    in->Open();
    out->Open();
    if (!c.RecorderFirst) {
        PumpUntil([] { return false; }, 300);
        startRecording();
    }
    // Start-up is over once the tone has come through; from then on the streams stay.
    PumpUntil([] { return false; }, int(1000 * (1.0 + c.BufferTime + c.SettleSeconds)) + 1500);
    events.Mark();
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

    std::vector<double> s;
    {
        std::lock_guard lock(heardLock);
        for (std::int16_t v : heard) s.push_back(v / 32768.0);
    }
    // The tone's onset on the output: the first 5 ms at half its level.
    const double toneRms = Amplitude / std::sqrt(2.0);
    std::size_t onset = 0;
    while (onset + Window <= s.size() && Rms(s, onset, Window) < toneRms / 2) onset += Window / 5;
    ASSERT_LT(onset + Window, s.size()) << "the tone never came out";

    // Gaps: 5-ms windows below a tenth of the median level, from the onset over the steady
    // run. A tenth of the level is 20 dB down: a dropout of 5 ms or more is always below it,
    // while the tone itself, at any phase, is far above it.
    const std::size_t from = onset + std::size_t(std::max(0.5, c.SettleSeconds) * Rate);
    const std::size_t to = std::min(s.size(), onset + std::size_t((seconds + c.SettleSeconds) * Rate));
    std::vector<double> levels;
    for (std::size_t at = from; at + Window <= to; at += Window) levels.push_back(Rms(s, at, Window));
    ASSERT_GT(levels.size(), 100u);
    std::vector<double> sorted = levels;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    EXPECT_NEAR(median, toneRms, toneRms * 0.2);
    int gaps = 0;
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] < median / 10) {
            if (gaps < 5) ADD_FAILURE() << "gap at " << double(i * Window) / Rate << " s into the steady run";
            ++gaps;
        }
    EXPECT_EQ(gaps, 0);

    // The loop delay at every mark: where the mark starts on the output (its pitch's share
    // of the power crosses a half, in 1-ms steps) against where it was played into "in".
    std::vector<double> delays;
    const std::size_t markWindow = Rate / 200;
    auto markShare = [&](std::size_t at) {
        std::vector<double> w(s.begin() + long(at), s.begin() + long(at + markWindow));
        return MeasureTone(w, Rate, MarkHz).Purity;
    };
    for (int k = 1;; ++k) {
        if (k * MarkEvery < c.SettleSeconds) continue;
        const double playedAt = player.TimeOf(double(toneFrom) + k * MarkEvery * Rate);
        // The output frame recorded as the mark went in; it comes out within the next 0.6 s.
        const double zero = recorder->Frames.back() - (recorder->Times.back() - playedAt) * Rate;
        if (zero < 0) continue;
        if (zero + 0.6 * Rate > double(to)) break;
        std::size_t at = std::size_t(zero);
        const std::size_t end = std::size_t(zero + 0.6 * Rate);
        while (at < end && markShare(at) < 0.5) at += Rate / 1000;
        if (at >= end) {
            ADD_FAILURE() << "mark " << k << " not found on the output";
            continue;
        }
        delays.push_back(recorder->TimeOf(double(at + markWindow / 2)) - playedAt);
    }
    ASSERT_GE(delays.size(), std::size_t(seconds / MarkEvery) - 3);
    std::vector<double> d = delays;
    std::sort(d.begin(), d.end());
    const double typical = d[d.size() / 2];
    std::printf("%s: %zu gaps, loop delay %.1f ms (%.1f to %.1f), %d streams connected again, xruns in %llu out %llu\n",
                c.Name, std::size_t(gaps), typical * 1000, d.front() * 1000, d.back() * 1000, reconnects,
                static_cast<unsigned long long>(inXruns), static_cast<unsigned long long>(outXruns));
    RecordProperty("loop_delay_ms", int(typical * 1000));
    // The delay is one buffer and a margin; it neither steps nor grows.
    EXPECT_LE(typical, c.BufferTime + 0.030);
    EXPECT_GE(typical, c.BufferTime);
    EXPECT_LE(d.back() - typical, 0.010);
    EXPECT_LE(typical - d.front(), 0.010);
    EXPECT_EQ(reconnects, 0) << "a stream connected to the server again while running";
    EXPECT_EQ(outXruns, 0u);
    EXPECT_EQ(inXruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopLive,
                         testing::Values(TLoopCase{"StoredPcm", StoredPcmBlock(), 0.2, true},
                                         TLoopCase{"StoredPcmRecordedFromAfterStart", StoredPcmBlock(), 0.2, false},
                                         TLoopCase{"StoredPcmOutIdleAtStart", StoredPcmBlock(), 0.2, false, true, 5.0},
                                         TLoopCase{"Stereo44100In50ms", Stereo44100(), 0.05, true},
                                         TLoopCase{"Gsm610", StoredGsmBlock(), 0.2, true}),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
