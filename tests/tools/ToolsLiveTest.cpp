// The tools on the private sound server (scripts/sound-server): what is played into sink
// "in" is what the default input records, and what the default output plays is recorded
// from "out.monitor". sox decodes what tolvane-rec writes and writes what tolvane-play
// plays, as a peer that shares no code with them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "../live/LiveSupport.h"
#include "ToolProcess.h"
#include "WavFile.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const std::string Rec = TOLVANE_REC, Play = TOLVANE_PLAY, Monitor = TOLVANE_MONITOR, Program = TOLVANE_PROGRAM;
constexpr double Amplitude = 0.5;

Bytes ReadFile(const std::filesystem::path& File) {
    std::ifstream in(File, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ToolsLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TOLVANE_SOUND_SERVER") || !std::getenv("PULSE_SERVER") || !std::getenv("ALSA_CONFIG_PATH"))
            GTEST_FAIL() << "The private sound server is not running; scripts/test starts it, or by hand: "
                            "scripts/sound-server run ctest --test-dir BUILD -L live";
    }

    std::unique_ptr<TChild> PlayIntoIn(double Frequency, double Length) {
        auto child = ::PlayIntoIn(Temp.Path(), Frequency, Amplitude, Length);
        std::this_thread::sleep_for(300ms);  // the tone has reached the sink before recording starts
        return child;
    }

    // 16-bit mono samples of a WAV file as sox decodes it, at Rate.
    std::vector<double> SoxDecode(const std::filesystem::path& Wav, unsigned Rate) {
        return Decode("sox -q '" + Wav.string() + "' -t raw -e signed-integer -b 16 -c 1 -r " + std::to_string(Rate));
    }

    // The same by ffmpeg, a second decoder that shares no code with sox or with ours.
    std::vector<double> FfmpegDecode(const std::filesystem::path& Wav, unsigned Rate) {
        return Decode("ffmpeg -nostdin -v error -y -i '" + Wav.string() + "' -f s16le -ac 1 -ar " +
                      std::to_string(Rate));
    }

    // Runs a decoder's command line with raw 16-bit mono output to a file named last, and
    // reads the samples back.
    std::vector<double> Decode(const std::string& Command) {
        auto raw = Temp.Path() / "decoded.raw";
        std::string command = Command + " '" + raw.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        Bytes b = ReadFile(raw);
        return Channel(b.data(), b.size() / 2, 1, 16, 0);
    }

    // Seconds of Samples (at Rate) in 10-ms windows louder than half the tone.
    static double LoudSeconds(const std::vector<double>& Samples, unsigned Rate = 48000) {
        const double threshold = Amplitude / std::sqrt(2.0) / 2;
        const std::size_t window = Rate / 100;
        std::size_t loud = 0;
        for (std::size_t at = 0; at + window <= Samples.size(); at += window)
            loud += Rms(Samples, at, window) > threshold;
        return loud * 0.01;
    }

    TTempDir Temp;
};

// The file's layout for a codec with whole blocks; that the sound is the tone is checked
// for every format below (ToolsLiveFormats).
TEST_F(ToolsLive, RecordsGsmInWholeBlocksWithTheirSampleCount) {
    auto tone = PlayIntoIn(700, 3);
    auto wav = Temp.Path() / "gsm.wav";
    TToolRun r = RunTool({Rec, "--format", "gsm", "--seconds", "1.5", wav.string()}, Temp.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");  // no status line: standard error is not a terminal

    Bytes file = ReadFile(wav);
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(ParseWav(file.data(), file.size(), info, error)) << error;
    EXPECT_EQ(info.Fields.FormatTag, 0x31);
    // 1.5 s as whole 65-byte blocks of 320 samples: 38 blocks.
    EXPECT_EQ(info.DataSize, 38u * 65);
    EXPECT_EQ(info.FactSamples, 38u * 320);
    // The fact chunk counts what a decoder gives.
    EXPECT_EQ(SoxDecode(wav, 8000).size(), info.FactSamples);
}

TEST_F(ToolsLive, PlaysImaAdpcmThatSoxWroteToTheEnd) {
    auto wav = Temp.Path() / "ima.wav";
    // sox writes IMA ADPCM in 256-byte blocks of 505 samples, with a fact chunk.
    std::string command = "sox -q -n -r 8000 -c 1 -e ima-adpcm '" + wav.string() + "' synth 1.5 sine 600 vol " +
                          std::to_string(Amplitude);
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto recorded = Temp.Path() / "out.raw";
    TChild parec({"parec", "--device=out.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                  "--latency-msec=10"},
                 recorded.string());
    ASSERT_TRUE(WaitForRecorded(recorded, 0.1, 5000ms)) << "parec records nothing";
    TToolRun r = RunTool({Play, wav.string()}, Temp.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    // What had reached the sink when the player returned, as far as parec has it (its
    // latency is 10 ms; 30 ms of recording covers it).
    ASSERT_TRUE(WaitForRecorded(recorded, 0.03, 2000ms));
    Bytes raw = ReadFile(recorded);
    std::vector<double> samples = Channel(raw.data(), raw.size() / 2, 1, 16, 0);
    // The whole 1.5 s was heard before the player returned: the 10-ms windows and parec's
    // latency account for 30 ms; the last codec block alone is 63 ms, and a close that
    // dropped what the device held would lose far more.
    EXPECT_GT(LoudSeconds(samples), 1.5 - 0.03);
    EXPECT_LT(LoudSeconds(samples), 1.5 + 0.03);
    // The pitch over the tone, 0.1 s in from either end of it.
    const double threshold = Amplitude / std::sqrt(2.0) / 2;
    std::size_t first = 0, last = 0;
    for (std::size_t at = 0; at + 480 <= samples.size(); at += 480)
        if (Rms(samples, at, 480) > threshold) {
            if (!first) first = at;
            last = at + 480;
        }
    ASSERT_GT(last, first + 9600);
    TTone t = MeasureTone(
        std::vector<double>(samples.begin() + long(first + 4800), samples.begin() + long(last - 4800)), 48000, 600);
    EXPECT_NEAR(t.Frequency, 600, 1.0);
    EXPECT_GT(t.Purity, 0.9);
}

TEST_F(ToolsLive, PlayDeviceChoosesTheSink) {
    // Played into sink "in" by name, the tone is what the default input records.
    auto wav = Temp.Path() / "tone.wav";
    ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 1 -b 16 '" + wav.string() + "' synth 2 sine 500 vol 0.5").c_str()),
              0);
    TToolProcess player({Play, "--device", "pulse:in", wav.string()}, Temp.Path());
    std::this_thread::sleep_for(300ms);
    auto rec = Temp.Path() / "rec.wav";
    TToolRun r = RunTool({Rec, "--rate", "48000", "--seconds", "1", rec.string()}, Temp.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(player.Wait(), 0) << player.Err();
    std::vector<double> samples = SoxDecode(rec, 48000);
    ASSERT_GE(samples.size(), 48000u);
    TTone t = MeasureTone(std::vector<double>(samples.begin(), samples.begin() + 48000), 48000, 500);
    EXPECT_NEAR(t.Frequency, 500, 1.0);
    EXPECT_GT(t.Purity, 0.9);
}

TEST_F(ToolsLive, MonitorLoopsTenSecondsWithoutADropout) {
    auto tone = PlayIntoIn(440, 12);
    auto recorded = Temp.Path() / "out.raw";
    TChild parec({"parec", "--device=out.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                  "--latency-msec=10"},
                 recorded.string());
    ASSERT_TRUE(WaitForRecorded(recorded, 0.1, 5000ms)) << "parec records nothing";
    TToolProcess monitor({Monitor}, Temp.Path());
    std::this_thread::sleep_for(10s);
    monitor.Signal(SIGINT);
    ASSERT_EQ(monitor.Wait(), 0) << monitor.Err();
    parec.Stop();

    // What was heard: the tone from the loop's start to its stop with no gap, in 10-ms
    // windows (a dropout of the output is silence of at least a few milliseconds, which
    // takes a window below half the tone's level).
    Bytes raw = ReadFile(recorded);
    std::vector<double> samples = Channel(raw.data(), raw.size() / 2, 1, 16, 0);
    const double threshold = Amplitude / std::sqrt(2.0) / 2;
    std::vector<bool> loud;
    for (std::size_t at = 0; at + 480 <= samples.size(); at += 480) loud.push_back(Rms(samples, at, 480) > threshold);
    auto first = std::find(loud.begin(), loud.end(), true);
    auto last = std::find(loud.rbegin(), loud.rend(), true).base();
    ASSERT_NE(first, loud.end()) << "the loop played nothing";
    EXPECT_GT((last - first) * 0.01, 9.0);
    std::ostringstream quiet;
    for (auto w = first; w != last; ++w)
        if (!*w) quiet << ' ' << double(w - first) * 0.01;
    EXPECT_EQ(quiet.str(), "") << "windows of silence inside the loop's tone, at (s after it starts):" << quiet.str();
    std::istringstream lines(monitor.Err());
    std::vector<std::string> status;
    for (std::string line; std::getline(lines, line);) status.push_back(line);
    // One line a second.
    ASSERT_GE(status.size(), 9u) << monitor.Err();
    ASSERT_LE(status.size(), 11u) << monitor.Err();
    for (const auto& line : status) {
        EXPECT_EQ(line.rfind("tolvane-monitor: level ", 0), 0u) << line;
        EXPECT_NE(line.find(" dropouts 0 "), std::string::npos) << line;
        EXPECT_NE(line.find(" xruns 0"), std::string::npos) << line;
    }
    // The tone is half of full scale: -6 dBFS at its peak, once the loop is running.
    double db = 0;
    ASSERT_EQ(std::sscanf(status.back().c_str(), "tolvane-monitor: level %lf dBFS", &db), 1) << status.back();
    EXPECT_NEAR(db, -6.0, 1.0);
}

TEST_F(ToolsLive, MonitorNamesAnOutputDeviceThatDoesNotOpen) {
    TToolRun r = RunTool({Monitor, "--output", "tolvane-no-such-device"}, Temp.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err,
              "tolvane-monitor: cannot open the output: ALSA device \"tolvane-no-such-device\": snd_pcm_open: "
              "Unknown PCM tolvane-no-such-device\n");
}

// A device another program holds, as a card's device is held: "held" is the server's, and
// one opener at a time may have each of its directions (tests/tools/ExclusivePcm.cpp).
TEST_F(ToolsLive, ADeviceAnotherProgramHoldsIsBusyInOneLineAndOpensOnceLetGo) {
    const std::filesystem::path config = Temp.Path() / "asound.conf";
    {
        std::ofstream out(config);
        out << "<" << std::getenv("ALSA_CONFIG_PATH") << ">\n"
            << "pcm_hook_type.tolvane_exclusive { lib \"" << TOLVANE_EXCLUSIVE_PCM
            << "\" install \"tolvane_exclusive_install\" }\n"
            << "pcm.held { type hooks slave.pcm \"pulse\" hooks.0 { type tolvane_exclusive hook_args.lock \""
            << (Temp.Path() / "held").string() << "\" } }\n";
    }
    TScopedEnv alsa("ALSA_CONFIG_PATH", config.string());
    auto tone = PlayIntoIn(440, 20);

    auto holding = Temp.Path() / "holding.wav";
    TToolProcess holder({Rec, "--device", "held", holding.string()}, Temp.Path());
    const std::uintmax_t header = WavHeader(MakePcmFormat(8000, 1, 16), 0).size();
    auto deadline = TClock::now() + 5s;
    while (FileSize(holding) <= header) {
        ASSERT_LT(TClock::now(), deadline) << "the holder recorded nothing: " << holder.Err();
        std::this_thread::sleep_for(2ms);
    }

    const std::string busy = "ALSA device \"held\": snd_pcm_open: Device or resource busy\n";
    const std::string second = (Temp.Path() / "second.wav").string();
    struct TBusyCase {
        std::vector<std::string> Argv;
        std::string Err;
    };
    const TBusyCase cases[] = {
        {{Rec, "--device", "held", "--seconds", "1", second}, "tolvane-rec: cannot open the input: " + busy},
        {{Monitor, "--input", "held"}, "tolvane-monitor: cannot open the input: " + busy},
        {{Program, "--input", "held"}, "tolvane: cannot open the input: " + busy},
    };
    for (const TBusyCase& c : cases) {
        TToolRun r = RunTool(c.Argv, Temp.Path());
        EXPECT_EQ(r.Status, 1) << c.Argv[0];
        EXPECT_EQ(r.Err, c.Err);
    }
    // The other direction is free, as a card's playback side is while its capture is held.
    auto wav = Temp.Path() / "short.wav";
    ASSERT_EQ(std::system(("sox -q -n -r 8000 -c 1 -b 16 '" + wav.string() + "' synth 0.2 sine 440").c_str()), 0);
    TToolRun play = RunTool({Play, "--device", "held", wav.string()}, Temp.Path());
    EXPECT_EQ(play.Status, 0) << play.Err;

    // Once the holder has let go, the device is the next program's.
    holder.Signal(SIGINT);
    ASSERT_EQ(holder.Wait(), 0) << holder.Err();
    TToolRun rec = RunTool({Rec, "--device", "held", "--seconds", "1", second}, Temp.Path());
    ASSERT_EQ(rec.Status, 0) << rec.Err;
    std::vector<double> samples = SoxDecode(second, 8000);
    EXPECT_GT(LoudSeconds(samples, 8000), 0.5) << "the tone was not recorded through the device once let go";
}

TEST_F(ToolsLive, StopSignalLeavesAValidFileWithAllThatWasRecorded) {
    for (int signal : {SIGINT, SIGTERM}) {
        auto wav = Temp.Path() / ("stopped" + std::to_string(signal) + ".wav");
        // Blocks of a second, so a block lost at the stop (0.8 s here) is far beyond the
        // tolerance below.
        TToolProcess rec({Rec, "--buffer-time", "1", wav.string()}, Temp.Path());
        const std::uintmax_t header = WavHeader(MakePcmFormat(8000, 1, 16), 0).size();
        auto deadline = TClock::now() + 5s;
        while (FileSize(wav) <= header) {
            ASSERT_LT(TClock::now(), deadline) << "no block recorded";
            std::this_thread::sleep_for(2ms);
        }
        // The first block (1 s) is in: recording began a second before.
        auto first = TClock::now();
        std::this_thread::sleep_for(800ms);
        rec.Signal(signal);
        auto stopped = TClock::now();
        ASSERT_EQ(rec.Wait(), 0) << rec.Err();
        const double recorded = std::chrono::duration<double>(stopped - first).count() + 1.0;

        Bytes file = ReadFile(wav);
        TWavInfo info;
        std::string error;
        ASSERT_TRUE(ParseWav(file.data(), file.size(), info, error)) << error;
        EXPECT_EQ(info.DataOffset + info.DataSize, file.size());
        std::vector<double> samples = SoxDecode(wav, 8000);
        const double seconds = samples.size() / 8000.0;
        EXPECT_EQ(samples.size() * 2, info.DataSize);
        // What the device held at the stop is in the file, and may run a little ahead of
        // the clock here: the monitor source posts ahead of real time, and the first block
        // is seen once the recorder has written it, which a busy machine delays. A block
        // recorded twice would add a whole second, and the 0.8 s of the block being filled
        // at the stop, lost, would take that away.
        EXPECT_LE(seconds, recorded + 0.2);
        EXPECT_GE(seconds, recorded - 0.3);
    }
}

}  // namespace

namespace {

// Every format tolvane-rec offers, recorded from the tone and decoded by sox and by ffmpeg.
struct TRecCase {
    const char* Name;
    std::uint16_t Tag;
};
const TRecCase RecCases[] = {{"pcm", 0x0001},      {"gsm", 0x0031},  {"ima-adpcm", 0x0011},
                             {"ms-adpcm", 0x0002}, {"alaw", 0x0006}, {"mulaw", 0x0007}};

class ToolsLiveFormats : public ToolsLive, public ::testing::WithParamInterface<TRecCase> {};

TEST_P(ToolsLiveFormats, RecordingIsDecodedToTheToneBySoxAndFfmpeg) {
    // The tone outlasts the recording however long the tool takes to start on a loaded
    // machine; it ends with the test.
    auto tone = PlayIntoIn(700, 10);
    auto wav = Temp.Path() / "take.wav";
    TToolRun r = RunTool({Rec, "--format", GetParam().Name, "--seconds", "1.5", wav.string()}, Temp.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    Bytes file = ReadFile(wav);
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(ParseWav(file.data(), file.size(), info, error)) << error;
    EXPECT_EQ(info.Fields.FormatTag, GetParam().Tag);
    for (int decoder = 0; decoder < 2; ++decoder) {
        SCOPED_TRACE(decoder == 0 ? "sox" : "ffmpeg");
        std::vector<double> samples = decoder == 0 ? SoxDecode(wav, 8000) : FfmpegDecode(wav, 8000);
        ASSERT_GE(samples.size(), 8000u);
        // The last second, whole cycles of the tone. Every one of these codecs keeps the
        // pitch to a fraction of a cycle and the level to a few per cent; a wrong rate, a
        // wrong block layout or lost blocks would move the pitch, the purity or the power.
        std::vector<double> tail(samples.end() - 8000, samples.end());
        TTone t = MeasureTone(tail, 8000, 700);
        EXPECT_NEAR(t.Frequency, 700, 1.0);
        EXPECT_GT(t.Purity, 0.9);
        EXPECT_NEAR(t.Rms, Amplitude / std::sqrt(2.0), 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolsLiveFormats, ::testing::ValuesIn(RecCases), [](const auto& I) {
    std::string n = I.param.Name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

}  // namespace
