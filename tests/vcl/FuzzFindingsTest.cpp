// Inputs the form-stream fuzzer kept. Every file in the findings folder is either the seed
// (the test form) or a finding named in Findings with the property the fuzzer found
// broken; each is replayed and checked for that property, and a file that no case replays
// fails, so a new finding cannot sit there unchecked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "FormText.h"
#include "TestClasses.h"

namespace {

const std::filesystem::path Folder = TOLVANE_FUZZ_FINDINGS;
const std::string Seed = "test-form.bin";  // where the fuzzer starts: every kind of property

// What a finding must do now.
enum class TKept {
    RoundTrip,  // it parses, and its text form reads back as the same tree and the same text
    Refused,    // the stream reader refuses it with EFilerError at Offset
};

struct TFinding {
    const char* File;
    TKept Kept;
    std::size_t Offset = 0;  // Refused only
};

const TFinding Findings[] = {
    // A list holding #1 and #1 on separate lines of the text form: they were read back as
    // one string, so the list lost an item.
    {"adjacent-strings-in-list.bin", TKept::RoundTrip},
    // A currency value of the lowest 64-bit count (-922337203685477.5808): the text form
    // wrote it and refused to read it back.
    {"lowest-currency.bin", TKept::RoundTrip},
};

void PrintTo(const TFinding& F, std::ostream* Out) {
    *Out << F.File;
}

// The file in a buffer of exactly its size, so that the sanitizer build catches a read past
// its end.
struct TInput {
    std::unique_ptr<std::uint8_t[]> Data;
    std::size_t Size = 0;
    std::span<const std::uint8_t> Span() const { return {Data.get(), Size}; }
};

TInput ReadInput(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TInput input;
    input.Size = bytes.size();
    input.Data = std::make_unique<std::uint8_t[]>(input.Size);
    std::copy(bytes.begin(), bytes.end(), input.Data.get());
    return input;
}

// Loads into components, as the fuzzer does: the reader may refuse it, and anything worse
// (another exception, or a fault the sanitizers see) fails the test.
void LoadIntoComponents(std::span<const std::uint8_t> Data) {
    try {
        TTestRoot root(nullptr);
        ReadComponentFromBytes(&root, Data);
    } catch (const EReadError&) {
    } catch (const EComponentError&) {
    }
}

TEST(FuzzFindings, EveryFileIsTheSeedOrAFindingThatIsReplayed) {
    std::set<std::string> named;
    for (const TFinding& f : Findings) named.insert(f.File);
    std::set<std::string> present;
    for (const auto& entry : std::filesystem::directory_iterator(Folder)) {
        if (entry.is_directory()) continue;  // the other fuzzers' findings, replayed by fuzz_replay_tests
        std::string name = entry.path().filename().string();
        if (name == Seed) continue;
        present.insert(name);
        EXPECT_TRUE(named.count(name)) << name << " is replayed by no case: name it in Findings with the property "
                                       << "it was kept for";
    }
    for (const std::string& name : named) EXPECT_TRUE(present.count(name)) << name << " is missing";
    EXPECT_FALSE(present.empty()) << "the findings folder holds no finding besides the seed";
}

TEST(FuzzFindings, SeedLoadsWholeIntoComponents) {
    TInput seed = ReadInput(Folder / Seed);
    ASSERT_GT(seed.Size, 0u);
    TTestRoot root(nullptr);
    ReadComponentFromBytes(&root, seed.Span());
    EXPECT_NE(root.Panel1, nullptr);
    EXPECT_NE(root.Item2, nullptr);
}

class FuzzFinding : public testing::TestWithParam<TFinding> {};

TEST_P(FuzzFinding, KeepsThePropertyItWasKeptFor) {
    const TFinding& f = GetParam();
    TInput input = ReadInput(Folder / f.File);
    ASSERT_GT(input.Size, 0u) << f.File << " is missing or empty";
    switch (f.Kept) {
        case TKept::RoundTrip: {
            TStreamObject tree;
            try {
                tree = ParseFormStream(input.Span());
            } catch (const EFilerError& e) {
                FAIL() << "refused at offset " << e.Offset() << ": " << e.what();
            }
            std::string text = FormTreeToText(tree);
            TStreamObject back = ParseFormText(text);
            EXPECT_EQ(WriteFormStream(back), WriteFormStream(tree)) << "the text form reads back as another tree:\n"
                                                                    << text;
            EXPECT_EQ(FormTreeToText(back), text);
            break;
        }
        case TKept::Refused:
            try {
                ParseFormStream(input.Span());
                ADD_FAILURE() << "parsed, expected a fault at offset " << f.Offset;
            } catch (const EFilerError& e) {
                EXPECT_EQ(e.Offset(), f.Offset) << e.what();
            }
            break;
    }
    LoadIntoComponents(input.Span());
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzFinding, testing::ValuesIn(Findings), [](const auto& Info) {
    std::string name;
    for (const char* p = Info.param.File; *p && *p != '.'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
});

}  // namespace
