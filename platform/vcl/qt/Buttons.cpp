/*
 * Wraps the toolkit's tool button as a graphic control. The constructor creates the widget and
 * routes its clicked signal to Click, and a changed caption is handed on to the button, which
 * paints itself and handles its own mouse input.
 */
#include "Buttons.h"

#include <QToolButton>

#include "QtBridge.h"

VCL_DEFINE_CLASS(TSpeedButton, PublishBounds(b); PublishAlign(b); PublishCaption(b); PublishEnabled(b); PublishFont(b);
                 PublishParentFont(b); PublishVisible(b); PublishOnClick(b))

TSpeedButton::TSpeedButton(TComponent* AOwner) : TGraphicControl(AOwner, NewWidget<TBoundWidget<QToolButton>>()) {
    auto* button = static_cast<QToolButton*>(Widget());
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    QObject::connect(button, &QToolButton::clicked, [this] { CallSafely(this, [this] { Click(); }); });
    SetBounds(0, 0, 25, 25);
}

void TSpeedButton::CaptionChanged() {
    SetButtonText(static_cast<QToolButton*>(Widget()), Caption());
}

bool TSpeedButton::WidgetEvent(QEvent*) {
    return false;
}  // the toolkit button clicks
