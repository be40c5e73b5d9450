// Fonts, pens and brushes: their published properties, and the toolkit font of a font.
#include <QFont>
#include <QFontMetrics>
#include <algorithm>

#include "Graphics.h"

// These names are what a font's Charset property is stored as. Codes that have no constant in
// Graphics.h are written as plain numbers. SetCharset does not check against this table, so a font
// can hold a value that has no name here.
const TIdentMap CharsetIdents = {
    {ANSI_CHARSET, "ANSI_CHARSET"},
    {DEFAULT_CHARSET, "DEFAULT_CHARSET"},
    {SYMBOL_CHARSET, "SYMBOL_CHARSET"},
    {77, "MAC_CHARSET"},
    {128, "SHIFTJIS_CHARSET"},
    {129, "HANGEUL_CHARSET"},
    {130, "JOHAB_CHARSET"},
    {134, "GB2312_CHARSET"},
    {136, "CHINESEBIG5_CHARSET"},
    {161, "GREEK_CHARSET"},
    {162, "TURKISH_CHARSET"},
    {163, "VIETNAMESE_CHARSET"},
    {177, "HEBREW_CHARSET"},
    {178, "ARABIC_CHARSET"},
    {186, "BALTIC_CHARSET"},
    {204, "RUSSIAN_CHARSET"},
    {222, "THAI_CHARSET"},
    {238, "EASTEUROPE_CHARSET"},
    {OEM_CHARSET, "OEM_CHARSET"},
};

VCL_DEFINE_CLASS(TGraphicsObject, (void)b)

VCL_DEFINE_CLASS(TFont, b.Property("Charset", &TFont::Charset, &TFont::SetCharset)
                            .Idents(CharsetIdents)
                            .Property("Color", &TFont::Color, &TFont::SetColor)
                            .Idents(ColorIdents)
                            .Property("Height", &TFont::Height, &TFont::SetHeight)
                            .Property("Name", &TFont::Name, &TFont::SetName)
                            .SetProperty("Style", &TFont::Style, &TFont::SetStyle,
                                         {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"}))

TFont::TFont() : FPixelsPerInch(ScreenPixelsPerInch()) {}

// Copies another font and reports a single change, however many values differ. An equal font
// reports nothing, so a font handed down from parent to child controls stops causing work where
// nothing differs. SameAs leaves the resolution out, hence the extra comparison. A source that is
// not a TFont goes to the base class.
void TFont::Assign(TPersistent* Source) {
    if (auto* f = dynamic_cast<TFont*>(Source)) {
        if (SameAs(*f) && FPixelsPerInch == f->FPixelsPerInch) return;
        FName = f->FName;
        FHeight = f->FHeight;
        FColor = f->FColor;
        FCharset = f->FCharset;
        FStyle = f->FStyle;
        FPixelsPerInch = f->FPixelsPerInch;
        Changed();
        return;
    }
    inherited::Assign(Source);
}

bool TFont::SameAs(const TFont& o) const {
    return FName == o.FName && FHeight == o.FHeight && FColor == o.FColor && FCharset == o.FCharset &&
           FStyle == o.FStyle;
}

void TFont::SetName(const std::string& Value) {
    // An empty name is ignored and the font keeps the one it has.
    if (Value == FName || Value.empty()) return;
    FName = Value;
    Changed();
}

void TFont::SetHeight(int Value) {
    if (Value == FHeight) return;
    FHeight = Value;
    Changed();
}

// The sign flips because a negative height means character pixels: at 96 pixels per inch a height
// of -11 gives 8.25, rounded to 8 points. A positive cell height therefore reads as a negative
// size.
int TFont::Size() const {
    return -MulDiv(FHeight, 72, FPixelsPerInch);
}

void TFont::SetSize(int Value) {
    // Size is not stored; it becomes a height. 8 points at 96 pixels per inch is 10.67, so the
    // height is set to -11, and Size() reads 8 again.
    SetHeight(-MulDiv(Value, FPixelsPerInch, 72));
}

void TFont::SetColor(TColor Value) {
    if (Value == FColor) return;
    FColor = Value;
    Changed();
}

void TFont::SetCharset(TFontCharset Value) {
    if (Value == FCharset) return;
    FCharset = Value;
    Changed();
}

void TFont::SetStyle(TFontStyles Value) {
    // Only the bits of the four styles are kept, so stray higher bits neither get stored nor count
    // as a change.
    Value &= 0xF;
    if (Value == FStyle) return;
    FStyle = Value;
    Changed();
}

QFont TFont::ToQFont(bool Smooth) const {
    QFont f(QString::fromStdString(FName));
    f.setBold(FStyle & StyleBit(fsBold));
    f.setItalic(FStyle & StyleBit(fsItalic));
    f.setUnderline(FStyle & StyleBit(fsUnderline));
    f.setStrikeOut(FStyle & StyleBit(fsStrikeOut));
    if (!Smooth) f.setStyleStrategy(QFont::NoAntialias);
    if (FHeight < 0) {
        f.setPixelSize(-FHeight);
    } else if (FHeight > 0) {
        // A cell height: the character height is the part of it without the leading.
        f.setPixelSize(FHeight);
        // Measures the font at the full cell height, then shrinks it in proportion. If a height of
        // 16 gives a cell of 18, the character size becomes 16 * 16 / 18, rounded to 14. It stays
        // at least 1, since Qt does not accept a pixel size of 0.
        int cell = QFontMetrics(f).height();
        if (cell > 0) f.setPixelSize(std::max(1, MulDiv(FHeight, FHeight, cell)));
    } else {
        // Height 0 stands for a default of 8 points, which is 11 pixels at 96 pixels per inch.
        f.setPixelSize(MulDiv(8, FPixelsPerInch, 72));
    }
    return f;
}

// The defaults repeat the initial values of the fields in Graphics.h, and the style names follow
// the order of TPenStyle; change them together.
VCL_DEFINE_CLASS(TPen, b.Property("Color", &TPen::Color, &TPen::SetColor)
                           .Idents(ColorIdents)
                           .Default(clBlack)
                           .EnumProperty("Style", &TPen::Style, &TPen::SetStyle,
                                         {"psSolid", "psDash", "psDot", "psDashDot", "psDashDotDot", "psClear",
                                          "psInsideFrame"})
                           .Default(psSolid)
                           .Property("Width", &TPen::Width, &TPen::SetWidth)
                           .Default(1))

void TPen::Assign(TPersistent* Source) {
    // Unlike a font, a pen reports a change even when the source holds the same values.
    if (auto* p = dynamic_cast<TPen*>(Source)) {
        FColor = p->FColor;
        FWidth = p->FWidth;
        FStyle = p->FStyle;
        Changed();
        return;
    }
    inherited::Assign(Source);
}

void TPen::SetColor(TColor Value) {
    if (Value == FColor) return;
    FColor = Value;
    Changed();
}

void TPen::SetWidth(int Value) {
    // A negative width is ignored; 0 is accepted.
    if (Value < 0 || Value == FWidth) return;
    FWidth = Value;
    Changed();
}

void TPen::SetStyle(TPenStyle Value) {
    if (Value == FStyle) return;
    FStyle = Value;
    Changed();
}

// As with the pen, the defaults match the field initialisers and the names follow the order of
// TBrushStyle.
VCL_DEFINE_CLASS(TBrush, b.Property("Color", &TBrush::Color, &TBrush::SetColor)
                             .Idents(ColorIdents)
                             .Default(clWhite)
                             .EnumProperty("Style", &TBrush::Style, &TBrush::SetStyle,
                                           {"bsSolid", "bsClear", "bsHorizontal", "bsVertical", "bsFDiagonal",
                                            "bsBDiagonal", "bsCross", "bsDiagCross"})
                             .Default(bsSolid))

void TBrush::Assign(TPersistent* Source) {
    if (auto* b = dynamic_cast<TBrush*>(Source)) {
        FColor = b->FColor;
        FStyle = b->FStyle;
        Changed();
        return;
    }
    inherited::Assign(Source);
}

void TBrush::SetColor(TColor Value) {
    if (Value == FColor) return;
    FColor = Value;
    Changed();
}

void TBrush::SetStyle(TBrushStyle Value) {
    if (Value == FStyle) return;
    FStyle = Value;
    Changed();
}
