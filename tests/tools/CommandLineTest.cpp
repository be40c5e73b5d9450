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

const std::string Rec = TOLVANE_REC, Play = TOLVANE_PLAY, Monitor = TOLVANE_MONITOR, Program = TOLVANE_PROGRAM;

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
    for (const std::string& p : {Rec, Play, Monitor, Program}) {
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
    EXPECT_NE(r.Out.find("gsm        8000 Hz  0 bits 1 channel(s)   1625 bytes/s\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("pcm       48000 Hz 16 bits 2 channel(s) 192000 bytes/s\n"), std::string::npos) << r.Out;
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
        {{Rec, "--seconds", "-1", "a.wav"}, "--seconds must be a number"},
        {{Rec, "--seconds=", "a.wav"}, "--seconds needs a value"},
        {{Rec, "--rate", "8k", "a.wav"}, "--rate must be a whole number"},
        {{Rec, "--bogus", "a.wav"}, "unknown option --bogus"},
        {{Rec, "--list-formats", "a.wav"}, "--list-formats takes no file"},
        {{Play}, "no file to play"},
        {{Play, "--device"}, "--device needs a value"},
        {{Monitor, "extra"}, "unexpected operand \"extra\""},
        {{Monitor, "--buffer-time", "0"}, "--buffer-time must be a number from 0.01 to 10"},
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
    const std::vector<Args> cases = {
        {Rec, "--device", nowhere, (Temp.Path() / "r.wav").string()},
        {Play, "--device=" + nowhere, wav},
        {Monitor, "--input", nowhere},
        {Program, "--input", nowhere},
        {Program, "--output", nowhere},
    };
    for (const Args& args : cases) {
        TToolRun r = Run(args);
        EXPECT_EQ(r.Status, 1) << args[1];
        ExpectOneLine(r, args[0]);
        EXPECT_NE(r.Err.find("\"" + nowhere + "\": snd_pcm_open: Unknown PCM " + nowhere), std::string::npos) << r.Err;
    }
    // A device that cannot record leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(Temp.Path() / "r.wav"));
}

TEST_F(CommandLine, DamagedFilesArePlayedNotAtAll) {
    auto good = WavHeader(MakePcmFormat(8000, 1, 16), 1600);
    good.resize(good.size() + 1600, 0);
    auto cut = good;
    cut.resize(cut.size() - 100);
    auto huge = good;
    WriteLE32(huge.data() + huge.size() - 1600 - 4, 0xFFFFFFFFu);
    const std::string cutFile = Write("cut.wav", cut), hugeFile = Write("huge.wav", huge);
    const std::string goodFile = Write("good.wav", good);
    const std::vector<std::pair<Args, std::string>> cases = {
        {{Play, cutFile}, cutFile + ": truncated: the RIFF header says 1646 bytes, the file has 1546"},
        // The second file is damaged: nothing is played, not even the first.
        {{Play, "--device", "tolvane-no-such-device", goodFile, hugeFile},
         hugeFile + ": truncated: chunk \"data\" at byte 38 says 4294967295 bytes, 1600 follow"},
        {{Play, (Temp.Path() / "missing.wav").string()},
         (Temp.Path() / "missing.wav").string() + ": No such file or directory"},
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
