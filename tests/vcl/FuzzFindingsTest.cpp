// Inputs the form-stream fuzzer found: each must be refused cleanly or survive a round
// trip through the text form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "FormText.h"

namespace {

TEST(FuzzFindings, EveryFindingIsHandled) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TOLVANE_FUZZ_FINDINGS)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".bin") continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        try {
            auto tree = ParseFormStream(data);
            std::string text = FormTreeToText(tree);
            auto bin = ObjectTextToBinary(text);
            EXPECT_EQ(ObjectBinaryToText(bin), text);
        } catch (const EFilerError&) {
        } catch (const EConvertError&) {
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
