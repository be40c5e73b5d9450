// Text forms as the form compiler reads them: any text is either refused with
// EParserError or parsed into a tree that writes a binary stream, and that stream reads
// back and converts to a text that parses into the same stream again.
#include <string_view>

#include "FormText.h"
#include "FuzzCheck.h"

int FuzzFormText(const std::uint8_t* Data, std::size_t Size) {
    std::string_view text(reinterpret_cast<const char*>(Data), Size);
    TStreamObject tree;
    try {
        tree = ParseFormText(text);
    } catch (const EParserError&) {
        return 0;
    }
    const std::vector<std::uint8_t> bin = WriteFormStream(tree);
    const std::string back = FormTreeToText(ParseFormStream(bin));
    FUZZ_CHECK(ObjectTextToBinary(back) == bin);
    return 0;
}
