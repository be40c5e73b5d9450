// Inputs the fuzzers of the byte readers kept. Every file in a target's findings folder is
// named in Findings with the fault it showed, and is replayed through that target, whose
// properties must hold (and, in the sanitizer build, with no read past the input); a file
// that no case names fails, so a new finding cannot sit there unchecked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FormText.h"
#include "FuzzCheck.h"

namespace {

const std::filesystem::path Folder = TOLVANE_FUZZ_FINDINGS;

struct TFuzzFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TTarget {
    const char* Folder;  // under findings/
    int (*Run)(const std::uint8_t*, std::size_t);
};
const TTarget Targets[] = {
    {"form-text", FuzzFormText},
    {"wave-format", FuzzWaveFormat},
    {"codec-block", FuzzCodecBlock},
    {"wav-file", FuzzWavFile},
};

struct TFinding {
    const char* Target;  // its folder
    const char* File;
};

const std::vector<TFinding> Findings = {
    // A format chunk of 17 bytes with a compressed tag: too short for cbSize, and the
    // reason for refusing it read cbSize all the same, one byte past the chunk's copy.
    {"wav-file", "format-chunk-of-17-bytes.wav"},
    // A class name of 246 characters: the text form took it, and its binary form began
    // the object with a length byte that reads as inherited or inline flags.
    {"form-text", "class-name-of-246-characters.dfm"},
};

// The file in a buffer of exactly its size, so that the sanitizer build catches a read past
// its end.
std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t> ReadInput(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto data = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes.size(), 1));
    std::copy(bytes.begin(), bytes.end(), data.get());
    return {std::move(data), bytes.size()};
}

TEST(FuzzReplay, EveryFindingIsNamed) {
    std::set<std::string> named, present;
    for (const TFinding& f : Findings) named.insert(std::string(f.Target) + "/" + f.File);
    for (const TTarget& t : Targets) {
        if (!std::filesystem::is_directory(Folder / t.Folder)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(Folder / t.Folder))
            present.insert(std::string(t.Folder) + "/" + entry.path().filename().string());
    }
    for (const std::string& name : present)
        EXPECT_TRUE(named.count(name)) << name << " is replayed by no case: name it in Findings";
    for (const std::string& name : named) EXPECT_TRUE(present.count(name)) << name << " is missing";
}

// What the text form finding showed, at its edge: a class name the binary form can carry
// (239 characters) goes round through it; one character more is refused where it begins,
// in each way an object line names its class.
TEST(FuzzReplay, TextFormTakesOnlyClassNamesTheBinaryFormCarries) {
    for (const char* head : {"object ", "object Name1: ", "object : "}) {
        const std::string prefix = head;
        for (std::size_t size : {239u, 240u}) {
            const std::string name = "T" + std::string(size - 1, 'x');
            const std::string text = prefix + name + "\nend\n";
            SCOPED_TRACE(prefix + "<" + std::to_string(size) + " characters>");
            if (size == 239) {
                // The text form writes an object without a name as "object TClass".
                const std::string written = (prefix == "object : " ? "object " : prefix) + name + "\nend\n";
                EXPECT_EQ(ObjectBinaryToText(ObjectTextToBinary(text)), written);
                continue;
            }
            try {
                ParseFormText(text);
                ADD_FAILURE() << "a class name of 240 characters was taken";
            } catch (const EParserError& e) {
                EXPECT_EQ(e.Line(), 1);
                EXPECT_EQ(std::size_t(e.Column()), prefix.size() + 1);
            }
        }
    }
}

class FuzzReplayFinding : public testing::TestWithParam<TFinding> {};

TEST_P(FuzzReplayFinding, KeepsTheTargetsProperties) {
    const TFinding& f = GetParam();
    auto target = std::find_if(std::begin(Targets), std::end(Targets),
                               [&](const TTarget& t) { return std::string(t.Folder) == f.Target; });
    ASSERT_NE(target, std::end(Targets)) << f.Target;
    auto [data, size] = ReadInput(Folder / f.Target / f.File);
    ASSERT_GT(size, 0u) << f.File << " is missing or empty";
    try {
        target->Run(data.get(), size);
    } catch (const TFuzzFailure& e) {
        FAIL() << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzReplayFinding, testing::ValuesIn(Findings), [](const auto& Info) {
    std::string name;
    for (const char* p : {Info.param.Target, Info.param.File})
        for (; *p && *p != '.'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
});

}  // namespace

void FuzzFail(const char* What, const char* File, int Line) {
    throw TFuzzFailure(std::string(File) + ":" + std::to_string(Line) + ": property does not hold: " + What);
}
