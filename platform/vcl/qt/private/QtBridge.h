// The widget classes that pass their events to their controls, and small conversions.
// Inside platform/vcl's Qt files only.
#pragma once

#include <QColor>
#include <QEvent>
#include <QKeySequence>
#include <QWidget>
#include <utility>

#include "Graphics.h"
#include "QtApplication.h"
#include "QtControls.h"

// What every widget of this layer carries: the control it shows.
class TWidgetLink {
public:
    virtual ~TWidgetLink() = default;
    TWidgetControl* Control = nullptr;  // cleared when the control goes
};

// The control a widget shows, or nullptr for a foreign widget.
inline TWidgetControl* ControlOf(QWidget* W) {
    auto* link = dynamic_cast<TWidgetLink*>(W);
    return link ? link->Control : nullptr;
}

// A Qt widget class whose events reach the control first. An exception from the control
// counts as handled: the toolkit's default handling does not run after a failed handler.
template <class QtBase>
class TBoundWidget : public QtBase, public TWidgetLink {
public:
    template <class... A>
    explicit TBoundWidget(A&&... Args) : QtBase(std::forward<A>(Args)...) {}

protected:
    bool event(QEvent* E) override {
        if (Control) {
            bool handled = true;
            CallSafely(Control, [&] { handled = Control->WidgetEvent(E); });
            if (handled) return true;
        }
        return QtBase::event(E);
    }
    // A window decides where Tab goes; children ask their window, as Qt does.
    bool focusNextPrevChild(bool Next) override;
};

// The window's tab handling, implemented by the form.
bool FormFocusNext(TWidgetControl* Form, bool Next);

template <class QtBase>
bool TBoundWidget<QtBase>::focusNextPrevChild(bool Next) {
    if (Control && this->isWindow()) {
        bool moved = false;
        CallSafely(Control, [&] { moved = FormFocusNext(Control, Next); });
        return moved;
    }
    return QtBase::focusNextPrevChild(Next);
}

inline QColor ToQColor(TColor Color) {
    auto c = static_cast<std::uint32_t>(ColorToRGB(Color));
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

// Sets a widget's caption text: '&' stays for the underline, but the toolkit's own
// mnemonic shortcut is removed, because the form handles accelerators itself.
template <class Button>
void SetButtonText(Button* B, const std::string& Caption) {
    B->setText(QString::fromStdString(Caption));
    B->setShortcut(QKeySequence());
}

// Makes a widget once Qt runs: the first control of a program starts Qt.
template <class W, class... A>
W* NewWidget(A&&... Args) {
    InitializeQt();
    return new W(std::forward<A>(Args)...);
}

// Publishing the common properties of the controls, each class choosing its own, as the
// stored forms expect them. Base-class members are turned into members of T.
template <class T>
void PublishBounds(TClassBuilder<T>& b) {
    b.template Property<int>("Left", &T::Left, &T::SetLeft)
        .template Property<int>("Top", &T::Top, &T::SetTop)
        .template Property<int>("Width", &T::Width, &T::SetWidth)
        .template Property<int>("Height", &T::Height, &T::SetHeight);
}
template <class T>
void PublishAlign(TClassBuilder<T>& b) {
    b.template EnumProperty<TAlign>("Align", &T::Align, &T::SetAlign, AlignNames).Default(alNone);
}
template <class T>
void PublishCaption(TClassBuilder<T>& b) {
    b.template Property<std::string>("Caption", &T::Caption, &T::SetCaption);
}
template <class T>
void PublishColor(TClassBuilder<T>& b) {
    b.template Property<TColor>("Color", &T::Color, &T::SetColor).Idents(ColorIdents);
}
template <class T>
void PublishParentColor(TClassBuilder<T>& b) {
    b.template Property<bool>("ParentColor", &T::ParentColor, &T::SetParentColor);
}
template <class T>
void PublishEnabled(TClassBuilder<T>& b) {
    b.template Property<bool>("Enabled", &T::Enabled, &T::SetEnabled).Default(1);
}
template <class T>
void PublishFont(TClassBuilder<T>& b) {
    b.template ObjectProperty<TFont>("Font", &T::Font, &T::SetFont);
}
template <class T>
void PublishParentFont(TClassBuilder<T>& b) {
    b.template Property<bool>("ParentFont", &T::ParentFont, &T::SetParentFont);
}
template <class T>
void PublishTabs(TClassBuilder<T>& b) {
    b.template Property<int>("TabOrder", &T::TabOrder, &T::SetTabOrder)
        .template Property<bool>("TabStop", &T::TabStop, &T::SetTabStop);
}
template <class T>
void PublishVisible(TClassBuilder<T>& b) {
    b.template Property<bool>("Visible", &T::Visible, &T::SetVisible).Default(1);
}
template <class T>
void PublishOnClick(TClassBuilder<T>& b) {
    b.Event("OnClick", static_cast<TNotifyEvent T::*>(&T::OnClick));
}
