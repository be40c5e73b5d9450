// The latency policy of playback: the unit alone on a clock the test passes in, and carried
// out by the services' playback worker on the virtual device, whose playback clock, start
// delay and margin the tests set.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>

#include "LatencyPolicy.h"
#include "WaveBackend.h"
#include "WaveTestSupport.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using TPlan = TPlaybackPolicy::TPlan;

// 8 kHz: the default margin (25 ms) is 200 frames, StartTolerance (3 ms) 24, Tolerance
// (10 ms) 80; a block of 0.1 s is 800 frames.
constexpr unsigned Rate = 8000;
constexpr std::size_t Block = 800;
constexpr microseconds BlockTime = 100ms;
constexpr std::int64_t Margin = 200;

// ---- The unit alone ----

// One block handed to the policy, and the plan it must get. After it the writer hands the
// device the block without the frames the plan dropped.
struct TStep {
    microseconds At;
    std::optional<std::int64_t> Delay;
    TPlan Want{};
    bool Fresh = true;
    std::uint64_t Underruns = 0;
    bool StopFirst = false;  // playback dropped just before (waveOutReset)
    bool LiveAfter = true;
    std::optional<std::int64_t> MarginFirst{};  // the device asks for this margin just before
};

// Fresh blocks every block time in [From, To), each with Delay ahead and no plan expected.
std::vector<TStep> Steady(microseconds From, microseconds To, std::optional<std::int64_t> Delay) {
    std::vector<TStep> steps;
    for (microseconds t = From; t < To; t += BlockTime) steps.push_back({t, Delay});
    return steps;
}

std::vector<TStep> Join(std::initializer_list<std::vector<TStep>> Parts) {
    std::vector<TStep> all;
    for (const auto& p : Parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A start at 0, then blocks at the margin through the start phase (to 5 s), so that the
// window phase begins with the block at 5 s.
std::vector<TStep> ThroughTheStartPhase() {
    return Join({{{0us, 0, {std::size_t(Margin), 0}}}, Steady(100ms, 5s, Margin)});
}

TEST(PlaybackPolicy, PlansTheMarginAtEachStartAndKeepsALiveWriterThere) {
    const std::size_t margin = std::size_t(Margin);
    struct {
        const char* Name;
        std::vector<TStep> Steps;
        std::uint64_t Dropped = 0, Padded = 0, Restarts = 1;
    } cases[] = {
        {"the first block after open plays the margin first and keeps all its frames", {{0us, 5000, {margin, 0}}}},
        {"a drop starts again from the margin",
         {{0us, 0, {margin, 0}}, {100ms, Margin}, {200ms, 5000, {margin, 0}, true, 0, true}, {300ms, Margin}},
         0,
         0,
         2},
        {"a new underrun starts again from the margin; the same count again does not",
         {{0us, 0, {margin, 0}, true, 3},
          {100ms, Margin, {}, true, 3},
          {200ms, 0, {margin, 0}, true, 4},
          {300ms, Margin, {}, true, 4}},
         0,
         0,
         2},
        {"in the start phase the excess over margin and StartTolerance goes, at most the block",
         {{0us, 0, {margin, 0}},
          {100ms, Margin + 24},           // within StartTolerance: kept
          {200ms, Margin + 25, {0, 25}},  // one frame over it: down to the margin
          {300ms, Margin + 5000, {0, Block}},
          {400ms, 0},  // too little ahead: the start phase only drops
          {4900ms, Margin + 60, {0, 60}}},
         25 + Block + 60},
        {"a block that was not fresh is never touched, nor read into the window",
         Join({{{0us, 0, {margin, 0}}, {100ms, Margin + 5000, {}, false}},
               Steady(200ms, 5s, Margin),
               Steady(5s, 10s, Margin + 200),
               {{10050ms, 0, {}, false}},  // were it read, the least would be 0 and nothing would go
               Steady(10100ms, 15s, Margin + 200),
               {{15s, Margin + 200, {0, 200}}}}),
         200},
        {"a writer once ahead of real time is never touched, nor live again until the next start",
         {{0us, 0, {margin, 0}},
          {0us, Margin},                                     // 800 written, 0 elapsed: within a block and the margin
          {75ms, Margin + 100, {0, 100}},                    // 1600 written, 600 elapsed: at the limit, still live
          {162ms, Margin + 100, {}, true, 0, false, false},  // 2300 written, 1296 elapsed: ahead
          {10s, Margin + 5000, {}, true, 0, false, false},   // long behind since: still not live
          {10100ms, Margin + 5000, {margin, 0}, true, 0, true, true}},
         100,
         0,
         2},
        {"a window whose least is over margin and Tolerance drops the excess at its last block, at most the block",
         Join({ThroughTheStartPhase(),
               Steady(5s, 10s, Margin + 300),
               Steady(10s, 15s, Margin + 100),
               {{15s, Margin + 250, {0, 100}}},
               Steady(15100ms, 25100ms, Margin + 5000),
               {{25100ms, Margin + 5000, {0, Block}}}}),
         100 + Block},
        {"a window within the tolerance either way changes nothing", Join({ThroughTheStartPhase(),
                                                                           Steady(5s, 15s, Margin + 80),
                                                                           {{15s, Margin + 80}},
                                                                           Steady(15100ms, 25100ms, Margin - 80),
                                                                           {{25100ms, Margin - 80}}})},
        {"a window whose most is under margin less Tolerance is made up with silence, at most the margin",
         Join({ThroughTheStartPhase(),
               Steady(5s, 10s, Margin - 100),
               Steady(10s, 15s, Margin - 150),
               {{15s, Margin - 120, {100, 0}}},
               Steady(15100ms, 25100ms, -300),
               {{25100ms, -300, {margin, 0}}}}),
         0, 100 + margin},
        {"a margin asked for anew plays at the next start, and the windows keep to it",
         Join({{{0us, 0, {margin, 0}},
                {100ms, Margin, {}, true, 0, false, true, 3 * Margin},  // no start: nothing yet
                {200ms, 0, {3 * margin, 0}, true, 0, true}},            // a drop: the new margin
               Steady(300ms, 5200ms, 3 * Margin),
               Steady(5200ms, 15200ms, Margin),
               {{15200ms, Margin, {2 * margin, 0}}}}),
         0, 2 * margin, 2},
        {"without a reading from the device nothing is dropped or padded",
         Join({{{0us, std::nullopt, {margin, 0}}}, Steady(100ms, 25100ms, std::nullopt)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPlaybackPolicy policy(Rate, {});
        for (const TStep& s : c.Steps) {
            if (s.StopFirst) policy.Stop();
            if (s.MarginFirst) policy.SetMargin(microseconds(*s.MarginFirst * 1000000 / Rate));
            TPlan plan = policy.BeginBlock(s.At, Block, s.Fresh, s.Delay, s.Underruns);
            if (plan.Silence != s.Want.Silence || plan.Skip != s.Want.Skip || policy.Live() != s.LiveAfter) {
                ADD_FAILURE() << "at " << s.At.count() << " us: silence " << plan.Silence << ", skip " << plan.Skip
                              << ", live " << policy.Live() << "; expected " << s.Want.Silence << ", " << s.Want.Skip
                              << ", " << s.LiveAfter;
                break;
            }
            policy.Wrote(Block - plan.Skip);
        }
        EXPECT_EQ(policy.DroppedFrames(), c.Dropped);
        EXPECT_EQ(policy.PaddedFrames(), c.Padded);
        EXPECT_EQ(policy.Restarts(), c.Restarts);
    }
}

// ---- Carried out by the services on the virtual device ----

// The fed signal: frame N holds N mod 65535 + 1, so that no frame of it is 0, which is
// silence, and every frame lost, repeated or inserted shows.
std::uint16_t Count(std::int64_t N) {
    return std::uint16_t(N % 65535 + 1);
}

void FillCount(std::vector<char>& Data, std::int64_t First) {
    for (std::size_t i = 0; i < Data.size() / 2; ++i) {
        std::uint16_t v = Count(First + std::int64_t(i));
        Data[2 * i] = char(v & 0xff);
        Data[2 * i + 1] = char(v >> 8);
    }
}

// A frame played, and the clock reading at which it began to play. The device plays a
// chunk at its steady pace up to the chunk's clock reading, so frame i of a chunk of L
// frames began L - i frames before it (at the nominal rate: off by at most 300 ppm of a
// chunk, 0.03 ms, for the clocks these tests run).
struct TFrame {
    std::uint16_t Value;
    double At;  // us
};

std::vector<TFrame> PlayedFrames(const std::vector<TVirtualWaveDevice::TPlayedChunk>& Chunks) {
    std::vector<TFrame> out;
    for (const auto& c : Chunks) {
        std::size_t n = c.Bytes.size() / 2;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({std::uint16_t(c.Bytes[2 * i] | c.Bytes[2 * i + 1] << 8),
                           double(c.At.count()) - double(n - i) * 1e6 / Rate});
    }
    return out;
}

// What must play: the fed frames by index, -1 for a frame of silence.
using TExpected = std::vector<std::int64_t>;
void AppendSilence(TExpected& E, std::size_t N) {
    E.insert(E.end(), N, -1);
}
void AppendCount(TExpected& E, std::int64_t From, std::int64_t To) {
    for (std::int64_t n = From; n < To; ++n) E.push_back(n);
}

// Empty when Played is Expected frame for frame, else where they first differ.
std::string Difference(const std::vector<TFrame>& Played, const TExpected& Expected) {
    std::size_t n = std::min(Played.size(), Expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t want = Expected[i] < 0 ? 0 : Count(Expected[i]);
        if (Played[i].Value != want)
            return "frame " + std::to_string(i) + " is " + std::to_string(Played[i].Value) + ", expected " +
                   std::to_string(want);
    }
    if (Played.size() != Expected.size())
        return std::to_string(Played.size()) + " frames played, expected " + std::to_string(Expected.size());
    return {};
}

class PlaybackPolicyOnDevice : public VirtualDeviceTest {
protected:
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        Renew();
    }

    // A new device, asking for the margin, with room for 2 s of playback so that a write
    // never waits; tests that run several cases start each on one.
    void Renew() {
        Device = TVirtualWaveDevice::Create(2 * Rate);
        SetWaveBackend(Device);
        Device->SetPlaybackMargin(25ms);
    }

    // Writes block j of the fed signal (one header each) at clock reading Times[j], then
    // lets everything play out, a block's time at a time; what played, and the underruns
    // counted up to a block's time after the last write, before the writer's end runs the
    // device dry.
    struct TScheduled {
        std::vector<TFrame> Played;
        std::uint64_t Underruns = 0;
    };
    TScheduled PlayOnSchedule(const std::vector<microseconds>& Times) {
        TScheduled out;
        HWAVEOUT h = 0;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), Window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        std::deque<TBuffer> blocks;
        for (std::size_t j = 0; j < Times.size(); ++j) {
            AdvanceAndSettle(Times[j] - Device->Now());
            TBuffer& b = blocks.emplace_back(2 * Block);
            FillCount(b.Data, std::int64_t(j * Block));
            EXPECT_EQ(waveOutPrepareHeader(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            EXPECT_EQ(waveOutWrite(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        AdvanceAndSettle(BlockTime);
        std::uint64_t xruns = 0;
        EXPECT_EQ(tolvaneWaveOutGetXruns(h, &xruns), MMSYSERR_NOERROR);
        out.Underruns = Device->Underruns();
        EXPECT_EQ(xruns, out.Underruns);  // the services count what the device did
        for (int i = 0; i < 5; ++i) AdvanceAndSettle(BlockTime);
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
        Application->ProcessMessages();
        out.Played = PlayedFrames(Device->TakePlayed());
        return out;
    }

    // Ten blocks on time, block 5 Late.
    static std::vector<microseconds> OnTimeBut5(microseconds Late) {
        std::vector<microseconds> times;
        for (int j = 0; j < 10; ++j) times.push_back(j * BlockTime + (j == 5 ? Late : 0us));
        return times;
    }

    // The program's loop: capture fed with the signal, every block it hands over written to
    // playback as it comes, for Length of the clock. Beside the worker, a policy of the
    // test's own takes the same readings the worker does (the clock, what the device holds,
    // its underruns, read just before the write, while the worker waits for the block) and
    // its plans say exactly what must play; what did play is checked against that frame by
    // frame as it plays, and each frame's delay measured.
    struct TLoopResult {
        std::string Difference;  // where what played first differs from the signal with the plans carried out
        std::uint64_t Dropped = 0, Padded = 0, Restarts = 0, Underruns = 0;
        std::uint64_t Measured = 0;  // frames whose delay was measured
        // Of frames captured from CheckFrom on: the least and most that played ahead of
        // them (their time from capture to play less the one block capture gathers them
        // in), in us.
        double LeastAhead = std::numeric_limits<double>::infinity();
        double MostAhead = -std::numeric_limits<double>::infinity();
    };
    TLoopResult RunLoop(microseconds Length, microseconds CheckFrom, std::size_t Frames = Block) {
        const microseconds blockTime(std::int64_t(Frames) * 1000000 / Rate);
        TLoopResult result;
        TPlaybackPolicy shadow(Rate, {.Margin = 25ms});
        HWAVEIN in = 0;
        HWAVEOUT out = 0;
        EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), Window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), Window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        std::deque<TBuffer> inBlocks, outBlocks;
        std::vector<TBuffer*> idle;  // playback headers not queued
        for (int i = 0; i < 4; ++i) {
            TBuffer& b = inBlocks.emplace_back(2 * Frames);
            EXPECT_EQ(waveInPrepareHeader(in, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            EXPECT_EQ(waveInAddBuffer(in, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            TBuffer& o = outBlocks.emplace_back(2 * Frames);
            o.Header.dwUser = DWORD_PTR(&o);
            EXPECT_EQ(waveOutPrepareHeader(out, &o.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            idle.push_back(&o);
        }
        std::deque<std::int64_t> expected;  // what must play next, as in TExpected
        std::int64_t blocks = 0, fed = 0;
        auto feed = [&](std::int64_t N) {
            std::vector<char> bytes(std::size_t(N) * 2);
            FillCount(bytes, fed);
            fed += N;
            Device->FeedInput({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        };
        Window.OnNotice = [&](const TNotice& N) {
            if (N.Msg == MM_WOM_DONE) idle.push_back(reinterpret_cast<TBuffer*>(N.Header->dwUser));
            if (N.Msg != MM_WIM_DATA) return;
            ASSERT_FALSE(idle.empty());
            TBuffer* o = idle.back();
            idle.pop_back();
            std::memcpy(o->Data.data(), N.Header->lpData, o->Data.size());
            TPlan plan = shadow.BeginBlock(Device->Now(), Frames, true, std::int64_t(Device->PlaybackBuffered()),
                                           Device->Underruns());
            expected.insert(expected.end(), plan.Silence, -1);
            for (std::size_t j = plan.Skip; j < Frames; ++j)
                expected.push_back(blocks * std::int64_t(Frames) + std::int64_t(j));
            shadow.Wrote(Frames - plan.Skip);
            ++blocks;
            EXPECT_EQ(waveOutWrite(out, &o->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            EXPECT_EQ(waveInAddBuffer(in, N.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        };
        auto check = [&](const std::vector<TFrame>& Played) {
            for (const TFrame& f : Played) {
                if (!result.Difference.empty()) return;
                if (expected.empty()) {
                    result.Difference = "a frame played that was never written, at " + std::to_string(f.At) + " us";
                    return;
                }
                std::int64_t n = expected.front();
                expected.pop_front();
                std::uint16_t want = n < 0 ? 0 : Count(n);
                if (f.Value != want) {
                    result.Difference = "at " + std::to_string(f.At) + " us " + std::to_string(f.Value) +
                                        " played, expected " + std::to_string(want);
                    return;
                }
                double captured = double(n) * 1e6 / Rate;  // capture started at 0
                if (n < 0 || captured < double(CheckFrom.count())) continue;
                double ahead = f.At - captured - double(blockTime.count());
                result.LeastAhead = std::min(result.LeastAhead, ahead);
                result.MostAhead = std::max(result.MostAhead, ahead);
                ++result.Measured;
            }
        };
        feed(2 * std::int64_t(Frames));
        EXPECT_EQ(waveInStart(in), MMSYSERR_NOERROR);
        for (microseconds t = 0us; t < Length; t += blockTime) {
            feed(std::int64_t(Frames));
            AdvanceAndSettle(blockTime);
            check(PlayedFrames(Device->TakePlayed()));
            Window.Notices.clear();
            if (!result.Difference.empty()) break;
        }
        EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
        Window.OnNotice = nullptr;
        EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
        Application->ProcessMessages();  // the headers given back, before they go
        result.Dropped = shadow.DroppedFrames();
        result.Padded = shadow.PaddedFrames();
        result.Restarts = shadow.Restarts();
        result.Underruns = Device->Underruns();
        return result;
    }
};

TEST_F(PlaybackPolicyOnDevice, ABlockLateByLessThanTheMarginPlaysWithoutAGap) {
    // 25 ms late is the margin exactly: the device plays the last frame it held as the
    // block comes.
    for (microseconds late : {1ms, 20ms, 25ms}) {
        SCOPED_TRACE(late.count());
        Renew();
        TScheduled r = PlayOnSchedule(OnTimeBut5(late));
        EXPECT_EQ(r.Underruns, 0u);
        TExpected want;
        AppendSilence(want, std::size_t(Margin));
        AppendCount(want, 0, 10 * Block);
        EXPECT_EQ(Difference(r.Played, want), "");
    }
}

TEST_F(PlaybackPolicyOnDevice, ABlockLaterThanTheMarginIsOneUnderrunAndTheMarginAgain) {
    // Late by less than half a block, so the next block is no burst right behind it (a block
    // within half a block of the last is not judged on its own; a window takes that up).
    for (microseconds late : {26ms, 35ms, 49ms}) {
        SCOPED_TRACE(late.count());
        Renew();
        std::vector<microseconds> times = OnTimeBut5(late);
        TScheduled r = PlayOnSchedule(times);
        EXPECT_EQ(r.Underruns, 1u);
        // The margin again ahead of the late block. The next block, on time again, comes
        // with the lateness more ahead of it than the margin, and its start goes (the start
        // phase again).
        const std::int64_t lateFrames = late.count() * Rate / 1000000;
        TExpected want;
        AppendSilence(want, std::size_t(Margin));
        AppendCount(want, 0, 5 * Block);
        AppendSilence(want, std::size_t(Margin));
        AppendCount(want, 5 * Block, 6 * Block);
        AppendCount(want, 6 * Block + lateFrames, 10 * Block);
        ASSERT_EQ(Difference(r.Played, want), "");
        // From the late block on, every frame is heard the margin after it was due (its
        // block's write and its place in the block), to a frame. Frames played once the
        // writer has stopped, as the device runs dry, are left out: their chunk did not play
        // at a steady pace.
        int measured = 0;
        for (const TFrame& f : r.Played) {
            if (f.Value == 0 || f.At > double((times.back() + BlockTime).count())) continue;
            std::int64_t n = f.Value - 1;  // no wrap within these 8000 frames
            std::size_t j = std::size_t(n) / Block;
            if (j < 5) continue;
            double due = double(times[j].count()) + double(n % std::int64_t(Block)) * 1e6 / Rate;
            ++measured;
            if (std::abs(f.At - due - 25000.0) > 1e6 / Rate) {
                ADD_FAILURE() << "frame " << n << " heard " << f.At - due << " us after it was due";
                break;
            }
        }
        EXPECT_GE(measured, 3 * int(Block));
    }
}

TEST_F(PlaybackPolicyOnDevice, ASinkThatStartsLateIsBackAtTheMarginAfterTheStartPhase) {
    // The sink takes 1.5 s to start: what was written meanwhile would be delay for good.
    Device->SetPlaybackStartDelay(1500ms);
    // Blocks are planned from the first, which came at 0.1 s; the start phase ends at 5.1 s.
    TLoopResult r = RunLoop(20s, 5100ms);
    EXPECT_EQ(r.Difference, "");
    EXPECT_EQ(r.Underruns, 0u);
    EXPECT_EQ(r.Restarts, 1u);
    EXPECT_EQ(r.Padded, 0u);
    // Every block that came while the sink was starting was dropped whole: what it held
    // beyond the margin and the first block would have been delay for good.
    EXPECT_EQ(r.Dropped, 1500 * Rate / 1000);
    ASSERT_GT(r.Measured, 14 * Rate);
    // Within the policy's own StartTolerance (3 ms, far under the margin a block may come
    // late by, and a tenth of a block) and a frame's rounding: more would be delay the start
    // left for good; less would run the sink dry sooner than the margin promises.
    EXPECT_GE(r.LeastAhead, 25000.0 - 3000.0 - 125.0);
    EXPECT_LE(r.MostAhead, 25000.0 + 3000.0 + 125.0);
}

TEST_F(PlaybackPolicyOnDevice, OverAnHourAPlaybackClockOff300PpmStaysNearTheMarginLosingOnlyWhatThePolicyDrops) {
    // Over an hour 300 ppm is 1.08 s (8640 frames) for the policy to drop or make up, a
    // window (10 s) 3 ms. Blocks of 0.2 s keep the hour quick.
    for (double ppm : {300.0, -300.0}) {
        SCOPED_TRACE(ppm);
        Renew();
        Device->SetPlaybackClockPpm(ppm);
        TLoopResult r = RunLoop(3600s, 0us, 2 * Block);
        EXPECT_EQ(r.Difference, "");
        EXPECT_EQ(r.Underruns, 0u);
        EXPECT_EQ(r.Restarts, 1u);
        // All but what was dropped and what the device still holds at the end.
        ASSERT_GT(r.Measured, 3598 * std::uint64_t(Rate));
        // A fast sink is only ever made up with silence, a slow one only loses frames.
        EXPECT_EQ(ppm > 0 ? r.Dropped : r.Padded, 0u);
        EXPECT_GT(ppm > 0 ? r.Padded : r.Dropped, 0u);
        // The bound: the Tolerance (10 ms) the delay may stray by before a window acts, and
        // two windows of drift (6 ms): a window acts on its most (fast) or least (slow)
        // reading, its first, so the first window to act began up to one window's drift past
        // the Tolerance and ends a window's drift further; and the block the closing comes
        // at and the measuring (0.25 ms). At the least that leaves 8.75 ms ahead, far from
        // the sink running dry, which no frame may do anyway (every frame is checked against
        // the plans above, and no underrun counted); 16.25 ms either way is a change of
        // delay, not a sound, and the window corrects it.
        const double bound = 10000.0 + 2 * 3000.0 + 250.0;
        EXPECT_GE(r.LeastAhead, 25000.0 - bound);
        EXPECT_LE(r.MostAhead, 25000.0 + bound);
        // And corrected from the one side only: a fast sink never holds more than the
        // margin, a slow one never less.
        if (ppm > 0)
            EXPECT_LE(r.MostAhead, 25000.0 + 250.0);
        else
            EXPECT_GE(r.LeastAhead, 25000.0 - 250.0);
    }
}

}  // namespace
