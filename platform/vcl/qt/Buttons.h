// Speed buttons.
#pragma once

#include "QtControls.h"

// A button that never takes the keyboard focus; a click, or the accelerator its caption
// marks with '&', calls OnClick.
class TSpeedButton : public TGraphicControl {
    VCL_CLASS(TSpeedButton, TGraphicControl)
public:
    explicit TSpeedButton(TComponent* AOwner);

    bool WidgetEvent(QEvent* Event) override;

protected:
    void CaptionChanged() override;
};
