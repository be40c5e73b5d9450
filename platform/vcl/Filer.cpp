/*
 * Converts component forms to and from the binary stream that begins with TPF0. Going in,
 * TStreamParser turns the bytes into a tree of objects, properties and values, and TReader then
 * walks the tree to set properties and create children. Going out, TWriter appends to one byte
 * buffer, either from live components or from such a tree. Parsing ends before any component is
 * touched, so a malformed stream changes nothing. Names that match no published property go
 * through DefineProperties, where reader and writer each pass themselves as the filer.
 */
#include "Filer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr std::uint8_t Signature[4] = {'T', 'P', 'F', '0'};
// Object and Value recurse once per level, so this bounds the stack that input data can use. The
// root is level 0; level 200 is accepted and 201 is refused.
constexpr int MaxDepth = 200;  // nesting of objects and lists a stream may have

std::string Hex2(std::uint8_t b) {
    const char* d = "0123456789ABCDEF";
    return std::string("0x") + d[b >> 4] + d[b & 15];
}

// Gives the word used in error messages. Kinds that differ only in their storage size or encoding
// share one word.
const char* ValueTypeName(TValueType t) {
    switch (t) {
        case TValueType::vaNull: return "end of list";
        case TValueType::vaList: return "list";
        case TValueType::vaInt8:
        case TValueType::vaInt16:
        case TValueType::vaInt32:
        case TValueType::vaInt64: return "integer";
        case TValueType::vaExtended: return "extended";
        case TValueType::vaString:
        case TValueType::vaLString:
        case TValueType::vaWString:
        case TValueType::vaUTF8String: return "string";
        case TValueType::vaIdent: return "ident";
        case TValueType::vaFalse:
        case TValueType::vaTrue: return "boolean";
        case TValueType::vaBinary: return "binary";
        case TValueType::vaSet: return "set";
        case TValueType::vaNil: return "nil";
        case TValueType::vaCollection: return "collection";
        case TValueType::vaSingle: return "single";
        case TValueType::vaCurrency: return "currency";
        case TValueType::vaDate: return "date";
    }
    // Reached for a value outside the listed enumerators, as Type can be cast from any byte.
    return "unknown";
}

bool IsIntType(TValueType t) {
    return t == TValueType::vaInt8 || t == TValueType::vaInt16 || t == TValueType::vaInt32 ||
           t == TValueType::vaInt64;
}

bool IsStringType(TValueType t) {
    return t == TValueType::vaString || t == TValueType::vaLString || t == TValueType::vaWString ||
           t == TValueType::vaUTF8String;
}

// A dotted identifier: "Font.Height".
bool IsValidPath(std::string_view s) {
    // Walks the parts between dots. For "Font.Height" the first dot is at 4, so "Font" is checked,
    // start becomes 5, and with no further dot "Height" is checked as the rest. Passing npos as
    // the length takes everything up to the end.
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        if (!IsValidIdent(s.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Picks the shortest encoding for cp: U+20AC needs three bytes and becomes E2 82 AC. The caller
// must pass a valid code point, since neither surrogates nor the upper limit are checked here.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Decodes UTF-8 into code points; false on a malformed sequence.
bool DecodeUtf8(std::string_view s, std::vector<std::uint32_t>& out) {
    // Emptied first, so earlier contents never mix in; when the result is false it holds the code
    // points decoded before the bad sequence.
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<std::uint8_t>(s[i]);
        std::uint32_t cp;
        int extra;
        if (b < 0x80) cp = b, extra = 0;
        else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, extra = 1;
        else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, extra = 2;
        else if ((b & 0xF8) == 0xF0) cp = b & 0x07, extra = 3;
        else return false;
        // The loop condition keeps i below the size, so this subtraction cannot wrap. It keeps the
        // continuation bytes read below inside the string.
        if (std::size_t(extra) > s.size() - i - 1) return false;
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<std::uint8_t>(s[i + std::size_t(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values beyond Unicode. C0 80, for instance,
        // decodes to 0 with one extra byte, which is below the minimum of 0x80 for that length.
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += std::size_t(extra) + 1;
    }
    return true;
}

std::string EncodeUtf8(const std::vector<std::uint32_t>& cps) {
    std::string out;
    for (auto cp : cps) AppendUtf8(out, cp);
    return out;
}

// Puts the byte offset both in the message and in FOffset, so a handler can use the position
// without parsing the text.
EFilerError::EFilerError(std::size_t Offset, const std::string& What)
    : EReadError("Form stream error at offset " + std::to_string(Offset) + ": " + What), FOffset(Offset) {}

// Builds the 80-bit extended layout by hand, so it does not depend on how long double is stored: a
// 64-bit mantissa with an explicit leading one, then 15 exponent bits and the sign, low byte
// first. For 1.0, frexp gives m = 0.5 and e = 1, so the mantissa is 0x8000000000000000 and the
// exponent 0x3FFF.
void EncodeExtended(long double Value, std::uint8_t Out[10]) {
    std::uint64_t mant = 0;
    // signbit instead of a comparison with zero, so that negative zero keeps its sign.
    std::uint16_t se = std::signbit(Value) ? 0x8000 : 0;
    if (std::isnan(Value)) {
        se |= 0x7FFF;
        mant = 0xC000000000000000ull;
    } else if (std::isinf(Value)) {
        se |= 0x7FFF;
        mant = 0x8000000000000000ull;
    } else if (Value != 0) {
        int e;
        long double m = std::frexp(std::fabs(Value), &e);  // Value = m * 2^e, m in [0.5, 1)
        // m is at least 0.5 and below 1, so the scaled value lies between 2^63 and 2^64: it fits,
        // and its top bit is set.
        mant = static_cast<std::uint64_t>(std::ldexp(m, 64));
        int biased = e - 1 + 16383;
        if (biased <= 0) {  // denormal
            // A denormal has exponent field 0 but is scaled as if it were 1, hence a shift of 1 -
            // biased. Shifting a 64-bit value by 64 or more is undefined in C++, so that case
            // gives zero directly.
            mant = (1 - biased) >= 64 ? 0 : mant >> (1 - biased);
            biased = 0;
        } else if (biased >= 0x7FFF) {
            // An exponent too large for the 15-bit field is stored as infinity.
            biased = 0x7FFF;
            mant = 0x8000000000000000ull;
        }
        se |= std::uint16_t(biased);
    }
    for (int i = 0; i < 8; ++i) Out[i] = std::uint8_t(mant >> (8 * i));
    Out[8] = std::uint8_t(se);
    Out[9] = std::uint8_t(se >> 8);
}

long double DecodeExtended(const std::uint8_t In[10]) {
    std::uint64_t mant = 0;
    for (int i = 0; i < 8; ++i) mant |= std::uint64_t(In[i]) << (8 * i);
    std::uint16_t se = std::uint16_t(In[8] | (In[9] << 8));
    bool neg = se & 0x8000;
    int exp = se & 0x7FFF;
    long double v;
    if (exp == 0x7FFF) {
        // The shift drops the explicit leading bit, so only fraction bits decide: none set means
        // infinity, any set means NaN.
        v = (mant << 1) == 0 ? HUGE_VALL : std::nanl("");
    } else {
        // The mantissa is read as an integer, which is 2^63 times too large; the extra 63 corrects
        // that. For 1.0 this is 2^63 scaled by 16383 - 16383 - 63. Exponent field 0 counts as 1,
        // matching the denormal case in EncodeExtended.
        v = std::ldexp(static_cast<long double>(mant), (exp == 0 ? 1 : exp) - 16383 - 63);
    }
    return neg ? -v : v;
}

// ---------------------------------------------------------------------------------------
// Parsing a binary stream into a tree.

namespace {

// A recursive-descent parser with FPos as its single cursor. Each reading method checks the
// remaining length first and leaves FPos just behind what it consumed. Errors throw EFilerError
// and no partial tree gets out. The data is only viewed, so it must outlive the parser.
class TStreamParser {
public:
    explicit TStreamParser(std::span<const std::uint8_t> D) : FData(D) {}

    TStreamObject Parse() {
        // The length check has to come before memcmp, which would otherwise read past a shorter
        // block.
        Need(4, "the signature \"TPF0\"");
        if (std::memcmp(FData.data(), Signature, 4) != 0) Fail(0, "expected the signature \"TPF0\"");
        FPos = 4;
        TStreamObject root = Object(0);
        // Bytes left over after the root object are an error, not ignored.
        if (FPos != FData.size()) Fail(FPos, "expected the end of the stream after the root object");
        return root;
    }

private:
    [[noreturn]] void Fail(std::size_t At, const std::string& What) { throw EFilerError(At, What); }

    void Need(std::size_t N, const std::string& What) {
        // FPos never exceeds the size, so the subtraction cannot wrap. Comparing N with what
        // remains also avoids the overflow that FPos + N could have for a huge N.
        if (FData.size() - FPos < N)
            Fail(FPos, "expected " + What + ", but the data ends " + std::to_string(FData.size() - FPos) +
                           " bytes later");
    }
    std::uint8_t Byte(const std::string& What) {
        Need(1, What);
        return FData[FPos++];
    }
    std::uint8_t Peek(const std::string& What) {
        Need(1, What);
        return FData[FPos];
    }
    // Reads 1 to 8 bytes, low byte first, without sign extension. Callers that want a signed
    // number cast to the type of that width: the byte FE becomes 254 here and -2 after the cast to
    // int8_t.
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
    // One length byte, then that many bytes, so at most 255. A zero length gives the empty string,
    // which the property and set loops take as their end mark.
    std::string ShortString(const std::string& What) { return Bytes(Byte(What), What); }
    // A 32-bit count of items of ItemSize bytes that must all lie within the data.
    std::size_t Count(std::size_t ItemSize, const std::string& What) {
        // Remembers where the length starts, so errors point at the length and not behind it.
        std::size_t at = FPos;
        auto n = static_cast<std::int32_t>(Uint(4, What + " length"));
        if (n < 0) Fail(at, "expected a " + What + " length, found the negative count " + std::to_string(n));
        // Checked before the caller allocates or copies anything, so a corrupt length cannot ask
        // for more memory than the data could fill.
        if (std::size_t(n) * ItemSize > FData.size() - FPos)
            Fail(at, "expected " + What + " of " + std::to_string(n) + " items, but only " +
                         std::to_string(FData.size() - FPos) + " bytes remain");
        return std::size_t(n);
    }
    // A Latin-1 byte equals its code point, so each one can be encoded directly: E9 becomes C3 A9.
    static std::string Latin1ToUtf8(const std::string& s) {
        std::string out;
        for (unsigned char c : s) AppendUtf8(out, c);
        return out;
    }

    // Reads an object in stream order: class name, object name, properties up to an empty name,
    // then child objects up to a zero byte. WriteTreeObject and WriteComponent produce the same
    // order, so a change here has to be made there too.
    TStreamObject Object(int Depth) {
        if (Depth > MaxDepth) Fail(FPos, "objects nested deeper than " + std::to_string(MaxDepth));
        TStreamObject obj;
        obj.Offset = FPos;
        // A first byte of F0 or above is taken as object flags, not as a length, so a class name
        // can have at most 239 characters here.
        if ((Peek("a class name") & 0xF0) == 0xF0)
            Fail(FPos, "expected a class name, found inherited or inline object flags " + Hex2(FData[FPos]));
        obj.ClassName = ShortString("a class name");
        if (!IsValidIdent(obj.ClassName)) Fail(obj.Offset, "expected a class name, found '" + obj.ClassName + "'");
        std::size_t nameAt = FPos;
        obj.Name = ShortString("an object name");
        // Unlike the class name, the object name may be empty.
        if (!obj.Name.empty() && !IsValidIdent(obj.Name))
            Fail(nameAt, "expected an object name, found '" + obj.Name + "'");
        ReadProperties(obj.Properties, Depth);
        while (true) {
            // A child starts with the length of its class name, which cannot be zero, so a zero
            // byte here can only be the end mark. It is peeked because Object has to read a
            // nonzero one itself.
            if (Peek("a child object or the end of the children") == 0) {
                ++FPos;
                break;
            }
            obj.Children.push_back(Object(Depth + 1));
        }
        return obj;
    }

    void ReadProperties(std::vector<TStreamProperty>& Props, int Depth) {
        while (true) {
            // Taken before the name is read; it becomes the property's Offset, which TReader later
            // uses in its own errors.
            std::size_t at = FPos;
            std::string name = ShortString("a property name or the end of the properties");
            if (name.empty()) return;
            if (!IsValidPath(name)) Fail(at, "expected a property name, found '" + name + "'");
            TStreamProperty p;
            p.Name = std::move(name);
            p.Offset = at;
            // The value starts at the depth of its owner; only list items, collection parts and
            // child objects add a level. Repeated names are all kept, in stream order.
            p.Value = Value(Depth);
            Props.push_back(std::move(p));
        }
    }

    TStreamValue Value(int Depth) {
        if (Depth > MaxDepth) Fail(FPos, "values nested deeper than " + std::to_string(MaxDepth));
        TStreamValue v;
        v.Offset = FPos;
        std::uint8_t kind = Byte("a value kind");
        // Any byte can land here, so the enumerator may be one that does not exist; the default
        // case catches those.
        v.Type = static_cast<TValueType>(kind);
        switch (v.Type) {
            case TValueType::vaList:
                while (Peek("a list item or the end of the list") != 0) v.List.push_back(Value(Depth + 1));
                // Skips the zero that ended the loop, which was only peeked.
                ++FPos;
                break;
            case TValueType::vaInt8: v.Int = static_cast<std::int8_t>(Uint(1, "an 8-bit integer")); break;
            case TValueType::vaInt16: v.Int = static_cast<std::int16_t>(Uint(2, "a 16-bit integer")); break;
            case TValueType::vaInt32: v.Int = static_cast<std::int32_t>(Uint(4, "a 32-bit integer")); break;
            case TValueType::vaInt64: v.Int = static_cast<std::int64_t>(Uint(8, "a 64-bit integer")); break;
            case TValueType::vaExtended:
                // DecodeExtended reads ten bytes with no length check of its own, so the check has
                // to be made here.
                Need(10, "a 10-byte extended value");
                v.Float = DecodeExtended(FData.data() + FPos);
                FPos += 10;
                break;
            case TValueType::vaSingle: {
                auto bits = static_cast<std::uint32_t>(Uint(4, "a 4-byte single value"));
                float f;
                // Copies the bit pattern; a cast would convert the integer's value instead.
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
            // Kept as the scaled integer, with 10000 units to one, so no precision is lost: 12.5
            // is held as 125000.
            case TValueType::vaCurrency: v.Int = static_cast<std::int64_t>(Uint(8, "an 8-byte currency value")); break;
            // Str holds UTF-8 whatever the encoding in the stream was; Type remembers which one it
            // was, so WriteValue can restore it.
            case TValueType::vaString: v.Str = Latin1ToUtf8(ShortString("a short string")); break;
            case TValueType::vaLString: v.Str = Latin1ToUtf8(Bytes(Count(1, "string"), "string")); break;
            case TValueType::vaUTF8String: {
                std::size_t at = FPos;
                v.Str = Bytes(Count(1, "UTF-8 string"), "UTF-8 string");
                std::vector<std::uint32_t> cps;
                // The decoded code points are not kept; decoding serves only to reject malformed
                // text, and Str stays as it was read.
                if (!DecodeUtf8(v.Str, cps)) Fail(at, "expected a UTF-8 string, found malformed UTF-8");
                break;
            }
            case TValueType::vaWString: {
                std::size_t at = FPos;
                // The count is in 16-bit units, not characters, so a surrogate pair counts as two.
                std::size_t n = Count(2, "wide string");
                std::vector<std::uint32_t> cps;
                for (std::size_t i = 0; i < n; ++i) {
                    auto u = static_cast<std::uint32_t>(Uint(2, "a UTF-16 unit"));
                    // Joins a high surrogate with the unit after it: D83D DE00 gives 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600. A high surrogate in last place fails the i +
                    // 1 < n test and falls to the next branch, which refuses it.
                    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
                        auto lo = static_cast<std::uint32_t>(Uint(2, "a UTF-16 unit"));
                        if (lo < 0xDC00 || lo > 0xDFFF) Fail(at, "expected a wide string, found an unpaired surrogate");
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        // The pair used two units of the count.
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
            case TValueType::vaNil: break;
            case TValueType::vaBinary: {
                std::size_t n = Count(1, "binary value");
                // Count has already made sure that n bytes remain, so both iterators lie within
                // the data.
                v.Binary.assign(FData.begin() + std::ptrdiff_t(FPos), FData.begin() + std::ptrdiff_t(FPos + n));
                FPos += n;
                break;
            }
            case TValueType::vaSet:
                while (true) {
                    std::size_t at = FPos;
                    std::string e = ShortString("a set element or the end of the set");
                    // Leaves the inner loop only; the break after the loop ends the case.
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
                    // An item may start with an integer value as its index. Since the item proper
                    // must start with the list kind, looking at one byte is enough to tell the two
                    // apart.
                    if (IsIntType(static_cast<TValueType>(next))) {
                        item.HasIndex = true;
                        item.Index = Value(Depth + 1);
                    }
                    std::size_t at = FPos;
                    if (Byte("a collection item") != std::uint8_t(TValueType::vaList))
                        Fail(at, "expected a collection item (a list), found value kind " + Hex2(FData[at]));
                    // One level deeper, so collections nested inside item properties also count
                    // towards MaxDepth.
                    ReadProperties(item.Properties, Depth + 1);
                    v.Items.push_back(std::move(item));
                }
                break;
            // Also takes the zero kind, which ends lists and is not a value on its own.
            default:
                Fail(v.Offset, "expected a value kind, found " + Hex2(kind));
        }
        return v;
    }

    std::span<const std::uint8_t> FData;
    std::size_t FPos = 0;
};

}  // namespace

TStreamObject ParseFormStream(std::span<const std::uint8_t> Data) { return TStreamParser(Data).Parse(); }

// ---------------------------------------------------------------------------------------
// Writing.

VCL_DEFINE_CLASS(TFiler, (void)b)
VCL_DEFINE_CLASS(TWriter, (void)b)

void TWriter::WriteRaw(const void* P, std::size_t N) {
    auto* b = static_cast<const std::uint8_t*>(P);
    FData.insert(FData.end(), b, b + N);
}

namespace {
template <class T>
void PutLE(std::vector<std::uint8_t>& d, T v, int bytes) {
    // Widening sign-extends a negative number, so its low bytes are the two's complement form: -2
    // in one byte is FE. Higher bytes are dropped without a check, so the caller picks a width
    // that holds the value.
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < bytes; ++i) d.push_back(std::uint8_t(u >> (8 * i)));
}
}  // namespace

// The extended value a Double property is stored as: the one nearest the Double's
// shortest decimal form, so that 0.2 is stored as 0.2 and not as 0.2000000000000000111,
// provided it reads back as the same Double.
long double ExtendedForDouble(double D) {
    char buf[64];
    // to_chars without a precision writes the shortest text that reads back as the same double. It
    // adds no terminating zero, so r.ptr marks the end for from_chars.
    auto r = std::to_chars(buf, buf + sizeof buf, D);
    long double e;
    auto p = std::from_chars(buf, r.ptr, e);
    // A NaN compares unequal to itself and therefore takes this path too, returning D as it is.
    if (r.ec != std::errc() || p.ec != std::errc() || static_cast<double>(e) != D) return D;
    return e;
}

void TWriter::WriteSignature() { WriteRaw(Signature, 4); }

void TWriter::WriteShortString(const std::string& S) {
    // The length has to fit in one byte. An empty string is allowed and writes a single zero,
    // which callers use to end properties and children.
    if (S.size() > 255) throw EWriteError("Name too long for a form stream: " + S.substr(0, 32) + "...");
    WriteByte(std::uint8_t(S.size()));
    WriteRaw(S.data(), S.size());
}

// Uses the smallest kind that holds the value. 127 takes one byte, while 200 is beyond the signed
// 8-bit range and is written as a 16-bit C8 00.
void TWriter::WriteInteger(std::int64_t V) {
    if (V >= INT8_MIN && V <= INT8_MAX) {
        WriteValueType(TValueType::vaInt8);
        PutLE(FData, V, 1);
    } else if (V >= INT16_MIN && V <= INT16_MAX) {
        WriteValueType(TValueType::vaInt16);
        PutLE(FData, V, 2);
    } else if (V >= INT32_MIN && V <= INT32_MAX) {
        WriteValueType(TValueType::vaInt32);
        PutLE(FData, V, 4);
    } else {
        WriteValueType(TValueType::vaInt64);
        PutLE(FData, V, 8);
    }
}

void TWriter::WriteBoolean(bool V) { WriteValueType(V ? TValueType::vaTrue : TValueType::vaFalse); }

void TWriter::WriteFloat(long double V) {
    std::uint8_t b[10];
    EncodeExtended(V, b);
    WriteValueType(TValueType::vaExtended);
    WriteRaw(b, 10);
}

void TWriter::WriteSingle(float V) {
    std::uint32_t bits;
    std::memcpy(&bits, &V, 4);
    WriteValueType(TValueType::vaSingle);
    PutLE(FData, bits, 4);
}

// Expects the amount already multiplied by 10000, the scale that TReader::ReadValue divides by.
void TWriter::WriteCurrency(std::int64_t Scaled) {
    WriteValueType(TValueType::vaCurrency);
    PutLE(FData, Scaled, 8);
}

void TWriter::WriteDate(double V) {
    std::uint64_t bits;
    std::memcpy(&bits, &V, 8);
    WriteValueType(TValueType::vaDate);
    PutLE(FData, bits, 8);
}

namespace {
// Turns text into code points for the string writers and doubles as their validity check:
// malformed UTF-8 throws before they append anything.
std::vector<std::uint32_t> CodePoints(const std::string& Utf8) {
    std::vector<std::uint32_t> cps;
    if (!DecodeUtf8(Utf8, cps)) throw EWriteError("String is not valid UTF-8");
    return cps;
}
}  // namespace

// Text whose code points are all below 256 is stored as one Latin-1 byte per character; a single
// higher one sends the whole string out as UTF-8. The length that decides between the short and
// long form is counted in code points, so an accented letter that takes two bytes in UTF-8 counts
// once.
void TWriter::WriteString(const std::string& Utf8) {
    auto cps = CodePoints(Utf8);
    bool narrow = true;
    for (auto cp : cps) narrow = narrow && cp < 256;
    if (!narrow) return WriteUTF8String(Utf8);
    if (cps.size() <= 255) {
        WriteValueType(TValueType::vaString);
        WriteByte(std::uint8_t(cps.size()));
    } else {
        WriteValueType(TValueType::vaLString);
        PutLE(FData, std::uint32_t(cps.size()), 4);
    }
    for (auto cp : cps) WriteByte(std::uint8_t(cp));
}

void TWriter::WriteWideString(const std::string& Utf8) {
    auto cps = CodePoints(Utf8);
    std::vector<std::uint16_t> units;
    // The units are collected first because the count written ahead of them is only known once
    // pairs are split. U+1F600 less 0x10000 is 0xF600, giving D800 + 0x3D and DC00 + 0x200.
    for (auto cp : cps) {
        if (cp >= 0x10000) {
            units.push_back(std::uint16_t(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(std::uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(std::uint16_t(cp));
        }
    }
    WriteValueType(TValueType::vaWString);
    PutLE(FData, std::uint32_t(units.size()), 4);
    for (auto u : units) PutLE(FData, u, 2);
}

void TWriter::WriteUTF8String(const std::string& Utf8) {
    // Called only for its check; the parser refuses malformed UTF-8, so such a stream could not be
    // read back. The length written below is in bytes.
    CodePoints(Utf8);
    WriteValueType(TValueType::vaUTF8String);
    PutLE(FData, std::uint32_t(Utf8.size()), 4);
    WriteRaw(Utf8.data(), Utf8.size());
}

void TWriter::WriteIdent(const std::string& Ident) {
    // These three words have value kinds of their own and are stored as one byte without text.
    // WriteValue bypasses this method to keep an ident exactly as the tree has it.
    if (SameText(Ident, "False")) return WriteValueType(TValueType::vaFalse);
    if (SameText(Ident, "True")) return WriteValueType(TValueType::vaTrue);
    if (SameText(Ident, "nil")) return WriteValueType(TValueType::vaNil);
    WriteValueType(TValueType::vaIdent);
    WriteShortString(Ident);
}

void TWriter::WriteSet(const std::vector<std::string>& Elements) {
    WriteValueType(TValueType::vaSet);
    for (const auto& e : Elements) {
        // An empty element would be written as a zero byte, which a reader takes as the end of the
        // set.
        if (e.empty()) throw EWriteError("Empty set element");
        WriteShortString(e);
    }
    WriteByte(0);
}

void TWriter::WriteBinary(std::span<const std::uint8_t> Bytes) {
    // The parser reads the length as a signed 32-bit number and refuses a negative one.
    if (Bytes.size() > std::size_t(INT32_MAX)) throw EWriteError("Binary value too large for a form stream");
    WriteValueType(TValueType::vaBinary);
    PutLE(FData, std::uint32_t(Bytes.size()), 4);
    WriteRaw(Bytes.data(), Bytes.size());
}

// Writes a tree value back in the kind it was recorded with, not the smallest one that would do: 5
// held as vaInt32 still takes four bytes. The integer cases keep just the low bytes, so a changed
// Int has to fit its Type.
void TWriter::WriteValue(const TStreamValue& V) {
    switch (V.Type) {
        case TValueType::vaList:
            WriteListBegin();
            for (const auto& item : V.List) WriteValue(item);
            WriteListEnd();
            break;
        case TValueType::vaInt8:
            WriteValueType(V.Type);
            PutLE(FData, V.Int, 1);
            break;
        case TValueType::vaInt16:
            WriteValueType(V.Type);
            PutLE(FData, V.Int, 2);
            break;
        case TValueType::vaInt32:
            WriteValueType(V.Type);
            PutLE(FData, V.Int, 4);
            break;
        case TValueType::vaInt64:
            WriteValueType(V.Type);
            PutLE(FData, V.Int, 8);
            break;
        case TValueType::vaExtended: WriteFloat(V.Float); break;
        case TValueType::vaSingle: WriteSingle(static_cast<float>(V.Float)); break;
        case TValueType::vaDate: WriteDate(static_cast<double>(V.Float)); break;
        case TValueType::vaCurrency: WriteCurrency(V.Int); break;
        case TValueType::vaString:
        case TValueType::vaLString: {
            auto cps = CodePoints(V.Str);
            for (auto cp : cps)
                if (cp > 255) throw EWriteError("String value has characters a short string cannot hold");
            if (V.Type == TValueType::vaString) {
                if (cps.size() > 255) throw EWriteError("String too long for a short string");
                WriteValueType(V.Type);
                WriteByte(std::uint8_t(cps.size()));
            } else {
                WriteValueType(V.Type);
                PutLE(FData, std::uint32_t(cps.size()), 4);
            }
            for (auto cp : cps) WriteByte(std::uint8_t(cp));
            break;
        }
        case TValueType::vaWString: WriteWideString(V.Str); break;
        case TValueType::vaUTF8String: WriteUTF8String(V.Str); break;
        case TValueType::vaIdent:
            // Does not go through WriteIdent, so an ident spelled True stays an ident and does not
            // turn into a boolean.
            WriteValueType(TValueType::vaIdent);
            WriteShortString(V.Str);
            break;
        case TValueType::vaFalse:
        case TValueType::vaTrue:
        case TValueType::vaNil: WriteValueType(V.Type); break;
        case TValueType::vaBinary: WriteBinary(V.Binary); break;
        case TValueType::vaSet: WriteSet(V.Set); break;
        case TValueType::vaCollection:
            WriteValueType(TValueType::vaCollection);
            for (const auto& item : V.Items) {
                // The index goes ahead of the list marker, where the parser looks for it.
                if (item.HasIndex) WriteValue(item.Index);
                WriteListBegin();
                for (const auto& p : item.Properties) {
                    WriteShortString(p.Name);
                    WriteValue(p.Value);
                }
                // Ends this item's properties; the zero after the loop ends the collection.
                WriteByte(0);
            }
            WriteByte(0);
            break;
        // Its byte is the end mark, so writing it as a value would cut the enclosing list short.
        case TValueType::vaNull: throw EWriteError("A property value cannot be the end-of-list marker");
    }
}

namespace {
// Writes an object in the order TStreamParser::Object reads it, parent before children. An object
// with neither properties nor children ends in two zero bytes, one for each empty sequence.
void WriteTreeObject(TWriter& W, const TStreamObject& Obj) {
    W.WriteShortString(Obj.ClassName);
    W.WriteShortString(Obj.Name);
    for (const auto& p : Obj.Properties) {
        // An empty name would read back as the end of the properties, and the value after it as a
        // child.
        if (p.Name.empty()) throw EWriteError("Empty property name");
        W.WriteShortString(p.Name);
        W.WriteValue(p.Value);
    }
    W.WriteShortString("");
    for (const auto& c : Obj.Children) WriteTreeObject(W, c);
    W.WriteShortString("");
}
}  // namespace

// The counterpart of ParseFormStream: the tree it returns can be edited and written out here
// without any component being created.
std::vector<std::uint8_t> WriteFormStream(const TStreamObject& Root) {
    TWriter w;
    w.WriteSignature();
    WriteTreeObject(w, Root);
    return w.Data();
}

void TWriter::WriteRootComponent(TComponent* Root) {
    // Set before the walk, because WriteComponent passes it to GetChildren at every level.
    FRoot = Root;
    WriteSignature();
    WriteComponent(Root);
}

void TWriter::WriteComponent(TComponent* C) {
    WriteShortString(C->ClassName());
    WriteShortString(C->Name());
    WriteProperties(C, "");
    WriteShortString("");
    // The component itself chooses its children and their order, and each is written in full, with
    // its own children, before the next.
    C->GetChildren([this](TComponent* Child) { WriteComponent(Child); }, FRoot);
    WriteShortString("");
}

void TWriter::WriteProperties(TPersistent* Instance, const std::string& Prefix) {
    for (const TPropInfo* p : Instance->ClassType().AllProperties()) WriteProperty(Instance, *p, Prefix);
    // DefineProperties receives no prefix, so the two Define methods take it from this field. It
    // is set after the loop, since writing an object property in there uses the field for its own
    // prefix.
    FPropPath = Prefix;
    Instance->DefineProperties(this);
}

void TWriter::WriteProperty(TPersistent* Instance, const TPropInfo& P, const std::string& Prefix) {
    // ReadValue refuses read-only properties, so writing one would make the stream unreadable. For
    // an object property this leaves out everything beneath it.
    if (!P.Writable) return;
    const std::string name = Prefix + P.Name;
    switch (P.Kind) {
        case TTypeKind::Integer:
        case TTypeKind::Int64: {
            std::int64_t v = P.GetOrd(Instance);
            // A value equal to the default is left out, and TReader does not touch properties
            // missing from the stream. The declared default must therefore be what a new instance
            // starts with. Without a declared default the value is written every time.
            if (P.Default && *P.Default == v) return;
            // The name is written only once it is certain that a value follows; a name alone would
            // shift the meaning of all later bytes.
            WriteShortString(name);
            if (P.Idents)
                for (const auto& e : *P.Idents)
                    if (e.Value == v) return WriteIdent(e.Name);
            return WriteInteger(v);
        }
        case TTypeKind::Enumeration: {
            std::int64_t v = P.GetOrd(Instance);
            if (P.Default && *P.Default == v) return;
            if (v < 0 || std::size_t(v) >= P.ElementNames.size())
                throw EWriteError("Property " + name + " has no name for value " + std::to_string(v));
            WriteShortString(name);
            return WriteIdent(P.ElementNames[std::size_t(v)]);
        }
        case TTypeKind::Boolean: {
            std::int64_t v = P.GetOrd(Instance);
            if (P.Default && *P.Default == v) return;
            WriteShortString(name);
            return WriteBoolean(v != 0);
        }
        case TTypeKind::Set: {
            std::int64_t v = P.GetOrd(Instance);
            if (P.Default && *P.Default == v) return;
            std::vector<std::string> elements;
            // Bit i stands for element i, so 5 writes the first and third names. The limit of 32
            // is the one ReadValue applies.
            for (std::size_t i = 0; i < P.ElementNames.size() && i < 32; ++i)
                if (v & (std::int64_t(1) << i)) elements.push_back(P.ElementNames[i]);
            WriteShortString(name);
            return WriteSet(elements);
        }
        case TTypeKind::Float: {
            long double v = P.GetFloat(Instance);
            // There is no default check for floats, so zero is written as well.
            WriteShortString(name);
            if (P.FloatKind == TFloatKind::Single) return WriteSingle(static_cast<float>(v));
            if (P.FloatKind == TFloatKind::Double) v = ExtendedForDouble(static_cast<double>(v));
            return WriteFloat(v);
        }
        case TTypeKind::String: {
            std::string v = P.GetStr(Instance);
            // An empty string is treated as the default and left out.
            if (v.empty()) return;
            WriteShortString(name);
            return WriteString(v);
        }
        case TTypeKind::Class: {
            if (TPersistent* sub = P.GetObject(Instance)) {
                std::string saved = FPropPath;
                // The object gets no value of its own. Its properties are written as if they
                // belonged to the owner, with names such as "Font.Height", which ReadProperty
                // follows back part by part. A null object writes nothing.
                WriteProperties(sub, name + ".");
                FPropPath = saved;
            }
            return;
        }
        case TTypeKind::Method: {
            std::string method = P.GetMethodName(Instance);
            if (method.empty()) return;
            WriteShortString(name);
            return WriteIdent(method);
        }
    }
}

void TWriter::DefineBinaryProperty(const std::string& Name, TStreamProc, TStreamProc WriteData, bool HasData) {
    if (!HasData || !WriteData) return;
    TMemoryStream ms;
    // Collected in memory first, because the length goes ahead of the bytes. The name also waits,
    // so an exception from WriteData leaves no name without a value.
    WriteData(ms);
    WriteShortString(FPropPath + Name);
    WriteBinary(ms.Bytes());
}

void TWriter::DefineProperty(const std::string& Name, std::function<void(const TStreamValue&)>,
                             std::function<void(TWriter&)> WriteData, bool HasData) {
    if (!HasData || !WriteData) return;
    WriteShortString(FPropPath + Name);
    // The callback has to append exactly one complete value; with none or more than one, the
    // parser would take the wrong bytes for the next property name.
    WriteData(*this);
}

// ---------------------------------------------------------------------------------------
// Reading into components.

VCL_DEFINE_CLASS(TReader, (void)b)

void TReader::ReadRootComponent(TComponent* Root) {
    // The whole stream is parsed and the root class compared before Root is changed, so an error
    // up to here leaves it as it was.
    TStreamObject tree = ParseFormStream(FData);
    if (!SameText(tree.ClassName, Root->ClassName()))
        throw EFilerError(tree.Offset, "expected the root class " + Root->ClassName() + ", found " + tree.ClassName);
    FRoot = Root;
    FCreated.clear();
    // Set before the first property, so that setters can tell a load from an ordinary change.
    // CreateChild does the same for every component it makes.
    Root->SetComponentState(csLoading | csReading, true);
    try {
        if (!tree.Name.empty()) Root->SetName(tree.Name);
        ReadObject(tree, Root);
    } catch (...) {
        // Free what this read created, newest first, and clear the fields naming it.
        for (auto it = FCreated.rbegin(); it != FCreated.rend(); ++it) {
            // The field is found by the component's name and cleared only when the class fits,
            // which is the condition under which CreateChild set it. Root belongs to the caller
            // and is not deleted; properties already set on it keep their new values.
            if (const TFieldInfo* f = Root->ClassType().FindField((*it)->Name()))
                if ((*it)->InheritsFrom(*f->FieldClass)) f->Set(Root, nullptr);
            delete *it;
        }
        FCreated.clear();
        Root->SetComponentState(csLoading | csReading, false);
        throw;
    }
    Root->SetComponentState(csLoading | csReading, false);
    for (TComponent* c : FCreated) c->SetComponentState(csLoading | csReading, false);
    std::vector<TComponent*> loaded;
    // Loaded runs last, root first and then in creation order, when the whole form exists and the
    // flags set by this read are cleared on all of its components. A Loaded method can therefore
    // rely on its siblings having their properties.
    loaded.push_back(Root);
    loaded.insert(loaded.end(), FCreated.begin(), FCreated.end());
    FCreated.clear();
    for (TComponent* c : loaded) c->Loaded();
}

void TReader::ReadObject(const TStreamObject& Obj, TComponent* Instance) {
    for (const auto& p : Obj.Properties) {
        try {
            ReadProperty(Instance, p);
        } catch (const EFilerError&) {
            throw;
        } catch (const Exception& e) {
            std::string who = Instance->Name().empty() ? Instance->ClassName() : Instance->Name();
            throw EFilerError(p.Offset, "error reading " + who + "." + p.Name + ": " + e.Message());
        }
    }
    // Children come after the properties of their parent, so the parent is set up when they attach
    // to it.
    for (const auto& child : Obj.Children) CreateChild(child, Instance);
}

TComponent* TReader::CreateChild(const TStreamObject& Obj, TComponent* Parent) {
    const TClassInfo* info = nullptr;
    // Looks first at the types of the fields declared by the root's class, then its ancestors, so
    // a class used by a field need not be registered. FindClass is asked only when none of them
    // matches.
    for (const TClassInfo* c = &FRoot->ClassType(); c && !info; c = c->Parent)
        for (const auto& f : c->Fields)
            if (SameText(f.FieldClass->Name, Obj.ClassName)) {
                info = f.FieldClass;
                break;
            }
    if (!info) info = FindClass(Obj.ClassName);
    if (!info) throw EFilerError(Obj.Offset, "class " + Obj.ClassName + " not found");
    if (!info->Create) throw EFilerError(Obj.Offset, "class " + Obj.ClassName + " cannot be created from a form");
    TComponent* c = info->Create(FRoot);
    // Recorded at once, so the cleanup in ReadRootComponent covers a failure in any step below.
    FCreated.push_back(c);
    c->SetComponentState(csLoading | csReading, true);
    try {
        c->SetName(Obj.Name);
    } catch (const Exception& e) {
        throw EFilerError(Obj.Offset, e.Message());
    }
    if (!Obj.Name.empty()) {
        if (const TFieldInfo* f = FRoot->ClassType().FindField(Obj.Name)) {
            // Storing a component of an unrelated class would leave the field pointing at an
            // object of the wrong type, so a mismatch stops the read.
            if (!c->InheritsFrom(*f->FieldClass))
                throw EFilerError(Obj.Offset, "field " + Obj.Name + " of " + FRoot->ClassName() + " is a " +
                                                  f->FieldClass->Name + ", not a " + Obj.ClassName);
            f->Set(FRoot, c);
        }
    }
    // Done before the properties are read, so setters run with the parent in place.
    c->SetParentComponent(Parent);
    ReadObject(Obj, c);
    return c;
}

void TReader::ReadProperty(TPersistent* Instance, const TStreamProperty& Prop) {
    std::string_view path = Prop.Name;
    TPersistent* target = Instance;
    std::size_t dot;
    // Follows the dotted path down to the object holding the last part. For "Font.Height" the loop
    // takes the object in Font as target and leaves "Height" in path. Each step needs a class
    // property that currently holds an object, as none is created here.
    while ((dot = path.find('.')) != std::string_view::npos) {
        std::string_view seg = path.substr(0, dot);
        const TPropInfo* p = target->ClassType().FindProperty(seg);
        if (!p || p->Kind != TTypeKind::Class)
            throw EFilerError(Prop.Offset, "property " + std::string(seg) + " of class " + target->ClassName() +
                                               " does not exist or holds no object");
        TPersistent* sub = p->GetObject(target);
        if (!sub) throw EFilerError(Prop.Offset, "property " + std::string(seg) + " holds no object");
        target = sub;
        path.remove_prefix(dot + 1);
    }
    if (const TPropInfo* p = target->ClassType().FindProperty(path)) return ReadValue(target, *p, Prop.Value, Prop);
    // No published property matched, so the target is asked. DefineProperties calls back into the
    // Define methods below for the names it knows; these fields tell them which name is wanted,
    // and FDefinedHandled reports whether one took it.
    FDefining = &Prop;
    FDefiningName = std::string(path);
    FDefinedHandled = false;
    try {
        target->DefineProperties(this);
    } catch (...) {
        // Prop belongs to the tree, so the pointer must not stay behind after this call, even when
        // an exception leaves it.
        FDefining = nullptr;
        throw;
    }
    FDefining = nullptr;
    if (!FDefinedHandled)
        throw EFilerError(Prop.Offset, "property " + Prop.Name + " does not exist in class " + target->ClassName());
}

void TReader::DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc, bool) {
    // Calls for other names are skipped, as is a second one for a name already handled. Outside
    // ReadProperty FDefining is null and the call does nothing.
    if (!FDefining || FDefinedHandled || !SameText(Name, FDefiningName)) return;
    const TStreamValue& v = FDefining->Value;
    if (v.Type != TValueType::vaBinary)
        throw EFilerError(v.Offset, "property " + FDefining->Name + ": expected a binary value, found " +
                                        ValueTypeName(v.Type));
    // Set even when there is no ReadData: the value is then accepted and dropped instead of being
    // reported as unknown.
    FDefinedHandled = true;
    if (ReadData) {
        TMemoryStream ms(v.Binary);
        ReadData(ms);
    }
}

void TReader::DefineProperty(const std::string& Name, std::function<void(const TStreamValue&)> ReadData,
                             std::function<void(TWriter&)>, bool) {
    if (!FDefining || FDefinedHandled || !SameText(Name, FDefiningName)) return;
    FDefinedHandled = true;
    // The value is passed on whatever its kind, so the callback has to check Type itself.
    if (ReadData) ReadData(FDefining->Value);
}

void TReader::ReadValue(TPersistent* Instance, const TPropInfo& P, const TStreamValue& V, const TStreamProperty& Prop) {
    // Builds the exception and leaves the throw to the caller, so each use visibly ends its path.
    auto wrong = [&](const std::string& expected) -> EFilerError {
        return EFilerError(V.Offset, "property " + Prop.Name + ": expected " + expected + ", found " +
                                         (V.Type == TValueType::vaIdent ? "ident " + V.Str : ValueTypeName(V.Type)));
    };
    if (!P.Writable) throw EFilerError(Prop.Offset, "property " + Prop.Name + " is read-only");
    switch (P.Kind) {
        case TTypeKind::Integer:
        case TTypeKind::Int64: {
            std::int64_t v;
            if (IsIntType(V.Type)) {
                v = V.Int;
            } else if (V.Type == TValueType::vaIdent && P.Idents) {
                const TIdentMapEntry* hit = nullptr;
                // The loop does not stop at a match, so among entries with the same name the last
                // one counts.
                for (const auto& e : *P.Idents)
                    if (SameText(e.Name, V.Str)) hit = &e;
                if (!hit) throw wrong("an integer or one of its idents");
                v = hit->Value;
            } else {
                throw wrong("an integer");
            }
            // Applies to idents as well as to plain numbers, since both have ended up in v.
            if (v < P.MinValue || v > P.MaxValue)
                throw EFilerError(V.Offset, "property " + Prop.Name + ": " + std::to_string(v) + " is out of range");
            return P.SetOrd(Instance, v);
        }
        case TTypeKind::Enumeration: {
            if (V.Type != TValueType::vaIdent) throw wrong("an ident");
            for (std::size_t i = 0; i < P.ElementNames.size(); ++i)
                if (SameText(P.ElementNames[i], V.Str)) return P.SetOrd(Instance, std::int64_t(i));
            throw wrong("one of its idents");
        }
        case TTypeKind::Boolean:
            if (V.Type != TValueType::vaTrue && V.Type != TValueType::vaFalse) throw wrong("a boolean");
            return P.SetOrd(Instance, V.Type == TValueType::vaTrue);
        case TTypeKind::Set: {
            if (V.Type != TValueType::vaSet) throw wrong("a set");
            std::int64_t bits = 0;
            for (const auto& e : V.Set) {
                std::size_t i = 0;
                while (i < P.ElementNames.size() && !SameText(P.ElementNames[i], e)) ++i;
                // An unknown name and an element past bit 31 are refused alike. A repeated element
                // just sets its bit again.
                if (i == P.ElementNames.size() || i >= 32)
                    throw EFilerError(V.Offset, "property " + Prop.Name + ": " + e + " is not one of its elements");
                bits |= std::int64_t(1) << i;
            }
            return P.SetOrd(Instance, bits);
        }
        case TTypeKind::Float:
            if (V.Type == TValueType::vaExtended || V.Type == TValueType::vaSingle || V.Type == TValueType::vaDate)
                return P.SetFloat(Instance, V.Float);
            // Undoes the currency scale: 125000 becomes 12.5.
            if (V.Type == TValueType::vaCurrency) return P.SetFloat(Instance, static_cast<long double>(V.Int) / 10000);
            if (IsIntType(V.Type)) return P.SetFloat(Instance, static_cast<long double>(V.Int));
            throw wrong("a number");
        case TTypeKind::String:
            if (!IsStringType(V.Type)) throw wrong("a string");
            return P.SetStr(Instance, V.Str);
        case TTypeKind::Class:
            throw EFilerError(V.Offset, "property " + Prop.Name + " holds an object; its properties are stored as " +
                                            Prop.Name + ".Name");
        case TTypeKind::Method: {
            if (V.Type == TValueType::vaNil) {
                // A stored nil clears the event.
                P.SetMethod(Instance, std::any(), "");
                return;
            }
            if (V.Type != TValueType::vaIdent) throw wrong("a method name");
            // The handler is looked up in and bound to the root, not the component that has the
            // event, because the form's class holds the methods.
            const TMethodInfo* m = FRoot->ClassType().FindMethod(V.Str);
            if (!m) throw EFilerError(V.Offset, "method " + V.Str + " not found in class " + FRoot->ClassName());
            // SetMethod reports false when the handler cannot be used for this event, and the read
            // stops there.
            if (!P.SetMethod(Instance, m->Bind(FRoot), m->Name))
                throw EFilerError(V.Offset, "method " + m->Name + " does not fit event " + Prop.Name);
            return;
        }
    }
}

// Root has to exist already and be of the class named in the stream; reading fills it in and
// creates only the components below it.
void ReadComponentFromBytes(TComponent* Root, std::span<const std::uint8_t> Data) {
    TReader r(Data);
    r.ReadRootComponent(Root);
}

std::vector<std::uint8_t> WriteComponentToBytes(TComponent* Root) {
    TWriter w;
    w.WriteRootComponent(Root);
    return w.Data();
}
