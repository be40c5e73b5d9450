// The ALSA backend through its capture and playback streams against the private sound
// server: ALSA's "default" records the monitor of sink "in" and plays into sink "out". What
// is recorded is played by pacat, and what is played is recorded by parec, so each
// direction is checked by a peer that is not ours, on the server's own clock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "LiveStream.h"
#include "LiveSupport.h"
#include "WaveResolver.h"

// Test names and failure messages show the direction by name.
static void PrintTo(TWaveDirection D, std::ostream* Out) {
    *Out << (D == TWaveDirection::Capture ? "Capture" : "Playback");
}

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr double Amplitude = 0.5;  // of every test tone: -6 dB full scale
const double ToneRms = Amplitude / std::sqrt(2.0);

double Seconds(TClock::duration D) {
    return std::chrono::duration<double>(D).count();
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Interrupts a stream over and over once Limit has passed, so a transfer that would hang
// returns (and the test fails on Interrupted) instead of running into the test timeout.
class TWatchdog {
public:
    TWatchdog(IWaveStream& Stream, std::chrono::milliseconds Limit)
        : FThread([this, &Stream, Limit] {
              std::unique_lock lock(FLock);
              if (FDone.wait_for(lock, Limit, [this] { return FStop; })) return;
              while (!FDone.wait_for(lock, 100ms, [this] { return FStop; })) Stream.Interrupt();
          }) {}
    ~TWatchdog() {
        {
            std::lock_guard lock(FLock);
            FStop = true;
        }
        FDone.notify_all();
        FThread.join();
    }

private:
    std::mutex FLock;
    std::condition_variable FDone;
    bool FStop = false;
    std::thread FThread;  // last: starts once the rest is built
};

struct TFormatCase {
    const char* Name;
    TPcmFormat Format;
};

// The sample sizes the services open, each at a rate and channel count seen in practice.
const TFormatCase FormatCases[] = {
    {"U8Mono8000", {8000, 1, 8}},
    {"S16Stereo44100", {44100, 2, 16}},
    {"S24Mono48000", {48000, 1, 24}},
    {"S32Stereo96000", {96000, 2, 32}},
};

std::string CaseName(const testing::TestParamInfo<TFormatCase>& Info) {
    return Info.param.Name;
}
void PrintTo(const TFormatCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class AlsaLive : public testing::Test {
protected:
    void SetUp() override {
        const char* server = std::getenv("TOLVANE_SOUND_SERVER");
        if (!server || !*server || !std::getenv("PULSE_SERVER") || !std::getenv("ALSA_CONFIG_PATH"))
            GTEST_FAIL() << "The private sound server is not running (TOLVANE_SOUND_SERVER, PULSE_SERVER and "
                            "ALSA_CONFIG_PATH are not all set). scripts/test starts it; by hand: "
                            "scripts/sound-server run ctest --test-dir BUILD -L live";
    }

    std::unique_ptr<TProbeChild> PlayIntoIn(double Frequency, double Duration) {
        return ::PlayIntoIn(FTemp.Path(), Frequency, Amplitude, Duration);
    }

    // parec records the monitor of sink "out" into a file: 48 kHz, 16-bit mono. Returns
    // once it is delivering, so nothing played afterwards is missed.
    std::unique_ptr<TChild> RecordOut(const std::filesystem::path& File) {
        auto child = std::make_unique<TChild>(
            std::vector<std::string>{"parec", "--device=out.monitor", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=1", "--latency-msec=20"},
            File.string());
        auto deadline = TClock::now() + 5s;
        std::error_code ec;
        while (std::filesystem::file_size(File, ec) == 0 || ec) {
            if (TClock::now() > deadline) {
                ADD_FAILURE() << "parec recorded nothing from out.monitor within 5 s";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return child;
    }

    TTempDir FTemp;
};

// Writes all of Bytes, however the device splits it; false on an error or an interrupt.
bool WriteAll(IPlaybackStream& Stream, const std::vector<std::uint8_t>& Bytes, unsigned FrameBytes, std::size_t Block) {
    std::size_t frames = Bytes.size() / FrameBytes, done = 0;
    while (done < frames) {
        TStreamResult r = Stream.Write(Bytes.data() + done * FrameBytes, std::min(Block, frames - done));
        if (r.Error != MMSYSERR_NOERROR || r.Interrupted || r.Frames <= 0) {
            ADD_FAILURE() << "Write: error " << r.Error << ", interrupted " << r.Interrupted << ", frames " << r.Frames;
            return false;
        }
        done += std::size_t(r.Frames);
    }
    return true;
}

// ---- capture

class AlsaLiveCapture : public AlsaLive, public testing::WithParamInterface<TFormatCase> {};

TEST_P(AlsaLiveCapture, RecordsToneFromInMonitorInRightPitchAndLevelAtRealTimePace) {
    const TPcmFormat& f = GetParam().Format;
    auto player = PlayIntoIn(1000, 5);

    std::unique_ptr<ICaptureStream> stream;
    ASSERT_EQ(ResolveWaveBackend(LiveDevice())->OpenCapture(f, stream), MMSYSERR_NOERROR);
    ASSERT_EQ(stream->Start(0), MMSYSERR_NOERROR);
    TWatchdog watchdog(*stream, 6s);

    const std::size_t block = f.Rate / 50, frameBytes = f.FrameBytes();
    std::vector<std::uint8_t> recorded, buffer(block * frameBytes);
    std::size_t onset = 0;  // first frame of the tone
    bool heard = false;
    std::vector<double> audio;  // seconds recorded by each read's return, and when
    std::vector<TClock::time_point> readAt;
    auto deadline = TClock::now() + 5s;
    // Until the tone has played 0.4 s and at least a second was recorded.
    while (!heard || recorded.size() / frameBytes < std::max<std::size_t>(onset + f.Rate * 2 / 5, f.Rate)) {
        ASSERT_LT(TClock::now(), deadline)
            << "no tone within 5 s; recorded " << recorded.size() / frameBytes << " frames";
        TStreamResult r = stream->Read(buffer.data(), block);
        ASSERT_EQ(r.Error, MMSYSERR_NOERROR);
        ASSERT_FALSE(r.Interrupted);
        ASSERT_GT(r.Frames, 0);
        ASSERT_LE(std::size_t(r.Frames), block);
        std::size_t before = recorded.size() / frameBytes;
        recorded.insert(recorded.end(), buffer.begin(), buffer.begin() + r.Frames * long(frameBytes));
        readAt.push_back(TClock::now());
        audio.push_back(double(recorded.size() / frameBytes) / f.Rate);
        if (!heard) {
            auto got = Channel(buffer.data(), std::size_t(r.Frames), f.Channels, f.BitsPerSample, 0);
            if (Rms(got, 0, got.size()) > ToneRms / 2) {
                heard = true;
                onset = before;
            }
        }
    }
    std::size_t frames = recorded.size() / frameBytes;
    ASSERT_EQ(player->Dropouts(), 0) << player->Trouble();

    // Real time as the server's clock makes it. The nearest wrong rate a stream could run at
    // is 44.1 kHz taken for 48 (or the other way), 8.8% off; StreamPace is true to a server's
    // period over the second, under 1% here (0.9995 to 1.0011 measured), and a late read
    // does not move it. 4% on either side holds on a loaded machine and catches the mix-up.
    const double pace = StreamPace(audio, readAt);
    EXPECT_GT(pace, 0.96) << "the stream records slower than real time";
    EXPECT_LT(pace, 1.04) << "the stream records faster than real time";

    // 0.2 s of the tone once it settled: a whole number (200) of its cycles.
    for (unsigned c = 0; c < f.Channels; ++c) {
        auto all = Channel(recorded.data(), frames, f.Channels, f.BitsPerSample, c);
        std::vector<double> window(all.begin() + long(onset + f.Rate / 10),
                                   all.begin() + long(onset + f.Rate / 10 + f.Rate / 5));
        TTone t = MeasureTone(window, f.Rate, 1000);
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_NEAR(t.Frequency, 1000, 10);
        EXPECT_NEAR(t.Rms, ToneRms, ToneRms * 0.1);
        EXPECT_NEAR(t.Mean, 0, 0.02);  // an 8-bit stream read as signed would sit far off
        EXPECT_GT(t.Purity, 0.9);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AlsaLiveCapture, testing::ValuesIn(FormatCases), CaseName);

TEST_F(AlsaLive, CaptureRecordsOnlyBetweenStartAndDrop) {
    const TPcmFormat f{48000, 1, 16};
    std::unique_ptr<ICaptureStream> stream;
    ASSERT_EQ(ResolveWaveBackend(LiveDevice())->OpenCapture(f, stream), MMSYSERR_NOERROR);
    std::vector<std::uint8_t> buffer(960 * 2);
    // A read is interrupted after Limit. Where nothing may be recorded, 300 ms of nothing
    // (15 times the 20 ms read) is the check; where audio must come, only a hang fails.
    auto read = [&](std::chrono::milliseconds Limit) {
        TWatchdog watchdog(*stream, Limit);
        return stream->Read(buffer.data(), 960);
    };

    TStreamResult r = read(300ms);
    EXPECT_TRUE(r.Interrupted) << "recorded " << r.Frames << " frames before Start";
    EXPECT_EQ(r.Frames, 0);

    ASSERT_EQ(stream->Start(0), MMSYSERR_NOERROR);
    ASSERT_EQ(stream->Start(0), MMSYSERR_NOERROR);  // a second Start changes nothing
    r = read(5s);
    EXPECT_FALSE(r.Interrupted);
    EXPECT_GT(r.Frames, 0);

    stream->Drop();
    r = read(300ms);
    EXPECT_TRUE(r.Interrupted) << "recorded " << r.Frames << " frames after Drop";

    ASSERT_EQ(stream->Start(0), MMSYSERR_NOERROR);
    r = read(5s);
    EXPECT_FALSE(r.Interrupted);
    EXPECT_GT(r.Frames, 0);
    EXPECT_EQ(r.Error, MMSYSERR_NOERROR);
}

// A reader away for longer than the device buffers (the window busy, no buffer queued)
// loses what came beyond them: one overrun, counted once it reads again, and none for a
// shorter absence. The absences are what is tested, so they are fixed times.
TEST_F(AlsaLive, CaptureNotReadForLongerThanItsBufferCountsOneOverrun) {
    const TPcmFormat f{48000, 1, 16};
    std::unique_ptr<ICaptureStream> stream;
    ASSERT_EQ(ResolveWaveBackend(LiveDevice())->OpenCapture(f, stream), MMSYSERR_NOERROR);
    ASSERT_EQ(stream->Start(960), MMSYSERR_NOERROR);
    TWatchdog watchdog(*stream, 15s);
    std::vector<std::uint8_t> buffer(960 * 2);
    // Reads Seconds of audio, as it comes.
    auto read = [&](double Seconds) {
        for (std::size_t got = 0; got < std::size_t(Seconds * 48000);) {
            TStreamResult r = stream->Read(buffer.data(), 960);
            ASSERT_EQ(r.Error, MMSYSERR_NOERROR);
            ASSERT_FALSE(r.Interrupted);
            got += std::size_t(r.Frames);
        }
    };
    std::this_thread::sleep_for(1s);
    read(1.5);
    EXPECT_EQ(stream->Xruns(), 0u) << "a second away is within the buffer";
    std::this_thread::sleep_for(3s);
    read(0.02);
    EXPECT_EQ(stream->Xruns(), 1u) << "three seconds away overran the buffer";
    read(3);
    EXPECT_EQ(stream->Xruns(), 1u) << "catching up is no second overrun";
}

// ---- playback

class AlsaLivePlayback : public AlsaLive, public testing::WithParamInterface<TFormatCase> {};

TEST_P(AlsaLivePlayback, WrittenToneIsHeardWholeOnOutMonitorAtRealTimePace) {
    const TPcmFormat& f = GetParam().Format;
    auto file = FTemp.Path() / "out.raw";
    auto recorder = RecordOut(file);

    std::unique_ptr<IPlaybackStream> stream;
    ASSERT_EQ(ResolveWaveBackend(LiveDevice())->OpenPlayback(f, stream), MMSYSERR_NOERROR);
    auto watchdog = std::make_unique<TWatchdog>(*stream, 6s);

    // One second of 660 Hz, played out to its end.
    const unsigned frameBytes = f.FrameBytes();
    auto tone = MakeTone(660, Amplitude, f.Rate, f.Channels, f.BitsPerSample, f.Rate);
    const std::size_t block = f.Rate / 100;
    // The margin of silence first, as the services play it: the stream plays what it is
    // given from the first frame, and a sink that starts on 10 ms runs dry at once.
    std::vector<std::uint8_t> margin(std::size_t(f.Rate * stream->PlaybackMargin().count() / 1000000) * frameBytes,
                                     f.BitsPerSample == 8 ? 0x80 : 0);
    ASSERT_TRUE(WriteAll(*stream, margin, frameBytes, margin.size() / frameBytes));
    auto start = TClock::now();
    ASSERT_TRUE(WriteAll(*stream, tone, frameBytes, block));
    stream->Drain();
    double elapsed = Seconds(TClock::now() - start);
    ASSERT_TRUE(WaitForRecorded(file, 0.1, 5s)) << "parec stopped recording";
    std::uint64_t xruns = stream->Xruns();
    watchdog.reset();
    stream.reset();
    ASSERT_TRUE(recorder->Stop()) << "parec ended before it was stopped";

    // A second of audio takes a second and the margin ahead of it to play out: Drain waits
    // for its end. Measured 1.005 to 1.035 s beyond the margin (PulseAudio's and PipeWire's
    // streams, and ALSA's through the server's plugin). A Drain that returns early is under
    // a second; a device 8.8% slow (44.1 kHz taken for 48) takes 1.088 s beyond the margin,
    // over the 1.08 that a loaded machine stays under (an underrun adds its gap, so it is
    // left out then; the pitch below catches a wrong rate anyway).
    EXPECT_GE(elapsed, 1.0) << "Drain returned before the second had played";
    const double ahead = double(margin.size() / frameBytes) / f.Rate;
    if (xruns == 0) {
        EXPECT_LT(elapsed - ahead, 1.08) << "the second took longer than it lasts to play";
    }

    auto bytes = ReadFile(file);
    auto heard = Channel(bytes.data(), bytes.size() / 2, 1, 16, 0);
    std::size_t onset = 0;
    // Every written frame played once: 100 blocks of 10 ms, give or take the two at the ends.
    // An underrun on a busy machine is reported, and its recovery may lose a little.
    std::size_t loud = LoudBlocks(heard, ToneRms / 2, &onset);
    if (xruns == 0)
        EXPECT_NEAR(double(loud), 100, 3);
    else
        EXPECT_NEAR(double(loud), 100, 15) << xruns << " underruns";
    ASSERT_GE(heard.size(), onset + 48000 * 3 / 10) << "the recording stops inside the tone";
    std::vector<double> window(heard.begin() + long(onset + 4800), heard.begin() + long(onset + 4800 + 9600));
    TTone t = MeasureTone(window, 48000, 660);
    EXPECT_NEAR(t.Frequency, 660, 6.6);
    EXPECT_NEAR(t.Rms, ToneRms, ToneRms * 0.1);
    EXPECT_GT(t.Purity, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Formats, AlsaLivePlayback, testing::ValuesIn(FormatCases), CaseName);

TEST_F(AlsaLive, UnderrunIsRecoveredCountedAndPlaybackGoesOn) {
    auto file = FTemp.Path() / "out.raw";
    auto recorder = RecordOut(file);
    const TPcmFormat f{48000, 1, 16};
    std::unique_ptr<IPlaybackStream> stream;
    ASSERT_EQ(ResolveWaveBackend(LiveDevice())->OpenPlayback(f, stream), MMSYSERR_NOERROR);
    auto watchdog = std::make_unique<TWatchdog>(*stream, 6s);

    // Each start plays the margin of silence first, as the services do after an underrun:
    // a sink that starts on 10 ms runs dry at once, and the server skips what comes late.
    std::vector<std::uint8_t> margin(std::size_t(48000 * stream->PlaybackMargin().count() / 1000000) * 2, 0);
    auto first = MakeTone(440, Amplitude, 48000, 1, 16, 4800);
    ASSERT_TRUE(WriteAll(*stream, margin, 2, margin.size() / 2));
    ASSERT_TRUE(WriteAll(*stream, first, 2, 480));
    std::uint64_t before = stream->Xruns();
    // Nothing written for far longer than the device buffers: it runs dry. The pause is
    // what is tested, so it is a fixed time.
    std::this_thread::sleep_for(500ms);
    auto second = MakeTone(440, Amplitude, 48000, 1, 16, 14400);
    ASSERT_TRUE(WriteAll(*stream, margin, 2, margin.size() / 2));
    ASSERT_TRUE(WriteAll(*stream, second, 2, 480));
    EXPECT_GT(stream->Xruns(), before);
    const std::uint64_t underruns = stream->Xruns() - before;
    stream->Drain();
    ASSERT_TRUE(WaitForRecorded(file, 0.1, 5s)) << "parec stopped recording";
    watchdog.reset();
    stream.reset();
    recorder->Stop();

    // Both parts were heard whole: 0.1 s + 0.3 s of tone, and silence between them. Each
    // part covers its 10-ms windows and, as it starts within one, may touch one more at
    // each end: 40 to 42. Starting again from the margin loses nothing, so one underrun
    // leaves one window of slack, under the 10 ms a sink that started short would skip.
    // More underruns come only on a busy machine, and each start again may lose a little.
    auto bytes = ReadFile(file);
    auto heard = Channel(bytes.data(), bytes.size() / 2, 1, 16, 0);
    std::size_t onset = 0;
    std::size_t loud = LoudBlocks(heard, ToneRms / 2, &onset);
    if (underruns == 1) {
        EXPECT_GE(loud, 39u) << "frames lost in the start again";
    } else {
        EXPECT_GE(loud, 34u) << underruns << " underruns";
    }
    EXPECT_LE(loud, 42u);
    ASSERT_GE(heard.size(), onset + 48000 * 3 / 10);
    EXPECT_LT(Rms(heard, onset + 48000 * 2 / 10, 4800), ToneRms / 4) << "no gap where the device ran dry";
}

TEST_F(AlsaLive, PlaybackTakesFramesAgainAfterDrop) {
    const TPcmFormat f{48000, 2, 16};
    std::unique_ptr<IPlaybackStream> stream;
    ASSERT_EQ(ResolveWaveBackend(LiveDevice())->OpenPlayback(f, stream), MMSYSERR_NOERROR);
    TWatchdog watchdog(*stream, 5s);
    auto tone = MakeTone(440, Amplitude, 48000, 2, 16, 4800);
    ASSERT_TRUE(WriteAll(*stream, tone, 4, 4800));
    stream->Drop();
    ASSERT_TRUE(WriteAll(*stream, tone, 4, 4800));
    EXPECT_EQ(stream->Xruns(), 0u) << "dropping is no underrun";
}

// A drop of a full buffer frees its room at once: a tone written right after it gets room
// and is heard promptly, and nothing of what was dropped plays on.
TEST_F(AlsaLive, ToneWrittenAfterDropOfFullBufferIsHeardAtOnce) {
    auto file = FTemp.Path() / "out.raw";
    auto recorder = RecordOut(file);
    const TPcmFormat f{48000, 1, 16};
    std::unique_ptr<IPlaybackStream> stream;
    ASSERT_EQ(ResolveWaveBackend(LiveDevice())->OpenPlayback(f, stream), MMSYSERR_NOERROR);
    auto watchdog = std::make_unique<TWatchdog>(*stream, 5s);

    // 400 Hz and 1 kHz: whole cycles in each 10-ms window, so each window tells them apart.
    std::vector<std::uint8_t> margin(std::size_t(48000 * stream->PlaybackMargin().count() / 1000000) * 2, 0);
    ASSERT_TRUE(WriteAll(*stream, margin, 2, margin.size() / 2));
    // Written until a write comes back short (the buffer is full), then kept full for a
    // while, each write waiting for the room that playing made, so that the recording holds
    // some of this tone to mark where the drop came.
    const auto start = TClock::now();
    constexpr std::size_t Chunk = 4800;
    std::size_t written = 0;
    std::optional<TClock::time_point> fullAt;
    while (!fullAt || TClock::now() - *fullAt < 300ms) {
        ASSERT_LT(written, 48000u * 20) << "no write came back short in 20 s of audio";
        auto part = MakeTone(400, Amplitude, 48000, 1, 16, Chunk, written);
        TStreamResult r = stream->Write(part.data(), Chunk);
        ASSERT_FALSE(r.Error != MMSYSERR_NOERROR || r.Interrupted || r.Frames <= 0)
            << "Write: error " << r.Error << ", interrupted " << r.Interrupted << ", frames " << r.Frames;
        written += std::size_t(r.Frames);
        if (!fullAt && std::size_t(r.Frames) < Chunk) fullAt = TClock::now();
    }
    const double beforeDrop = Seconds(TClock::now() - start);
    stream->Drop();
    // Again from the margin, as the services start after a drop.
    ASSERT_TRUE(WriteAll(*stream, margin, 2, margin.size() / 2)) << "no room after the drop";
    ASSERT_TRUE(WriteAll(*stream, MakeTone(1000, Amplitude, 48000, 1, 16, 14400), 2, 480));
    stream->Drain();
    ASSERT_TRUE(WaitForRecorded(file, 0.1, 5s)) << "parec stopped recording";
    const std::uint64_t xruns = stream->Xruns();
    watchdog.reset();
    stream.reset();
    ASSERT_TRUE(recorder->Stop()) << "parec ended before it was stopped";

    // Each 10-ms window of the recording: which tone it holds, if any.
    auto bytes = ReadFile(file);
    auto heard = Channel(bytes.data(), bytes.size() / 2, 1, 16, 0);
    auto holds = [&](std::size_t At, double Frequency) {
        std::vector<double> w(heard.begin() + long(At), heard.begin() + long(At + 480));
        TTone t = MeasureTone(w, 48000, Frequency);
        return t.Rms > ToneRms / 2 && t.Purity > 0.8;
    };
    constexpr std::size_t None = ~std::size_t(0);
    std::size_t first400 = None, end400 = None, first1000 = None, windows1000 = 0;
    for (std::size_t at = 0; at + 480 <= heard.size(); at += 480) {
        if (holds(at, 400)) {
            if (first400 == None) first400 = at;
            end400 = at + 480;
        }
        if (holds(at, 1000)) {
            if (first1000 == None) first1000 = at;
            ++windows1000;
        }
    }
    ASSERT_NE(first400, None) << "the tone that filled the buffer was not heard";
    ASSERT_NE(first1000, None) << "the tone written after the drop was not heard";
    // The dropped tone stops at the drop: it played for as long as the test wrote it (from
    // its first write to the drop), not on for what the buffer held when it was dropped.
    // 100 ms over is a drop that let a tenth of a second or more of the dropped audio
    // through, or a buffer that played out.
    EXPECT_LE(double(end400 - first400) / 48000, beforeDrop + 0.1) << "what was dropped played on";
    // The end of the dropped tone marks the drop and the write in the recording: the new
    // tone follows within 100 ms (the margin, and what the device holds ahead, 20 to 40
    // ms). A write that waited for room the drop did not free comes seconds later, or not
    // at all.
    EXPECT_LE(double(first1000) - double(end400), 0.1 * 48000) << "the tone came late after the drop";
    // Heard whole: 30 windows, the two at its ends shared with silence. An underrun on a
    // busy machine is reported and may cost a few.
    if (xruns == 0)
        EXPECT_GE(windows1000, 28u);
    else
        EXPECT_GE(windows1000, 20u) << xruns << " underruns";
}

// ---- interrupt

// Suspends sink "in" (and so the monitor that "default" records) for the scope.
class TSuspendIn {
public:
    TSuspendIn() { FOk = std::system("pactl suspend-sink in 1") == 0; }
    ~TSuspendIn() {
        if (std::system("pactl suspend-sink in 0") != 0) ADD_FAILURE() << "could not resume sink in";
    }
    bool Ok() const { return FOk; }

private:
    bool FOk;
};

TEST_F(AlsaLive, InterruptWakesReadBlockedOnSilentDeviceWithoutSpinning) {
    std::unique_ptr<ICaptureStream> stream;
    const TPcmFormat f{48000, 2, 16};
    std::vector<std::uint8_t> buffer(960 * f.FrameBytes());
    {
        // Suspended before the stream connects, the source delivers nothing, so a read of
        // the running stream waits in poll on the PCM.
        TSuspendIn suspended;
        ASSERT_TRUE(suspended.Ok());
        ASSERT_EQ(ResolveWaveBackend(LiveDevice())->OpenCapture(f, stream), MMSYSERR_NOERROR);
        ASSERT_EQ(stream->Start(0), MMSYSERR_NOERROR);
        std::atomic<bool> sent{false}, done{false};
        TClock::time_point sentAt{};
        std::thread interrupter([&] {
            // The read waits this long before it is interrupted: the time over which its
            // CPU use is measured, so a fixed one.
            std::this_thread::sleep_for(400ms);
            sentAt = TClock::now();
            sent = true;
            stream->Interrupt();
            // A read the interrupt did not wake ends when audio flows again, and fails below.
            for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
            if (!done && std::system("pactl suspend-sink in 0") != 0) ADD_FAILURE() << "could not resume sink in";
        });
        double cpu = ThreadCpuSeconds();
        auto start = TClock::now();
        TStreamResult r;
        // Anything the source held when it was suspended may come first.
        do r = stream->Read(buffer.data(), 960);
        while (r.Frames > 0 && !sent);
        // A server's stream hands over what had come when the interrupt came, and the
        // interrupt ends the next read, so nothing recorded is lost at a stop; where the
        // source does not stop for a suspend (PipeWire), that is one read more.
        if (r.Frames > 0) r = stream->Read(buffer.data(), 960);
        auto returned = TClock::now();
        cpu = ThreadCpuSeconds() - cpu;
        done = true;
        interrupter.join();

        EXPECT_TRUE(r.Interrupted);
        EXPECT_EQ(r.Frames, 0);
        EXPECT_EQ(r.Error, MMSYSERR_NOERROR);
        EXPECT_TRUE(sent) << "the read returned before anyone interrupted it";
        EXPECT_LT(Seconds(returned - sentAt), 1.0) << "the interrupt did not wake the read promptly";
        // Blocked, not busy: the waiting thread used a small share of the time it waited.
        EXPECT_LT(cpu, 0.1 * Seconds(returned - start));
    }
    // The stream goes on once the device delivers again.
    TWatchdog watchdog(*stream, 5s);
    TStreamResult r = stream->Read(buffer.data(), 960);
    EXPECT_FALSE(r.Interrupted);
    EXPECT_EQ(r.Error, MMSYSERR_NOERROR);
    EXPECT_GT(r.Frames, 0);
}

class AlsaLiveDirection : public AlsaLive, public testing::WithParamInterface<TWaveDirection> {};

std::string DirectionName(const testing::TestParamInfo<TWaveDirection>& Info) {
    return Info.param == TWaveDirection::Capture ? "Capture" : "Playback";
}

TEST_P(AlsaLiveDirection, InterruptBeforehandEndsOnlyTheNextTransferAtOnce) {
    const TPcmFormat f{48000, 1, 16};
    TLiveStream stream;
    ASSERT_EQ(stream.Open(*ResolveWaveBackend(LiveDevice()), GetParam(), f), MMSYSERR_NOERROR);
    if (stream.Capture) {
        ASSERT_EQ(stream.Capture->Start(0), MMSYSERR_NOERROR);
    }
    std::vector<std::uint8_t> buffer(960 * 2);
    stream->Interrupt();
    stream->Interrupt();  // two before a transfer still end only one

    auto start = TClock::now();
    TStreamResult r = stream.Move(buffer.data(), 960);
    EXPECT_TRUE(r.Interrupted);
    EXPECT_EQ(r.Frames, 0);
    EXPECT_LT(Seconds(TClock::now() - start), 0.5);

    TWatchdog watchdog(*stream, 5s);
    r = stream.Move(buffer.data(), 960);
    EXPECT_FALSE(r.Interrupted);
    EXPECT_EQ(r.Error, MMSYSERR_NOERROR);
    EXPECT_GT(r.Frames, 0);
}

// ---- the device goes away

TEST_P(AlsaLiveDirection, VanishedServerEndsTransfersWithAnErrorAndStreamStaysSafe) {
    std::unique_ptr<TPrivateServer> server;
    try {
        server = std::make_unique<TPrivateServer>();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    auto scoped = server->Use();
    const TPcmFormat f{48000, 1, 16};
    auto backend = ResolveWaveBackend(LiveDevice());
    TLiveStream stream;
    ASSERT_EQ(stream.Open(*backend, GetParam(), f), MMSYSERR_NOERROR);
    if (stream.Capture) {
        ASSERT_EQ(stream.Capture->Start(0), MMSYSERR_NOERROR);
    }
    std::vector<std::uint8_t> buffer(960 * 2);
    TStreamResult r;
    {
        TWatchdog watchdog(*stream, 5s);
        r = stream.Move(buffer.data(), 960);
    }
    ASSERT_EQ(r.Error, MMSYSERR_NOERROR);
    ASSERT_FALSE(r.Interrupted);
    ASSERT_GT(r.Frames, 0);

    server->Kill();
    // Transfers end with an error within a few seconds; one that hangs is interrupted.
    auto worker = std::async(std::launch::async, [&] {
        auto deadline = TClock::now() + 5s;
        TStreamResult last;
        while (TClock::now() < deadline) {
            last = stream.Move(buffer.data(), 960);
            if (last.Error != MMSYSERR_NOERROR || last.Interrupted) break;
        }
        return last;
    });
    if (worker.wait_for(10s) != std::future_status::ready) {
        while (worker.wait_for(100ms) != std::future_status::ready) stream->Interrupt();
        FAIL() << "a transfer on the vanished server hung";
    }
    r = worker.get();
    EXPECT_NE(r.Error, MMSYSERR_NOERROR);
    EXPECT_FALSE(r.Interrupted);
    EXPECT_EQ(r.Frames, 0);

    // Once failed, it stays failed at once; Drop, Start and closing are safe.
    r = stream.Move(buffer.data(), 960);
    EXPECT_NE(r.Error, MMSYSERR_NOERROR);
    stream->Drop();
    if (stream.Capture) {
        EXPECT_NE(stream.Capture->Start(0), MMSYSERR_NOERROR);
    }
    stream.Reset();

    // With no server to reach, there is no device.
    EXPECT_EQ(stream.Open(*backend, GetParam(), f), MMSYSERR_NODRIVER);
    EXPECT_FALSE(stream);
}

INSTANTIATE_TEST_SUITE_P(Directions, AlsaLiveDirection,
                         testing::Values(TWaveDirection::Capture, TWaveDirection::Playback), DirectionName);

// ---- open errors

struct TOpenCase {
    const char* Name;
    const char* Device;
    TWaveDirection Direction;
    TPcmFormat Format;
    MMRESULT Expected;
};

const TOpenCase OpenCases[] = {
    {"UnknownCaptureDevice", "tolvane-no-such-device", TWaveDirection::Capture, {48000, 2, 16}, MMSYSERR_NODRIVER},
    {"UnknownPlaybackDevice", "tolvane-no-such-device", TWaveDirection::Playback, {48000, 2, 16}, MMSYSERR_NODRIVER},
    // The device refuses these while setting hardware parameters.
    {"MoreChannelsThanTheDeviceHas", "default", TWaveDirection::Capture, {48000, 64, 16}, WAVERR_BADFORMAT},
    {"RateBeyondTheDevice", "default", TWaveDirection::Playback, {10000000, 1, 16}, WAVERR_BADFORMAT},
    // No ALSA sample format stands for it.
    {"TwelveBitSamples", "default", TWaveDirection::Capture, {48000, 1, 12}, WAVERR_BADFORMAT},
};

void PrintTo(const TOpenCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class AlsaLiveOpen : public AlsaLive, public testing::WithParamInterface<TOpenCase> {};

TEST_P(AlsaLiveOpen, FailsWithCodeAndNoStream) {
    const TOpenCase& c = GetParam();
    TLiveStream stream;
    EXPECT_EQ(stream.Open(*ResolveWaveBackend(c.Device), c.Direction, c.Format), c.Expected);
    EXPECT_FALSE(stream);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlsaLiveOpen, testing::ValuesIn(OpenCases),
                         [](const testing::TestParamInfo<TOpenCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
