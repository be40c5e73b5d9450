/*
 * Builds panels and paint boxes on toolkit widgets. A panel paints its bevels, border, face and
 * caption straight onto the widget, and a change to its frame also realigns its child controls. A
 * paint box lets its canvas draw on an image held in memory, and the paint event copies that image
 * to the widget. Two flags steer this path: one says that the image must be redrawn through
 * OnPaint first, the other that an update has already been asked for.
 */
#include "ExtCtrls.h"

#include <QImage>
#include <QPainter>

#include "QtBridge.h"

namespace {

// Names are looked up by value, so their order has to follow TBevelCut.
const std::vector<std::string> BevelNames = {"bvNone", "bvLowered", "bvRaised", "bvSpace"};

// One bevel of Width rings, shrinking R: the top row and left column in Top, the right
// column and bottom row in Bottom, which therefore also take the top-right and bottom-left
// corners.
void Frame3D(QPainter& P, QRect& R, const QColor& Top, const QColor& Bottom, int Width) {
    // Stops when the rectangle is used up, so a width larger than the panel does no harm to the
    // drawing.
    for (int i = 0; i < Width && R.width() > 0 && R.height() > 0; ++i) {
        // QRect's right() and bottom() are the last column and row themselves. In a 10 by 10
        // rectangle at 0, r is 9, the top row fills columns 0 to 8 and the right column takes x =
        // 9.
        int l = R.left(), t = R.top(), r = R.right(), b = R.bottom();
        P.fillRect(QRect(l, t, r - l, 1), Top);
        P.fillRect(QRect(l, t, 1, b - t), Top);
        P.fillRect(QRect(r, t, 1, b - t + 1), Bottom);
        P.fillRect(QRect(l, b, r - l + 1, 1), Bottom);
        R.adjust(1, 1, -1, -1);
    }
}

void Bevel(QPainter& P, QRect& R, TBevelCut Cut, const QColor& Face, int Width) {
    QColor light = ToQColor(clBtnHighlight), dark = ToQColor(clBtnShadow);
    switch (Cut) {
        case bvNone:
            break;
        case bvLowered:
            Frame3D(P, R, dark, light, Width);
            break;
        case bvRaised:
            Frame3D(P, R, light, dark, Width);
            break;
        case bvSpace:
            // Looks like no bevel but still takes up its width, whereas bvNone leaves R as it is.
            Frame3D(P, R, Face, Face, Width);
            break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TPanel, PublishBounds(b); PublishAlign(b);
                 b.EnumProperty("BevelInner", &TPanel::BevelInner, &TPanel::SetBevelInner, BevelNames)
                     .Default(bvNone)
                     .EnumProperty("BevelOuter", &TPanel::BevelOuter, &TPanel::SetBevelOuter, BevelNames)
                     .Default(bvRaised)
                     .Property("BevelWidth", &TPanel::BevelWidth, &TPanel::SetBevelWidth)
                     .Default(1)
                     .Property("BorderWidth", &TPanel::BorderWidth, &TPanel::SetBorderWidth)
                     .Default(0);
                 PublishCaption(b); PublishColor(b); PublishEnabled(b); PublishFont(b); PublishParentColor(b);
                 PublishParentFont(b); PublishTabs(b); PublishVisible(b); PublishOnClick(b))

TPanel::TPanel(TComponent* AOwner) : TWidgetControl(AOwner, NewWidget<TBoundWidget<QWidget>>()) {
    SetParentColor(false);  // the face colour of its own
    SetBounds(0, 0, 185, 41);
}

void TPanel::SetBevelInner(TBevelCut Value) {
    if (Value == FBevelInner) return;
    FBevelInner = Value;
    FrameChanged();
}

void TPanel::SetBevelOuter(TBevelCut Value) {
    if (Value == FBevelOuter) return;
    FBevelOuter = Value;
    FrameChanged();
}

void TPanel::SetBevelWidth(int Value) {
    // Widths below 1 are ignored and the old one stays; a panel without a bevel is made with
    // bvNone.
    if (Value < 1 || Value == FBevelWidth) return;
    FBevelWidth = Value;
    FrameChanged();
}

void TPanel::SetBorderWidth(int Value) {
    if (Value < 0 || Value == FBorderWidth) return;
    FBorderWidth = Value;
    FrameChanged();
}

void TPanel::FrameChanged() {
    // The room left for the children depends on the frame, so they are laid out again along with
    // the repaint.
    AlignControls();
    Invalidate();
}

void TPanel::AdjustClientRect(TRect& R) const {
    // Has to add up to what WidgetEvent paints, or children would cover the frame. A border of 3
    // with both bevels at width 2 gives 3 + 2 + 2 = 7; the defaults give 1.
    int inset = FBorderWidth + (FBevelOuter != bvNone ? FBevelWidth : 0) + (FBevelInner != bvNone ? FBevelWidth : 0);
    R = Rect(R.Left + inset, R.Top + inset, R.Right - inset, R.Bottom - inset);
}

void TPanel::CaptionChanged() {
    Invalidate();
}

bool TPanel::WidgetEvent(QEvent* E) {
    if (E->type() != QEvent::Paint) return TWidgetControl::WidgetEvent(E);
    QPainter p(Widget());
    QColor face = ToQColor(Color());
    QRect r = Widget()->rect();
    // Each call shrinks r, so the order of the three runs from the outside in, and what remains is
    // the face the caption is centred on.
    Bevel(p, r, FBevelOuter, face, FBevelWidth);
    Frame3D(p, r, face, face, FBorderWidth);
    Bevel(p, r, FBevelInner, face, FBevelWidth);
    p.fillRect(r, face);
    if (!Caption().empty()) {
        p.setFont(Font()->ToQFont());
        p.setPen(ToQColor(Font()->Color()));
        // The flag underlines the character after an '&' instead of showing the mark.
        p.drawText(r, Qt::AlignCenter | Qt::TextShowMnemonic, QString::fromStdString(Caption()));
    }
    return true;
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TPaintBox, PublishBounds(b); PublishAlign(b); PublishColor(b); PublishEnabled(b); PublishFont(b);
                 PublishParentColor(b); PublishParentFont(b); PublishVisible(b); PublishOnClick(b);
                 b.Event("OnPaint", &TPaintBox::OnPaint))

TPaintBox::TPaintBox(TComponent* AOwner)
    : TGraphicControl(AOwner, NewWidget<TBoundWidget<QWidget>>()),
      FSurface(std::make_unique<QImage>()),
      FCanvas(std::make_unique<TCanvas>()) {
    Widget()->setAttribute(Qt::WA_OpaquePaintEvent);  // the surface covers every pixel
    // The canvas keeps the address of this image, so Resized assigns new contents to the same
    // object instead of replacing it. Drawing on the canvas reports back through the callback.
    FCanvas->SetSurface(FSurface.get(), [this] { SurfaceChanged(); });
    SetBounds(0, 0, 105, 105);
}

TPaintBox::~TPaintBox() = default;

void TPaintBox::Resized() {
    // An empty control gets a null image, which PlatformRepaint tests for before filling.
    if (Width() > 0 && Height() > 0) {
        *FSurface = QImage(Width(), Height(), QImage::Format_RGB32);
        // A new QImage has undefined pixels until it is filled.
        FSurface->fill(ToQColor(Color()));
    } else {
        *FSurface = QImage();
    }
    Invalidate();
}

void TPaintBox::ColorChanged() {
    TGraphicControl::ColorChanged();
    Invalidate();
}

void TPaintBox::FontChanged() {
    TGraphicControl::FontChanged();
    Invalidate();
}

void TPaintBox::Invalidate() {
    // Asks for more than SurfaceChanged does: the next paint clears the image and runs OnPaint
    // again, while SurfaceChanged just has the present image copied to the screen.
    FRepaintPending = true;
    TGraphicControl::Invalidate();
}

void TPaintBox::SurfaceChanged() {
    // One update per shown frame: the toolkit's update() maps the widget up to its window
    // on every call, and a trace draws hundreds of lines between two frames.
    if (FUpdateAsked) return;
    FUpdateAsked = true;
    Widget()->update();
}

void TPaintBox::PlatformRepaint() {
    // Cleared before OnPaint runs, so that an Invalidate from inside the handler is kept for the
    // next paint.
    FRepaintPending = false;
    if (!FSurface->isNull()) FSurface->fill(ToQColor(Color()));
    // The handler starts with the control's own font and colour each time. The pen is not reset
    // and keeps what the last drawing set.
    FCanvas->Font()->Assign(Font());
    FCanvas->Brush()->SetColor(Color());
    if (OnPaint) CallSafely(this, [this] { OnPaint(this); });
}

bool TPaintBox::WidgetEvent(QEvent* E) {
    switch (E->type()) {
        case QEvent::Show:
        case QEvent::Hide:
            // A hidden widget drops update(); the paint that showing it brings asks afresh.
            FUpdateAsked = false;
            // The image is drawn afresh after the control was hidden, not shown with its old
            // contents.
            if (E->type() == QEvent::Show) FRepaintPending = true;
            return false;
        case QEvent::Paint: {
            // Drawing from here on, OnPaint's included, asks for the next frame.
            FUpdateAsked = false;
            // Done before the copy below, so this frame already shows the new drawing. If
            // OnPaint's drawing asks for one more frame, that one finds the flag clear and merely
            // copies the image, which ends the chain.
            if (FRepaintPending) PlatformRepaint();
            QPainter p(Widget());
            p.drawImage(0, 0, *FSurface);
            return true;
        }
        default:
            return TGraphicControl::WidgetEvent(E);
    }
}
