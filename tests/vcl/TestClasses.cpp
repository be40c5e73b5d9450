/*
 * Publishes the test classes to the streaming system by tying names to accessors, events, fields
 * and methods. Plain values go through these tables, while byte vectors are offered from
 * DefineProperties as named binary properties, with one helper supplying both the reading and the
 * writing side.
 */
#include "TestClasses.h"

// Gives names to three values of the Color property; it is attached to that property by the Idents
// call below.
const TIdentMap TestColors = {{0, "clBlack"}, {0x80, "clMaroon"}, {0xFFFFFF, "clWhite"}};

namespace {
// A binary property over a byte vector: a stream of n bytes becomes the vector.
void DefineBytes(TFiler* Filer, const std::string& Name, std::vector<std::uint8_t>& Bytes) {
    // Both callbacks hold a reference to the vector, so it must live as long as the filer may call
    // them; here it is a member of the object being streamed. The last argument says whether there
    // is data to write, so an empty vector is not stored.
    Filer->DefineBinaryProperty(
        Name,
        [&Bytes](TStream& S) {
            // The vector must have its full size before the read, which fills it in place; what it
            // held before is replaced.
            Bytes.resize(std::size_t(S.Size()));
            S.ReadBuffer(Bytes.data(), std::int64_t(Bytes.size()));
        },
        [&Bytes](TStream& S) { S.WriteBuffer(Bytes.data(), std::int64_t(Bytes.size())); }, !Bytes.empty());
}
}  // namespace

// Idents and Default apply to the property named just before them, so Color gets the names and
// Style the default. Inserting a property between them would move the modifier to the wrong one.
VCL_DEFINE_CLASS(TTestFont, b.Property("Name", &TTestFont::Name, &TTestFont::SetName)
                                .Property("Height", &TTestFont::Height, &TTestFont::SetHeight)
                                .Property("Color", &TTestFont::Color, &TTestFont::SetColor)
                                .Idents(TestColors)
                                .SetProperty("Style", &TTestFont::Style, &TTestFont::SetStyle,
                                             {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"})
                                .Default(0))

void TTestFont::DefineProperties(TFiler* Filer) {
    inherited::DefineProperties(Filer);
    DefineBytes(Filer, "Extra", Extra);
}

// The Align names follow the order of TTestAlign, alNone = 0 to alClient = 5, and must change with
// it. Handle is given no setter, which makes it read-only.
VCL_DEFINE_CLASS(TTestItem, b.Property("Active", &TTestItem::Active, &TTestItem::SetActive)
                                .ObjectProperty("Font", &TTestItem::Font, &TTestItem::SetFont)
                                .Property("Count", &TTestItem::Count, &TTestItem::SetCount)
                                .Default(0)
                                .Property("Big", &TTestItem::Big, &TTestItem::SetBig)
                                .Default(0)
                                .Property("Small", &TTestItem::Small, &TTestItem::SetSmall)
                                .Default(0)
                                .Property("Time", &TTestItem::Time, &TTestItem::SetTime)
                                .Property("Ratio", &TTestItem::Ratio, &TTestItem::SetRatio)
                                .Property("Caption", &TTestItem::Caption, &TTestItem::SetCaption)
                                .EnumProperty("Align", &TTestItem::Align, &TTestItem::SetAlign,
                                              {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"})
                                .Default(0)
                                .Property("Handle", &TTestItem::Handle)
                                .Property("Limited", &TTestItem::Limited, &TTestItem::SetLimited)
                                .Default(0)
                                .Event("OnChange", &TTestItem::OnChange)
                                .Event("OnData", &TTestItem::OnData))

TTestItem::TTestItem(TComponent* AOwner) : TComponent(AOwner) {}

void TTestItem::SetLimited(int V) {
    // The check comes before any change: 9 is stored, while 10 throws and leaves both FLimited and
    // LoadingSeenInSetter as they were.
    if (V > 9) throw EComponentError("Limited must be at most 9");
    // Keeps whether the latest accepted call came during loading, so a test can ask afterwards.
    LoadingSeenInSetter = (ComponentState() & csLoading) != 0;
    FLimited = V;
}

void TTestItem::DefineProperties(TFiler* Filer) {
    // The base class goes first so that its own defined properties are kept alongside Blob.
    inherited::DefineProperties(Filer);
    DefineBytes(Filer, "Blob", Blob);
}

VCL_DEFINE_CLASS(TTestPanel, b.Property("Caption", &TTestPanel::Caption, &TTestPanel::SetCaption))

VCL_DEFINE_CLASS(TTestRoot, b.Field("Panel1", &TTestRoot::Panel1)
                                .Field("Item1", &TTestRoot::Item1)
                                .Field("Item2", &TTestRoot::Item2)
                                .Method("ItemChange", &TTestRoot::ItemChange)
                                .Method("ItemData", &TTestRoot::ItemData))
