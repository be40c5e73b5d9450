// The visual controls' common part over Qt widgets: bounds, alignment, visibility,
// enabling, caption, colour and font (with their inheritance from the parent), tab order
// and focus, clicks, and scaling. Every control of this layer is a windowed control shown
// by one widget, which the control creates with itself and frees with itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Controls.h"
#include "Graphics.h"

class QWidget;
class QEvent;
class TForm;

// How a control follows its parent's client area. alTop and alBottom keep their height and
// take the full width, alLeft and alRight keep their width and take the full height,
// alClient takes what the others leave.
enum TAlign : std::uint8_t { alNone, alTop, alBottom, alLeft, alRight, alClient };

class EInvalidOperation : public Exception {
    using Exception::Exception;
};

// True when Caption marks Key (an ASCII letter or digit, either case) with '&'.
bool IsAccel(int Key, const std::string& Caption);

class TWidgetControl : public TWinControl {
    VCL_CLASS(TWidgetControl, TWinControl)
public:
    ~TWidgetControl() override;

    // The widget that shows the control; it lives as long as the control.
    QWidget* Widget() const { return FWidget; }

    int Left() const { return FLeft; }
    void SetLeft(int Value) { SetBounds(Value, FTop, FWidth, FHeight); }
    int Top() const { return FTop; }
    void SetTop(int Value) { SetBounds(FLeft, Value, FWidth, FHeight); }
    int Width() const { return FWidth; }
    void SetWidth(int Value) { SetBounds(FLeft, FTop, Value, FHeight); }
    int Height() const { return FHeight; }
    void SetHeight(int Value) { SetBounds(FLeft, FTop, FWidth, Value); }
    // Position in the parent's client area (a form: on the screen, frame included).
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
    TRect BoundsRect() const { return Bounds(FLeft, FTop, FWidth, FHeight); }
    virtual int ClientWidth() const { return FWidth; }
    virtual int ClientHeight() const { return FHeight; }
    TRect ClientRect() const { return Rect(0, 0, ClientWidth(), ClientHeight()); }

    TAlign Align() const { return FAlign; }
    void SetAlign(TAlign Value);
    bool Visible() const { return FVisible; }
    void SetVisible(bool Value);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible here and in every parent up to the form.
    bool Showing() const;
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    std::string Caption() const { return FCaption; }
    void SetCaption(const std::string& Value);

    // Setting Color or a Font value clears ParentColor / ParentFont; setting those true
    // takes the parent's colour / font again and follows it from then on.
    TColor Color() const { return FColor; }
    void SetColor(TColor Value);
    bool ParentColor() const { return FParentColor; }
    void SetParentColor(bool Value);
    TFont* Font() const { return FFont.get(); }
    void SetFont(TFont* Value) { FFont->Assign(Value); }
    bool ParentFont() const { return FParentFont; }
    void SetParentFont(bool Value);

    // Position among the parent's tab stops, counted per parent; -1 for controls that
    // never take the focus. Setting it moves the others along.
    int TabOrder() const;
    void SetTabOrder(int Value);
    bool TabStop() const { return FTabStop; }
    void SetTabStop(bool Value);
    // Enabled and showing, and a control that takes the focus at all.
    virtual bool CanFocus() const;
    // Holds the focus of its form (whether or not the form is the active window).
    bool Focused() const;
    void SetFocus();

    TNotifyEvent OnClick;
    virtual void Click();

    // Asks for a repaint; Repaint also does it at once when the control is showing.
    virtual void Invalidate();
    void Repaint();

    // Lays out the aligned children in the client area.
    void AlignControls();
    // Scales position, size and own font by M / D, then the children (the form's scaling).
    virtual void ChangeScale(int M, int D);
    // The form the control is on, or nullptr.
    TForm* ParentForm() const;

    void SetParent(TWinControl* AParent) override;

    // Every event of the widget comes here first, on the GUI thread; true when handled.
    // Exceptions leaving it go to Application->HandleException.
    virtual bool WidgetEvent(QEvent* Event);

    // The tab stops of this control's children, in tab order, depth first.
    void GetTabOrderList(std::vector<TWidgetControl*>& List) const;

protected:
    // Widget: made by the class for itself; the control takes ownership.
    TWidgetControl(TComponent* AOwner, QWidget* Widget);

    void Loaded() override;
    // The part of the client area that aligned children share.
    virtual void AdjustClientRect(TRect&) const {}
    // Puts the bounds on the widget; a form puts its frame around them.
    virtual void ApplyGeometry();
    virtual void ApplyVisible();
    // Called after the size changed (the children are realigned first).
    virtual void Resized() {}
    // Reactions to a changed font, colour, caption or enabled state, for the widget.
    virtual void FontChanged();
    virtual void ColorChanged();
    virtual void CaptionChanged() {}
    virtual void EnabledChanged();
    // Tab-order controls only: graphic controls are never in the list.
    virtual bool InTabList() const { return true; }
    // Moves the focus to the form itself when this control or a child holds it.
    void DropFocus();
    bool AlignDisabled() const;
    // Updates the stored bounds from the widget (a form moved or resized by the platform).
    void TakeBounds(int ALeft, int ATop, int AWidth, int AHeight);

    TWidgetControl* ParentControl() const;

private:
    void BoundsSet(bool Resized);
    void InheritFont();
    void InheritColor();
    void FontChange();
    void SetTabParent(TWidgetControl* Old, TWidgetControl* New);

    QWidget* FWidget;
    int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
    TAlign FAlign = alNone;
    bool FVisible = true;
    bool FEnabled = true;
    std::string FCaption;
    TColor FColor = clBtnFace;
    bool FParentColor = true;
    std::unique_ptr<TFont> FFont;
    bool FParentFont = true;
    bool FInheriting = false;  // copying the parent's font or colour
    bool FTabStop = false;
    int FPendingTabOrder = -1;              // a TabOrder set while without a parent
    std::vector<TWidgetControl*> FTabList;  // children in tab order
    bool FAligning = false;
    bool FMouseDown = false;
};

// A control that never takes the keyboard focus: speed buttons and paint boxes.
class TGraphicControl : public TWidgetControl {
    VCL_CLASS(TGraphicControl, TWidgetControl)
public:
    bool CanFocus() const override { return false; }

protected:
    TGraphicControl(TComponent* AOwner, QWidget* Widget);
    bool InTabList() const override { return false; }
};

// Aligned layout is suspended while one of these lives (scaling a whole form at once).
class TAlignLock {
public:
    TAlignLock();
    ~TAlignLock();
    TAlignLock(const TAlignLock&) = delete;
    TAlignLock& operator=(const TAlignLock&) = delete;
    static bool Held();
};

// Lays out every control of the tree below Root, parents first.
void AlignTree(TWidgetControl* Root);

// The ident lists of the enumerations, for publishing them.
extern const std::vector<std::string> AlignNames;
