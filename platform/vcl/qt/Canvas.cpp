// The canvas: a pen, a brush and a font selected into a device context on its owner's
// surface.
#include <QBrush>
#include <QPainter>
#include <algorithm>
#include <cstring>

#include "DeviceContext.h"

VCL_DEFINE_CLASS(TCanvas, (void)b)

TCanvas::TCanvas()
    : FPen(std::make_unique<TPen>()),
      FBrush(std::make_unique<TBrush>()),
      FFont(std::make_unique<TFont>()),
      FDC(std::make_unique<TDeviceContext>()) {
    // LineTo and DrawText find the canvas through this pointer. LineTo takes its pen from there
    // and draws nothing without it.
    FDC->Canvas = this;
    // The handler below reacts to later changes, so the starting colour is copied by hand.
    FDC->TextColor = ColorToRGB(FFont->Color());
    // Selecting a font sets the text colour; a changed brush is selected again on next use.
    FFont->OnChange = [this](TObject*) {
        FDC->TextColor = ColorToRGB(FFont->Color());
        FDC->FontChanged();
    };
    // Only marks the state as stale; RequiredState copies the colour when something is about to be
    // drawn.
    FBrush->OnChange = [this](TObject*) { FBrushValid = false; };
}

TCanvas::~TCanvas() = default;

void TCanvas::SetSurface(QImage* Surface, std::function<void()> Changed) {
    // The image stays the caller's property and has to outlive its use here.
    FDC->Surface = Surface;
    FDC->Changed = std::move(Changed);
}

void TCanvas::RequiredState() {
    // Leaving early also preserves what SetBkColor or SetBkMode put into the context, until the
    // brush changes again.
    if (FBrushValid) return;
    // Selecting the brush sets the background for text: its colour, opaque when solid.
    FDC->BkColor = ColorToRGB(FBrush->Color());
    FDC->BkMode = FBrush->Style() == bsSolid ? OPAQUE : TRANSPARENT;
    FBrushValid = true;
}

HDC TCanvas::Handle() {
    // Code that draws through the handle thus finds the background colour and mode of the current
    // brush.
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
    // The rows are written through raw pointers below, so the area must lie inside the image.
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
            // QRect's bottom() is the last row itself, hence the <=. With top 2 and height 3, row
            // 2 is filled and rows 3 and 4 are copied.
            for (int y = area.top() + 1; y <= area.bottom(); ++y)
                std::memcpy(px.Row(y) + area.left(), first, std::size_t(area.width()) * sizeof(QRgb));
        }
    } else {
        // Indexed by the brush style, so the order has to follow the style values.
        static const Qt::BrushStyle hatches[] = {Qt::SolidPattern, Qt::NoBrush,         Qt::HorPattern,
                                                 Qt::VerPattern,   Qt::FDiagPattern,    Qt::BDiagPattern,
                                                 Qt::CrossPattern, Qt::DiagCrossPattern};
        QPainter p;
        BeginPainter(p, *FDC);
        p.fillRect(area, QBrush(QColor(ToQRgb(FBrush->Color())), hatches[FBrush->Style()]));
    }
    FDC->Notify();
}

void TCanvas::TextOut(int X, int Y, const std::string& Text) {
    RequiredState();
    const QFontMetrics& fm = FDC->Metrics();
    QString line = QString::fromStdString(Text);
    // Measured even without a surface, because the pen position moves on in either case.
    int width = fm.horizontalAdvance(line);
    if (FDC->Valid()) {
        QPainter p;
        BeginPainter(p, *FDC);
        p.setFont(FDC->SelectedFont());
        // The -1 means no underlined character; an '&' in the text is drawn as it is.
        DrawTextLine(*FDC, p, fm, X, Y, line, width, -1);
        // Finishes painting on the image before its owner is told of the change.
        p.end();
        FDC->Notify();
    }
    FDC->Pos = {X + width, Y};
}

int TCanvas::TextWidth(const std::string& Text) {
    return FDC->Metrics().horizontalAdvance(QString::fromStdString(Text));
}

int TCanvas::TextHeight(const std::string&) {
    // The height of one line in the selected font, whatever the text; line breaks are not counted.
    return FDC->Metrics().height();
}

TColor TCanvas::Pixels(int X, int Y) const {
    // Reading needs no brush state, so RequiredState is skipped. Outside the surface the result is
    // -1.
    return GetPixel(FDC.get(), X, Y);
}

void TCanvas::SetPixel(int X, int Y, TColor Color) {
    if (!FDC->Valid()) return;
    TPixelRows(*FDC->Surface).Plot(X, Y, ToQRgb(Color));
    FDC->Notify();
}
