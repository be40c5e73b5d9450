// libFuzzer target for the binary form reader. Any input is either refused with
// EFilerError or parsed into a tree whose text form converts back to a stream that gives
// the same text again. Loading into components is exercised too.
#include <cstdint>
#include <cstdlib>

#include "../vcl/TestClasses.h"
#include "FormText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    std::span<const std::uint8_t> input(Data, Size);
    TStreamObject tree;
    try {
        tree = ParseFormStream(input);
    } catch (const EFilerError&) {
        return 0;
    }
    try {
        std::string text = FormTreeToText(tree);
        std::vector<std::uint8_t> bin = ObjectTextToBinary(text);
        if (ObjectBinaryToText(bin) != text) std::abort();
        if (ObjectTextToBinary(ObjectBinaryToText(bin)) != bin) std::abort();
    } catch (const EConvertError&) {
        // a number text cannot carry (an infinity or NaN)
    }
    try {
        TTestRoot root(nullptr);
        ReadComponentFromBytes(&root, input);
    } catch (const EReadError&) {
    } catch (const EComponentError&) {
    }
    return 0;
}
