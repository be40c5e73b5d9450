/*
 * Converts form trees to text and text to form trees, in two halves that have to agree on one
 * grammar. The writing half recurses over a TStreamObject, appending to a single output string and
 * passing a growing indent down. The reading half is a recursive-descent parser with one cursor,
 * which builds the same kind of tree and throws EParserError for the place where the cursor
 * stands. The text does not record integer widths or string kinds, so the parser picks those from
 * the value itself. The last two functions join these halves to the binary stream reader and
 * writer, with the tree as the meeting point.
 */
#include "FormText.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

EParserError::EParserError(int Line, int Column, const std::string& What)
    : Exception("Line " + std::to_string(Line) + ", column " + std::to_string(Column) + ": " + What),
      FLine(Line),
      FColumn(Column) {}

// ---------------------------------------------------------------------------------------
// Tree -> text.

namespace {

// Callers narrow the value to F first, because the digits needed depend on the type: 0.1 held as a
// float comes out as 0.1, but the same float widened to double would need a longer run of digits.
template <class F>
std::string Shortest(F V) {
    // to_chars would write "inf" or "nan" here, which the parser would read back as an identifier.
    if (!std::isfinite(V)) throw EConvertError("A form text cannot hold an infinite or NaN number");
    char buf[128];
    // Without a precision argument to_chars gives the fewest digits that read back to the same
    // value, and it ignores the locale.
    auto r = std::to_chars(buf, buf + sizeof buf, V);
    std::string s(buf, r.ptr);
    for (char& c : s)
        if (c == 'e') c = 'E';
    // A whole number needs a mark that it is a float: 5 becomes 5.0, since a bare 5 would be read
    // back as an integer. Text with an exponent, such as 1E+22, already has its mark.
    if (s.find_first_of(".E") == std::string::npos) s += ".0";
    return s;
}

// Scaled counts ten-thousandths. For -500 the magnitude is 500, the whole part 0 and the remainder
// "500", which is padded to "0500" and trimmed to "05", giving -0.05c. Trimming stops at one
// digit, so zero is written 0.0c.
std::string CurrencyText(std::int64_t Scaled) {
    bool neg = Scaled < 0;
    // Negating in unsigned arithmetic keeps the lowest 64-bit value correct; its magnitude does
    // not fit in a signed 64-bit integer.
    std::uint64_t mag = neg ? std::uint64_t(0) - std::uint64_t(Scaled) : std::uint64_t(Scaled);
    std::string frac = std::to_string(mag % 10000);
    // The leading zeros must go in before the trailing ones are trimmed, or 0.05 would turn into
    // 0.5.
    frac.insert(0, 4 - frac.size(), '0');
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    return (neg ? "-" : "") + std::to_string(mag / 10000) + "." + frac + "c";
}

// Quoted runs of printable ASCII, #n for everything else; long strings broken with '+'.
std::string StringText(const std::string& Utf8, const std::string& Indent) {
    std::vector<std::uint32_t> cps;
    if (!DecodeUtf8(Utf8, cps)) throw EConvertError("String is not valid UTF-8");
    // The loop below would produce nothing for an empty string and leave the property without a
    // value.
    if (cps.empty()) return "''";
    std::string out, line;
    bool quoted = false;
    std::size_t lineLen = 0;
    // Quotes open and close as the characters change kind, so "it's é" becomes 'it''s '#233. Parts
    // on one line touch each other, which is how the parser knows that they belong to one string.
    for (std::size_t i = 0; i < cps.size(); ++i) {
        std::uint32_t cp = cps[i];
        if (cp >= 32 && cp < 127) {
            if (!quoted) line += '\'', quoted = true;
            line += char(cp);
            // A quote inside a quoted run is doubled; StringPart turns the pair back into one.
            if (cp == '\'') line += '\'';
        } else {
            if (quoted) line += '\'', quoted = false;
            line += "#" + std::to_string(cp);
        }
        // The limit counts code points, not output characters, so a line of #n codes can be much
        // wider than 64. The second test prevents a '+' with nothing after it when the string ends
        // exactly at the limit.
        if (++lineLen >= 64 && i + 1 < cps.size()) {
            // The run must be closed before the break, because the parser does not let a quoted
            // run cross a line end.
            if (quoted) line += '\'', quoted = false;
            out += line + " +\n" + Indent + "  ";
            line.clear();
            lineLen = 0;
        }
    }
    if (quoted) line += '\'';
    return out + line;
}

// Declared ahead because values and properties recurse into each other: a collection value holds
// items that hold properties.
void WriteValueText(std::string& Out, const TStreamValue& V, const std::string& Indent);

void WritePropertiesText(std::string& Out, const std::vector<TStreamProperty>& Props, const std::string& Indent) {
    for (const auto& p : Props) {
        Out += Indent + p.Name + " = ";
        WriteValueText(Out, p.Value, Indent);
        Out += "\n";
    }
}

// Appends the value with no newline after it; the caller ends the line. Indent is that of the line
// the value starts on, and continuation lines are set deeper from it.
void WriteValueText(std::string& Out, const TStreamValue& V, const std::string& Indent) {
    switch (V.Type) {
        case TValueType::vaInt8:
        case TValueType::vaInt16:
        case TValueType::vaInt32:
        case TValueType::vaInt64:
            Out += std::to_string(V.Int);
            break;
        case TValueType::vaExtended:
            Out += Shortest(V.Float);
            break;
        case TValueType::vaSingle:
            // The suffix keeps the type: "s" reads back as vaSingle and, below, "d" as vaDate,
            // while a float without a suffix reads back as vaExtended.
            Out += Shortest(static_cast<float>(V.Float)) + "s";
            break;
        case TValueType::vaDate:
            Out += Shortest(static_cast<double>(V.Float)) + "d";
            break;
        case TValueType::vaCurrency:
            Out += CurrencyText(V.Int);
            break;
        case TValueType::vaString:
        case TValueType::vaLString:
        case TValueType::vaWString:
        case TValueType::vaUTF8String:
            // The four string kinds share one spelling, so their tag is lost here; StringValue
            // chooses one again from the content.
            Out += StringText(V.Str, Indent);
            break;
        case TValueType::vaIdent:
            Out += V.Str;
            break;
        case TValueType::vaFalse:
            Out += "False";
            break;
        case TValueType::vaTrue:
            Out += "True";
            break;
        case TValueType::vaNil:
            Out += "nil";
            break;
        case TValueType::vaSet: {
            Out += "[";
            for (std::size_t i = 0; i < V.Set.size(); ++i) Out += (i ? ", " : "") + V.Set[i];
            Out += "]";
            break;
        }
        case TValueType::vaBinary: {
            if (V.Binary.empty()) {
                Out += "{}";
                break;
            }
            const char* hex = "0123456789ABCDEF";
            Out += "{";
            for (std::size_t i = 0; i < V.Binary.size(); ++i) {
                // Starts a new line before each group of 32 bytes, the first included. The parser
                // skips white space between hex digits, so the breaks do not alter the data.
                if (i % 32 == 0) Out += "\n" + Indent + "  ";
                Out += hex[V.Binary[i] >> 4];
                Out += hex[V.Binary[i] & 15];
            }
            Out += "}";
            break;
        }
        case TValueType::vaList: {
            Out += "(";
            for (const auto& item : V.List) {
                // White space is what separates list items, as the grammar has no comma here.
                // Without it, two string items in a row would be read as one string.
                Out += "\n" + Indent + "  ";
                WriteValueText(Out, item, Indent + "  ");
            }
            Out += ")";
            break;
        }
        case TValueType::vaCollection: {
            Out += "<";
            for (const auto& item : V.Items) {
                Out += "\n" + Indent + "  item";
                // The index is written only when the item carries one, so that HasIndex survives a
                // round trip.
                if (item.HasIndex) Out += " [" + std::to_string(item.Index.Int) + "]";
                Out += "\n";
                WritePropertiesText(Out, item.Properties, Indent + "    ");
                Out += Indent + "  end";
            }
            Out += ">";
            break;
        }
        case TValueType::vaNull:
            // vaNull ends lists in the stream and has no spelling in the text, so a tree that
            // holds it as a value is refused.
            throw EConvertError("A property value cannot be the end-of-list marker");
    }
}

// Properties come before child objects, whatever their order was in a text the tree was parsed
// from, as the tree keeps them in separate lists. An object without a name is written as "object
// TPanel", which the parser takes as a class name because no colon follows.
void WriteObjectText(std::string& Out, const TStreamObject& Obj, const std::string& Indent) {
    Out += Indent + "object " + (Obj.Name.empty() ? "" : Obj.Name + ": ") + Obj.ClassName + "\n";
    WritePropertiesText(Out, Obj.Properties, Indent + "  ");
    for (const auto& c : Obj.Children) WriteObjectText(Out, c, Indent + "  ");
    Out += Indent + "end\n";
}

}  // namespace

// The result ends with a newline after the root's "end". An exception from a value leaves the
// caller with no partial text.
std::string FormTreeToText(const TStreamObject& Root) {
    std::string out;
    WriteObjectText(out, Root, "");
    return out;
}

// ---------------------------------------------------------------------------------------
// Text -> tree.

namespace {

// Decimal text to a binary float of the kind asked for, rounded once, whatever the
// process locale says; tiny values that underflow to denormals are kept.
template <class F>
bool ParseFloat(std::string_view Text, F& Out) {
    // Created once on first use and kept for the life of the process. The "C" locale fixes the
    // decimal separator as a point.
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    std::string s(Text);
    char* end = nullptr;
    if constexpr (std::is_same_v<F, float>)
        Out = strtof_l(s.c_str(), &end, c);
    else if constexpr (std::is_same_v<F, double>)
        Out = strtod_l(s.c_str(), &end, c);
    else
        Out = strtold_l(s.c_str(), &end, c);
    // The whole text must have been used, and an overflow, which the conversion returns as
    // infinity, is refused: 1e39 fails for a float but passes for a double.
    return end == s.c_str() + s.size() && std::isfinite(Out);
}

// FPos is the one piece of moving state. Token methods skip white space before they look, so
// callers need not. Where a fault is found after a token has been read, FPos is often put back to
// the token's start before Fail, because Fail reports wherever FPos stands. The text is a view and
// must outlive the parser.
class TTextParser {
public:
    explicit TTextParser(std::string_view T) : FText(T) {}

    TStreamObject Parse() {
        SkipSpace();
        TStreamObject root = Object(0);
        SkipSpace();
        if (FPos != FText.size()) Fail("expected the end of the text after the root object's 'end'");
        return root;
    }

private:
    // Bounds the recursion, and so the stack, that nested input can use. Objects and values share
    // the count: a list inside a deeply nested object starts from that object's depth.
    static constexpr int MaxDepth = 200;

    [[noreturn]] void Fail(const std::string& What) const {
        int line = 1, col = 1;
        for (std::size_t i = 0; i < FPos && i < FText.size(); ++i) {
            if (FText[i] == '\n')
                ++line, col = 1;
            else
                ++col;
        }
        throw EParserError(line, col, What);
    }

    // Quotes the input at FPos up to the next white space, at most 20 bytes, and at least one byte
    // so that the message is not left with empty quotes.
    std::string Found() const {
        if (FPos >= FText.size()) return "the end of the text";
        std::size_t end = FPos;
        while (end < FText.size() && end - FPos < 20 && !std::isspace(static_cast<unsigned char>(FText[end]))) ++end;
        return "'" + std::string(FText.substr(FPos, std::max<std::size_t>(1, end - FPos))) + "'";
    }

    void SkipSpace() {
        while (FPos < FText.size() && std::isspace(static_cast<unsigned char>(FText[FPos]))) ++FPos;
    }
    bool AtEnd() {
        SkipSpace();
        return FPos >= FText.size();
    }
    // Gives '\0' at the end of the text, which matches none of the delimiters callers compare
    // with. Loops that wait for a closing character therefore test AtEnd themselves.
    char PeekChar() {
        SkipSpace();
        return FPos < FText.size() ? FText[FPos] : '\0';
    }
    void Expect(char C) {
        if (PeekChar() != C) Fail(std::string("expected '") + C + "', found " + Found());
        ++FPos;
    }
    static bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
    static bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    // An identifier, possibly dotted ("Font.Height").
    std::string Ident(const std::string& What, bool Dotted) {
        SkipSpace();
        if (FPos >= FText.size() || !IdentStart(FText[FPos])) Fail("expected " + What + ", found " + Found());
        std::size_t start = FPos;
        while (true) {
            while (FPos < FText.size() && IdentChar(FText[FPos])) ++FPos;
            // A dot is taken only when another name part follows, so "Font.Height" is one name
            // while a trailing dot is left unread. The length limit below applies to the whole
            // dotted name.
            if (Dotted && FPos + 1 < FText.size() && FText[FPos] == '.' && IdentStart(FText[FPos + 1])) {
                ++FPos;
                continue;
            }
            break;
        }
        std::string s(FText.substr(start, FPos - start));
        if (s.size() > 255) Fail(What + " longer than 255 characters");
        return s;
    }
    // A class name opens an object in the binary form, where a first byte of 0xF0 or more
    // flags an inherited or inline object: a longer name could not be told from the flags.
    static constexpr std::size_t MaxClassNameSize = 0xEF;
    static constexpr const char* ClassNameTooLong = "a class name longer than 239 characters";
    std::string ClassName() {
        SkipSpace();
        const std::size_t start = FPos;
        std::string s = Ident("a class name", false);
        if (s.size() > MaxClassNameSize) FPos = start, Fail(ClassNameTooLong);
        return s;
    }
    // Tests for a word without consuming it; callers then advance FPos by its length, as with the
    // 6 for "object" and 3 for "end".
    bool PeekKeyword(std::string_view Word) {
        SkipSpace();
        if (FText.size() - FPos < Word.size()) return false;
        if (!SameText(FText.substr(FPos, Word.size()), Word)) return false;
        // The word must not run on into a longer identifier, or a property called "EndDate" would
        // close its object.
        return FPos + Word.size() == FText.size() || !IdentChar(FText[FPos + Word.size()]);
    }

    TStreamObject Object(int Depth) {
        if (Depth > MaxDepth) Fail("objects nested deeper than " + std::to_string(MaxDepth));
        // Tested before "object" so that these two get their own message; the loop below sends
        // them here for the same reason.
        if (PeekKeyword("inherited") || PeekKeyword("inline")) Fail("inherited and inline objects are not supported");
        if (!PeekKeyword("object")) Fail("expected 'object', found " + Found());
        FPos += 6;
        TStreamObject obj;
        SkipSpace();
        const std::size_t firstAt = FPos;
        if (PeekChar() == ':') {  // "object : TClass", an object without a name
            ++FPos;
            obj.ClassName = ClassName();
        } else if (std::string first = Ident("an object name or class name", false); PeekChar() == ':') {
            ++FPos;
            obj.Name = first;
            obj.ClassName = ClassName();
        } else {
            // The tighter class-name limit can be applied only now that no colon has followed. As
            // an object name, up to 255 characters would have been accepted.
            if (first.size() > MaxClassNameSize) FPos = firstAt, Fail(ClassNameTooLong);
            obj.ClassName = first;
        }
        while (true) {
            if (AtEnd()) Fail("expected 'end' of object " + (obj.Name.empty() ? obj.ClassName : obj.Name));
            if (PeekKeyword("end")) {
                FPos += 3;
                return obj;
            }
            // Children and properties may be mixed in the text. Each list keeps its own order, but
            // the order between the two is lost.
            if (PeekKeyword("object") || PeekKeyword("inherited") || PeekKeyword("inline")) {
                obj.Children.push_back(Object(Depth + 1));
                continue;
            }
            obj.Properties.push_back(Property(Depth));
        }
    }

    TStreamProperty Property(int Depth) {
        TStreamProperty p;
        p.Name = Ident("a property name", true);
        Expect('=');
        p.Value = Value(Depth);
        return p;
    }

    // The first character settles the kind of value, so no branch has to back out and try another.
    TStreamValue Value(int Depth) {
        if (Depth > MaxDepth) Fail("values nested deeper than " + std::to_string(MaxDepth));
        TStreamValue v;
        char c = PeekChar();
        if (c == '\'' || c == '#') return StringValue();
        if (c == '-' || c == '+' || c == '$' || std::isdigit(static_cast<unsigned char>(c))) return Number();
        if (c == '[') {
            ++FPos;
            v.Type = TValueType::vaSet;
            // The empty set needs its own test, since the loop insists on an element first. This
            // also makes a comma before ']' an error.
            if (PeekChar() == ']') {
                ++FPos;
                return v;
            }
            while (true) {
                v.Set.push_back(Ident("a set element", false));
                char n = PeekChar();
                ++FPos;
                if (n == ']') return v;
                // Steps back so that the message points at and quotes the unexpected character.
                if (n != ',') --FPos, Fail("expected ',' or ']' in a set, found " + Found());
            }
        }
        if (c == '(') {
            ++FPos;
            v.Type = TValueType::vaList;
            while (PeekChar() != ')') {
                if (AtEnd()) Fail("expected ')' to end a list");
                v.List.push_back(Value(Depth + 1));
            }
            ++FPos;
            return v;
        }
        if (c == '{') {
            ++FPos;
            v.Type = TValueType::vaBinary;
            // Holds the first digit of a byte until the second arrives, or -1 when none is
            // waiting. "A5" stores 10, then pushes 10 * 16 + 5 = 165. White space may fall even
            // between the two digits.
            int nibble = -1;
            while (true) {
                SkipSpace();
                if (FPos >= FText.size()) Fail("expected '}' to end a binary value");
                char h = FText[FPos];
                if (h == '}') break;
                int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                        : (h >= 'A' && h <= 'F')                    ? h - 'A' + 10
                        : (h >= 'a' && h <= 'f')                    ? h - 'a' + 10
                                                                    : -1;
                if (d < 0) Fail("expected a hex digit or '}' in a binary value, found " + Found());
                ++FPos;
                if (nibble < 0)
                    nibble = d;
                else
                    v.Binary.push_back(std::uint8_t(nibble * 16 + d)), nibble = -1;
            }
            if (nibble >= 0) Fail("a binary value has an odd number of hex digits");
            ++FPos;
            return v;
        }
        if (c == '<') {
            ++FPos;
            v.Type = TValueType::vaCollection;
            while (PeekChar() != '>') {
                if (!PeekKeyword("item")) Fail("expected 'item' or '>' in a collection, found " + Found());
                FPos += 4;
                TStreamCollectionItem item;
                if (PeekChar() == '[') {
                    ++FPos;
                    item.HasIndex = true;
                    item.Index = Number();
                    // Number also accepts floats, dates and currency, so those are ruled out
                    // afterwards; what remains is an integer of some width.
                    if (item.Index.Type == TValueType::vaExtended || item.Index.Type == TValueType::vaSingle ||
                        item.Index.Type == TValueType::vaDate || item.Index.Type == TValueType::vaCurrency)
                        Fail("a collection item's index is an integer");
                    Expect(']');
                }
                while (!PeekKeyword("end")) {
                    if (AtEnd()) Fail("expected 'end' of a collection item");
                    // Items add to the depth just as lists do, because their properties can hold
                    // further collections.
                    item.Properties.push_back(Property(Depth + 1));
                }
                FPos += 3;
                v.Items.push_back(std::move(item));
            }
            ++FPos;
            return v;
        }
        if (IdentStart(c)) {
            v.Str = Ident("a value", true);
            if (SameText(v.Str, "True"))
                v.Type = TValueType::vaTrue;
            else if (SameText(v.Str, "False"))
                v.Type = TValueType::vaFalse;
            else if (SameText(v.Str, "nil"))
                v.Type = TValueType::vaNil;
            else
                v.Type = TValueType::vaIdent;
            // The tag alone carries these three constants; the text is kept for plain identifiers.
            if (v.Type != TValueType::vaIdent) v.Str.clear();
            return v;
        }
        Fail("expected a value, found " + Found());
    }

    // Reads an optional sign, then hex digits after '$', or decimal digits with an optional
    // fraction, exponent and one-letter suffix. The sign is kept apart from the magnitude
    // throughout, so "-$10" gives 16 and then -16. No space may stand between sign and digits.
    TStreamValue Number() {
        SkipSpace();
        std::size_t start = FPos;
        TStreamValue v;
        bool neg = false;
        if (FText[FPos] == '-' || FText[FPos] == '+') neg = FText[FPos++] == '-';
        if (FPos < FText.size() && FText[FPos] == '$') {
            ++FPos;
            std::size_t digits = FPos;
            while (FPos < FText.size() && std::isxdigit(static_cast<unsigned char>(FText[FPos]))) ++FPos;
            std::uint64_t mag;
            auto r = std::from_chars(FText.data() + digits, FText.data() + FPos, mag, 16);
            // from_chars reports more than 64 bits as an error, so an oversized hex number fails
            // here too.
            if (digits == FPos || r.ec != std::errc()) FPos = start, Fail("expected a hex number, found " + Found());
            return IntValue(neg, mag, start);
        }
        std::size_t digits = FPos;
        while (FPos < FText.size() && std::isdigit(static_cast<unsigned char>(FText[FPos]))) ++FPos;
        if (digits == FPos) FPos = start, Fail("expected a number, found " + Found());
        bool isFloat = false;
        if (FPos < FText.size() && FText[FPos] == '.') {
            isFloat = true;
            ++FPos;
            while (FPos < FText.size() && std::isdigit(static_cast<unsigned char>(FText[FPos]))) ++FPos;
        }
        if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
            std::size_t e = FPos + 1;
            if (e < FText.size() && (FText[e] == '+' || FText[e] == '-')) ++e;
            // The exponent is consumed only if it has a digit. Otherwise FPos stays on the 'e',
            // and the check for a trailing identifier character below rejects the number.
            if (e < FText.size() && std::isdigit(static_cast<unsigned char>(FText[e]))) {
                isFloat = true;
                FPos = e;
                while (FPos < FText.size() && std::isdigit(static_cast<unsigned char>(FText[FPos]))) ++FPos;
            }
        }
        std::string_view number = FText.substr(digits, FPos - digits);
        char suffix =
            FPos < FText.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(FText[FPos]))) : 0;
        // The letter counts as a suffix only when no identifier character follows. In "5sx" it is
        // dropped, and the 's' then makes the number fail.
        if ((suffix == 's' || suffix == 'c' || suffix == 'd') &&
            (FPos + 1 >= FText.size() || !IdentChar(FText[FPos + 1])))
            ++FPos;
        else
            suffix = 0;
        if (FPos < FText.size() && IdentChar(FText[FPos])) FPos = start, Fail("expected a number, found " + Found());
        // Currency gets the digits as text and never passes through a float, which could not hold
        // most decimal fractions exactly.
        if (suffix == 'c') return Currency(neg, number, start);
        if (!isFloat && !suffix) {
            std::uint64_t mag;
            auto r = std::from_chars(number.data(), number.data() + number.size(), mag);
            if (r.ec != std::errc()) FPos = start, Fail("integer out of range: " + Found());
            return IntValue(neg, mag, start);
        }
        bool ok;
        if (suffix == 's') {
            float f;
            ok = ParseFloat(number, f);
            v.Float = f;
            v.Type = TValueType::vaSingle;
        } else if (suffix == 'd') {
            double d;
            ok = ParseFloat(number, d);
            v.Float = d;
            v.Type = TValueType::vaDate;
        } else {
            ok = ParseFloat(number, v.Float);
            v.Type = TValueType::vaExtended;
        }
        if (!ok) FPos = start, Fail("number out of range: " + Found());
        // Negating after the conversion also keeps the sign of a zero, so "-0.0" stays negative
        // zero.
        if (neg) v.Float = -v.Float;
        return v;
    }

    TStreamValue IntValue(bool Neg, std::uint64_t Mag, std::size_t Start) {
        TStreamValue v;
        // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign
        // and refused without.
        if (Neg ? Mag > std::uint64_t(INT64_MAX) + 1 : Mag > std::uint64_t(INT64_MAX))
            FPos = Start, Fail("integer out of range: " + Found());
        v.Int = Neg ? std::int64_t(std::uint64_t(0) - Mag) : std::int64_t(Mag);
        // Picks the narrowest type that holds the value: -17 becomes vaInt8, 200 becomes vaInt16
        // because it is above 127.
        v.Type = v.Int >= INT8_MIN && v.Int <= INT8_MAX     ? TValueType::vaInt8
                 : v.Int >= INT16_MIN && v.Int <= INT16_MAX ? TValueType::vaInt16
                 : v.Int >= INT32_MIN && v.Int <= INT32_MAX ? TValueType::vaInt32
                                                            : TValueType::vaInt64;
        return v;
    }

    // Currency is exact: at most four decimals, scaled by 10000.
    TStreamValue Currency(bool Neg, std::string_view Number, std::size_t Start) {
        auto dot = Number.find('.');
        std::string_view whole = Number.substr(0, dot);
        std::string_view frac = dot == std::string_view::npos ? std::string_view() : Number.substr(dot + 1);
        // This must come before the padding below, where 4 - frac.size() would wrap round for a
        // longer fraction.
        if (frac.size() > 4 || Number.find_first_of("eE") != std::string_view::npos)
            FPos = Start, Fail("a currency value has at most four decimals and no exponent");
        // Pads the fraction to four digits and reads everything as one integer: "1.5" becomes
        // "15000", and "0.05" becomes "00500", which is 500.
        std::string digits = std::string(whole) + std::string(frac) + std::string(4 - frac.size(), '0');
        std::uint64_t mag;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
        // The count is a signed 64-bit one, so the lowest value has one more than the highest.
        if (r.ec != std::errc() || mag > std::uint64_t(INT64_MAX) + (Neg ? 1 : 0))
            FPos = Start, Fail("currency out of range");
        TStreamValue v;
        v.Type = TValueType::vaCurrency;
        v.Int = Neg ? std::int64_t(std::uint64_t(0) - mag) : std::int64_t(mag);
        return v;
    }

    // One quoted run or one #n character code, at FPos.
    void StringPart(std::vector<std::uint32_t>& cps) {
        if (FText[FPos] == '\'') {
            ++FPos;
            std::size_t start = FPos;
            std::string raw;
            while (true) {
                if (FPos >= FText.size() || FText[FPos] == '\n') FPos = start, Fail("unterminated string");
                if (FText[FPos] == '\'') {
                    if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
                        raw += '\'';
                        FPos += 2;
                        continue;
                    }
                    ++FPos;
                    break;
                }
                raw += FText[FPos++];
            }
            std::vector<std::uint32_t> part;
            // Bytes are gathered first and decoded as a whole, since a character may take several.
            // Each run must be valid by itself: a character cannot be split between two parts.
            if (!DecodeUtf8(raw, part)) FPos = start, Fail("a string holds malformed UTF-8");
            cps.insert(cps.end(), part.begin(), part.end());
            return;
        }
        ++FPos;  // '#'
        std::size_t start = FPos;
        int base = 10;
        if (FPos < FText.size() && FText[FPos] == '$') base = 16, ++FPos;
        std::size_t digits = FPos;
        while (FPos < FText.size() && std::isxdigit(static_cast<unsigned char>(FText[FPos]))) {
            // In decimal a hex letter ends the code, while "#$41" reads 41 as hex and gives 65.
            if (base == 10 && !std::isdigit(static_cast<unsigned char>(FText[FPos]))) break;
            ++FPos;
        }
        std::uint32_t cp = 0;
        auto r = std::from_chars(FText.data() + digits, FText.data() + FPos, cp, base);
        // Surrogate codes and numbers above 0x10FFFF are not characters and have no UTF-8 form.
        if (digits == FPos || r.ec != std::errc() || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            FPos = start, Fail("expected a character code after '#'");
        cps.push_back(cp);
    }

    // 'quoted' and #n parts, adjacent (no space between them) or joined by '+'.
    TStreamValue StringValue() {
        std::vector<std::uint32_t> cps;
        SkipSpace();
        while (true) {
            StringPart(cps);
            // Looks at the very next character without skipping space, so ('a' 'b') is a list of
            // two strings.
            if (FPos < FText.size() && (FText[FPos] == '\'' || FText[FPos] == '#')) continue;
            std::size_t save = FPos;
            if (PeekChar() == '+') {
                ++FPos;
                // Skips line breaks as well, which is how the long strings that StringText splits
                // are joined again.
                char n = PeekChar();
                if (n != '\'' && n != '#') Fail("expected a string after '+', found " + Found());
                continue;
            }
            FPos = save;
            break;
        }
        TStreamValue v;
        bool narrow = true;
        for (auto cp : cps) narrow = narrow && cp < 256;
        // Length is counted in code points, not in the bytes of Str: 200 times é is a vaString
        // although it takes 400 bytes in UTF-8. One code of 256 or more makes the value a
        // vaUTF8String at any length.
        v.Type = !narrow ? TValueType::vaUTF8String : cps.size() <= 255 ? TValueType::vaString : TValueType::vaLString;
        v.Str = EncodeUtf8(cps);
        return v;
    }

    std::string_view FText;
    std::size_t FPos = 0;
};

}  // namespace

TStreamObject ParseFormText(std::string_view Text) {
    return TTextParser(Text).Parse();
}

// Faults in the text surface as EParserError before any binary output is produced.
std::vector<std::uint8_t> ObjectTextToBinary(std::string_view Text) {
    return WriteFormStream(ParseFormText(Text));
}

std::string ObjectBinaryToText(std::span<const std::uint8_t> Data) {
    return FormTreeToText(ParseFormStream(Data));
}
