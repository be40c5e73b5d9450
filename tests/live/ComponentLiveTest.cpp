// The waveform-audio services and the components through ALSA's "default" on the private
// sound server: a tone that pacat plays into sink "in" is what recording hears, and what
// is played is recorded from "out.monitor" by parec.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "AcmCodec.h"
#include "LiveComponents.h"
#include "LiveSupport.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr double Amplitude = 0.5;
const double ToneRms = Amplitude / std::sqrt(2.0);

double Seconds(TClock::duration D) {
    return std::chrono::duration<double>(D).count();
}

// A device's pace against the wall clock, 1 for real time. The nearest wrong rate a
// device could run at is 44.1 kHz taken for 48 (or the other way), 8.8% off; every other
// mix-up of the usual rates is further. BlockPace is true to a server's period over the
// run, under 1% here, and a late wakeup does not move it: 4% on either side holds on a
// loaded machine and still catches that mix-up.
void ExpectRealTimePace(double Pace) {
    EXPECT_GT(Pace, 0.96) << "the device delivers slower than real time";
    EXPECT_LT(Pace, 1.04) << "the device delivers faster than real time";
}

class LiveTest : public TLiveComponents<::testing::Test> {
protected:
    std::unique_ptr<TProbeChild> PlayIntoIn(double Frequency, double Length) {
        return ::PlayIntoIn(Temp.Path(), Frequency, Amplitude, Length);
    }

    // A recording of a sink's monitor by parec (48 kHz, 16-bit mono), with the clock
    // reading of its first sample, estimated from when its first bytes arrive.
    struct TRecording {
        std::unique_ptr<TProbeChild> Child;
        std::filesystem::path File;
        TClock::time_point Start;
    };
    TRecording Record(const char* Monitor, const char* Name) {
        TRecording r;
        r.File = Temp.Path() / Name;
        r.Child = std::make_unique<TProbeChild>(
            std::vector<std::string>{"parec", "--verbose", std::string("--device=") + Monitor, "--raw",
                                     "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=10"},
            r.File.string(), r.File.string() + ".log", std::string("recorder of ") + Monitor);
        auto deadline = TClock::now() + 5s;
        std::error_code ec;
        std::uintmax_t size = 0;
        while ((size = std::filesystem::file_size(r.File, ec)) == 0 || ec) {
            if (TClock::now() > deadline) {
                ADD_FAILURE() << "parec recorded nothing from " << Monitor;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        r.Start = TClock::now() - std::chrono::microseconds(std::int64_t(double(size) / 2 / 48000 * 1e6));
        return r;
    }
    // What R holds so far; it goes on recording.
    static std::vector<double> SoFar(const TRecording& R) {
        std::ifstream in(R.File, std::ios::binary);
        Bytes raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return Channel(raw.data(), raw.size() / 2, 1, 16, 0);
    }
    static std::vector<double> Samples(TRecording& R) {
        R.Child->Stop();
        return SoFar(R);
    }
    // Seconds from the recording's start to its first 10 ms louder than half the tone.
    static double Onset(const std::vector<double>& S) {
        for (std::size_t at = 0; at + 480 <= S.size(); at += 48)
            if (Rms(S, at, 480) > ToneRms / 2) return double(at) / 48000;
        return -1;
    }
    // Runs the message loop until R holds Length seconds from the tone's onset on; false if
    // it does not within LimitMs. The file is looked at again each 50 ms it grows.
    static bool PumpUntilHeardFor(const TRecording& R, double Length, int LimitMs) {
        std::uintmax_t looked = 0;
        return PumpUntil(
            [&] {
                std::uintmax_t size = FileSize(R.File);
                if (size < looked + 4800) return false;
                looked = size;
                auto s = SoFar(R);
                double on = Onset(s);
                return on >= 0 && double(s.size()) / 48000 >= on + Length;
            },
            LimitMs);
    }

    TTempDir Temp;
};

TEST_F(LiveTest, WaveInRecordsTheToneAtTheDevicesPace) {
    TNoticeWindow window;
    Bytes format = MakePcmFormat(8000, 1, 16);
    HWAVEIN h = 0;
    ASSERT_EQ(waveInOpen(&h, WAVE_MAPPER, format.data(), format.size(), window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    std::vector<std::vector<char>> blocks(4, std::vector<char>(1600));
    std::vector<WAVEHDR> headers(4);
    for (std::size_t i = 0; i < 4; ++i) {
        headers[i].lpData = blocks[i].data();
        headers[i].dwBufferLength = 1600;
        ASSERT_EQ(waveInPrepareHeader(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    auto tone = PlayIntoIn(1000, 3);
    std::vector<double> heard;
    std::vector<TClock::time_point> arrivals;
    window.OnNotice = [&](const TNotice& N) {
        if (N.Msg != MM_WIM_DATA) return;
        arrivals.push_back(TClock::now());
        auto s = Channel(reinterpret_cast<std::uint8_t*>(N.Header->lpData), N.Header->dwBytesRecorded / 2, 1, 16, 0);
        heard.insert(heard.end(), s.begin(), s.end());
        waveInAddBuffer(h, N.Header, sizeof(WAVEHDR));
    };
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    ASSERT_TRUE(PumpUntil([&] { return arrivals.size() >= 20; }, 10000));  // 2 s of 100-ms buffers
    window.OnNotice = nullptr;  // what the reset gives back stays out of the queue
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    Application->ProcessMessages();
    for (auto& hd : headers) EXPECT_EQ(waveInUnprepareHeader(h, &hd, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);

    ASSERT_EQ(tone->Dropouts(), 0) << tone->Trouble();
    // The last second holds the tone at its pitch and level.
    std::vector<double> last(heard.end() - 8000, heard.end());
    TTone t = MeasureTone(last, 8000, 1000);
    EXPECT_NEAR(t.Frequency, 1000, 10);
    EXPECT_NEAR(t.Rms, ToneRms, ToneRms * 0.1);
    ExpectRealTimePace(BlockPace(arrivals, 0.1));
}

TEST_F(LiveTest, WaveOutBlocksAreHeardOnTheOutputWhole) {
    TNoticeWindow window;
    Bytes format = MakePcmFormat(8000, 1, 16);
    HWAVEOUT h = 0;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, format.data(), format.size(), window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    auto rec = Record("out.monitor", "out.raw");
    Bytes tone = MakeTone(660, Amplitude, 8000, 1, 16, 8000);  // one second in ten blocks
    std::vector<WAVEHDR> headers(10);
    auto start = TClock::now();
    for (std::size_t i = 0; i < 10; ++i) {
        headers[i].lpData = reinterpret_cast<char*>(tone.data()) + i * 1600;
        headers[i].dwBufferLength = 1600;
        ASSERT_EQ(waveOutPrepareHeader(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(PumpUntil([&] { return window.Of(MM_WOM_DONE).size() == 10; }, 10000));
    for (auto& hd : headers) EXPECT_EQ(waveOutUnprepareHeader(h, &hd, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // Close plays out what the device still holds: nothing written is lost.
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    double took = Seconds(TClock::now() - start);
    ASSERT_TRUE(WaitForRecorded(rec.File, 0.1, 5s)) << "parec stopped recording";
    auto s = Samples(rec);
    ASSERT_EQ(rec.Child->Dropouts(), 0) << rec.Child->Trouble();
    const std::size_t loud = LoudBlocks(s, ToneRms / 2);
    EXPECT_NEAR(double(loud), 100, 4);  // 10-ms blocks: the whole second, once
    double on = Onset(s);
    ASSERT_GE(on, 0);
    std::vector<double> body(s.begin() + std::ptrdiff_t((on + 0.2) * 48000),
                             s.begin() + std::ptrdiff_t((on + 0.7) * 48000));
    TTone t = MeasureTone(body, 48000, 660);
    EXPECT_NEAR(t.Frequency, 660, 7);
    EXPECT_NEAR(t.Rms, ToneRms, ToneRms * 0.15);
    EXPECT_GT(took, 0.9);  // close returned once the second had played
}

// A compressed block longer than the device buffers, closed as soon as it is done, is heard
// to its last frame. Its header comes back once decoded, with the last batch of its sound
// still to be written; the close writes that out before it drains, however little of it
// each write takes. The last 10 ms are a tone of their own, so the recording shows where
// the sound ended.
TEST_F(LiveTest, ACompressedBlockClosedOnceDoneIsHeardToItsLastFrame) {
    std::vector<std::uint8_t> format;
    for (auto& f : AcmStandardFormats(WAVE_FORMAT_MULAW))
        if (ReadLE32(&f[4]) == 8000 && ReadLE16(&f[2]) == 1) format = f;
    ASSERT_FALSE(format.empty()) << "no mu-law format at 8 kHz mono";
    std::unique_ptr<IAcmCodec> codec;
    ASSERT_EQ(AcmOpenCodec(format.data(), format.size(), codec), MMSYSERR_NOERROR);
    // 3.69 s of 400 Hz and 10 ms of 1 kHz (10 whole cycles): a batch of 0.7 s is left to
    // write when the header comes back.
    constexpr std::size_t Frames = 29600, Mark = 80;
    Bytes pcm = MakeTone(400, Amplitude, 8000, 1, 16, Frames - Mark);
    Bytes mark = MakeTone(1000, Amplitude, 8000, 1, 16, Mark);
    pcm.insert(pcm.end(), mark.begin(), mark.end());
    const std::size_t pcmBlock = codec->PcmBlockBytes(), encBlock = codec->EncodedBlockBytes();
    std::vector<char> encoded(pcm.size() / pcmBlock * encBlock);
    for (std::size_t i = 0; i < pcm.size() / pcmBlock; ++i)
        codec->Encode(pcm.data() + i * pcmBlock, reinterpret_cast<std::uint8_t*>(encoded.data()) + i * encBlock);

    TNoticeWindow window;
    HWAVEOUT h = 0;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, format.data(), format.size(), window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    auto rec = Record("out.monitor", "mulaw.raw");
    WAVEHDR header{};
    header.lpData = encoded.data();
    header.dwBufferLength = DWORD(encoded.size());
    ASSERT_EQ(waveOutPrepareHeader(h, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_TRUE(PumpUntil([&] { return window.Of(MM_WOM_DONE).size() == 1; }, 10000));
    EXPECT_EQ(waveOutUnprepareHeader(h, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitForRecorded(rec.File, 0.1, 5s)) << "parec stopped recording";
    auto s = Samples(rec);
    ASSERT_EQ(rec.Child->Dropouts(), 0) << rec.Child->Trouble();

    // From the first to the last sample above half the tone's peak.
    std::size_t first = 0, last = 0;
    bool any = false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > Amplitude / 2) {
            if (!any) first = i;
            any = true;
            last = i;
        }
    ASSERT_TRUE(any) << "nothing was heard";
    // The whole 3.7 s: a sample of the resampler's ramp at either end is all it may differ
    // by, 2 ms. The cut this catches lost 0.64 s of it here (a file through the player, 10
    // to 40 ms).
    EXPECT_NEAR(double(last - first) / 48000, double(Frames) / 8000, 0.002) << "the end was cut";
    // What was heard last is the mark: 6 ms of it (whole cycles), 2 ms clear of its end,
    // where a resampler's ramp blurs it (ALSA's plug through PulseAudio).
    ASSERT_GE(last, 480u);
    std::vector<double> end(s.begin() + long(last - 384), s.begin() + long(last - 96));
    EXPECT_GT(MeasureTone(end, 48000, 1000).Purity, 0.8) << "the last 10 ms heard are not the last 10 ms written";
}

// A live writer (blocks at real-time pace, as a recording hands them over) stalls once,
// then hands over what was due in a burst, as the loop-through does after the window was
// busy: the stall is one gap, and the delay it added is dropped again as the policy's next
// window closes (10 s on), so the writer is heard at its margin again.
TEST_F(LiveTest, ALiveWritersStallIsOneGapAndItsDelayIsDroppedAgain) {
    TNoticeWindow window;
    Bytes format = MakePcmFormat(48000, 1, 16);
    HWAVEOUT h = 0;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, format.data(), format.size(), window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    auto rec = Record("out.monitor", "out.raw");
    sched_param p{};
    p.sched_priority = 20;  // the writer keeps its pace on a busy machine where granted
    pthread_setschedparam(pthread_self(), SCHED_RR, &p);

    // 17 s in blocks of 20 ms; block 300 (6 s in, past the first seconds' catch-up) comes
    // 120 ms late, and the blocks due meanwhile follow at once.
    constexpr std::size_t block = 960, blocks = 850, stalled = 300;
    const auto stall = 120ms;
    Bytes tone = MakeTone(440, Amplitude, 48000, 1, 16, block * blocks);
    std::vector<WAVEHDR> headers(blocks);
    const auto t0 = TClock::now();
    for (std::size_t i = 0; i < blocks; ++i) {
        auto due = t0 + i * 20ms;
        if (i == stalled) due += stall;
        std::this_thread::sleep_until(due);
        headers[i].lpData = reinterpret_cast<char*>(tone.data()) + i * block * 2;
        headers[i].dwBufferLength = DWORD(block * 2);
        ASSERT_EQ(waveOutPrepareHeader(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(PumpUntil([&] { return window.Of(MM_WOM_DONE).size() == blocks; }, 10000));
    std::uint64_t xruns = 0;
    EXPECT_EQ(tolvaneWaveOutGetXruns(h, &xruns), MMSYSERR_NOERROR);
    for (auto& hd : headers) EXPECT_EQ(waveOutUnprepareHeader(h, &hd, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    const auto closeFrom = TClock::now();
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    const double drained = Seconds(TClock::now() - closeFrom);
    p.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    ASSERT_TRUE(WaitForRecorded(rec.File, 0.1, 5s)) << "parec stopped recording";
    auto s = Samples(rec);
    ASSERT_EQ(rec.Child->Dropouts(), 0) << rec.Child->Trouble();

    EXPECT_GE(xruns, 1u) << "the stall ran the stream dry";
    // Heard: every 10-ms block written (1700) less the delay dropped, which is the stall
    // less the margin the stream had, 80 to 120 ms. Without the catch-up all 1700 are heard
    // (within 2 at the ends), so 6 fewer is beyond any edge effect.
    const std::size_t loud = LoudBlocks(s, ToneRms / 2);
    EXPECT_LE(loud, 1700u - 6) << "the delay the stall added was kept";
    EXPECT_GE(loud, 1700u - 15) << "more than the stall's delay was dropped";
    // Back at the margin, the close plays out what is left: the margin and a render of the
    // sink, within 120 ms; with the stall's delay kept it would take 100 ms longer.
    EXPECT_LT(drained, 0.12);
}

TEST_F(LiveTest, QuavelInDeliversBlocksOfTheToneAtRealTimePace) {
    auto* in = new TQuavelIN(Host.get());
    SetBytes(in->WaveFormat(), StoredPcmBlock());
    in->SetBuffers(6);
    in->SetABufferTime(0.2);
    std::vector<Bytes> blocks;
    std::vector<TClock::time_point> at;
    in->OnData = [&](TObject*, char* D, int N) {
        blocks.emplace_back(D, D + N);
        at.push_back(TClock::now());
    };
    auto tone = PlayIntoIn(1000, 4);
    in->Open();
    ASSERT_TRUE(PumpUntil([&] { return blocks.size() >= 12; }, 10000));
    in->Close();
    Application->ProcessMessages();
    for (const auto& b : blocks) EXPECT_EQ(b.size(), 3200u);
    ASSERT_EQ(tone->Dropouts(), 0) << tone->Trouble();
    auto s = Channel(blocks.back().data(), 1600, 1, 16, 0);
    TTone t = MeasureTone(s, 8000, 1000);
    EXPECT_NEAR(t.Frequency, 1000, 10);
    EXPECT_NEAR(t.Rms, ToneRms, ToneRms * 0.1);
    ExpectRealTimePace(BlockPace(at, 0.2));
}

TEST_F(LiveTest, ALoopFromQuavelInToQuavelOutPlaysTheToneABufferLater) {
    auto* in = new TQuavelIN(Host.get());
    auto* out = new TQuavelOut(Host.get());
    SetBytes(in->WaveFormat(), StoredPcmBlock());
    out->WaveFormat()->CopyFrom(in->WaveFormat());
    in->SetBuffers(6);
    in->SetABufferTime(0.2);
    in->OnData = [&](TObject*, char* D, int N) { out->Write(D, N); };
    int done = 0;
    out->OnDone = [&](TObject*) { ++done; };
    in->Open();
    out->Open();
    auto inRec = Record("in.monitor", "in.raw");
    auto outRec = Record("out.monitor", "out.raw");
    // The loop runs, and both recordings hold silence, before the tone: clear onsets.
    ASSERT_TRUE(
        PumpUntil([&] { return done >= 1 && FileSize(inRec.File) >= 19200 && FileSize(outRec.File) >= 19200; }, 10000))
        << "the loop played no block";
    auto tone = PlayIntoIn(880, 1.5);
    // The part of the output measured below.
    ASSERT_TRUE(PumpUntilHeardFor(outRec, 1.25, 10000)) << "the tone did not come out for 1.25 s";
    // The output reports the blocks it plays as the loop goes on.
    EXPECT_TRUE(PumpUntil([&] { return done > 10; }, 5000)) << "only " << done << " blocks were reported played";
    in->Close();
    out->Close();
    Application->ProcessMessages();
    auto sIn = Samples(inRec), sOut = Samples(outRec);
    for (const TProbeChild* probe : {tone.get(), inRec.Child.get(), outRec.Child.get()})
        ASSERT_EQ(probe->Dropouts(), 0) << probe->Trouble();
    double onIn = Onset(sIn), onOut = Onset(sOut);
    ASSERT_GE(onIn, 0);
    ASSERT_GE(onOut, 0) << "the tone never came out";
    double delay = Seconds(outRec.Start - inRec.Start) + onOut - onIn;
    std::printf("loop delay from \"in\" to \"out\": %.0f ms (buffers of 200 ms)\n", delay * 1000);
    RecordProperty("loop_delay_ms", int(delay * 1000));
    // A block (200 ms) is handed over once full and then played behind the output's margin
    // (25 ms on PulseAudio, 35 on PipeWire): 205 to 240 ms measured. The two recordings place
    // the onsets to about 20 ms, 30 on a loaded machine. A block played before it was full
    // comes out sooner than 170 ms; a block more of delay (400 ms and up) or the sink's
    // 100-ms render-ahead kept (325 ms and up) comes out later than 300 ms.
    EXPECT_GT(delay, 0.17) << "played before a whole block came in";
    EXPECT_LT(delay, 0.30) << "played later than a block and the margin";
    // The pitch, in 50-ms windows: a block later than the playback margin covers leaves a
    // short gap, which would bend a measurement across it.
    std::vector<double> pitches;
    for (double at = onOut + 0.1; at + 0.05 < onOut + 1.2; at += 0.05) {
        std::vector<double> w(sOut.begin() + std::ptrdiff_t(at * 48000),
                              sOut.begin() + std::ptrdiff_t((at + 0.05) * 48000));
        pitches.push_back(MeasureTone(w, 48000, 880).Frequency);
    }
    std::sort(pitches.begin(), pitches.end());
    EXPECT_NEAR(pitches[pitches.size() / 2], 880, 9);
}

TEST_F(LiveTest, Gsm610IsRecordedInWholeBlocksAndPlaysBackAsTheTone) {
    auto* in = new TQuavelIN(Host.get());
    auto* out = new TQuavelOut(Host.get());
    SetBytes(in->WaveFormat(), StoredGsmBlock());
    out->WaveFormat()->CopyFrom(in->WaveFormat());
    in->SetBuffers(6);
    in->SetABufferTime(0.2);
    std::vector<int> sizes;
    in->OnData = [&](TObject*, char* D, int N) {
        sizes.push_back(N);
        out->Write(D, N);
    };
    in->Open();
    out->Open();
    auto rec = Record("out.monitor", "gsm.raw");
    auto tone = PlayIntoIn(500, 2.5);
    ASSERT_TRUE(PumpUntil([&] { return sizes.size() >= 12; }, 10000));
    // The part of the output measured below.
    ASSERT_TRUE(PumpUntilHeardFor(rec, 1.25, 10000)) << "the tone did not come out for 1.25 s";
    in->Close();
    out->Close();
    Application->ProcessMessages();
    for (int n : sizes) EXPECT_EQ(n, 325);  // five 65-byte blocks every 0.2 s
    auto s = Samples(rec);
    for (const TProbeChild* probe : {tone.get(), rec.Child.get()}) ASSERT_EQ(probe->Dropouts(), 0) << probe->Trouble();
    double on = Onset(s);
    ASSERT_GE(on, 0) << "the tone never came out";
    std::vector<double> pitches;
    for (double at = on + 0.1; at + 0.05 < on + 1.2 && (at + 0.05) * 48000 < double(s.size()); at += 0.05) {
        std::vector<double> w(s.begin() + std::ptrdiff_t(at * 48000), s.begin() + std::ptrdiff_t((at + 0.05) * 48000));
        pitches.push_back(MeasureTone(w, 48000, 500).Frequency);
    }
    ASSERT_FALSE(pitches.empty());
    std::sort(pitches.begin(), pitches.end());
    EXPECT_NEAR(pitches[pitches.size() / 2], 500, 10);
}

}  // namespace
