// Colours, fonts, pens, brushes, the canvas and the drawing calls on its device context.
//
// A canvas draws into a surface (an image owned by its control) and tells the control
// that the surface changed; the control shows the surface on screen. Drawing is exact to
// the pixel: no antialiasing, 1-px pens drawn as the device context's own lines, text
// rendered without smoothing, so every pixel is either untouched or in the drawing colour.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Classes.h"

class QImage;
class QFont;

// ---------------------------------------------------------------------------------------
// Geometry.

struct TPoint {
    int X = 0;
    int Y = 0;
    friend bool operator==(const TPoint&, const TPoint&) = default;
};

// A rectangle; Right and Bottom lie just outside it.
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    friend bool operator==(const TRect&, const TRect&) = default;
};

inline TRect Rect(int Left, int Top, int Right, int Bottom) {
    return {Left, Top, Right, Bottom};
}
inline TRect Bounds(int Left, int Top, int Width, int Height) {
    return {Left, Top, Left + Width, Top + Height};
}

// A * B / C rounded to the nearest integer, halves away from zero; -1 when C is 0.
int MulDiv(int A, int B, int C);

// The primary screen's logical pixels per inch; 96 while no toolkit screen exists.
int ScreenPixelsPerInch();

// ---------------------------------------------------------------------------------------
// Colours: $00BBGGRR, or a system colour ($80000000 | its index).

using TColor = std::int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;

constexpr TColor SystemColor(int Index) {
    return TColor(std::uint32_t(0x80000000u) | std::uint32_t(Index));
}
constexpr TColor clScrollBar = SystemColor(0);
constexpr TColor clBackground = SystemColor(1);
constexpr TColor clActiveCaption = SystemColor(2);
constexpr TColor clInactiveCaption = SystemColor(3);
constexpr TColor clMenu = SystemColor(4);
constexpr TColor clWindow = SystemColor(5);
constexpr TColor clWindowFrame = SystemColor(6);
constexpr TColor clMenuText = SystemColor(7);
constexpr TColor clWindowText = SystemColor(8);
constexpr TColor clCaptionText = SystemColor(9);
constexpr TColor clActiveBorder = SystemColor(10);
constexpr TColor clInactiveBorder = SystemColor(11);
constexpr TColor clAppWorkSpace = SystemColor(12);
constexpr TColor clHighlight = SystemColor(13);
constexpr TColor clHighlightText = SystemColor(14);
constexpr TColor clBtnFace = SystemColor(15);
constexpr TColor clBtnShadow = SystemColor(16);
constexpr TColor clGrayText = SystemColor(17);
constexpr TColor clBtnText = SystemColor(18);
constexpr TColor clInactiveCaptionText = SystemColor(19);
constexpr TColor clBtnHighlight = SystemColor(20);
constexpr TColor cl3DDkShadow = SystemColor(21);
constexpr TColor cl3DLight = SystemColor(22);
constexpr TColor clInfoText = SystemColor(23);
constexpr TColor clInfoBk = SystemColor(24);
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

// The names a colour property is stored as.
extern const TIdentMap ColorIdents;
// The RGB value of a colour: system colours come from a fixed palette (clBtnFace is
// $F0F0F0, clBtnShadow $A0A0A0, clBtnHighlight and clWindow white, the text colours black).
TColor ColorToRGB(TColor Color);

// ---------------------------------------------------------------------------------------
// Fonts, pens and brushes: persistent objects that report each change through OnChange.

using TFontCharset = std::uint8_t;
constexpr TFontCharset ANSI_CHARSET = 0;
constexpr TFontCharset DEFAULT_CHARSET = 1;
constexpr TFontCharset SYMBOL_CHARSET = 2;
constexpr TFontCharset OEM_CHARSET = 255;
extern const TIdentMap CharsetIdents;

// Font styles; a set of them is a bit mask, bit i for the style of value i.
enum TFontStyle : std::uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = std::uint32_t;
constexpr TFontStyles StyleBit(TFontStyle S) {
    return 1u << S;
}

class TGraphicsObject : public TPersistent {
    VCL_CLASS(TGraphicsObject, TPersistent)
public:
    // Called after every change of a value.
    TNotifyEvent OnChange;

protected:
    void Changed() {
        if (OnChange) OnChange(this);
    }
};

class TFont : public TGraphicsObject {
    VCL_CLASS(TFont, TGraphicsObject)
public:
    TFont();

    void Assign(TPersistent* Source) override;

    std::string Name() const { return FName; }
    void SetName(const std::string& Value);
    // Negative: the characters' pixel height; positive: the cell height, leading included.
    int Height() const { return FHeight; }
    void SetHeight(int Value);
    // Points at PixelsPerInch (the screen's).
    int Size() const;
    void SetSize(int Value);
    TColor Color() const { return FColor; }
    void SetColor(TColor Value);
    TFontCharset Charset() const { return FCharset; }
    void SetCharset(TFontCharset Value);
    TFontStyles Style() const { return FStyle; }
    void SetStyle(TFontStyles Value);
    int PixelsPerInch() const { return FPixelsPerInch; }
    void SetPixelsPerInch(int Value) { FPixelsPerInch = Value; }

    bool SameAs(const TFont& Other) const;
    // The toolkit font of these settings; Smooth false renders glyphs without smoothing.
    QFont ToQFont(bool Smooth = true) const;

private:
    std::string FName = "Liberation Sans";
    int FHeight = -11;
    TColor FColor = clWindowText;
    TFontCharset FCharset = DEFAULT_CHARSET;
    TFontStyles FStyle = 0;
    int FPixelsPerInch;
};

enum TPenStyle : std::uint8_t { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };

class TPen : public TGraphicsObject {
    VCL_CLASS(TPen, TGraphicsObject)
public:
    void Assign(TPersistent* Source) override;
    TColor Color() const { return FColor; }
    void SetColor(TColor Value);
    int Width() const { return FWidth; }
    void SetWidth(int Value);
    TPenStyle Style() const { return FStyle; }
    void SetStyle(TPenStyle Value);

private:
    TColor FColor = clBlack;
    int FWidth = 1;
    TPenStyle FStyle = psSolid;
};

enum TBrushStyle : std::uint8_t {
    bsSolid,
    bsClear,
    bsHorizontal,
    bsVertical,
    bsFDiagonal,
    bsBDiagonal,
    bsCross,
    bsDiagCross
};

class TBrush : public TGraphicsObject {
    VCL_CLASS(TBrush, TGraphicsObject)
public:
    void Assign(TPersistent* Source) override;
    TColor Color() const { return FColor; }
    void SetColor(TColor Value);
    TBrushStyle Style() const { return FStyle; }
    void SetStyle(TBrushStyle Value);

private:
    TColor FColor = clWhite;
    TBrushStyle FStyle = bsSolid;
};

// ---------------------------------------------------------------------------------------
// Device contexts and the drawing calls on them.

struct TDeviceContext;
using HDC = TDeviceContext*;
using UINT = std::uint32_t;

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_NOCLIP = 0x0100;
constexpr UINT DT_CALCRECT = 0x0400;
constexpr UINT DT_NOPREFIX = 0x0800;

// Sets the current position; draws nothing. The old position goes to OldPos if given.
bool MoveToEx(HDC DC, int X, int Y, TPoint* OldPos);
// Draws with the selected pen from the current position up to, not including, (X, Y),
// which becomes the current position.
bool LineTo(HDC DC, int X, int Y);
// TRANSPARENT: text leaves the background untouched; OPAQUE: text cells are filled with
// the background colour first. Returns the previous mode, 0 on failure.
int SetBkMode(HDC DC, int Mode);
int GetBkMode(HDC DC);
TColor SetBkColor(HDC DC, TColor Color);
// The colour text is drawn in; selecting a font sets it to the font's colour.
TColor SetTextColor(HDC DC, TColor Color);
// Draws Text (Count bytes of UTF-8, or up to the terminating zero when -1) in the
// selected font, clipped to Rect unless DT_NOCLIP. Lines break at line feeds; each line is
// placed left, centred or right. DT_VCENTER and DT_BOTTOM act only with DT_SINGLELINE:
// otherwise the text starts on Rect's top line. '&' marks an underlined character unless
// DT_NOPREFIX ("&&" is a plain '&'). DT_CALCRECT only measures: Rect's right and bottom
// are set to fit the text. Returns the height of the text, 0 on failure.
int DrawText(HDC DC, const char* Text, int Count, TRect* Rect, UINT Format);
// The RGB colour of a pixel, or -1 outside the surface.
TColor GetPixel(HDC DC, int X, int Y);

// ---------------------------------------------------------------------------------------

// Draws on a surface with its pen, brush and font. The surface and the function that
// reports a change are the owning control's (a paint box's image and its update).
class TCanvas : public TPersistent {
    VCL_CLASS(TCanvas, TPersistent)
public:
    TCanvas();
    ~TCanvas() override;
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    // Where the canvas draws; Surface stays the owner's, Changed is called after drawing.
    void SetSurface(QImage* Surface, std::function<void()> Changed);

    TPen* Pen() const { return FPen.get(); }
    TBrush* Brush() const { return FBrush.get(); }
    TFont* Font() const { return FFont.get(); }
    void SetFont(TFont* Value) { FFont->Assign(Value); }

    // The device context, with the canvas's pen, brush and font selected into it.
    HDC Handle();
    TPoint PenPos() const;

    void MoveTo(int X, int Y);
    void LineTo(int X, int Y);
    // Fills with the brush, right and bottom edges excluded; a clear brush fills nothing.
    void FillRect(const TRect& Rect);
    // Text with its top left at (X, Y), over the brush colour unless the brush is clear.
    void TextOut(int X, int Y, const std::string& Text);
    int TextWidth(const std::string& Text);
    int TextHeight(const std::string& Text);
    // The RGB colour of a surface pixel, or -1 outside it.
    TColor Pixels(int X, int Y) const;
    void SetPixel(int X, int Y, TColor Color);

private:
    void RequiredState();

    std::unique_ptr<TPen> FPen;
    std::unique_ptr<TBrush> FBrush;
    std::unique_ptr<TFont> FFont;
    std::unique_ptr<TDeviceContext> FDC;
    bool FBrushValid = false;
};
