/*
 * Implements device-independent colours, the font, pen and brush objects, and a canvas that draws
 * into a 32-bit QImage through GDI-style calls. A canvas owns one device context, which holds the
 * surface, current position and text colours, and points back to the canvas for its pen and font.
 * The free functions work on that context; the canvas methods wrap them or draw directly. Font and
 * brush changes reach the context through OnChange handlers: a font change takes effect at once, a
 * brush change when RequiredState next runs. After drawing, the context's Changed callback tells
 * the surface's owner.
 */
#include "Graphics.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

// Computes A * B / C rounded to nearest, with the product held in 64 bits so that it cannot
// overflow before the division. A zero divisor gives -1.
int MulDiv(int A, int B, int C) {
    if (C == 0) return -1;
    long long p = static_cast<long long>(A) * B;
    // Division truncates toward zero, so the rounding below has to push the quotient outward by
    // its sign. MulDiv(-13, 72, 96) gives p = -936, q = -9, r = -72; since 144 >= 96 the result
    // becomes -10.
    long long q = p / C, r = p % C;
    // Round halves away from zero.
    if (2 * std::llabs(r) >= std::llabs(static_cast<long long>(C))) q += ((p < 0) != (C < 0)) ? -1 : 1;
    return static_cast<int>(q);
}

// Falls back to 96 when there is no GUI application object or no primary screen, so fonts can be
// constructed before either exists.
int ScreenPixelsPerInch() {
    if (qGuiApp)
        if (QScreen* s = QGuiApplication::primaryScreen()) return qRound(s->logicalDotsPerInchY());
    return 96;
}

// ---------------------------------------------------------------------------------------

const TIdentMap ColorIdents = {
    {clBlack, "clBlack"},
    {clMaroon, "clMaroon"},
    {clGreen, "clGreen"},
    {clOlive, "clOlive"},
    {clNavy, "clNavy"},
    {clPurple, "clPurple"},
    {clTeal, "clTeal"},
    {clGray, "clGray"},
    {clSilver, "clSilver"},
    {clRed, "clRed"},
    {clLime, "clLime"},
    {clYellow, "clYellow"},
    {clBlue, "clBlue"},
    {clFuchsia, "clFuchsia"},
    {clAqua, "clAqua"},
    {clWhite, "clWhite"},
    {clScrollBar, "clScrollBar"},
    {clBackground, "clBackground"},
    {clActiveCaption, "clActiveCaption"},
    {clInactiveCaption, "clInactiveCaption"},
    {clMenu, "clMenu"},
    {clWindow, "clWindow"},
    {clWindowFrame, "clWindowFrame"},
    {clMenuText, "clMenuText"},
    {clWindowText, "clWindowText"},
    {clCaptionText, "clCaptionText"},
    {clActiveBorder, "clActiveBorder"},
    {clInactiveBorder, "clInactiveBorder"},
    {clAppWorkSpace, "clAppWorkSpace"},
    {clHighlight, "clHighlight"},
    {clHighlightText, "clHighlightText"},
    {clBtnFace, "clBtnFace"},
    {clBtnShadow, "clBtnShadow"},
    {clGrayText, "clGrayText"},
    {clBtnText, "clBtnText"},
    {clInactiveCaptionText, "clInactiveCaptionText"},
    {clBtnHighlight, "clBtnHighlight"},
    {cl3DDkShadow, "cl3DDkShadow"},
    {cl3DLight, "cl3DLight"},
    {clInfoText, "clInfoText"},
    {clInfoBk, "clInfoBk"},
    {clNone, "clNone"},
    {clDefault, "clDefault"},
};

// Attached to TFont's Charset property through Idents, as ColorIdents is to the colour properties.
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

// Turns a system colour into its palette entry and strips an ordinary colour to its 24 colour
// bits. The result has the high bit clear, so resolving it a second time changes nothing.
TColor ColorToRGB(TColor Color) {
    // The system palette, by index ($00BBGGRR).
    static constexpr TColor System[] = {
        0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000, 0x000000,
        0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xFF9933, 0xFFFFFF, 0xF0F0F0, 0xA0A0A0, 0x6D6D6D,
        0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000, 0xE1FFFF,
    };
    auto u = static_cast<std::uint32_t>(Color);
    // The high bit marks a system colour and the low byte is its index: 0x80000005 selects
    // System[5], 0xFFFFFF. An index past the 25 entries gives black instead of reading beyond the
    // table.
    if (u & 0x80000000u) {
        std::uint32_t i = u & 0xFFu;
        return i < std::size(System) ? System[i] : clBlack;
    }
    return TColor(u & 0xFFFFFFu);
}

namespace {

// TColor keeps red in the low byte while QRgb keeps blue there, so the channels are taken apart
// and repacked: 0x0000FF becomes 0xFFFF0000. qRgb also sets alpha to opaque. System colours are
// resolved first.
QRgb ToQRgb(TColor Color) {
    auto c = static_cast<std::uint32_t>(ColorToRGB(Color));
    return qRgb(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

// The inverse of ToQRgb for plain colours; alpha is dropped, so the high byte stays zero and the
// result cannot be mistaken for a system colour.
TColor FromQRgb(QRgb P) {
    return TColor(qRed(P) | (qGreen(P) << 8) | (qBlue(P) << 16));
}

}  // namespace

// ---------------------------------------------------------------------------------------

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

void TFont::Assign(TPersistent* Source) {
    if (auto* f = dynamic_cast<TFont*>(Source)) {
        // SameAs leaves out the resolution, so it is compared separately. Equal fonts return
        // without calling Changed, which spares the canvas from rebuilding its cached font.
        if (SameAs(*f) && FPixelsPerInch == f->FPixelsPerInch) return;
        // The fields are written directly, not through the setters, so that listeners get one
        // notification after the whole font is consistent. The resolution is copied with the pixel
        // height, which keeps the point size the same.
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

// Compares the visible attributes but not FPixelsPerInch. Two fonts of height -16 count as the
// same at 96 and 192 pixels per inch, although Size gives 12 for one and 6 for the other.
bool TFont::SameAs(const TFont& o) const {
    return FName == o.FName && FHeight == o.FHeight && FColor == o.FColor && FCharset == o.FCharset &&
           FStyle == o.FStyle;
}

void TFont::SetName(const std::string& Value) {
    // An empty name is ignored and the previous one stays.
    if (Value == FName || Value.empty()) return;
    FName = Value;
    Changed();
}

void TFont::SetHeight(int Value) {
    if (Value == FHeight) return;
    FHeight = Value;
    Changed();
}

// Points are derived from the stored pixel height, with the sign reversed: a negative height is a
// character height and gives a positive size. Height -13 at 96 pixels per inch gives 10; a
// positive cell height gives a negative size.
int TFont::Size() const {
    return -MulDiv(FHeight, 72, FPixelsPerInch);
}

void TFont::SetSize(int Value) {
    // Size 10 at 96 pixels per inch gives 960 / 72, rounded to 13, and so height -13. Only the
    // height is stored, so Size may return a rounded value.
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
    // Keeps the bits of the four known styles, so that stray bits neither make equal styles differ
    // nor reach listeners as a change.
    Value &= 0xF;
    if (Value == FStyle) return;
    FStyle = Value;
    Changed();
}

// Builds a new QFont from the stored fields. The sign of FHeight picks the meaning: negative is
// the character height in pixels, positive the full cell height, and zero a default of 8 points at
// the font's resolution.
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
        // The font is first made at the requested height to measure its cell, then scaled by the
        // ratio of the two. For a height of 16 whose cell measures 19, the pixel size becomes 256
        // / 19, rounded to 13. The lower bound of 1 keeps the size valid for Qt.
        int cell = QFontMetrics(f).height();
        if (cell > 0) f.setPixelSize(std::max(1, MulDiv(FHeight, FHeight, cell)));
    } else {
        // At 96 pixels per inch this is 768 / 72, rounded to 11 pixels.
        f.setPixelSize(MulDiv(8, FPixelsPerInch, 72));
    }
    return f;
}

// The style names stand in the same order as the styles table in LineTo, which is indexed by the
// style value; a new style needs an entry in both.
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
    if (auto* p = dynamic_cast<TPen*>(Source)) {
        FColor = p->FColor;
        FWidth = p->FWidth;
        FStyle = p->FStyle;
        // Unlike TFont::Assign, this notifies even when nothing differed.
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
    // Negative widths are ignored. Zero is stored as it is and drawn by LineTo as one pixel.
    if (Value < 0 || Value == FWidth) return;
    FWidth = Value;
    Changed();
}

void TPen::SetStyle(TPenStyle Value) {
    if (Value == FStyle) return;
    FStyle = Value;
    Changed();
}

// The order of the style names matches the hatches table in TCanvas::FillRect, which is indexed by
// the style value.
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
        // For a canvas brush this clears FBrushValid, so the text background is taken from the
        // brush again on next use.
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

// ---------------------------------------------------------------------------------------

namespace {

// The rows of a 32-bit surface, written in place. Taking them detaches the image once, so
// that a line or a fill pays for that check once and not per pixel.
struct TPixelRows {
    // Holds raw pointers into the image, so it must not outlive the image or be kept across
    // anything that reallocates its pixels. Row assumes four bytes per pixel and does no bounds
    // check; callers of Row clip first.
    explicit TPixelRows(QImage& Image)
        : Bits(Image.bits()), Stride(Image.bytesPerLine()), Width(Image.width()), Height(Image.height()) {}
    QRgb* Row(int Y) const { return reinterpret_cast<QRgb*>(Bits + Stride * Y); }
    // Pixels outside the surface are left out.
    void Plot(int X, int Y, QRgb C) const {
        // The casts turn a negative coordinate into a very large number, so one comparison per
        // axis covers both ends: -1 becomes 4294967295 and fails.
        if (unsigned(X) < unsigned(Width) && unsigned(Y) < unsigned(Height)) Row(Y)[X] = C;
    }

    uchar* Bits;
    qsizetype Stride;
    int Width, Height;
};

}  // namespace

// The device context: a surface, the drawing state of the calls, and the canvas whose
// pen, brush and font are selected into it.

struct TDeviceContext {
    // Borrowed, not owned: whoever calls SetSurface must keep the image alive or set another
    // surface first.
    QImage* Surface = nullptr;
    std::function<void()> Changed;
    TCanvas* Canvas = nullptr;
    TPoint Pos;
    int BkMode = OPAQUE;
    TColor BkColor = clWhite;
    TColor TextColor = clBlack;

    bool Valid() const { return Surface && !Surface->isNull(); }
    void Notify() {
        // Calling an empty std::function would throw, hence the test.
        if (Changed) Changed();
    }

    // The selected font as the toolkit's, unsmoothed, and its metrics: made again only when
    // the canvas font has changed (FontChanged) or its resolution differs, since resolving
    // a font costs more than drawing a short text with it.
    const QFont& SelectedFont() {
        // Reads the font through the canvas, so Canvas must be set before text is measured or
        // drawn.
        const TFont& f = *Canvas->Font();
        if (!FFont || FFontPixelsPerInch != f.PixelsPerInch()) {
            FFont = f.ToQFont(false);
            FMetrics.emplace(*FFont);
            FFontPixelsPerInch = f.PixelsPerInch();
        }
        return *FFont;
    }
    // SelectedFont runs first because it fills FMetrics together with FFont. The reference
    // returned stays usable until the font changes.
    const QFontMetrics& Metrics() {
        SelectedFont();
        return *FMetrics;
    }
    // Drops both caches together, which keeps the metrics from describing a different font than
    // the one drawn with.
    void FontChanged() {
        FFont.reset();
        FMetrics.reset();
    }

private:
    std::optional<QFont> FFont;
    std::optional<QFontMetrics> FMetrics;
    int FFontPixelsPerInch = 0;
};

namespace {

// One run of text on one line at (X, Y) (its top left), W wide as the metrics measure it;
// Mnemonic is the index of the character to underline, or -1.
void DrawTextLine(TDeviceContext& DC, QPainter& P, const QFontMetrics& Fm, int X, int Y, const QString& Line, int W,
                  int Mnemonic) {
    // The background goes down before the glyphs, covering the measured width and one full line
    // height; in transparent mode the surface shows through.
    if (DC.BkMode == OPAQUE) P.fillRect(QRect(X, Y, W, Fm.height()), QColor(ToQRgb(DC.BkColor)));
    QColor text(ToQRgb(DC.TextColor));
    P.setPen(text);
    // Qt places text by its baseline, so the ascent is added to the top coordinate.
    P.drawText(QPoint(X, Y + Fm.ascent()), Line);
    if (Mnemonic >= 0 && Mnemonic < Line.size()) {
        // The underline starts where the text before the marked character ends and is as wide as
        // that character alone. It is painted as a rectangle because setting underline on the font
        // would mark the whole line.
        int ux = X + Fm.horizontalAdvance(Line.left(Mnemonic));
        int uw = Fm.horizontalAdvance(Line.mid(Mnemonic, 1));
        P.fillRect(QRect(ux, Y + Fm.ascent() + Fm.underlinePos(), uw, std::max(1, Fm.lineWidth())), text);
    }
}

// Removes '&' prefixes; the index of the first marked character goes to Mnemonic.
QString StripPrefix(const QString& S, int& Mnemonic) {
    Mnemonic = -1;
    if (!S.contains(u'&')) return S;
    QString out;
    for (qsizetype i = 0; i < S.size(); ++i) {
        // An '&' is dropped and the next character taken literally: "Save &As" gives "Save As"
        // with index 5, and "A&&B" gives "A&B" with no mark. A trailing '&' has nothing to mark
        // and is kept. The index counts positions in the output, as DrawTextLine expects.
        if (S[i] == u'&' && i + 1 < S.size()) {
            ++i;
            if (S[i] != u'&' && Mnemonic < 0) Mnemonic = int(out.size());
        }
        out += S[i];
    }
    return out;
}

// Leaves the painter active on the surface. Callers end it, or let it go out of scope, before
// Notify, so the callback sees an image that is no longer being painted on. Antialiasing is off to
// keep blended colours out of the edges.
void BeginPainter(QPainter& P, TDeviceContext& DC) {
    P.begin(DC.Surface);
    P.setRenderHint(QPainter::Antialiasing, false);
    P.setRenderHint(QPainter::TextAntialiasing, false);
}

}  // namespace

bool MoveToEx(HDC DC, int X, int Y, TPoint* OldPos) {
    if (!DC) return false;
    if (OldPos) *OldPos = DC->Pos;
    DC->Pos = {X, Y};
    return true;
}

bool LineTo(HDC DC, int X, int Y) {
    if (!DC) return false;
    TPoint from = DC->Pos;
    // The position moves before the checks, so it advances even with a clear pen or without a
    // surface.
    DC->Pos = {X, Y};
    if (!DC->Valid() || !DC->Canvas) return true;
    const TPen& pen = *DC->Canvas->Pen();
    if (pen.Style() == psClear) return true;
    if (pen.Width() <= 1 && (pen.Style() == psSolid || pen.Style() == psInsideFrame)) {
        // One pixel per step along the major axis, the end point left out.
        QRgb c = ToQRgb(pen.Color());
        const TPixelRows px(*DC->Surface);
        int dx = std::abs(X - from.X), dy = std::abs(Y - from.Y);
        int sx = from.X < X ? 1 : -1, sy = from.Y < Y ? 1 : -1;
        int x = from.X, y = from.Y;
        // Integer line stepping: err starts at half the major distance, and each time it drops
        // below zero the minor axis moves by one. From (0,0) to (5,2) it plots (0,0), (1,0),
        // (2,1), (3,1), (4,2). The next connected line plots (5,2) as its start, so joints are not
        // drawn twice. Equal end points plot nothing.
        if (dx >= dy) {
            int err = dx / 2;
            for (int i = 0; i < dx; ++i) {
                px.Plot(x, y, c);
                x += sx;
                err -= dy;
                if (err < 0) {
                    y += sy;
                    err += dx;
                }
            }
        } else {
            int err = dy / 2;
            for (int i = 0; i < dy; ++i) {
                px.Plot(x, y, c);
                y += sy;
                err -= dx;
                if (err < 0) {
                    x += sx;
                    err += dy;
                }
            }
        }
    } else {
        // Wide and patterned pens: the toolkit's stroke with flat ends.
        static const Qt::PenStyle styles[] = {Qt::SolidLine,      Qt::DashLine, Qt::DotLine,  Qt::DashDotLine,
                                              Qt::DashDotDotLine, Qt::NoPen,    Qt::SolidLine};
        QPainter p;
        BeginPainter(p, *DC);
        p.setPen(QPen(QColor(ToQRgb(pen.Color())), std::max(1, pen.Width()), styles[pen.Style()], Qt::FlatCap));
        p.drawLine(from.X, from.Y, X, Y);
    }
    DC->Notify();
    return true;
}

// Returns the previous mode so the caller can restore it, or 0 for a null context or unknown mode.
// The setting lasts until RequiredState selects a changed brush.
int SetBkMode(HDC DC, int Mode) {
    if (!DC || (Mode != TRANSPARENT && Mode != OPAQUE)) return 0;
    int old = DC->BkMode;
    DC->BkMode = Mode;
    return old;
}

int GetBkMode(HDC DC) {
    return DC ? DC->BkMode : 0;
}

TColor SetBkColor(HDC DC, TColor Color) {
    if (!DC) return -1;
    TColor old = DC->BkColor;
    // Stored already resolved, so a later call returns plain RGB rather than the system colour
    // that was passed. A changed brush overwrites it, as it does the mode.
    DC->BkColor = ColorToRGB(Color);
    return old;
}

TColor SetTextColor(HDC DC, TColor Color) {
    if (!DC) return -1;
    TColor old = DC->TextColor;
    // Lasts until the canvas font changes in any way, since the font's OnChange sets the text
    // colour again.
    DC->TextColor = ColorToRGB(Color);
    return old;
}

// Lays out the text in R and returns its total height, also when there is no surface to draw on.
// The background comes from the context as it stands, so after changing the brush, fetch the
// handle again through TCanvas::Handle.
int DrawText(HDC DC, const char* Text, int Count, TRect* R, UINT Format) {
    if (!DC || !Text || !R || !DC->Canvas) return 0;
    // Count is in UTF-8 bytes, not characters; a negative count means the text ends at its null
    // terminator.
    QString all = Count < 0 ? QString::fromUtf8(Text) : QString::fromUtf8(Text, Count);
    QStringList lines;
    if (Format & DT_SINGLELINE) {
        all.remove(u'\r');
        all.replace(u'\n', u' ');
        lines << all;
    } else {
        all.remove(u'\r');
        lines = all.split(u'\n');
    }
    // Prefixes are stripped before measuring, so the '&' signs add no width. Each line has its own
    // mark.
    std::vector<int> mnemonics(std::size_t(lines.size()), -1);
    if (!(Format & DT_NOPREFIX))
        for (qsizetype i = 0; i < lines.size(); ++i) lines[i] = StripPrefix(lines[i], mnemonics[std::size_t(i)]);

    const QFontMetrics& fm = DC->Metrics();
    int lineHeight = fm.height();
    int total = lineHeight * int(lines.size());
    // Measuring moves only the right and bottom edges, to the widest line and the summed line
    // heights, and draws nothing. It comes before the surface check, so it works without a
    // surface.
    if (Format & DT_CALCRECT) {
        int width = 0;
        for (const QString& l : lines) width = std::max(width, fm.horizontalAdvance(l));
        R->Right = R->Left + width;
        R->Bottom = R->Top + total;
        return total;
    }
    int top = R->Top;
    // Vertical alignment applies to single-line text alone. A 20-pixel rectangle and a 13-pixel
    // line put the top 3 pixels down; text taller than the rectangle starts above it and is
    // clipped unless DT_NOCLIP is given.
    if (Format & DT_SINGLELINE) {
        if (Format & DT_VCENTER)
            top = R->Top + (R->Height() - lineHeight) / 2;
        else if (Format & DT_BOTTOM)
            top = R->Bottom - lineHeight;
    }
    if (!DC->Valid()) return total;
    QPainter p;
    BeginPainter(p, *DC);
    p.setFont(DC->SelectedFont());
    if (!(Format & DT_NOCLIP)) p.setClipRect(QRect(R->Left, R->Top, R->Width(), R->Height()));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        int w = fm.horizontalAdvance(lines[i]);
        // Centring wins if both DT_CENTER and DT_RIGHT are set.
        int x = (Format & DT_CENTER) ? R->Left + (R->Width() - w) / 2 : (Format & DT_RIGHT) ? R->Right - w : R->Left;
        DrawTextLine(*DC, p, fm, x, top + int(i) * lineHeight, lines[i], w, mnemonics[std::size_t(i)]);
    }
    p.end();
    DC->Notify();
    return total;
}

TColor GetPixel(HDC DC, int X, int Y) {
    // Returns -1 when there is no pixel to read; real colours have a zero high byte, so the two
    // cannot be confused.
    if (!DC || !DC->Valid() || X < 0 || Y < 0 || X >= DC->Surface->width() || Y >= DC->Surface->height()) return -1;
    return FromQRgb(DC->Surface->pixel(X, Y));
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TCanvas, (void)b)

TCanvas::TCanvas()
    : FPen(std::make_unique<TPen>()),
      FBrush(std::make_unique<TBrush>()),
      FFont(std::make_unique<TFont>()),
      FDC(std::make_unique<TDeviceContext>()) {
    FDC->Canvas = this;
    // Set by hand because the font was constructed before its handler exists. The handlers capture
    // this, so the canvas must stay at its address, and replacing OnChange on its font or brush
    // would cut the context off from changes. The pen needs no handler: LineTo reads it on each
    // call.
    FDC->TextColor = ColorToRGB(FFont->Color());
    // Selecting a font sets the text colour; a changed brush is selected again on next use.
    FFont->OnChange = [this](TObject*) {
        FDC->TextColor = ColorToRGB(FFont->Color());
        FDC->FontChanged();
    };
    FBrush->OnChange = [this](TObject*) { FBrushValid = false; };
}

TCanvas::~TCanvas() = default;

// Stores the pointer and callback only; position, colours and modes carry over to the new surface.
void TCanvas::SetSurface(QImage* Surface, std::function<void()> Changed) {
    FDC->Surface = Surface;
    FDC->Changed = std::move(Changed);
}

void TCanvas::RequiredState() {
    // Returning early while the brush is unchanged is what lets SetBkMode and SetBkColor settings
    // survive further canvas calls.
    if (FBrushValid) return;
    // Selecting the brush sets the background for text: its colour, opaque when solid.
    FDC->BkColor = ColorToRGB(FBrush->Color());
    FDC->BkMode = FBrush->Style() == bsSolid ? OPAQUE : TRANSPARENT;
    FBrushValid = true;
}

// The canvas keeps ownership, so the handle is valid only as long as the canvas.
HDC TCanvas::Handle() {
    RequiredState();
    return FDC.get();
}

TPoint TCanvas::PenPos() const {
    return FDC->Pos;
}

void TCanvas::MoveTo(int X, int Y) {
    MoveToEx(Handle(), X, Y, nullptr);
}

void TCanvas::LineTo(int X, int Y) {
    ::LineTo(Handle(), X, Y);
}

void TCanvas::FillRect(const TRect& R) {
    RequiredState();
    if (!FDC->Valid() || FBrush->Style() == bsClear) return;
    // Clipping has to come first because the row writes below do no bounds checks. A rectangle
    // from (-5,-5) to (10,10) is cut to the ten by ten pixels at the origin.
    QRect area = QRect(R.Left, R.Top, R.Width(), R.Height()).intersected(FDC->Surface->rect());
    if (area.isEmpty()) return;
    if (FBrush->Style() == bsSolid) {
        QRgb c = ToQRgb(FBrush->Color());
        if (area == FDC->Surface->rect()) {
            FDC->Surface->fill(c);  // the toolkit's vectorised fill
        } else {
            // The first row pixel by pixel, the others copied from it.
            const TPixelRows px(*FDC->Surface);
            QRgb* first = px.Row(area.top()) + area.left();
            std::fill(first, first + area.width(), c);
            // QRect::bottom is the last row inside the rectangle, hence <=.
            for (int y = area.top() + 1; y <= area.bottom(); ++y)
                std::memcpy(px.Row(y) + area.left(), first, std::size_t(area.width()) * sizeof(QRgb));
        }
    } else {
        static const Qt::BrushStyle hatches[] = {Qt::SolidPattern, Qt::NoBrush,         Qt::HorPattern,
                                                 Qt::VerPattern,   Qt::FDiagPattern,    Qt::BDiagPattern,
                                                 Qt::CrossPattern, Qt::DiagCrossPattern};
        QPainter p;
        BeginPainter(p, *FDC);
        // The gaps between the hatch lines keep what was on the surface.
        p.fillRect(area, QBrush(QColor(ToQRgb(FBrush->Color())), hatches[FBrush->Style()]));
    }
    FDC->Notify();
}

// Draws one line with its top left at (X, Y); '&' and line breaks get no special treatment here.
void TCanvas::TextOut(int X, int Y, const std::string& Text) {
    RequiredState();
    const QFontMetrics& fm = FDC->Metrics();
    QString line = QString::fromStdString(Text);
    int width = fm.horizontalAdvance(line);
    if (FDC->Valid()) {
        QPainter p;
        BeginPainter(p, *FDC);
        p.setFont(FDC->SelectedFont());
        DrawTextLine(*FDC, p, fm, X, Y, line, width, -1);
        p.end();
        FDC->Notify();
    }
    // The position moves to the right end of the text, with or without a surface, so output can be
    // continued from PenPos: 30 pixels of text at (10, 4) leave it at (40, 4).
    FDC->Pos = {X + width, Y};
}

// Depends on the font alone, so neither the brush state nor a surface is needed.
int TCanvas::TextWidth(const std::string& Text) {
    return FDC->Metrics().horizontalAdvance(QString::fromStdString(Text));
}

int TCanvas::TextHeight(const std::string&) {
    return FDC->Metrics().height();
}

TColor TCanvas::Pixels(int X, int Y) const {
    // Goes to the context directly, since Handle is not const and reading a pixel does not depend
    // on the brush.
    return GetPixel(FDC.get(), X, Y);
}

void TCanvas::SetPixel(int X, int Y, TColor Color) {
    if (!FDC->Valid()) return;
    // Plot drops coordinates outside the surface, but the owner is notified either way. Each call
    // takes the rows and notifies anew, so FillRect is much cheaper for areas.
    TPixelRows(*FDC->Surface).Plot(X, Y, ToQRgb(Color));
    FDC->Notify();
}
