// The edges of what is played: a marked sound, its first part at one pitch and its last
// at another, played through the services (waveOutWrite, then a close that plays out what
// is left) and through tolvane-play, and recorded from "out.monitor". Each part must be
// heard at its whole length, with no gap: a start that loses frames shortens the first, a
// drain that ends early the second. Each case runs on the rig's server as it is, and on a
// server of its own whose sink "out" had no listener (an idle sink renders far ahead) until
// the recorder, a short-latency client, connected just before: the state in which a
// stream's start is most easily lost.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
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
constexpr double FirstHz = 440, SecondHz = 1000;
// The first part is longer than a second, so that a file plays well ahead of real time by its end;
// the whole is two seconds, a whole number of every codec's blocks at 8 kHz.
constexpr double FirstSeconds = 1.5, SecondSeconds = 0.5;
constexpr unsigned RecordRate = 48000;

struct TEdgeFormat {
    const char* Name;
    WORD Tag;
    unsigned Rate, Channels;
};

const TEdgeFormat Formats[] = {
    {"Pcm8000Mono", 1, 8000, 1}, {"Pcm44100Stereo", 1, 44100, 2}, {"ALaw", 6, 8000, 1},
    {"MuLaw", 7, 8000, 1},       {"Gsm610", 0x31, 8000, 1},       {"MsAdpcm", 2, 8000, 1},
};

enum class TPath { Services, Player };
enum class TRig { AsItIs, OutIdle };

struct TEdgeCase {
    TEdgeFormat Format;
    TPath Path;
    TRig Rig;
};

std::string CaseName(const testing::TestParamInfo<TEdgeCase>& Info) {
    const TEdgeCase& c = Info.param;
    return std::string(c.Format.Name) + (c.Path == TPath::Services ? "ByWaveOutWrite" : "ByTolvanePlay") +
           (c.Rig == TRig::AsItIs ? "" : "OnAnIdleSink");
}
void PrintTo(const TEdgeCase& C, std::ostream* Out) {
    *Out << C.Format.Name;
}

std::vector<TEdgeCase> Cases() {
    std::vector<TEdgeCase> cases;
    for (TRig rig : {TRig::AsItIs, TRig::OutIdle})
        for (TPath path : {TPath::Services, TPath::Player})
            for (const TEdgeFormat& f : Formats) cases.push_back({f, path, rig});
    return cases;
}

// The chooser's block for the format: what a recording of it carries in its file.
Bytes FormatBlock(const TEdgeFormat& F) {
    for (Bytes f : AcmStandardFormats(F.Tag))
        if (ReadLE32(&f[4]) == F.Rate && ReadLE16(&f[2]) == F.Channels && (F.Tag != 1 || ReadLE16(&f[14]) == 16))
            return f;
    return {};
}

// The marked sound in the format: FirstSeconds at FirstHz, then SecondSeconds at SecondHz, encoded
// whole, so that a compressed format's last block is full of the sound.
struct TMarked {
    Bytes Data;
    std::size_t Frames = 0;
};
TMarked MakeMarked(const Bytes& Block, const TEdgeFormat& F) {
    const std::size_t first = std::size_t(FirstSeconds * F.Rate), last = std::size_t(SecondSeconds * F.Rate);
    Bytes pcm = MakeTone(FirstHz, Amplitude, F.Rate, F.Channels, 16, first);
    Bytes second = MakeTone(SecondHz, Amplitude, F.Rate, F.Channels, 16, last);
    pcm.insert(pcm.end(), second.begin(), second.end());
    TMarked m;
    m.Frames = first + last;
    if (F.Tag == 1) {
        m.Data = std::move(pcm);
        return m;
    }
    std::unique_ptr<IAcmCodec> codec;
    if (AcmOpenCodec(Block.data(), Block.size(), codec) != MMSYSERR_NOERROR) return m;
    const std::size_t in = codec->PcmBlockBytes(), out = codec->EncodedBlockBytes();
    if (pcm.size() % in != 0) return m;  // the sound is made to fill whole codec blocks
    m.Data.resize(pcm.size() / in * out);
    for (std::size_t i = 0; i < pcm.size() / in; ++i) codec->Encode(pcm.data() + i * in, m.Data.data() + i * out);
    return m;
}

void PutLE32(Bytes& B, std::uint32_t V) {
    for (int i = 0; i < 4; ++i) B.push_back(std::uint8_t(V >> (8 * i)));
}
void PutChunk(Bytes& B, const char* Id, const Bytes& Body) {
    B.insert(B.end(), Id, Id + 4);
    PutLE32(B, std::uint32_t(Body.size()));
    B.insert(B.end(), Body.begin(), Body.end());
    if (Body.size() % 2) B.push_back(0);
}
// A WAV file as a recording of the format is written: its format block, a fact chunk with
// the frames of a compressed format, the data.
void WriteWav(const std::filesystem::path& Path, const Bytes& Block, const TMarked& M, bool Compressed) {
    Bytes body = {'W', 'A', 'V', 'E'};
    PutChunk(body, "fmt ", Block);
    if (Compressed) {
        Bytes fact;
        PutLE32(fact, std::uint32_t(M.Frames));
        PutChunk(body, "fact", fact);
    }
    PutChunk(body, "data", M.Data);
    Bytes file = {'R', 'I', 'F', 'F'};
    PutLE32(file, std::uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// Power of Frequency in S[From, From + Count) (Goertzel), per sample.
double PowerAt(const std::vector<double>& S, std::size_t From, std::size_t Count, double Frequency) {
    const double w = 2 * 3.14159265358979323846 * Frequency / RecordRate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = From; i < From + Count; ++i) {
        const double s0 = S[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(Count);
}

// What a recording holds of the marked sound, in seconds: how long each part was heard, and
// the longest run inside the sound quieter than half the tone's level.
struct THeard {
    double First = 0, Second = 0, Gap = 0;
    double GapAt = 0;  // where the longest quiet run began, from the sound's start
    bool Found = false;
};
// Judged on 5-ms windows a millisecond apart: a window is loud where its level is over half
// the tone's, so the sound's edges are found to within a millisecond or two (a window holds
// 2.2 periods of the lower tone, whose level then ripples by less than a tenth); a loud
// window is of the last part where SecondHz has the more power. Quiet windows within
// AroundTurn of the turn are no gap: GSM 6.10 itself dips there for 15 ms (sox's encoder
// of the same sound too), as its predictor takes up the new pitch.
THeard Judge(const std::vector<double>& S, double AroundTurn) {
    constexpr std::size_t Win = RecordRate / 200, Hop = RecordRate / 1000;
    THeard h;
    std::vector<bool> loud;
    std::optional<std::size_t> first, last, turn;
    for (std::size_t at = 0, i = 0; at + Win <= S.size(); at += Hop, ++i) {
        loud.push_back(Rms(S, at, Win) > ToneRms / 2);
        if (!loud.back()) continue;
        if (!first) first = i;
        last = i;
        if (!turn && PowerAt(S, at, Win, SecondHz) > PowerAt(S, at, Win, FirstHz)) turn = i;
    }
    if (!first || !turn) return h;
    const std::size_t skip = std::size_t(AroundTurn * RecordRate / Hop);
    std::size_t quiet = 0, longest = 0, longestAt = 0;
    for (std::size_t i = *first; i <= *last; ++i) {
        const bool excused = i + skip >= *turn && i <= *turn + skip;
        if (!loud[i] && !excused) {
            if (++quiet > longest) longest = quiet, longestAt = i + 1 - quiet;
        } else {
            quiet = 0;
        }
    }
    h.Found = true;
    h.First = double((*turn - *first) * Hop) / RecordRate;
    h.Second = double((*last + 1 - *turn) * Hop) / RecordRate;
    h.Gap = double(longest * Hop) / RecordRate;
    h.GapAt = double((longestAt - *first) * Hop) / RecordRate;
    return h;
}

class EdgeLive : public TLiveComponents<testing::TestWithParam<TEdgeCase>> {
protected:
    // parec on "out.monitor" at 48 kHz mono, asking for 20 ms: the short-latency client.
    // Returns once the server has its stream, so that nothing played afterwards is missed.
    // Its first audio is not waited for: an idle sink takes the new latency on only after a
    // while (up to 0.8 s here), and the sound is to start within that while.
    std::unique_ptr<TProbeChild> RecordOut(const std::filesystem::path& File) {
        const int before = SourceOutputs();
        auto r = std::make_unique<TProbeChild>(
            std::vector<std::string>{"parec", "--verbose", "--device=out.monitor", "--raw", "--format=s16le",
                                     "--rate=48000", "--channels=1", "--latency-msec=20"},
            File.string(), File.string() + ".log", "recorder of out.monitor");
        const auto deadline = TClock::now() + 5s;
        while (SourceOutputs() <= before) {
            if (TClock::now() > deadline) {
                ADD_FAILURE() << "parec did not connect to out.monitor within 5 s";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return r;
    }
    // The recording streams the server has, by its own tool (both servers speak it).
    static int SourceOutputs() {
        FILE* p = popen("pactl list short source-outputs 2>/dev/null", "r");
        if (!p) return -1;
        int lines = 0;
        for (int ch; (ch = std::fgetc(p)) != EOF;)
            if (ch == '\n') ++lines;
        return pclose(p) == 0 ? lines : -1;
    }

    // Through the services: headers of about 0.2 s, whole codec blocks each, written at
    // once, then a close once every one is done, which plays out what the device holds.
    void PlayByServices(const Bytes& Block, const TMarked& M) {
        TNoticeWindow window;
        HWAVEOUT h = 0;
        ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, Block.data(), Block.size(), window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        const std::size_t align = ReadLE16(&Block[12]);
        const std::size_t per = std::max<std::size_t>(1, ReadLE32(&Block[8]) / 5 / align) * align;
        std::vector<WAVEHDR> headers((M.Data.size() + per - 1) / per);
        bool written = true;
        for (std::size_t i = 0; i < headers.size() && written; ++i) {
            headers[i].lpData = const_cast<char*>(reinterpret_cast<const char*>(M.Data.data())) + i * per;
            headers[i].dwBufferLength = DWORD(std::min(per, M.Data.size() - i * per));
            EXPECT_EQ(waveOutPrepareHeader(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            written = waveOutWrite(h, &headers[i], sizeof(WAVEHDR)) == MMSYSERR_NOERROR;
            EXPECT_TRUE(written) << "waveOutWrite of header " << i;
        }
        const bool done = written && PumpUntil([&] { return window.Of(MM_WOM_DONE).size() == headers.size(); }, 10000);
        EXPECT_TRUE(done) << "not every header came back";
        // The headers live in this scope: what is still queued goes back before they go.
        if (!done) waveOutReset(h);
        for (auto& hd : headers) waveOutUnprepareHeader(h, &hd, sizeof(WAVEHDR));
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }

    void PlayByTolvanePlay(const std::filesystem::path& Wav) {
        pid_t pid = SpawnChild({TOLVANE_PLAY, "--device", LiveDevice(), Wav.string()}, "/dev/null");
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tolvane-play failed: status " << status;
    }

    // A second server of the rig's kind whose sink "out" has no listener, shared by the
    // cases that need it (starting one takes seconds); it goes with the suite.
    static TPrivateServer& IdleServer() {
        if (!FIdle) {
            TScopedEnv listen("TOLVANE_SOUND_SERVER_LISTEN", "in");
            try {
                FIdle = std::make_unique<TPrivateServer>();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                throw;
            }
        }
        return *FIdle;
    }
    static void TearDownTestSuite() { FIdle.reset(); }

    TTempDir Temp;
    static inline std::unique_ptr<TPrivateServer> FIdle;
};

TEST_P(EdgeLive, EveryFrameIsHeardFromTheFirstToTheLast) {
    const TEdgeCase& c = GetParam();
    const Bytes block = FormatBlock(c.Format);
    ASSERT_FALSE(block.empty()) << "the chooser offers no such format";
    const TMarked marked = MakeMarked(block, c.Format);
    ASSERT_FALSE(marked.Data.empty()) << "the sound could not be encoded";
    const auto wav = Temp.Path() / "marked.wav";
    WriteWav(wav, block, marked, c.Format.Tag != 1);

    std::vector<std::unique_ptr<TScopedEnv>> scoped;
    if (c.Rig == TRig::OutIdle) {
        scoped = IdleServer().Use();  // throws, and the case fails, where it cannot start
        // Nothing has played on the sink for a second: it renders far ahead again.
        std::this_thread::sleep_for(1s);
    }
    const auto recording = Temp.Path() / "out.raw";
    auto recorder = RecordOut(recording);
    // The sound starts while the sink changes its latency for the recorder, as where a call
    // has just begun.
    std::this_thread::sleep_for(300ms);
    if (c.Path == TPath::Services)
        PlayByServices(block, marked);
    else
        PlayByTolvanePlay(wav);
    if (HasFatalFailure()) return;
    // Both return once the last frame has been heard: a little more shows nothing follows.
    ASSERT_TRUE(WaitForRecorded(recording, 0.2, 5000ms)) << "parec stopped recording";
    ASSERT_TRUE(recorder->Stop()) << "parec ended before it was stopped";
    ASSERT_EQ(recorder->Dropouts(), 0) << recorder->Trouble();

    std::ifstream in(recording, std::ios::binary);
    Bytes raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const THeard heard = Judge(Channel(raw.data(), raw.size() / 2, 1, 16, 0), c.Format.Tag == 0x31 ? 0.04 : 0);
    ASSERT_TRUE(heard.Found) << "neither part of the sound was heard";
    std::printf("heard %.4f s and %.4f s of %.1f and %.1f s, longest gap %.3f s (at %.3f s)\n", heard.First,
                heard.Second, FirstSeconds, SecondSeconds, heard.Gap, heard.GapAt);
    // Each part within 10 ms of its length: the edges are found to a millisecond or two,
    // and a codec's onset and the turn between the tones take a few more (GSM's 20-ms
    // frames at most half a frame); the faults this is for lose 5 ms to a third of a
    // second, and the gap bound below catches any loss inside the sound.
    EXPECT_NEAR(heard.First, FirstSeconds, 0.010) << "the start was lost (or added to)";
    EXPECT_NEAR(heard.Second, SecondSeconds, 0.010) << "the end was lost (or added to)";
    EXPECT_EQ(heard.Gap, 0) << "a gap inside the sound";
}

INSTANTIATE_TEST_SUITE_P(Cases, EdgeLive, testing::ValuesIn(Cases()), CaseName);

}  // namespace
