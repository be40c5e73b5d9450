// Parsing a whole binary form stream into a tree, checked before anything is created
// from it; every fault names its offset.
#include <cstring>

#include "Filer.h"
#include "FormStreamFormat.h"

namespace {

using namespace formstream;

// Bounds the recursion of Object and Value, and so the stack a stream can use. The root has depth
// 0, so depth 200 is accepted and 201 fails.
constexpr int MaxDepth = 200;  // nesting of objects and lists a stream may have

std::string Hex2(std::uint8_t b) {
    const char* d = "0123456789ABCDEF";
    return std::string("0x") + d[b >> 4] + d[b & 15];
}

// A dotted identifier: "Font.Height".
bool IsValidPath(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        // For "Font.Height" the dot is at 4, so "Font" is checked, then start becomes 5 and the
        // rest runs to the end. A trailing dot leaves an empty last part, which is checked as
        // well.
        std::size_t dot = s.find('.', start);
        if (!IsValidIdent(s.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A recursive descent parser over one cursor, FPos, which only moves forward. Parse reads the root
// through Object, which uses ReadProperties for its values and calls itself for children; Value
// recurses for lists and collections. Reads are checked against the remaining data before bytes
// are touched, and a fault leaves by exception, so no partial tree gets out.
class TStreamParser {
public:
    explicit TStreamParser(std::span<const std::uint8_t> D) : FData(D) {}

    TStreamObject Parse() {
        Need(4, "the signature \"TPF0\"");
        if (std::memcmp(FData.data(), Signature, 4) != 0) Fail(0, "expected the signature \"TPF0\"");
        FPos = 4;
        TStreamObject root = Object(0);
        if (FPos != FData.size()) Fail(FPos, "expected the end of the stream after the root object");
        return root;
    }

private:
    [[noreturn]] void Fail(std::size_t At, const std::string& What) { throw EFilerError(At, What); }

    // FPos never passes the end, so the subtraction cannot wrap, and comparing N with what remains
    // avoids the overflow that FPos + N could have.
    void Need(std::size_t N, const std::string& What) {
        if (FData.size() - FPos < N)
            Fail(FPos,
                 "expected " + What + ", but the data ends " + std::to_string(FData.size() - FPos) + " bytes later");
    }
    std::uint8_t Byte(const std::string& What) {
        Need(1, What);
        return FData[FPos++];
    }
    // Leaves the byte in place, so a caller can test for an end marker and still let the next step
    // read it as a length or kind.
    std::uint8_t Peek(const std::string& What) {
        Need(1, What);
        return FData[FPos];
    }
    // Builds the number lowest byte first whatever the host's byte order: 34 12 gives 0x1234.
    std::uint64_t Uint(int Bytes, const std::string& What) {
        Need(std::size_t(Bytes), What);
        std::uint64_t v = 0;
        for (int i = 0; i < Bytes; ++i) v |= std::uint64_t(FData[FPos + std::size_t(i)]) << (8 * i);
        FPos += std::size_t(Bytes);
        return v;
    }
    std::string Bytes(std::size_t N, const std::string& What) {
        Need(N, What);
        std::string s(reinterpret_cast<const char*>(FData.data() + FPos), N);
        FPos += N;
        return s;
    }
    // The length byte is consumed before Bytes runs, so a string holds 0 to 255 bytes; the empty
    // one is what ends property lists and sets.
    std::string ShortString(const std::string& What) { return Bytes(Byte(What), What); }
    // A 32-bit count of items of ItemSize bytes that must all lie within the data.
    std::size_t Count(std::size_t ItemSize, const std::string& What) {
        std::size_t at = FPos;
        auto n = static_cast<std::int32_t>(Uint(4, What + " length"));
        if (n < 0) Fail(at, "expected a " + What + " length, found the negative count " + std::to_string(n));
        // Checked before the items are read or stored, so a huge count cannot lead to a huge
        // allocation. With ItemSize 2, a count of 3 needs 6 remaining bytes.
        if (std::size_t(n) * ItemSize > FData.size() - FPos)
            Fail(at, "expected " + What + " of " + std::to_string(n) + " items, but only " +
                         std::to_string(FData.size() - FPos) + " bytes remain");
        return std::size_t(n);
    }
    static std::string Latin1ToUtf8(const std::string& s) {
        std::string out;
        for (unsigned char c : s) AppendUtf8(out, c);
        return out;
    }

    TStreamObject Object(int Depth) {
        if (Depth > MaxDepth) Fail(FPos, "objects nested deeper than " + std::to_string(MaxDepth));
        TStreamObject obj;
        obj.Offset = FPos;
        // A first byte from 0xF0 up is taken as flags rather than a length, which limits class
        // names to 239 bytes.
        if ((Peek("a class name") & 0xF0) == 0xF0)
            Fail(FPos, "expected a class name, found inherited or inline object flags " + Hex2(FData[FPos]));
        obj.ClassName = ShortString("a class name");
        if (!IsValidIdent(obj.ClassName)) Fail(obj.Offset, "expected a class name, found '" + obj.ClassName + "'");
        std::size_t nameAt = FPos;
        obj.Name = ShortString("an object name");
        if (!obj.Name.empty() && !IsValidIdent(obj.Name))
            Fail(nameAt, "expected an object name, found '" + obj.Name + "'");
        ReadProperties(obj.Properties, Depth);
        while (true) {
            // A nonzero byte here is the length of the child's class name, so it is only peeked at
            // and Object reads it.
            if (Peek("a child object or the end of the children") == 0) {
                ++FPos;
                break;
            }
            obj.Children.push_back(Object(Depth + 1));
        }
        return obj;
    }

    // Reads up to and including the empty name, whose single zero byte is the terminator. Depth
    // passes to the values unchanged, so object and list nesting draw on the same limit.
    void ReadProperties(std::vector<TStreamProperty>& Props, int Depth) {
        while (true) {
            std::size_t at = FPos;
            std::string name = ShortString("a property name or the end of the properties");
            if (name.empty()) return;
            if (!IsValidPath(name)) Fail(at, "expected a property name, found '" + name + "'");
            TStreamProperty p;
            p.Name = std::move(name);
            p.Offset = at;
            p.Value = Value(Depth);
            Props.push_back(std::move(p));
        }
    }

    TStreamValue Value(int Depth) {
        if (Depth > MaxDepth) Fail(FPos, "values nested deeper than " + std::to_string(MaxDepth));
        TStreamValue v;
        v.Offset = FPos;
        std::uint8_t kind = Byte("a value kind");
        v.Type = static_cast<TValueType>(kind);
        switch (v.Type) {
            // The list ends at a zero byte, the code of vaNull, so vaNull cannot be an item; as a
            // property's value it falls to the default case and fails.
            case TValueType::vaList:
                while (Peek("a list item or the end of the list") != 0) v.List.push_back(Value(Depth + 1));
                ++FPos;
                break;
            case TValueType::vaInt8:
                // The cast restores the sign before widening: 0xFF becomes -1, not 255.
                v.Int = static_cast<std::int8_t>(Uint(1, "an 8-bit integer"));
                break;
            case TValueType::vaInt16:
                v.Int = static_cast<std::int16_t>(Uint(2, "a 16-bit integer"));
                break;
            case TValueType::vaInt32:
                v.Int = static_cast<std::int32_t>(Uint(4, "a 32-bit integer"));
                break;
            case TValueType::vaInt64:
                v.Int = static_cast<std::int64_t>(Uint(8, "a 64-bit integer"));
                break;
            case TValueType::vaExtended:
                Need(10, "a 10-byte extended value");
                v.Float = DecodeExtended(FData.data() + FPos);
                FPos += 10;
                break;
            case TValueType::vaSingle: {
                auto bits = static_cast<std::uint32_t>(Uint(4, "a 4-byte single value"));
                float f;
                // Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1.0.
                std::memcpy(&f, &bits, 4);
                v.Float = f;
                break;
            }
            case TValueType::vaDate: {
                std::uint64_t bits = Uint(8, "an 8-byte date value");
                double d;
                std::memcpy(&d, &bits, 8);
                v.Float = d;
                break;
            }
            case TValueType::vaCurrency:
                v.Int = static_cast<std::int64_t>(Uint(8, "an 8-byte currency value"));
                break;
            case TValueType::vaString:
                // Each byte is a code point below 256, so 0xE9 becomes the two UTF-8 bytes C3 A9.
                v.Str = Latin1ToUtf8(ShortString("a short string"));
                break;
            case TValueType::vaLString:
                v.Str = Latin1ToUtf8(Bytes(Count(1, "string"), "string"));
                break;
            case TValueType::vaUTF8String: {
                std::size_t at = FPos;
                v.Str = Bytes(Count(1, "UTF-8 string"), "UTF-8 string");
                // Decoded only to validate; v.Str keeps the bytes as stored and cps is dropped.
                std::vector<std::uint32_t> cps;
                if (!DecodeUtf8(v.Str, cps)) Fail(at, "expected a UTF-8 string, found malformed UTF-8");
                break;
            }
            case TValueType::vaWString: {
                std::size_t at = FPos;
                std::size_t n = Count(2, "wide string");
                std::vector<std::uint32_t> cps;
                for (std::size_t i = 0; i < n; ++i) {
                    auto u = static_cast<std::uint32_t>(Uint(2, "a UTF-16 unit"));
                    // A high surrogate takes the next unit with it, and the test on i + 1 keeps
                    // that unit inside the string; a high one in last place falls to the error
                    // branch. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
                        auto lo = static_cast<std::uint32_t>(Uint(2, "a UTF-16 unit"));
                        if (lo < 0xDC00 || lo > 0xDFFF) Fail(at, "expected a wide string, found an unpaired surrogate");
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        ++i;
                    } else if (u >= 0xD800 && u <= 0xDFFF) {
                        Fail(at, "expected a wide string, found an unpaired surrogate");
                    }
                    cps.push_back(u);
                }
                v.Str = EncodeUtf8(cps);
                break;
            }
            case TValueType::vaIdent: {
                std::size_t at = FPos;
                v.Str = ShortString("an ident");
                if (!IsValidPath(v.Str)) Fail(at, "expected an ident, found '" + v.Str + "'");
                break;
            }
            // The kind byte is the whole value, so nothing more is read.
            case TValueType::vaFalse:
            case TValueType::vaTrue:
            case TValueType::vaNil:
                break;
            case TValueType::vaBinary: {
                std::size_t n = Count(1, "binary value");
                v.Binary.assign(FData.begin() + std::ptrdiff_t(FPos), FData.begin() + std::ptrdiff_t(FPos + n));
                FPos += n;
                break;
            }
            case TValueType::vaSet:
                while (true) {
                    std::size_t at = FPos;
                    std::string e = ShortString("a set element or the end of the set");
                    if (e.empty()) break;
                    if (!IsValidIdent(e)) Fail(at, "expected a set element, found '" + e + "'");
                    v.Set.push_back(std::move(e));
                }
                break;
            case TValueType::vaCollection:
                while (true) {
                    std::uint8_t next = Peek("a collection item or the end of the collection");
                    if (next == 0) {
                        ++FPos;
                        break;
                    }
                    TStreamCollectionItem item;
                    // An item may start with an integer, its index, before the list byte. The
                    // bytes 02 05 01 00 are an item with index 5 and no properties, whose zero is
                    // the empty name that closes it.
                    if (IsIntType(static_cast<TValueType>(next))) {
                        item.HasIndex = true;
                        item.Index = Value(Depth + 1);
                    }
                    std::size_t at = FPos;
                    if (Byte("a collection item") != std::uint8_t(TValueType::vaList))
                        Fail(at, "expected a collection item (a list), found value kind " + Hex2(FData[at]));
                    ReadProperties(item.Properties, Depth + 1);
                    v.Items.push_back(std::move(item));
                }
                break;
            default:
                Fail(v.Offset, "expected a value kind, found " + Hex2(kind));
        }
        return v;
    }

    std::span<const std::uint8_t> FData;
    std::size_t FPos = 0;
};

}  // namespace

// The tree holds copies of the strings and bytes, so it does not depend on Data after the return.
TStreamObject ParseFormStream(std::span<const std::uint8_t> Data) {
    return TStreamParser(Data).Parse();
}
