// Writing the binary form: values, trees and components.
#include <cstring>

#include "Filer.h"
#include "FormStreamFormat.h"

using namespace formstream;

VCL_DEFINE_CLASS(TWriter, (void)b)

void TWriter::WriteRaw(const void* P, std::size_t N) {
    // The bytes go in as they lie in memory, so multi-byte numbers take the way through PutLE,
    // which fixes their order.
    auto* b = static_cast<const std::uint8_t*>(P);
    FData.insert(FData.end(), b, b + N);
}

namespace {
// Appends the low bytes of v, least significant first, whatever the byte order of the machine. The
// conversion to 64 unsigned bits keeps two's complement, so -2 in two bytes becomes FE FF.
template <class T>
void PutLE(std::vector<std::uint8_t>& d, T v, int bytes) {
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < bytes; ++i) d.push_back(std::uint8_t(u >> (8 * i)));
}
}  // namespace

void TWriter::WriteSignature() {
    WriteRaw(Signature, 4);
}

// A length byte followed by the characters. An empty string is therefore a single zero byte, which
// the object and set layouts use as their end marker.
void TWriter::WriteShortString(const std::string& S) {
    // The check comes before the first write, so a name that is too long adds no bytes of its own.
    if (S.size() > 255) throw EWriteError("Name too long for a form stream: " + S.substr(0, 32) + "...");
    WriteByte(std::uint8_t(S.size()));
    WriteRaw(S.data(), S.size());
}

// Picks the narrowest signed kind that holds the value. 100 takes one byte, while 200 is above 127
// and goes out as vaInt16 with the bytes C8 00.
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

void TWriter::WriteBoolean(bool V) {
    // The kind alone carries the value; no payload follows.
    WriteValueType(V ? TValueType::vaTrue : TValueType::vaFalse);
}

void TWriter::WriteFloat(long double V) {
    std::uint8_t b[10];
    EncodeExtended(V, b);
    WriteValueType(TValueType::vaExtended);
    WriteRaw(b, 10);
}

void TWriter::WriteSingle(float V) {
    std::uint32_t bits;
    // Copies the bit pattern instead of converting the number. 1.0 is 0x3F800000 and is stored as
    // 00 00 80 3F.
    std::memcpy(&bits, &V, 4);
    WriteValueType(TValueType::vaSingle);
    PutLE(FData, bits, 4);
}

// The integer is written unchanged, so the caller has already applied the scaling.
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
// Decodes or throws. Callers run it before they write the value's kind, so malformed text never
// leaves a kind byte without its data.
std::vector<std::uint32_t> CodePoints(const std::string& Utf8) {
    std::vector<std::uint32_t> cps;
    if (!DecodeUtf8(Utf8, cps)) throw EWriteError("String is not valid UTF-8");
    return cps;
}
}  // namespace

// Chooses the form by content. When each code point is below 256 the text is stored with one byte
// per character; a single larger one, such as U+20AC, sends the whole string out as UTF-8.
void TWriter::WriteString(const std::string& Utf8) {
    auto cps = CodePoints(Utf8);
    bool narrow = true;
    for (auto cp : cps) narrow = narrow && cp < 256;
    if (!narrow) return WriteUTF8String(Utf8);
    // The limit counts code points, not UTF-8 bytes: 200 times U+00E9 is 400 bytes in memory but
    // still fits the short form with its one-byte length.
    if (cps.size() <= 255) {
        WriteValueType(TValueType::vaString);
        WriteByte(std::uint8_t(cps.size()));
    } else {
        WriteValueType(TValueType::vaLString);
        PutLE(FData, std::uint32_t(cps.size()), 4);
    }
    for (auto cp : cps) WriteByte(std::uint8_t(cp));
}

// Stores the text as UTF-16, splitting code points from U+10000 up into surrogate pairs.
void TWriter::WriteWideString(const std::string& Utf8) {
    auto cps = CodePoints(Utf8);
    std::vector<std::uint16_t> units;
    for (auto cp : cps) {
        if (cp >= 0x10000) {
            // For U+1F600 the offset is 0xF600: its upper bits give 0xD83D and its low ten bits
            // 0xDE00.
            units.push_back(std::uint16_t(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(std::uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(std::uint16_t(cp));
        }
    }
    WriteValueType(TValueType::vaWString);
    // The length counts 16-bit units, so a surrogate pair adds two, and it is neither the number
    // of characters nor of bytes.
    PutLE(FData, std::uint32_t(units.size()), 4);
    for (auto u : units) PutLE(FData, u, 2);
}

void TWriter::WriteUTF8String(const std::string& Utf8) {
    // Called for its exception alone. The decoded list is dropped and the original bytes are
    // written below.
    CodePoints(Utf8);
    WriteValueType(TValueType::vaUTF8String);
    // Here the length is in bytes, unlike the one-byte-per-character forms, where it counts code
    // points.
    PutLE(FData, std::uint32_t(Utf8.size()), 4);
    WriteRaw(Utf8.data(), Utf8.size());
}

// False, True and nil have value kinds of their own and are stored without text. Other names
// follow their kind as a short string.
void TWriter::WriteIdent(const std::string& Ident) {
    if (SameText(Ident, "False")) return WriteValueType(TValueType::vaFalse);
    if (SameText(Ident, "True")) return WriteValueType(TValueType::vaTrue);
    if (SameText(Ident, "nil")) return WriteValueType(TValueType::vaNil);
    WriteValueType(TValueType::vaIdent);
    WriteShortString(Ident);
}

void TWriter::WriteSet(const std::vector<std::string>& Elements) {
    WriteValueType(TValueType::vaSet);
    for (const auto& e : Elements) {
        // An empty element would be written as a zero byte, which ends the set, and the elements
        // after it would be taken for something else.
        if (e.empty()) throw EWriteError("Empty set element");
        WriteShortString(e);
    }
    // The zero stands where the next element's length would be. An empty set is just its kind and
    // this byte.
    WriteByte(0);
}

void TWriter::WriteBinary(std::span<const std::uint8_t> Bytes) {
    // The length field has four bytes; this limit also keeps it positive when read as a signed
    // number.
    if (Bytes.size() > std::size_t(INT32_MAX)) throw EWriteError("Binary value too large for a form stream");
    WriteValueType(TValueType::vaBinary);
    PutLE(FData, std::uint32_t(Bytes.size()), 4);
    WriteRaw(Bytes.data(), Bytes.size());
}

// Writes a value in exactly the kind the tree names, without choosing a smaller one. A vaInt32
// holding 5 keeps its four bytes, where WriteInteger would make it a vaInt8. Lists and collections
// recurse through this method.
void TWriter::WriteValue(const TStreamValue& V) {
    switch (V.Type) {
        case TValueType::vaList:
            WriteListBegin();
            for (const auto& item : V.List) WriteValue(item);
            WriteListEnd();
            break;
        case TValueType::vaInt8:
            // In the integer cases V.Int has to fit the kind already, since PutLE stores just the
            // low one, two, four or eight bytes.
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
        case TValueType::vaExtended:
            WriteFloat(V.Float);
            break;
        case TValueType::vaSingle:
            WriteSingle(static_cast<float>(V.Float));
            break;
        case TValueType::vaDate:
            WriteDate(static_cast<double>(V.Float));
            break;
        case TValueType::vaCurrency:
            WriteCurrency(V.Int);
            break;
        case TValueType::vaString:
        case TValueType::vaLString: {
            // Unlike WriteString, this keeps the requested kind and throws when the text does not
            // fit it, instead of changing over to UTF-8 or to the long form.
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
        case TValueType::vaWString:
            WriteWideString(V.Str);
            break;
        case TValueType::vaUTF8String:
            WriteUTF8String(V.Str);
            break;
        case TValueType::vaIdent:
            // Written directly, because WriteIdent would turn an identifier spelled True, False or
            // nil into another kind than the tree holds.
            WriteValueType(TValueType::vaIdent);
            WriteShortString(V.Str);
            break;
        case TValueType::vaFalse:
        case TValueType::vaTrue:
        case TValueType::vaNil:
            WriteValueType(V.Type);
            break;
        case TValueType::vaBinary:
            WriteBinary(V.Binary);
            break;
        case TValueType::vaSet:
            WriteSet(V.Set);
            break;
        case TValueType::vaCollection:
            WriteValueType(TValueType::vaCollection);
            for (const auto& item : V.Items) {
                // The optional index is a complete value with its own kind and precedes the list
                // that holds the item's properties.
                if (item.HasIndex) WriteValue(item.Index);
                WriteListBegin();
                for (const auto& p : item.Properties) {
                    WriteShortString(p.Name);
                    WriteValue(p.Value);
                }
                // Ends the item's properties, standing where the next name's length would be. The
                // zero after the loop ends the collection in the same way, in place of a further
                // item.
                WriteByte(0);
            }
            WriteByte(0);
            break;
        case TValueType::vaNull:
            throw EWriteError("A property value cannot be the end-of-list marker");
    }
}

namespace {
// Layout of one object: class name, object name, name and value pairs, an empty string, the
// children in the same layout, and another empty string. An object with neither properties nor
// children thus ends in two zero bytes.
void WriteTreeObject(TWriter& W, const TStreamObject& Obj) {
    W.WriteShortString(Obj.ClassName);
    W.WriteShortString(Obj.Name);
    for (const auto& p : Obj.Properties) {
        // An empty name would read as the end of the property list.
        if (p.Name.empty()) throw EWriteError("Empty property name");
        W.WriteShortString(p.Name);
        W.WriteValue(p.Value);
    }
    W.WriteShortString("");
    for (const auto& c : Obj.Children) WriteTreeObject(W, c);
    W.WriteShortString("");
}
}  // namespace

// Writes the tree as it stands: properties that equal their defaults are kept here, as no class
// information is consulted. Live components go through WriteRootComponent instead.
std::vector<std::uint8_t> WriteFormStream(const TStreamObject& Root) {
    TWriter w;
    w.WriteSignature();
    WriteTreeObject(w, Root);
    return w.Data();
}

void TWriter::WriteRootComponent(TComponent* Root) {
    // Set before anything is written, because WriteComponent passes the root to GetChildren at
    // each level of the recursion.
    FRoot = Root;
    WriteSignature();
    WriteComponent(Root);
}

// Produces the same layout as WriteTreeObject, but takes names, properties and children from a
// live component. The first empty string closes the properties, the second the children.
void TWriter::WriteComponent(TComponent* C) {
    WriteShortString(C->ClassName());
    WriteShortString(C->Name());
    WriteProperties(C, "");
    WriteShortString("");
    C->GetChildren([this](TComponent* Child) { WriteComponent(Child); }, FRoot);
    WriteShortString("");
}

// Published properties come first, then those the instance defines itself. Prefix is empty for a
// component and ends in a dot for an object held in a property.
void TWriter::WriteProperties(TPersistent* Instance, const std::string& Prefix) {
    for (const TPropInfo* p : Instance->ClassType().AllProperties()) WriteProperty(Instance, *p, Prefix);
    // DefineProperty and DefineBinaryProperty get no prefix argument and read it from this field,
    // so it has to be set before the call below.
    FPropPath = Prefix;
    Instance->DefineProperties(this);
}

// Writes one name and value pair, or nothing when the property can be left out. The name goes out
// only after these checks, since a name without a value would break the stream.
void TWriter::WriteProperty(TPersistent* Instance, const TPropInfo& P, const std::string& Prefix) {
    if (!P.Writable) return;
    const std::string name = Prefix + P.Name;
    switch (P.Kind) {
        case TTypeKind::Integer:
        case TTypeKind::Int64: {
            std::int64_t v = P.GetOrd(Instance);
            // A property without a declared default is written whatever its value.
            if (P.Default && *P.Default == v) return;
            WriteShortString(name);
            // The first table entry with this value supplies the name; a value that has none is
            // written as a number.
            if (P.Idents)
                for (const auto& e : *P.Idents)
                    if (e.Value == v) return WriteIdent(e.Name);
            return WriteInteger(v);
        }
        case TTypeKind::Enumeration: {
            std::int64_t v = P.GetOrd(Instance);
            if (P.Default && *P.Default == v) return;
            // Checked before the name is written, so that the exception leaves no half entry
            // behind.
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
            // Bit i stands for element i: the value 5 gives the elements 0 and 2. At most the low
            // 32 bits are looked at.
            for (std::size_t i = 0; i < P.ElementNames.size() && i < 32; ++i)
                if (v & (std::int64_t(1) << i)) elements.push_back(P.ElementNames[i]);
            WriteShortString(name);
            return WriteSet(elements);
        }
        case TTypeKind::Float: {
            // There is no comparison with a default here, so a float is written even when it is
            // zero.
            long double v = P.GetFloat(Instance);
            WriteShortString(name);
            if (P.FloatKind == TFloatKind::Single) return WriteSingle(static_cast<float>(v));
            if (P.FloatKind == TFloatKind::Double) v = ExtendedForDouble(static_cast<double>(v));
            return WriteFloat(v);
        }
        case TTypeKind::String: {
            std::string v = P.GetStr(Instance);
            // Empty counts as the default, so loading has to start from an empty string to give
            // the same result.
            if (v.empty()) return;
            WriteShortString(name);
            return WriteString(v);
        }
        case TTypeKind::Class: {
            // A held object gets no record of its own. Its properties are flattened into the
            // owner's list under dotted names: in a property called Font, Color becomes
            // Font.Color. A null object writes nothing.
            if (TPersistent* sub = P.GetObject(Instance)) {
                // The nested call leaves its own prefix in FPropPath, so the outer one is put back
                // afterwards.
                std::string saved = FPropPath;
                WriteProperties(sub, name + ".");
                FPropPath = saved;
            }
            return;
        }
        case TTypeKind::Method: {
            // An event is stored by the name of its handler, and one without a name is skipped.
            std::string method = P.GetMethodName(Instance);
            if (method.empty()) return;
            WriteShortString(name);
            return WriteIdent(method);
        }
    }
}

void TWriter::DefineBinaryProperty(const std::string& Name, TStreamProc, TStreamProc WriteData, bool HasData) {
    if (!HasData || !WriteData) return;
    // The data is collected in memory first because its length is written ahead of it.
    TMemoryStream ms;
    WriteData(ms);
    WriteShortString(FPropPath + Name);
    WriteBinary(ms.Bytes());
}

void TWriter::DefineProperty(const std::string& Name, std::function<void(const TStreamValue&)>,
                             std::function<void(TWriter&)> WriteData, bool HasData) {
    if (!HasData || !WriteData) return;
    WriteShortString(FPropPath + Name);
    // The name is already out at this point, so the callback must write exactly one value to keep
    // names and values paired.
    WriteData(*this);
}

std::vector<std::uint8_t> WriteComponentToBytes(TComponent* Root) {
    TWriter w;
    w.WriteRootComponent(Root);
    return w.Data();
}
