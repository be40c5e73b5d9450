// Form streaming: the binary form format, its readers and writers. The parser is
// FormStreamParser.cpp, the writer Writer.cpp, the reader Reader.cpp.
//
// A stream is "TPF0" followed by one object. An object is its class name and object
// name (short strings), its properties (a short-string name and a value) ended by an
// empty name, then its child objects ended by a zero byte.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Classes.h"
#include "Extended.h"
#include "Utf8.h"

enum class TValueType : std::uint8_t {
    vaNull = 0,
    vaList = 1,
    vaInt8 = 2,
    vaInt16 = 3,
    vaInt32 = 4,
    vaExtended = 5,
    vaString = 6,
    vaIdent = 7,
    vaFalse = 8,
    vaTrue = 9,
    vaBinary = 10,
    vaSet = 11,
    vaLString = 12,
    vaNil = 13,
    vaCollection = 14,
    vaSingle = 15,
    vaCurrency = 16,
    vaDate = 17,
    vaWString = 18,
    vaInt64 = 19,
    vaUTF8String = 20,
};

// A reading error: where in the stream it happened and what was expected there.
class EFilerError : public EReadError {
public:
    EFilerError(std::size_t Offset, const std::string& What);
    std::size_t Offset() const { return FOffset; }

private:
    std::size_t FOffset;
};

// ---------------------------------------------------------------------------------------
// A stream's content as a tree, for tools that convert between the binary and text forms
// and for the reader, which checks the whole stream before creating anything.

struct TStreamProperty;

struct TStreamCollectionItem;

struct TStreamValue {
    TValueType Type = TValueType::vaNull;
    std::int64_t Int = 0;                      // integer kinds, and vaCurrency (value * 10000)
    long double Float = 0;                     // vaExtended, vaSingle, vaDate
    std::string Str;                           // strings (UTF-8) and idents
    std::vector<std::string> Set;              // vaSet element names
    std::vector<std::uint8_t> Binary;          // vaBinary
    std::vector<TStreamValue> List;            // vaList
    std::vector<TStreamCollectionItem> Items;  // vaCollection
    std::size_t Offset = 0;                    // where the value starts in the binary stream
};

struct TStreamProperty {
    std::string Name;
    TStreamValue Value;
    std::size_t Offset = 0;
};

struct TStreamCollectionItem {
    bool HasIndex = false;
    TStreamValue Index;  // an integer value
    std::vector<TStreamProperty> Properties;
};

struct TStreamObject {
    std::string ClassName;
    std::string Name;
    std::vector<TStreamProperty> Properties;
    std::vector<TStreamObject> Children;
    std::size_t Offset = 0;
};

// Parses a whole binary stream; EFilerError names the offset of the first fault. Nothing
// is read past the data.
TStreamObject ParseFormStream(std::span<const std::uint8_t> Data);
// Writes a tree in the binary form.
std::vector<std::uint8_t> WriteFormStream(const TStreamObject& Root);

// ---------------------------------------------------------------------------------------

using TStreamProc = std::function<void(TStream&)>;

// What a persistent object's DefineProperties talks to: the reader or the writer.
class TWriter;

class TFiler : public TObject {
    VCL_CLASS(TFiler, TObject)
public:
    // Declares a binary property: ReadData gets a stream holding exactly the stored bytes,
    // positioned at its start; WriteData writes them. HasData false: nothing is written.
    virtual void DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc WriteData,
                                      bool HasData) = 0;
    // Declares a property stored as an ordinary value: ReadData gets the stored value,
    // WriteData writes one with the writer's value calls.
    virtual void DefineProperty(const std::string& Name, std::function<void(const TStreamValue&)> ReadData,
                                std::function<void(TWriter&)> WriteData, bool HasData) = 0;
};

// Writes values and components in the binary form.
class TWriter : public TFiler {
    VCL_CLASS(TWriter, TFiler)
public:
    TWriter() = default;

    void WriteSignature();
    void WriteValueType(TValueType Type) { WriteByte(std::uint8_t(Type)); }
    void WriteShortString(const std::string& S);  // length byte and bytes
    void WriteInteger(std::int64_t Value);        // the smallest integer kind that holds it
    void WriteBoolean(bool Value);
    void WriteFloat(long double Value);  // vaExtended
    void WriteSingle(float Value);
    void WriteCurrency(std::int64_t Scaled);  // value * 10000
    void WriteDate(double Value);
    // A UTF-8 string: vaString or vaLString when every character is below 256 (stored one
    // byte each), otherwise vaUTF8String.
    void WriteString(const std::string& Utf8);
    void WriteWideString(const std::string& Utf8);  // vaWString, UTF-16
    void WriteUTF8String(const std::string& Utf8);  // vaUTF8String
    void WriteIdent(const std::string& Ident);      // vaIdent, or vaFalse/vaTrue/vaNil for those names
    void WriteSet(const std::vector<std::string>& Elements);
    void WriteBinary(std::span<const std::uint8_t> Bytes);
    void WriteListBegin() { WriteValueType(TValueType::vaList); }
    void WriteListEnd() { WriteValueType(TValueType::vaNull); }
    void WriteValue(const TStreamValue& Value);

    // The whole stream of a root component: signature, the root, its children.
    void WriteRootComponent(TComponent* Root);

    void DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc WriteData,
                              bool HasData) override;
    void DefineProperty(const std::string& Name, std::function<void(const TStreamValue&)> ReadData,
                        std::function<void(TWriter&)> WriteData, bool HasData) override;

    const std::vector<std::uint8_t>& Data() const { return FData; }

private:
    void WriteByte(std::uint8_t B) { FData.push_back(B); }
    void WriteRaw(const void* P, std::size_t N);
    void WriteComponent(TComponent* Component);
    void WriteProperties(TPersistent* Instance, const std::string& Prefix);
    void WriteProperty(TPersistent* Instance, const TPropInfo& Prop, const std::string& Prefix);

    std::vector<std::uint8_t> FData;
    TComponent* FRoot = nullptr;
    std::string FPropPath;  // prefix of the properties being written ("WaveFormat.")
};

// Reads a stream into components: the root's properties, then its children, created by
// class name with the root as owner and bound to the root's published fields; events
// bound by name to the root's published methods.
class TReader : public TFiler {
    VCL_CLASS(TReader, TFiler)
public:
    explicit TReader(std::span<const std::uint8_t> Data) : FData(Data) {}

    // Loads the stream into Root, whose class must be the stream's root class. On failure
    // every component the reader created is freed again and the exception propagates.
    void ReadRootComponent(TComponent* Root);

    void DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc WriteData,
                              bool HasData) override;
    void DefineProperty(const std::string& Name, std::function<void(const TStreamValue&)> ReadData,
                        std::function<void(TWriter&)> WriteData, bool HasData) override;

private:
    void ReadObject(const TStreamObject& Obj, TComponent* Instance);
    void ReadProperty(TPersistent* Instance, const TStreamProperty& Prop);
    void ReadValue(TPersistent* Instance, const TPropInfo& Info, const TStreamValue& Value,
                   const TStreamProperty& Prop);
    TComponent* CreateChild(const TStreamObject& Obj, TComponent* Parent);

    std::span<const std::uint8_t> FData;
    TComponent* FRoot = nullptr;
    std::vector<TComponent*> FCreated;  // in creation order
    // While a defined property is looked for: its name and value; cleared once handled.
    const TStreamProperty* FDefining = nullptr;
    std::string FDefiningName;
    bool FDefinedHandled = false;
};

// Loads a component from an embedded form resource or a byte block.
void ReadComponentFromBytes(TComponent* Root, std::span<const std::uint8_t> Data);
std::vector<std::uint8_t> WriteComponentToBytes(TComponent* Root);
