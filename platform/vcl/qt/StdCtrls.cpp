/*
 * Wraps a Qt push button as a control whose events pass through WidgetEvent before Qt's own
 * handling. Mouse and Space fall through to Qt, whose clicked signal runs Click inside CallSafely.
 * Caption and default-look changes are pushed to the same widget.
 */
#include "StdCtrls.h"

#include <QKeyEvent>
#include <QPushButton>

#include "QtBridge.h"

VCL_DEFINE_CLASS(TButton, PublishBounds(b); b.Property("Cancel", &TButton::Cancel, &TButton::SetCancel).Default(0);
                 PublishCaption(b); b.Property("Default", &TButton::Default, &TButton::SetDefault).Default(0);
                 PublishEnabled(b); PublishFont(b); PublishParentFont(b); PublishTabs(b); PublishVisible(b);
                 PublishOnClick(b))

TButton::TButton(TComponent* AOwner) : TWidgetControl(AOwner, NewWidget<TBoundWidget<QPushButton>>()) {
    auto* button = static_cast<QPushButton*>(Widget());
    // Enter is the form's to handle, never the toolkit button's.
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    SetTabStop(true);
    QObject::connect(button, &QPushButton::clicked, [this] { CallSafely(this, [this] { Click(); }); });
    SetBounds(0, 0, 75, 25);
}

void TButton::SetDefault(bool Value) {
    FDefault = Value;
    static_cast<QPushButton*>(Widget())->setDefault(Value);  // the look only
}

void TButton::CaptionChanged() {
    SetButtonText(static_cast<QPushButton*>(Widget()), Caption());
}

bool TButton::WidgetEvent(QEvent* E) {
    if (E->type() == QEvent::KeyPress) {
        int key = static_cast<QKeyEvent*>(E)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
            // Key events arrive accepted, so returning true alone would end the key here. Ignoring
            // it makes Qt offer it to the parent widget, while true keeps QPushButton from acting
            // on it.
            E->ignore();  // on to the form
            return true;
        }
    }
    return false;  // mouse and Space: the toolkit button clicks
}
