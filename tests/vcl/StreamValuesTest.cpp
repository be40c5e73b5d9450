// Value kinds of the binary form format: what each writer emits and what the parser makes
// of it again.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Filer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A stream with one object "TX" holding one property "P" whose value the writer gives.
Bytes StreamWith(const std::function<void(TWriter&)>& WriteValue) {
    // The fixed head comes to 10 bytes: a 4-byte signature, "TX" as a length byte and two
    // characters (3), the empty object name (1) and "P" (2). ValueBytes cuts at that offset, so a
    // longer class or property name here must change it too.
    TWriter w;
    w.WriteSignature();
    w.WriteShortString("TX");
    w.WriteShortString("");
    w.WriteShortString("P");
    WriteValue(w);
    // The first empty string ends the property list and the second ends the list of child objects,
    // one zero byte each, which is the 2-byte tail ValueBytes drops.
    w.WriteShortString("");
    w.WriteShortString("");
    return w.Data();
}

// The value bytes alone: the stream minus its fixed head and tail.
Bytes ValueBytes(const Bytes& Stream) {
    // Expects a stream from StreamWith, since a shorter one would put the two iterators out of
    // order.
    return Bytes(Stream.begin() + 10, Stream.end() - 2);
}

TStreamValue ReadBack(const Bytes& Stream) {
    // A count other than one only records a failure and goes on; with no property at all, at(0)
    // then throws instead of reading past the end. The value is returned as a copy because obj
    // dies here.
    TStreamObject obj = ParseFormStream(Stream);
    EXPECT_EQ(obj.Properties.size(), 1u);
    return obj.Properties.at(0).Value;
}

struct TIntCase {
    std::int64_t Value;
    // The kind byte comes first, then the value with its low byte first.
    Bytes Expected;
};

TEST(StreamValues, IntegersTakeTheSmallestKindThatHoldsThem) {
    // The cases sit on both sides of each signed limit. Kinds 2, 3, 4 and 19 carry 1, 2, 4 and 8
    // bytes. 127 still fits one byte, while 128 would read back as -128 there and so takes two,
    // 0x80 0x00. -17 is 256 - 17 = 239 = 0xEF, and 16000 is 0x3E80, stored as 0x80 0x3E.
    const TIntCase cases[] = {
        {0, {2, 0}},
        {127, {2, 0x7F}},
        {-128, {2, 0x80}},
        {128, {3, 0x80, 0}},
        {-17, {2, 0xEF}},
        {-32768, {3, 0x00, 0x80}},
        {32768, {4, 0x00, 0x80, 0, 0}},
        {16000, {3, 0x80, 0x3E}},
        {2147483647, {4, 0xFF, 0xFF, 0xFF, 0x7F}},
        {-2147483648LL, {4, 0, 0, 0, 0x80}},
        {2147483648LL, {19, 0, 0, 0, 0x80, 0, 0, 0, 0}},
        {INT64_MIN, {19, 0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const auto& c : cases) {
        Bytes s = StreamWith([&](TWriter& w) { w.WriteInteger(c.Value); });
        // The bytes are checked apart from the read back, as a writer and a parser wrong in the
        // same way would still agree with each other.
        EXPECT_EQ(ValueBytes(s), c.Expected) << c.Value;
        EXPECT_EQ(ReadBack(s).Int, c.Value);
    }
}

TEST(StreamValues, ExtendedIsTheTenByteX87Format) {
    // After kind byte 5 come eight mantissa bytes, low byte first and with an explicit leading 1
    // bit, then two bytes of sign and exponent biased by 0x3FFF. For -2.0 the exponent is 0x4000
    // and the sign bit makes it 0xC000, stored as 0x00 0xC0. 0.2 is 1.6 * 2^-3, so its exponent is
    // 0x3FFC and its repeating mantissa rounds up to end in 0xCD.
    struct {
        long double Value;
        Bytes Expected;
    } cases[] = {
        {1.0L, {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
        {-2.0L, {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}},
        {0.0L, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0.2L, {5, 0xCD, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xFC, 0x3F}},
    };
    for (const auto& c : cases) {
        Bytes s = StreamWith([&](TWriter& w) { w.WriteFloat(c.Value); });
        EXPECT_EQ(ValueBytes(s), c.Expected) << double(c.Value);
        // Exact equality is meant: the L literals carry the full 64-bit mantissa, so a detour
        // through double would change 0.2L and fail here.
        EXPECT_EQ(ReadBack(s).Float, c.Value);
    }
    // Values at the ends of the range survive exactly.
    for (long double v : {std::numeric_limits<long double>::denorm_min(), std::numeric_limits<long double>::max(),
                          -std::numeric_limits<long double>::min(), 0.1L, 1e-300L}) {
        // Encoder and decoder are called directly, without a stream. The smallest denormal lies
        // far below the range of double, so any step through double would turn it into 0.
        std::uint8_t b[10];
        EncodeExtended(v, b);
        EXPECT_EQ(DecodeExtended(b), v);
    }
}

TEST(StreamValues, EveryKindReadsBackAsWritten) {
    // Check looks at the payload only, as Type is compared for each case in the loop; it is empty
    // for the kinds whose type is the whole value.
    struct TKindCase {
        const char* Name;
        std::function<void(TWriter&)> Write;
        TValueType Type;
        std::function<void(const TStreamValue&)> Check;
    };
    // WriteString chooses its kind by content: Latin-1 text such as U+00E9 stays vaString, 300
    // characters exceed what one length byte can count (255) and become vaLString, and curly
    // quotes, outside Latin-1, become vaUTF8String. Str holds UTF-8 in each of these cases. The
    // wide string includes a character above U+FFFF, which takes two UTF-16 units.
    const TKindCase cases[] = {
        {"false", [](TWriter& w) { w.WriteBoolean(false); }, TValueType::vaFalse, [](auto&) {}},
        {"true", [](TWriter& w) { w.WriteBoolean(true); }, TValueType::vaTrue, [](auto&) {}},
        {"nil", [](TWriter& w) { w.WriteIdent("nil"); }, TValueType::vaNil, [](auto&) {}},
        {"ident", [](TWriter& w) { w.WriteIdent("alClient"); }, TValueType::vaIdent,
         [](auto& v) { EXPECT_EQ(v.Str, "alClient"); }},
        {"short string", [](TWriter& w) { w.WriteString("Tolvane"); }, TValueType::vaString,
         [](auto& v) { EXPECT_EQ(v.Str, "Tolvane"); }},
        {"latin-1 string", [](TWriter& w) { w.WriteString("caf\xC3\xA9"); }, TValueType::vaString,
         [](auto& v) { EXPECT_EQ(v.Str, "caf\xC3\xA9"); }},
        {"long string", [](TWriter& w) { w.WriteString(std::string(300, 'x')); }, TValueType::vaLString,
         [](auto& v) { EXPECT_EQ(v.Str, std::string(300, 'x')); }},
        {"wide string", [](TWriter& w) { w.WriteWideString("\xE2\x80\x9Cq\xE2\x80\x9D \xF0\x9F\x8E\xB5"); },
         TValueType::vaWString, [](auto& v) { EXPECT_EQ(v.Str, "\xE2\x80\x9Cq\xE2\x80\x9D \xF0\x9F\x8E\xB5"); }},
        {"utf-8 string", [](TWriter& w) { w.WriteString("\xE2\x80\x9Cq\xE2\x80\x9D"); }, TValueType::vaUTF8String,
         [](auto& v) { EXPECT_EQ(v.Str, "\xE2\x80\x9Cq\xE2\x80\x9D"); }},
        {"binary",
         [](TWriter& w) {
             w.WriteBinary(Bytes{1, 0, 0xFF});
         },
         TValueType::vaBinary,
         [](auto& v) {
             // The extra parentheses keep the preprocessor from splitting the macro's arguments at
             // the commas inside the braces.
             EXPECT_EQ(v.Binary, (Bytes{1, 0, 0xFF}));
         }},
        {"empty binary", [](TWriter& w) { w.WriteBinary(Bytes{}); }, TValueType::vaBinary,
         [](auto& v) { EXPECT_TRUE(v.Binary.empty()); }},
        {"set",
         [](TWriter& w) {
             w.WriteSet({"fsBold", "fsItalic"});
         },
         TValueType::vaSet,
         [](auto& v) {
             EXPECT_EQ(v.Set, (std::vector<std::string>{"fsBold", "fsItalic"}));
         }},
        {"empty set", [](TWriter& w) { w.WriteSet({}); }, TValueType::vaSet,
         [](auto& v) { EXPECT_TRUE(v.Set.empty()); }},
        {"single", [](TWriter& w) { w.WriteSingle(0.1f); }, TValueType::vaSingle,
         [](auto& v) { EXPECT_EQ(static_cast<float>(v.Float), 0.1f); }},
        {"currency", [](TWriter& w) { w.WriteCurrency(-123456789); }, TValueType::vaCurrency,
         [](auto& v) { EXPECT_EQ(v.Int, -123456789); }},
        {"date", [](TWriter& w) { w.WriteDate(45000.75); }, TValueType::vaDate,
         [](auto& v) { EXPECT_EQ(static_cast<double>(v.Float), 45000.75); }},
        {"list",
         [](TWriter& w) {
             w.WriteListBegin();
             w.WriteString("a");
             w.WriteInteger(300);
             // An empty list inside the outer one: the parser must pair each end with its own
             // begin, or the outer list would close too early.
             w.WriteListBegin();
             w.WriteListEnd();
             w.WriteListEnd();
         },
         TValueType::vaList,
         [](auto& v) {
             // ASSERT leaves only this lambda, which is enough to guard the indexing below; the
             // loop still goes on to the byte comparison.
             ASSERT_EQ(v.List.size(), 3u);
             EXPECT_EQ(v.List[0].Str, "a");
             EXPECT_EQ(v.List[1].Int, 300);
             EXPECT_EQ(v.List[2].Type, TValueType::vaList);
         }},
    };
    for (const auto& c : cases) {
        // Names the case in any failure reported below, including those raised inside ReadBack and
        // Check.
        SCOPED_TRACE(c.Name);
        Bytes s = StreamWith(c.Write);
        TStreamValue v = ReadBack(s);
        EXPECT_EQ(v.Type, c.Type);
        c.Check(v);
        // The tree writes back to the very same bytes.
        TStreamObject obj = ParseFormStream(s);
        // This needs the tree to keep the kind it read, not just the value: a wide string written
        // back as UTF-8 would hold the same text but different bytes.
        EXPECT_EQ(WriteFormStream(obj), s);
    }
}

TEST(StreamValues, CollectionsKeepTheirItemsAndIndexes) {
    TStreamValue coll;
    coll.Type = TValueType::vaCollection;
    // One item has a property and no index, the other an index and no property, so the two parts
    // are shown to be independent.
    TStreamCollectionItem a, b;
    TStreamValue width;
    width.Type = TValueType::vaInt8;
    width.Int = 10;
    a.Properties.push_back({"Width", width, 0});
    b.HasIndex = true;
    // The index is a stream value itself and needs its own kind as well as its number.
    b.Index.Type = TValueType::vaInt8;
    b.Index.Int = 3;
    // The items are copied into the list here, so both must be filled in before this line.
    coll.Items = {a, b};
    Bytes s = StreamWith([&](TWriter& w) { w.WriteValue(coll); });
    TStreamValue v = ReadBack(s);
    // Stops the test on a wrong count, before the items are indexed.
    ASSERT_EQ(v.Items.size(), 2u);
    EXPECT_EQ(v.Items[0].Properties.at(0).Name, "Width");
    EXPECT_EQ(v.Items[0].Properties.at(0).Value.Int, 10);
    EXPECT_FALSE(v.Items[0].HasIndex);
    EXPECT_TRUE(v.Items[1].HasIndex);
    EXPECT_EQ(v.Items[1].Index.Int, 3);
    EXPECT_EQ(WriteFormStream(ParseFormStream(s)), s);
}

}  // namespace
