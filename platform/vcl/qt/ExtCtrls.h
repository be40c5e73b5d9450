// Panels and paint boxes.
#pragma once

#include <memory>

#include "Graphics.h"
#include "QtControls.h"

class QImage;

enum TBevelCut : std::uint8_t { bvNone, bvLowered, bvRaised, bvSpace };

// A panel: its face in Color, framed by an outer bevel, a border of BorderWidth in the
// face colour, and an inner bevel, each bevel BevelWidth wide; the caption is centred.
// Aligned children share what the frame leaves inside.
class TPanel : public TWidgetControl {
    VCL_CLASS(TPanel, TWidgetControl)
public:
    explicit TPanel(TComponent* AOwner);

    TBevelCut BevelInner() const { return FBevelInner; }
    void SetBevelInner(TBevelCut Value);
    TBevelCut BevelOuter() const { return FBevelOuter; }
    void SetBevelOuter(TBevelCut Value);
    int BevelWidth() const { return FBevelWidth; }
    void SetBevelWidth(int Value);
    int BorderWidth() const { return FBorderWidth; }
    void SetBorderWidth(int Value);

    bool WidgetEvent(QEvent* Event) override;

protected:
    void AdjustClientRect(TRect& R) const override;
    void CaptionChanged() override;

private:
    void FrameChanged();

    TBevelCut FBevelInner = bvNone;
    TBevelCut FBevelOuter = bvRaised;
    int FBevelWidth = 1;
    int FBorderWidth = 0;
};

// A paint box: a surface the size of the control, which is exactly what the screen shows.
// Its canvas draws into the surface, and the widget only shows it. A platform repaint
// (showing, a new size, Invalidate or Repaint) clears the surface to Color, gives the
// canvas a copy of Font and Color as its brush colour, and calls OnPaint.
class TPaintBox : public TGraphicControl {
    VCL_CLASS(TPaintBox, TGraphicControl)
public:
    explicit TPaintBox(TComponent* AOwner);
    ~TPaintBox() override;

    TCanvas* Canvas() const { return FCanvas.get(); }
    // What the paint box shows; tests read its pixels here or through Canvas()->Pixels.
    const QImage& Surface() const { return *FSurface; }

    TNotifyEvent OnPaint;

    void Invalidate() override;
    bool WidgetEvent(QEvent* Event) override;

protected:
    void Resized() override;
    void ColorChanged() override;
    void FontChanged() override;

private:
    void PlatformRepaint();
    // The canvas drew: asks the widget once for a paint that shows the surface.
    void SurfaceChanged();

    std::unique_ptr<QImage> FSurface;
    std::unique_ptr<TCanvas> FCanvas;
    bool FRepaintPending = true;
    bool FUpdateAsked = false;  // an update() is pending since the last paint
};
