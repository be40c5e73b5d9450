// The device context behind an HDC, and what the drawing calls and the canvas share to
// paint on its surface. Inside platform/vcl's Qt files only.
#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <functional>
#include <optional>

#include "Graphics.h"

inline QRgb ToQRgb(TColor Color) {
    auto c = static_cast<std::uint32_t>(ColorToRGB(Color));
    return qRgb(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

inline TColor FromQRgb(QRgb P) {
    return TColor(qRed(P) | (qGreen(P) << 8) | (qBlue(P) << 16));
}

// The rows of a 32-bit surface, written in place. Taking them detaches the image once, so
// that a line or a fill pays for that check once and not per pixel.
struct TPixelRows {
    explicit TPixelRows(QImage& Image)
        : Bits(Image.bits()), Stride(Image.bytesPerLine()), Width(Image.width()), Height(Image.height()) {}
    QRgb* Row(int Y) const { return reinterpret_cast<QRgb*>(Bits + Stride * Y); }
    // Pixels outside the surface are left out.
    void Plot(int X, int Y, QRgb C) const {
        if (unsigned(X) < unsigned(Width) && unsigned(Y) < unsigned(Height)) Row(Y)[X] = C;
    }

    uchar* Bits;
    qsizetype Stride;
    int Width, Height;
};

// The device context: a surface, the drawing state of the calls, and the canvas whose
// pen, brush and font are selected into it.
struct TDeviceContext {
    QImage* Surface = nullptr;
    std::function<void()> Changed;
    TCanvas* Canvas = nullptr;
    TPoint Pos;
    int BkMode = OPAQUE;
    TColor BkColor = clWhite;
    TColor TextColor = clBlack;

    bool Valid() const { return Surface && !Surface->isNull(); }
    void Notify() {
        if (Changed) Changed();
    }

    // The selected font as the toolkit's, unsmoothed, and its metrics: made again only when
    // the canvas font has changed (FontChanged) or its resolution differs, since resolving
    // a font costs more than drawing a short text with it.
    const QFont& SelectedFont() {
        const TFont& f = *Canvas->Font();
        if (!FFont || FFontPixelsPerInch != f.PixelsPerInch()) {
            FFont = f.ToQFont(false);
            FMetrics.emplace(*FFont);
            FFontPixelsPerInch = f.PixelsPerInch();
        }
        return *FFont;
    }
    const QFontMetrics& Metrics() {
        SelectedFont();
        return *FMetrics;
    }
    void FontChanged() {
        FFont.reset();
        FMetrics.reset();
    }

private:
    std::optional<QFont> FFont;
    std::optional<QFontMetrics> FMetrics;
    int FFontPixelsPerInch = 0;
};

// One run of text on one line at (X, Y) (its top left), W wide as the metrics measure it;
// Mnemonic is the index of the character to underline, or -1.
void DrawTextLine(TDeviceContext& DC, QPainter& P, const QFontMetrics& Fm, int X, int Y, const QString& Line, int W,
                  int Mnemonic);

// A painter on the context's surface, drawing exact pixels: no antialiasing of lines or
// text.
inline void BeginPainter(QPainter& P, TDeviceContext& DC) {
    P.begin(DC.Surface);
    P.setRenderHint(QPainter::Antialiasing, false);
    P.setRenderHint(QPainter::TextAntialiasing, false);
}
