// Push buttons.
#pragma once

#include "QtControls.h"

// A push button. Its caption's '&' marks the accelerator letter. The form clicks a
// Default button on Enter when no button has the focus, a Cancel button on Escape.
class TButton : public TWidgetControl {
    VCL_CLASS(TButton, TWidgetControl)
public:
    explicit TButton(TComponent* AOwner);

    bool Default() const { return FDefault; }
    void SetDefault(bool Value);
    bool Cancel() const { return FCancel; }
    void SetCancel(bool Value) { FCancel = Value; }

    bool WidgetEvent(QEvent* Event) override;

protected:
    void CaptionChanged() override;

private:
    bool FDefault = false;
    bool FCancel = false;
};
