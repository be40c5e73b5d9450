// The programs' command lines, with no sound server: help and version, usage errors,
// unknown devices, damaged files and paths that cannot be written. Each error is one line
// on standard error that begins with the program's name.
#include <gtest/gtest.h>

#include <fstream>

#include "../live/LiveSupport.h"
#include "AcmCodec.h"
#include "ToolProcess.h"
#include "WavFile.h"

namespace {

using Args = std::vector<std::string>;

const std::string Rec = TOLVANE_REC, Play = TOLVANE_PLAY, Monitor = TOLVANE_MONITOR, Program = TOLVANE_PROGRAM,
                  Formc = TOLVANE_FORMC;

std::string NameOf(const std::string& Path) {
    return std::filesystem::path(Path).filename().string();
}

// One line, begun with the program's name.
void ExpectOneLine(const TToolRun& R, const std::string& Program) {
    EXPECT_EQ(R.Err.rfind(NameOf(Program) + ": ", 0), 0u) << R.Err;
    ASSERT_FALSE(R.Err.empty());
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << R.Err;
}

class CommandLine : public ::testing::Test {
protected:
    TToolRun Run(const Args& A) { return RunTool(A, Temp.Path()); }
    std::string Write(const std::string& Name, const std::vector<std::uint8_t>& Bytes) {
        auto path = (Temp.Path() / Name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
        return path;
    }
    TTempDir Temp;
};

TEST_F(CommandLine, HelpAndVersionExitZero) {
    for (const std::string& p : {Rec, Play, Monitor, Program, Formc}) {
        TToolRun help = Run({p, "--help"});
        EXPECT_EQ(help.Status, 0) << p;
        EXPECT_EQ(help.Out.rfind("Usage: " + NameOf(p), 0), 0u) << help.Out;
        EXPECT_EQ(help.Err, "");
        TToolRun version = Run({p, "--version"});
        EXPECT_EQ(version.Status, 0) << p;
        EXPECT_EQ(version.Out, NameOf(p) + " " + TOLVANE_VERSION + "\n");
    }
}

TEST_F(CommandLine, ListFormatsPrintsEveryStandardFormat) {
    TToolRun r = Run({Rec, "--list-formats"});
    EXPECT_EQ(r.Status, 0);
    // GSM 6.10 has no size of a sample: what one takes on average, 13 kbit/s over 8000.
    EXPECT_NE(r.Out.find("gsm        8000 Hz ~1.6 bits 1 channel(s)   1625 bytes/s\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("pcm       48000 Hz   16 bits 2 channel(s) 192000 bytes/s\n"), std::string::npos) << r.Out;
    std::size_t lines = 0;
    for (char c : r.Out) lines += c == '\n';
    std::size_t formats = 0;
    for (const auto& tag : AcmFormatTags()) formats += AcmStandardFormats(tag.Tag).size();
    EXPECT_EQ(lines, formats);
}

TEST_F(CommandLine, UsageErrorsExitTwo) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{Rec}, "no file to record into"},
        {{Rec, "a.wav", "b.wav"}, "one file only"},
        {{Rec, "--format", "flac", "a.wav"}, "unknown format \"flac\""},
        {{Rec, "--format", "gsm", "--rate", "9000", "a.wav"}, "gsm is offered at 8000, 11025, 22050, 44100 Hz"},
        {{Rec, "--format", "gsm", "--channels", "2", "a.wav"}, "offered with 1 channel(s), not 2"},
        {{Rec, "--bits", "12", "a.wav"}, "pcm is offered at 8, 16 bits, not 12"},
        {{Rec, "--format", "gsm", "--bits", "16", "a.wav"}, "gsm has no sample size: --bits is for pcm"},
        // Blocks beyond these stall on the sound servers, which keep two seconds of capture.
        {{Rec, "--buffer-time", "2", "a.wav"}, "--buffer-time must be a number from 0.01 to 1, not \"2\""},
        {{Rec, "--seconds", "-1", "a.wav"}, "--seconds must be a number"},
        {{Rec, "--seconds=", "a.wav"}, "--seconds needs a value"},
        {{Rec, "--rate", "8k", "a.wav"}, "--rate must be a whole number"},
        {{Rec, "--bogus", "a.wav"}, "unknown option --bogus"},
        {{Rec, "--list-formats", "a.wav"}, "--list-formats takes no file"},
        {{Play}, "no file to play"},
        {{Play, "--device"}, "--device needs a value"},
        {{Play, "-", "-"}, "standard input (-) can be played once only"},
        {{Monitor, "extra"}, "unexpected operand \"extra\""},
        {{Monitor, "--buffer-time", "0"}, "--buffer-time must be a number from 0.01 to 0.3"},
        {{Monitor, "--buffer-time", "0.4"}, "--buffer-time must be a number from 0.01 to 0.3"},
        {{Formc}, "no command"},
        {{Formc, "compile", "a", "b"}, "unknown command \"compile\""},
        {{Formc, "to-text", "a.bin"}, "to-text takes IN.bin and OUT.dfm"},
        {{Formc, "embed", "1x", "a.bin", "a.cpp"}, "the resource name must be an identifier, not \"1x\""},
        {{Program, "--bogus"}, "unknown option --bogus"},
        {{Program, "--input"}, "--input needs a value"},
    };
    for (const auto& [args, reason] : cases) {
        TToolRun r = Run(args);
        EXPECT_EQ(r.Status, 2) << args[1 % args.size()];
        ExpectOneLine(r, args[0]);
        EXPECT_NE(r.Err.find(reason), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("--help"), std::string::npos) << r.Err;
    }
}

TEST_F(CommandLine, UnknownDeviceExitsOneNamingIt) {
    const std::string wav = Write("ok.wav", [] {
        auto f = MakePcmFormat(8000, 1, 16);
        auto b = WavHeader(f, 1600);
        b.resize(b.size() + 1600, 0);
        return b;
    }());
    const std::string nowhere = "tolvane-no-such-device";
    // A take that could not begin leaves the file of that name as it was.
    const std::string precious = Write("precious.wav", {'k', 'e', 'e', 'p'});
    const std::vector<Args> cases = {
        {Rec, "--device", nowhere, precious}, {Rec, "--device", nowhere, (Temp.Path() / "r.wav").string()},
        {Play, "--device=" + nowhere, wav},   {Monitor, "--input", nowhere},
        {Program, "--input", nowhere},        {Program, "--output", nowhere},
    };
    for (const Args& args : cases) {
        TToolRun r = Run(args);
        EXPECT_EQ(r.Status, 1) << args[1];
        ExpectOneLine(r, args[0]);
        EXPECT_NE(r.Err.find("\"" + nowhere + "\": snd_pcm_open: Unknown PCM " + nowhere), std::string::npos) << r.Err;
    }
    // A device that cannot record leaves no file behind, and touches none that is there.
    EXPECT_FALSE(std::filesystem::exists(Temp.Path() / "r.wav"));
    std::ifstream kept(precious, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "keep");
}

// With the system's own ALSA configuration and no card (this machine's, and a server's
// plugin not named), the sound library's lines are not shown: its reason is, once, in the
// tool's own line.
TEST_F(CommandLine, NoCardWithTheSystemConfigurationIsOneLineWithTheLibrarysReason) {
    const Args noServer = {"/usr/bin/env", "-u", "ALSA_CONFIG_PATH", "-u", "PULSE_SERVER", "-u", "PIPEWIRE_REMOTE"};
    const std::vector<Args> cases = {{Rec, "--seconds", "1", (Temp.Path() / "n.wav").string()}, {Monitor}};
    for (Args args : cases) {
        const std::string program = args[0];
        args.insert(args.begin(), noServer.begin(), noServer.end());
        TToolRun r = Run(args);
        if (r.Status == 0) GTEST_SKIP() << "the system's default device opened: this machine has sound";
        EXPECT_EQ(r.Status, 1);
        ExpectOneLine(r, program);
        EXPECT_EQ(r.Err.find("ALSA lib"), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(": cannot open the input: ALSA device \"default\": snd_pcm_open: "), std::string::npos)
            << r.Err;
    }
}

TEST_F(CommandLine, TheWindowWithoutADisplayIsOneLineAndExitsOne) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", Program},
         "tolvane: no display: DISPLAY is not set\n"},
        {{"/usr/bin/env", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "DISPLAY=:7391", Program},
         "tolvane: cannot open display :7391: "},
    };
    for (const auto& [args, line] : cases) {
        TToolRun r = Run(args);
        EXPECT_EQ(r.Status, 1) << r.Err;
        ExpectOneLine(r, Program);
        EXPECT_EQ(r.Err.rfind(line, 0), 0u) << r.Err;
    }
}

// The form compiler's errors give the file they are about and why.
TEST_F(CommandLine, FormCompilerErrorsNameTheFileAndSayWhy) {
    const std::string missing = (Temp.Path() / "nosuch.dfm").string();
    const std::string garbage = Write("garbage.dfm", {'g', 'a', 'r', 'b', 'a', 'g', 'e', '\n'});
    const std::string text = Write("ok.dfm", [] {
        std::string t = "object Form1: TForm1\nend\n";
        return std::vector<std::uint8_t>(t.begin(), t.end());
    }());
    const std::string nowhere = (Temp.Path() / "no-folder" / "out.bin").string();
    const std::vector<std::pair<Args, std::string>> cases = {
        {{Formc, "to-binary", missing, "out.bin"}, missing + ": cannot open: No such file or directory"},
        {{Formc, "to-binary", garbage, "out.bin"}, garbage + ": Line 1, column 1: expected 'object', found 'garbage'"},
        {{Formc, "to-text", garbage, "out.dfm"}, garbage + ": Form stream error at offset 0: expected the signature"},
        // The output's own name, not the input's.
        {{Formc, "to-binary", text, nowhere}, nowhere + ": cannot create: No such file or directory"},
        {{Formc, "to-binary", text, "/dev/full"}, "/dev/full: cannot write: No space left on device"},
    };
    for (const auto& [args, reason] : cases) {
        TToolRun r = Run(args);
        EXPECT_EQ(r.Status, 1) << r.Err;
        ExpectOneLine(r, Formc);
        EXPECT_EQ(r.Err.rfind("tolvane-formc: " + reason, 0), 0u) << r.Err;
    }
    // A device named as the output is left where it is.
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    TToolRun ok = Run({Formc, "to-binary", text, (Temp.Path() / "ok.bin").string()});
    EXPECT_EQ(ok.Status, 0) << ok.Err;
    EXPECT_EQ(ok.Err, "");
}

TEST_F(CommandLine, DamagedFilesArePlayedNotAtAll) {
    auto good = WavHeader(MakePcmFormat(8000, 1, 16), 1600);
    good.resize(good.size() + 1600, 0);
    // Cut inside its format chunk, before any audio.
    auto cut = good;
    cut.resize(30);
    // A recorder killed before it wrote its sizes: they say 0 bytes of audio, 1600 follow.
    auto unfinished = WavHeader(MakePcmFormat(8000, 1, 16), 0);
    unfinished.resize(unfinished.size() + 1600, 0);
    const std::string cutFile = Write("cut.wav", cut), unfinishedFile = Write("unfinished.wav", unfinished);
    const std::string goodFile = Write("good.wav", good);
    const std::vector<std::pair<Args, std::string>> cases = {
        {{Play, cutFile}, cutFile + ": truncated: chunk \"fmt \" at byte 12 says 18 bytes, 10 follow"},
        // The second file is damaged: nothing is played, not even the first.
        {{Play, "--device", "tolvane-no-such-device", goodFile, unfinishedFile},
         unfinishedFile + ": the data chunk at byte 38 says 0 bytes and 1600 bytes follow it: the file's sizes were "
                          "never filled in"},
        {{Play, (Temp.Path() / "missing.wav").string()},
         (Temp.Path() / "missing.wav").string() + ": No such file or directory"},
        // What is not a file says what it is.
        {{Play, "/dev/null"}, "/dev/null: not a WAV file (it is empty)"},
        {{Play, Temp.Path().string()}, Temp.Path().string() + ": is a folder"},
    };
    for (const auto& [args, reason] : cases) {
        TToolRun r = Run(args);
        EXPECT_EQ(r.Status, 1);
        ExpectOneLine(r, Play);
        EXPECT_EQ(r.Err, "tolvane-play: " + reason + "\n");
    }
}

TEST_F(CommandLine, PathThatCannotBeWrittenFailsBeforeTheDeviceOpens) {
    // The device does not exist either: the file's error comes first.
    TToolRun r = Run({Rec, "--device", "tolvane-no-such-device", "/nonexistent-folder/x.wav"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "tolvane-rec: /nonexistent-folder/x.wav: cannot create: No such file or directory\n");
}

}  // namespace
