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

// At the default block and at the largest the option takes.
TEST_F(ToolsLive, MonitorLoopsTenSecondsWithoutADropout) {
    for (const char* bufferTime : {"0.2", "0.3"}) {
        SCOPED_TRACE(std::string("--buffer-time ") + bufferTime);
        auto tone = PlayIntoIn(440, 12);
        auto recorded = Temp.Path() / "out.raw";
        TChild parec({"parec", "--device=out.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                      "--latency-msec=10"},
                     recorded.string());
        ASSERT_TRUE(WaitForRecorded(recorded, 0.1, 5000ms)) << "parec records nothing";
        TToolProcess monitor({Monitor, "--buffer-time", bufferTime}, Temp.Path());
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
        for (std::size_t at = 0; at + 480 <= samples.size(); at += 480)
            loud.push_back(Rms(samples, at, 480) > threshold);
        auto first = std::find(loud.begin(), loud.end(), true);
        auto last = std::find(loud.rbegin(), loud.rend(), true).base();
        ASSERT_NE(first, loud.end()) << "the loop played nothing";
        EXPECT_GT((last - first) * 0.01, 9.0);
        std::ostringstream quiet;
        for (auto w = first; w != last; ++w)
            if (!*w) quiet << ' ' << double(w - first) * 0.01;
        EXPECT_EQ(quiet.str(), "") << "windows of silence inside the loop's tone, at (s after it starts):"
                                   << quiet.str();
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
        // The stated delay is a block's time and what the output plays ahead of it, which
        // the services hold at the server's margin (25 ms) within their 10-ms tolerance,
        // while the output keeps up, as it does here. The block of silence that starts
        // playback is taken up and never heard. The bounds leave out both a block too many
        // and a delay that leaves out the output's own.
        const int block = int(std::lround(std::atof(bufferTime) * 1000));
        int atBlock = 0;
        for (const auto& line : status) {
            const std::size_t at = line.find("  delay ");
            const int stated = at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 8);
            atBlock += stated >= block + 15 && stated <= block + 35;
        }
        EXPECT_GT(atBlock * 2, int(status.size())) << monitor.Err();
    }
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
    // A closed terminal (SIGHUP) finishes the file as Ctrl-C does.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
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

// --seconds is the take's length and when it ends, whatever the block: at the largest block
// the option takes, a take shorter than one block still ends on time, and one of a block
// and a bit does not wait for a second whole block.
TEST_F(ToolsLive, ATimedTakeEndsOnTimeAtEveryBlockSize) {
    auto tone = PlayIntoIn(600, 12);
    for (const char* bufferTime : {"0.2", "1"})
        for (double seconds : {0.4, 1.3}) {
            auto wav = Temp.Path() / "timed.wav";
            const auto start = TClock::now();
            TToolRun r = RunTool({Rec, "--buffer-time", bufferTime, "--seconds", std::to_string(seconds), wav.string()},
                                 Temp.Path());
            const double wall = std::chrono::duration<double>(TClock::now() - start).count();
            ASSERT_EQ(r.Status, 0) << r.Err;
            // The start (the device's open) and the stop's slack (a quarter second) come on
            // top; a take that waited for its block to fill would take a second more.
            EXPECT_LT(wall, seconds + 0.7) << "--buffer-time " << bufferTime << " --seconds " << seconds;
            std::vector<double> samples = SoxDecode(wav, 8000);
            EXPECT_EQ(samples.size(), std::size_t(std::lround(seconds * 8000))) << bufferTime;
            // All of it is the tone: the 10-ms windows of the take, less one at either end.
            EXPECT_GE(LoudSeconds(samples, 8000), seconds - 0.02) << bufferTime;
        }
}

// A file that cannot grow (its size limit here, a full disk alike) ends the take: the file
// holds the whole codec blocks it took, its header says so, and the line says why.
TEST_F(ToolsLive, AFileThatCannotGrowKeepsItsWholeBlocksAndSaysWhy) {
    auto tone = PlayIntoIn(600, 10);
    auto wav = Temp.Path() / "limited.wav";
    // 8 KiB: about 5 s of GSM, which the 65-byte blocks do not fill evenly.
    const std::string command = "ulimit -f 8; exec '" + Rec + "' --format gsm --seconds 30 '" + wav.string() + "'";
    const auto start = TClock::now();
    TToolRun r = RunTool({"/bin/bash", "-c", command}, Temp.Path(), 30);
    EXPECT_LT(std::chrono::duration<double>(TClock::now() - start).count(), 8) << "the take went on past the limit";
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err.rfind("tolvane-rec: " + wav.string() + ": cannot write: File too large; the take ends there", 0),
              0u)
        << r.Err;
    EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << r.Err;
    Bytes file = ReadFile(wav);
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(ParseWav(file.data(), file.size(), info, error)) << error;
    EXPECT_GT(info.DataSize, 7000u);
    EXPECT_EQ(info.DataSize % 65, 0u);
    EXPECT_EQ(info.DataOffset + info.DataSize + (info.DataSize & 1), file.size());
    EXPECT_LE(file.size(), 8u * 1024);
    EXPECT_EQ(info.FactSamples, info.DataSize / 65 * 320);
    std::vector<double> samples = SoxDecode(wav, 8000);
    EXPECT_EQ(samples.size(), info.FactSamples);
    EXPECT_GE(LoudSeconds(samples, 8000), samples.size() / 8000.0 - 0.05);
}

// A server that dies mid-take ends the take there, with exit status 1: the file is
// complete with what came before, and one line says why. The take never spans the outage.
TEST_F(ToolsLive, ATakeEndsWhereItsServerDied) {
    std::unique_ptr<TPrivateServer> server;
    try {
        server = std::make_unique<TPrivateServer>();
    } catch (const std::exception& e) {
        GTEST_FAIL() << e.what();
    }
    auto scoped = server->Use();
    auto tone = PlayIntoIn(600, 20);
    auto wav = Temp.Path() / "lost.wav";
    TToolProcess rec({Rec, "--seconds", "30", wav.string()}, Temp.Path());
    const std::uintmax_t header = WavHeader(MakePcmFormat(8000, 1, 16), 0).size();
    auto deadline = TClock::now() + 5s;
    while (FileSize(wav) < header + 16000) {
        ASSERT_LT(TClock::now(), deadline) << "no second recorded";
        std::this_thread::sleep_for(5ms);
    }
    server->Kill();
    const auto killed = TClock::now();
    EXPECT_EQ(rec.Wait(10), 1) << rec.Err();
    EXPECT_LT(std::chrono::duration<double>(TClock::now() - killed).count(), 2.0);
    EXPECT_EQ(rec.Err().rfind("tolvane-rec: the input was lost (ALSA device \"default\": ", 0), 0u) << rec.Err();
    EXPECT_NE(rec.Err().find("); " + wav.string() + " keeps the "), std::string::npos) << rec.Err();
    EXPECT_EQ(rec.Err().find('\n'), rec.Err().size() - 1) << rec.Err();
    Bytes file = ReadFile(wav);
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(ParseWav(file.data(), file.size(), info, error)) << error;
    EXPECT_EQ(info.DataOffset + info.DataSize, file.size());
    std::vector<double> samples = SoxDecode(wav, 8000);
    // A second at least was recorded before the kill, and nothing after it can be.
    EXPECT_GE(samples.size(), 8000u);
    EXPECT_LE(samples.size(), 8000u * 3);
    EXPECT_GE(LoudSeconds(samples, 8000), samples.size() / 8000.0 - 0.05);
}

// tolvane-monitor over a server that dies and comes back: one line says it is gone (not one
// per attempt to reach it again), one that the sound is back, and the loop goes on.
TEST_F(ToolsLive, MonitorSaysOnceThatTheServerIsGoneAndOnceThatTheSoundIsBack) {
    std::unique_ptr<TPrivateServer> server;
    try {
        server = std::make_unique<TPrivateServer>();
    } catch (const std::exception& e) {
        GTEST_FAIL() << e.what();
    }
    auto scoped = server->Use();
    auto tone = PlayIntoIn(600, 20);
    TToolProcess monitor({Monitor}, Temp.Path());
    std::this_thread::sleep_for(2s);
    server->Kill();
    // Three seconds gone: six attempts to reach it again.
    std::this_thread::sleep_for(3s);
    server->Revive();
    tone = PlayIntoIn(600, 20);
    std::this_thread::sleep_for(4s);
    monitor.Signal(SIGINT);
    ASSERT_EQ(monitor.Wait(), 0) << monitor.Err();
    std::istringstream lines(monitor.Err());
    std::vector<std::string> said;
    std::string lastStatus;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("tolvane-monitor: level ", 0) == 0)
            lastStatus = line;
        else
            said.push_back(line);
    ASSERT_EQ(said.size(), 2u) << monitor.Err();
    EXPECT_EQ(said[0].rfind("tolvane-monitor: ALSA device \"default\": ", 0), 0u) << said[0];
    EXPECT_EQ(said[1].rfind("tolvane-monitor: the sound is back, after ", 0), 0u) << said[1];
    // The loop carries the tone again.
    double db = -100;
    ASSERT_EQ(std::sscanf(lastStatus.c_str(), "tolvane-monitor: level %lf dBFS", &db), 1) << lastStatus;
    EXPECT_NEAR(db, -6.0, 1.0);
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

namespace {

// tolvane-play of files as others write them, heard on "out.monitor": how long the sound
// lasts, its gaps (5-ms windows below a tenth of the median inside it) and its level
// against sox's own decoding of the same file.
struct THeard {
    double Seconds = 0;        // from the first loud 5-ms window to the last
    std::vector<double> Gaps;  // where (s after the sound begins) a window falls silent
    double LevelDb = 0;        // RMS of the sound, 0.1 s in from either end
};

THeard Listen(const std::vector<double>& Samples) {
    constexpr std::size_t Window = 240;  // 5 ms at 48 kHz
    std::vector<double> rms;
    for (std::size_t at = 0; at + Window <= Samples.size(); at += Window) rms.push_back(Rms(Samples, at, Window));
    THeard h;
    // The tone is at half of full scale (RMS 0.35); sound is a tenth of that or more.
    const double floor = Amplitude / std::sqrt(2.0) / 10;
    auto first = std::find_if(rms.begin(), rms.end(), [&](double r) { return r > floor; });
    auto last = std::find_if(rms.rbegin(), rms.rend(), [&](double r) { return r > floor; }).base();
    if (first == rms.end()) return h;
    h.Seconds = double(last - first) * 0.005;
    std::vector<double> sorted(first, last);
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (auto w = first; w != last; ++w)
        if (*w < median / 10) h.Gaps.push_back(double(w - first) * 0.005);
    const std::size_t from = std::size_t(first - rms.begin()) * Window + 4800;
    const std::size_t to = std::size_t(last - rms.begin()) * Window;
    if (to > from + 4800) h.LevelDb = 20 * std::log10(Rms(Samples, from, to - from));
    return h;
}

// RMS in dB of samples, 0.1 s in from either end.
double LevelDb(const std::vector<double>& Samples, unsigned Rate) {
    const std::size_t edge = Rate / 10;
    if (Samples.size() < 3 * edge) return -INFINITY;
    return 20 * std::log10(Rms(Samples, edge, Samples.size() - 2 * edge));
}

class ToolsLivePlay : public ToolsLive {
protected:
    // Runs Command (a shell line) while parec records "out.monitor"; the samples heard,
    // until what had reached the sink when the command returned.
    std::vector<double> PlayAndRecord(const std::string& Command, TToolRun& Run) {
        auto recorded = Temp.Path() / "out.raw";
        TChild parec({"parec", "--device=out.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                      "--latency-msec=10"},
                     recorded.string());
        EXPECT_TRUE(WaitForRecorded(recorded, 0.1, 5000ms)) << "parec records nothing";
        Run = RunTool({"/bin/bash", "-c", Command}, Temp.Path(), 60);
        // parec's latency is 10 ms; 30 ms of recording covers it.
        EXPECT_TRUE(WaitForRecorded(recorded, 0.03, 2000ms));
        parec.Stop();
        Bytes raw = ReadFile(recorded);
        return Channel(raw.data(), raw.size() / 2, 1, 16, 0);
    }

    std::string Make(const std::string& Name, const std::string& Command) {
        auto path = (Temp.Path() / Name).string();
        std::string command = Command;
        for (std::size_t at; (at = command.find("OUT")) != std::string::npos;) command.replace(at, 3, "'" + path + "'");
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    // Checks what was heard of a file of Seconds against sox's decoding of Reference.
    void ExpectHeard(const std::vector<double>& Samples, const std::string& Reference, unsigned Rate, double Seconds) {
        THeard h = Listen(Samples);
        // The whole file, no more: the 5-ms windows and parec's latency account for 30 ms.
        // A player that stretches the sound with gaps, or cuts its end, is off by far more
        // (a block of the player is 100 ms; the faults seen were 90 to 270 ms).
        EXPECT_NEAR(h.Seconds, Seconds, 0.03);
        std::ostringstream gaps;
        for (double g : h.Gaps) gaps << ' ' << g;
        EXPECT_EQ(gaps.str(), "") << "silent 5-ms windows inside the sound, at (s):" << gaps.str();
        // The server's mixing is at unit gain and its resampling flat at the tone: what
        // is heard is what sox decodes, to a hundredth of a dB. 0.1 dB is 1 %; a decoder
        // with another scale, a lost channel or clipping is off by far more.
        EXPECT_NEAR(h.LevelDb, LevelDb(SoxDecode(Reference, Rate), Rate), 0.1);
    }
};

// G.711 as sox and ffmpeg write it, at the rates and channels they are used at.
struct TG711Case {
    const char* Name;
    const char* Writer;  // sox or ffmpeg
    const char* Law;     // a-law or u-law
    unsigned Rate, Channels;
};
const TG711Case G711Cases[] = {
    {"sox_alaw_8k_mono", "sox", "a-law", 8000, 1},
    {"sox_alaw_22k_stereo", "sox", "a-law", 22050, 2},
    {"sox_alaw_44k_stereo", "sox", "a-law", 44100, 2},
    {"sox_mulaw_8k_mono", "sox", "u-law", 8000, 1},
    {"sox_mulaw_22k_stereo", "sox", "u-law", 22050, 2},
    {"sox_mulaw_44k_stereo", "sox", "u-law", 44100, 2},
    {"ffmpeg_alaw_8k_mono", "ffmpeg", "a-law", 8000, 1},
    {"ffmpeg_alaw_22k_stereo", "ffmpeg", "a-law", 22050, 2},
    {"ffmpeg_alaw_44k_stereo", "ffmpeg", "a-law", 44100, 2},
    {"ffmpeg_mulaw_8k_mono", "ffmpeg", "u-law", 8000, 1},
    {"ffmpeg_mulaw_22k_stereo", "ffmpeg", "u-law", 22050, 2},
    {"ffmpeg_mulaw_44k_stereo", "ffmpeg", "u-law", 44100, 2},
};

class ToolsLivePlayG711 : public ToolsLivePlay, public ::testing::WithParamInterface<TG711Case> {};

TEST_P(ToolsLivePlayG711, PlaysTheWholeFileWithoutAGapAtSoxsLevel) {
    const TG711Case& c = GetParam();
    const std::string rate = std::to_string(c.Rate), channels = std::to_string(c.Channels);
    const std::string law = c.Law;
    std::string command;
    if (std::string(c.Writer) == "sox")
        command = "sox -q -n -r " + rate + " -c " + channels + " -e " + law + " OUT synth 2 sine 440 vol 0.5";
    else
        command = "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=" + rate + ":d=2' -ac " +
                  channels + " -c:a " + (law == "a-law" ? "pcm_alaw" : "pcm_mulaw") + " OUT";
    const std::string wav = Make("g711.wav", command);
    TToolRun r;
    std::vector<double> heard = PlayAndRecord("'" + Play + "' '" + wav + "'", r);
    // A player that printed an error exits 1; one that did not, printed nothing.
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    ExpectHeard(heard, wav, c.Rate, 2.0);
}

INSTANTIATE_TEST_SUITE_P(G711, ToolsLivePlayG711, ::testing::ValuesIn(G711Cases),
                         [](const auto& I) { return std::string(I.param.Name); });

// The WAV files users have that are not the recorder's own, and the ways they reach the
// player: standard input, a process substitution.
struct TFileCase {
    const char* Name;
    const char* Make;  // writes OUT: the file sox decodes as the reference
    const char* Play;  // how it is played: PLAY the player, OUT the file
    unsigned Rate;
    double Seconds;
};
const TFileCase FileCases[] = {
    {"ffmpeg_ima_adpcm_22k_stereo",
     "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=22050:d=2' -ac 2 -c:a adpcm_ima_wav OUT",
     "PLAY OUT", 22050, 2.0},
    {"ffmpeg_ms_adpcm_44k_mono",
     "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2' -c:a adpcm_ms OUT", "PLAY OUT",
     44100, 2.0},
    {"sox_float32_44k_stereo", "sox -q -n -r 44100 -c 2 -e floating-point -b 32 OUT synth 2 sine 440 vol 0.5",
     "PLAY OUT", 44100, 2.0},
    {"ffmpeg_float64_48k_mono",
     "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=2' -c:a pcm_f64le OUT",
     "PLAY OUT", 48000, 2.0},
    {"ffmpeg_rf64",
     "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2' -ac 2 -rf64 always OUT",
     "PLAY OUT", 44100, 2.0},
    // ffmpeg streaming to a pipe: sizes of 0xFFFFFFFF, read as the stream comes.
    {"ffmpeg_streamed_to_standard_input", "sox -q -n -r 22050 -c 2 -b 16 OUT synth 2 sine 440 vol 0.5",
     "ffmpeg -nostdin -v error -i OUT -f wav - | PLAY -", 22050, 2.0},
    {"sox_streamed_to_standard_input", "sox -q -n -r 8000 -c 1 -e a-law OUT synth 2 sine 440 vol 0.5",
     "sox -q OUT -t wav - | PLAY -", 8000, 2.0},
    {"process_substitution", "sox -q -n -r 16000 -c 1 -e ima-adpcm OUT synth 2 sine 440 vol 0.5", "PLAY <(cat OUT)",
     16000, 2.0},
    {"dev_stdin_from_a_file", "sox -q -n -r 48000 -c 2 -b 16 OUT synth 2 sine 440 vol 0.5", "PLAY /dev/stdin < OUT",
     48000, 2.0},
    // sox writes 24 bits as WAVE_FORMAT_EXTENSIBLE.
    {"sox_24_bit_extensible_48k_stereo", "sox -q -n -r 48000 -c 2 -b 24 OUT synth 2 sine 440 vol 0.5", "PLAY OUT",
     48000, 2.0},
};

class ToolsLivePlayFiles : public ToolsLivePlay, public ::testing::WithParamInterface<TFileCase> {};

TEST_P(ToolsLivePlayFiles, PlaysTheWholeFileAtSoxsLevel) {
    const TFileCase& c = GetParam();
    const std::string wav = Make("file.wav", c.Make);
    std::string command = c.Play;
    command.replace(command.find("PLAY"), 4, "'" + Play + "'");
    command.replace(command.find("OUT"), 3, "'" + wav + "'");
    TToolRun r;
    std::vector<double> heard = PlayAndRecord(command, r);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    ExpectHeard(heard, wav, c.Rate, c.Seconds);
}

INSTANTIATE_TEST_SUITE_P(Files, ToolsLivePlayFiles, ::testing::ValuesIn(FileCases),
                         [](const auto& I) { return std::string(I.param.Name); });

// A file cut short, from a path and through a pipe: what is there plays, whole, and one
// line says so; that is no failure.
TEST_F(ToolsLivePlay, PlaysWhatACutShortFileHoldsAndSaysSoOnce) {
    const std::string whole = Make("whole.wav", "sox -q -n -r 8000 -c 1 -b 16 OUT synth 2 sine 440 vol 0.5");
    // 1.25 s of the 2 s: the header is 44 bytes.
    const std::string cut = Make("cut.wav", "head -c 20044 " + std::string("'") + whole + "' > OUT");
    const std::string note = "cut short: it holds 1.25 s of the 2.00 s its data chunk says; that much plays\n";
    for (const std::string& how : {"'" + Play + "' '" + cut + "'", "cat '" + cut + "' | '" + Play + "' -"}) {
        SCOPED_TRACE(how);
        TToolRun r;
        std::vector<double> heard = PlayAndRecord(how, r);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err, "tolvane-play: " + (how[0] == 'c' ? std::string("standard input") : cut) + ": " + note);
        ExpectHeard(heard, whole, 8000, 1.25);
    }
}

// A server that dies while a file plays: one line says so and where the file stopped, and
// the player ends there with exit status 1, not waiting on a server that may not come back.
TEST_F(ToolsLivePlay, EndsInOneLineWithExitOneWhenItsServerDies) {
    std::unique_ptr<TPrivateServer> server;
    try {
        server = std::make_unique<TPrivateServer>();
    } catch (const std::exception& e) {
        GTEST_FAIL() << e.what();
    }
    auto scoped = server->Use();
    const std::string wav = Make("long.wav", "sox -q -n -r 8000 -c 1 -b 16 OUT synth 20 sine 440 vol 0.5");
    TToolProcess player({Play, wav}, Temp.Path());
    std::this_thread::sleep_for(1s);
    server->Kill();
    const auto killed = TClock::now();
    EXPECT_EQ(player.Wait(10), 1) << player.Err();
    EXPECT_LT(std::chrono::duration<double>(TClock::now() - killed).count(), 3.0);
    EXPECT_EQ(player.Err().rfind("tolvane-play: the output was lost (ALSA device \"default\": ", 0), 0u)
        << player.Err();
    EXPECT_NE(player.Err().find("); " + wav + " stopped at 0:0"), std::string::npos) << player.Err();
    EXPECT_EQ(player.Err().find('\n'), player.Err().size() - 1) << player.Err();
}

}  // namespace
