// The text form: its syntax, and conversion to binary and back.
#include <gtest/gtest.h>

#include <cmath>

#include "FormText.h"
#include "TestForm.h"

namespace {

// The source text is not compared with text1, because the writer lays text out in its own way.
// What must hold is that the binary survives the trip through text, and that text made from either
// binary is the same.
TEST(FormText, TextBinaryTextBinaryIsStable) {
    std::vector<std::uint8_t> bin1 = ObjectTextToBinary(TestFormText());
    std::string text1 = ObjectBinaryToText(bin1);
    std::vector<std::uint8_t> bin2 = ObjectTextToBinary(text1);
    EXPECT_EQ(bin1, bin2);
    EXPECT_EQ(ObjectBinaryToText(bin2), text1);
}

// An integer takes the smallest kind that holds it: -17 fits eight bits, 16000 needs sixteen,
// 100000 needs thirty-two and -5000000000 needs sixty-four. The suffixes s, c and d pick single,
// currency and date, and a number with a fraction but no suffix is extended.
TEST(FormText, ValuesParseToTheirKinds) {
    TStreamObject obj = ParseFormText(R"(object A: TA
  I8 = -17
  I16 = 16000
  I32 = 100000
  I64 = -5000000000
  Hex = $FF
  Ext = 2.5E-3
  Sgl = 1.5s
  Cur = -12.34c
  Dat = 45000.5d
  Str = 'It''s'#13#10 +
    'next'
  Wide = #8220'x'
  Empty = ''
  Id = clMaroon
  T = True
  F = false
  N = nil
  S = [fsBold, fsItalic]
  ES = []
  L = (
    1
    'two')
  B = {
    00FF
    10}
  C = <
    item
      W = 1
    end
    item [4]
    end>
  object : TB
  end
end
)");
    auto val = [&](const char* name) -> const TStreamValue& {
        for (const auto& p : obj.Properties)
            if (p.Name == name) return p.Value;
        throw std::runtime_error(name);
    };
    EXPECT_EQ(val("I8").Type, TValueType::vaInt8);
    EXPECT_EQ(val("I8").Int, -17);
    EXPECT_EQ(val("I16").Type, TValueType::vaInt16);
    EXPECT_EQ(val("I32").Type, TValueType::vaInt32);
    EXPECT_EQ(val("I64").Type, TValueType::vaInt64);
    EXPECT_EQ(val("I64").Int, -5000000000LL);
    EXPECT_EQ(val("Hex").Int, 255);
    EXPECT_EQ(val("Ext").Type, TValueType::vaExtended);
    EXPECT_EQ(val("Ext").Float, 2.5E-3L);
    EXPECT_EQ(val("Sgl").Type, TValueType::vaSingle);
    EXPECT_EQ(val("Cur").Type, TValueType::vaCurrency);
    // Currency is held as a whole count of ten-thousandths: -12.34 * 10000 = -123400.
    EXPECT_EQ(val("Cur").Int, -123400);
    EXPECT_EQ(val("Dat").Type, TValueType::vaDate);
    EXPECT_EQ(val("Str").Type, TValueType::vaString);
    // The doubled quote gives one quote, #13#10 joins on without a plus sign, and the plus at the
    // line end carries the string on to the next line.
    EXPECT_EQ(val("Str").Str, "It's\r\nnext");
    // Character 8220 does not fit in one byte, so the string becomes the UTF-8 kind and the
    // character is stored as the three bytes E2 80 9C.
    EXPECT_EQ(val("Wide").Type, TValueType::vaUTF8String);
    EXPECT_EQ(val("Wide").Str, "\xE2\x80\x9Cx");
    EXPECT_EQ(val("Empty").Type, TValueType::vaString);
    EXPECT_EQ(val("Id").Type, TValueType::vaIdent);
    EXPECT_EQ(val("Id").Str, "clMaroon");
    EXPECT_EQ(val("T").Type, TValueType::vaTrue);
    EXPECT_EQ(val("F").Type, TValueType::vaFalse);
    EXPECT_EQ(val("N").Type, TValueType::vaNil);
    EXPECT_EQ(val("S").Set, (std::vector<std::string>{"fsBold", "fsItalic"}));
    EXPECT_TRUE(val("ES").Set.empty());
    ASSERT_EQ(val("L").List.size(), 2u);
    EXPECT_EQ(val("L").List[1].Str, "two");
    // The line break inside the braces does not matter: 00FF and 10 read on as three bytes.
    EXPECT_EQ(val("B").Binary, (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
    ASSERT_EQ(val("C").Items.size(), 2u);
    EXPECT_TRUE(val("C").Items[1].HasIndex);
    EXPECT_EQ(val("C").Items[1].Index.Int, 4);
    ASSERT_EQ(obj.Children.size(), 1u);
    EXPECT_EQ(obj.Children[0].ClassName, "TB");
    EXPECT_EQ(obj.Children[0].Name, "");

    // And all of it comes back through the binary form unchanged.
    auto bin = WriteFormStream(obj);
    // The tree goes to binary, back to a tree, to text and to binary again. Comparing bytes covers
    // the kinds and values that the checks above pass over.
    EXPECT_EQ(ObjectTextToBinary(FormTreeToText(ParseFormStream(bin))), bin);
}

// The string is 302 characters long, more than a one-byte length can count, hence vaLString. Since
// the parsed text is compared as binary, the parser has to choose that same kind again after
// joining the wrapped pieces.
TEST(FormText, LongStringsAndBinariesWrapAndComeBack) {
    TStreamObject obj;
    obj.ClassName = "TA";
    TStreamProperty s{"S", {}, 0}, b{"B", {}, 0};
    s.Value.Type = TValueType::vaLString;
    for (int i = 0; i < 300; ++i) s.Value.Str += char('a' + i % 26);
    s.Value.Str += "'\t";
    b.Value.Type = TValueType::vaBinary;
    // The cast keeps the low byte, so the values wrap: i = 37 gives 259, stored as 3.
    for (int i = 0; i < 100; ++i) b.Value.Binary.push_back(std::uint8_t(i * 7));
    obj.Properties = {s, b};
    std::string text = FormTreeToText(obj);
    EXPECT_NE(text.find(" +\n"), std::string::npos);
    EXPECT_EQ(ObjectTextToBinary(text), WriteFormStream(obj));
}

// A line break ends an item unless a plus sign comes before it, while pieces that touch on one
// line are a single string. So #1 stands alone, 'x'#2 is one item, and 'y' + 'z' is one item
// across two lines.
TEST(FormText, StringsOnSeparateLinesAreSeparateListItems) {
    TStreamObject obj = ParseFormText("object A: TA\n  L = (\n    #1\n    'x'#2\n    'y' +\n    'z')\nend\n");
    const auto& list = obj.Properties.at(0).Value.List;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Str, "\x01");
    EXPECT_EQ(list[1].Str, "x\x02");
    EXPECT_EQ(list[2].Str, "yz");
}

TEST(FormText, FaultsNameTheirLine) {
    struct {
        const char* Text;
        int Line;
        const char* Says;
    } cases[] = {
        {"object A: TA\n  X = 1\n  Y 2\nend\n", 3, "expected '='"},
        {"object A: TA\n  X = 'open\nend\n", 2, "unterminated string"},
        {"object A: TA\n  X = {0F0}\nend\n", 2, "odd number"},
        {"object A: TA\n  X = {0G}\nend\n", 2, "hex digit"},
        {"object A: TA\n  X = 99999999999999999999\nend\n", 2, "out of range"},
        {"object A: TA\n  X = [a b]\nend\n", 2, "expected ',' or ']'"},
        {"object A: TA\n  X = 1\n", 3, "expected 'end'"},
        {"inherited A: TA\nend\n", 1, "not supported"},
        {"object A: TA\nend\nextra", 3, "end of the text"},
        {"object A: TA\n  X = 1.5c5\nend\n", 2, "expected a number"},
        {"object A: TA\n  X = 1.23456c\nend\n", 2, "four decimals"},
        // One past each end of the 64-bit count (the lowest itself reads: FuzzFindingsTest).
        {"object A: TA\n  X = 922337203685477.5808c\nend\n", 2, "currency out of range"},
        {"object A: TA\n  X = -922337203685477.5809c\nend\n", 2, "currency out of range"},
        {"object A: TA\n  X = #\nend\n", 2, "character code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        try {
            ParseFormText(c.Text);
            ADD_FAILURE() << "accepted";
        } catch (const EParserError& e) {
            EXPECT_EQ(e.Line(), c.Line) << e.Message();
            // Only a fragment of the message is matched, so its wording around that fragment may
            // change.
            EXPECT_NE(e.Message().find(c.Says), std::string::npos) << e.Message();
        }
    }
}

// The tree is built by hand to put an infinity in it. The writer has to throw rather than produce
// text for such a value.
TEST(FormText, NonFiniteNumbersCannotBeWrittenAsText) {
    TStreamObject obj;
    obj.ClassName = "TA";
    TStreamProperty p{"X", {}, 0};
    p.Value.Type = TValueType::vaExtended;
    p.Value.Float = HUGE_VALL;
    obj.Properties = {p};
    EXPECT_THROW(FormTreeToText(obj), EConvertError);
}

}  // namespace
