/*
 * Keeps each control's bounds, visibility, colour, font and tab position in fields of its own and
 * carries them over to the Qt widget it owns. A setter typically returns early on an equal value,
 * stores the new one, applies it to the widget and then tells its relatives: a new size re-aligns
 * the children, a change to an aligned child re-aligns the parent, and colour and font pass down
 * to children that still follow their parent. FAligning and FInheriting mark changes made by these
 * passes, so that they neither start over nor count as the program's own settings. While a
 * TAlignLock is held nothing is aligned; AlignTree can then lay out a whole tree.
 */
#include "QtControls.h"

#include <QMouseEvent>
#include <QPalette>
#include <algorithm>
#include <cctype>

#include "QtBridge.h"
#include "QtForms.h"

const std::vector<std::string> AlignNames = {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"};

// Compares Key, ignoring case, with the character after the first single '&'. "&&" is skipped as a
// pair, so "A&&B &Close" answers to C. Later markers do not count, and a '&' at the very end marks
// nothing.
bool IsAccel(int Key, const std::string& Caption) {
    for (std::size_t i = 0; i + 1 < Caption.size(); ++i) {
        if (Caption[i] != '&') continue;
        if (Caption[i + 1] == '&') {
            ++i;
            continue;
        }
        auto c = static_cast<unsigned char>(Caption[i + 1]);
        // Only ASCII can match: a byte from 0x80 up is part of a longer UTF-8 character, and
        // toupper must not get a Key outside its range.
        return c < 0x80 && Key >= 0 && Key < 0x80 && std::toupper(c) == std::toupper(Key);
    }
    return false;
}

namespace {

// A count, so that locks can nest.
int AlignLocks = 0;

// Sets a flag for the length of a scope, also when it is left by an exception.
class TFlagScope {
public:
    // The old value is restored, not false, so an inner scope does not clear the flag of an outer
    // one.
    explicit TFlagScope(bool& Flag) : FFlag(Flag), FOld(Flag) { Flag = true; }
    ~TFlagScope() { FFlag = FOld; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
    bool FOld;
};

}  // namespace

// The lock holds for all controls at once. Alignments skipped meanwhile are not remembered, and
// releasing the lock does not run them.
TAlignLock::TAlignLock() {
    ++AlignLocks;
}
TAlignLock::~TAlignLock() {
    --AlignLocks;
}
bool TAlignLock::Held() {
    return AlignLocks > 0;
}

void AlignTree(TWidgetControl* Root) {
    // The parent comes first, because aligning it sets the sizes within which its children align
    // their own.
    Root->AlignControls();
    for (int i = 0; i < Root->ControlCount(); ++i)
        if (auto* c = dynamic_cast<TWidgetControl*>(Root->Controls(i))) AlignTree(c);
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TWidgetControl, (void)b)

TWidgetControl::TWidgetControl(TComponent* AOwner, QWidget* Widget)
    : TWinControl(AOwner), FWidget(Widget), FFont(std::make_unique<TFont>()) {
    if (auto* link = dynamic_cast<TWidgetLink*>(FWidget)) link->Control = this;
    FFont->OnChange = [this](TObject*) { FontChange(); };
    FWidget->setGeometry(0, 0, 0, 0);
    // Calls FontChanged, not FontChange, which would clear FParentFont. In a constructor these
    // calls reach this class's versions, not the overrides of a derived class.
    FontChanged();
    ColorChanged();
}

TWidgetControl::~TWidgetControl() {
    // The link is cut first, so that widget events during the teardown no longer find this
    // control.
    if (auto* link = dynamic_cast<TWidgetLink*>(FWidget)) link->Control = nullptr;
    // Children go first: their widgets sit inside this one's.
    while (ControlCount() > 0) {
        // Detaching the child also takes its widget out of this one and its entry off FTabList
        // before it is deleted.
        TControl* c = Controls(ControlCount() - 1);
        c->SetParent(nullptr);
        delete c;
    }
    // The parent's tab list holds plain pointers, so this one must be gone before the object is.
    SetTabParent(ParentControl(), nullptr);
    delete FWidget;
    FWidget = nullptr;
}

TWidgetControl* TWidgetControl::ParentControl() const {
    return dynamic_cast<TWidgetControl*>(Parent());
}

TForm* TWidgetControl::ParentForm() const {
    const TWidgetControl* top = this;
    while (TWidgetControl* p = top->ParentControl()) top = p;
    // Only the topmost control counts: the result is nullptr when that is not a form.
    return dynamic_cast<TForm*>(const_cast<TWidgetControl*>(top));
}

void TWidgetControl::SetParent(TWinControl* AParent) {
    TWidgetControl* old = ParentControl();
    TWinControl::SetParent(AParent);
    TWidgetControl* now = ParentControl();
    if (old != now) SetTabParent(old, now);
    if (!FWidget) return;  // being destroyed
    // Qt hides a widget when its parent is set, so visibility has to be applied again below, along
    // with the geometry.
    FWidget->setParent(now ? now->Widget() : nullptr);
    if (now) {
        if (FParentFont) InheritFont();
        if (FParentColor) InheritColor();
    }
    ApplyGeometry();
    ApplyVisible();
    if (now && FAlign != alNone && !now->AlignDisabled()) now->AlignControls();
}

void TWidgetControl::SetTabParent(TWidgetControl* Old, TWidgetControl* New) {
    if (!InTabList()) return;
    if (Old) {
        auto& list = Old->FTabList;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    if (New) {
        auto& list = New->FTabList;
        // A tab order set before there was a parent is used once here. Negative or past the end
        // means last: 5 in a list of two becomes 2.
        int at = FPendingTabOrder;
        if (at < 0 || at > int(list.size())) at = int(list.size());
        list.insert(list.begin() + at, this);
        FPendingTabOrder = -1;
    }
}

// ---------------------------------------------------------------------------------------
// Bounds and alignment.

void TWidgetControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    // Sizes are clamped before the comparison, so a negative width on a control of width 0 is no
    // change.
    AWidth = std::max(AWidth, 0);
    AHeight = std::max(AHeight, 0);
    bool resized = AWidth != FWidth || AHeight != FHeight;
    if (!resized && ALeft == FLeft && ATop == FTop) return;
    FLeft = ALeft;
    FTop = ATop;
    FWidth = AWidth;
    FHeight = AHeight;
    // The fields are already up to date here, so a TakeBounds with the same values, called while
    // the widget moves, does nothing.
    ApplyGeometry();
    BoundsSet(resized);
}

// Records bounds as SetBounds does, with the same follow-up, but does not write them to the
// widget.
void TWidgetControl::TakeBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    bool resized = AWidth != FWidth || AHeight != FHeight;
    if (!resized && ALeft == FLeft && ATop == FTop) return;
    FLeft = ALeft;
    FTop = ATop;
    FWidth = AWidth;
    FHeight = AHeight;
    BoundsSet(resized);
}

void TWidgetControl::BoundsSet(bool WasResized) {
    if (WasResized) {
        // Children are placed before Resized runs, so an override sees the new layout.
        AlignControls();
        Resized();
    }
    TWidgetControl* p = ParentControl();
    // An aligned control that is moved makes its parent lay out again, unless the parent's own
    // alignment is what moved it.
    if (p && FAlign != alNone && !p->FAligning) p->AlignControls();
}

void TWidgetControl::ApplyGeometry() {
    FWidget->setGeometry(FLeft, FTop, FWidth, FHeight);
}

bool TWidgetControl::AlignDisabled() const {
    return TAlignLock::Held() || (ComponentState() & csLoading);
}

void TWidgetControl::SetAlign(TAlign Value) {
    if (Value == FAlign) return;
    FAlign = Value;
    // Also needed for a change to alNone: the siblings take over the space.
    if (TWidgetControl* p = ParentControl()) p->AlignControls();
}

// Gives each visible aligned child a strip of the remaining area r and shrinks r by it. In a 200
// by 100 area, an alTop child 20 high gets the full width, an alLeft child 50 wide then gets (0,
// 20) with height 80, and alClient gets (50, 20) with size 150 by 80.
void TWidgetControl::AlignControls() {
    if (AlignDisabled() || FAligning) return;
    // SetBounds on a child ends in BoundsSet, which would call this method again without the flag.
    TFlagScope aligning(FAligning);
    TRect r = ClientRect();
    AdjustClientRect(r);
    std::vector<TWidgetControl*> aligned;
    for (int i = 0; i < ControlCount(); ++i)
        if (auto* c = dynamic_cast<TWidgetControl*>(Controls(i)); c && c->FVisible && c->FAlign != alNone)
            aligned.push_back(c);
    // This order decides the corners: top and bottom span the full width, left and right only the
    // height between them.
    for (TAlign kind : {alTop, alBottom, alLeft, alRight, alClient}) {
        std::vector<TWidgetControl*> list;
        for (TWidgetControl* c : aligned)
            if (c->FAlign == kind) list.push_back(c);
        // Controls of one kind stack in the order of their places: the topmost alTop first,
        // the rightmost alRight first, and so on.
        std::stable_sort(list.begin(), list.end(), [kind](TWidgetControl* a, TWidgetControl* b) {
            // Bottom and right compare far edges. Equal places compare false, and the stable sort
            // then keeps the order of the child list.
            switch (kind) {
                case alTop:
                    return a->FTop < b->FTop;
                case alBottom:
                    return a->FTop + a->FHeight > b->FTop + b->FHeight;
                case alLeft:
                    return a->FLeft < b->FLeft;
                case alRight:
                    return a->FLeft + a->FWidth > b->FLeft + b->FWidth;
                default:
                    return false;
            }
        });
        for (TWidgetControl* c : list) {
            switch (kind) {
                case alTop:
                    c->SetBounds(r.Left, r.Top, r.Width(), c->FHeight);
                    // The height is read after SetBounds, so r shrinks by what the control really
                    // has.
                    r.Top += c->FHeight;
                    break;
                case alBottom:
                    c->SetBounds(r.Left, r.Bottom - c->FHeight, r.Width(), c->FHeight);
                    r.Bottom -= c->FHeight;
                    break;
                case alLeft:
                    c->SetBounds(r.Left, r.Top, c->FWidth, r.Height());
                    r.Left += c->FWidth;
                    break;
                case alRight:
                    c->SetBounds(r.Right - c->FWidth, r.Top, c->FWidth, r.Height());
                    r.Right -= c->FWidth;
                    break;
                default:
                    // r is not reduced, so several alClient children cover the same area. If the
                    // strips used up more than there was, SetBounds turns the negative size into
                    // 0.
                    c->SetBounds(r.Left, r.Top, r.Width(), r.Height());
                    break;
            }
        }
    }
}

void TWidgetControl::ChangeScale(int M, int D) {
    // Edges are scaled, not sizes, so that controls that touch keep touching.
    int x = MulDiv(FLeft, M, D), y = MulDiv(FTop, M, D);
    // At 3/2, neighbours at 0 and 5, each 5 wide, get edges 0, 8 and 15, so widths 8 and 7.
    // Scaling the widths would give 8 twice, and an overlap.
    SetBounds(x, y, MulDiv(FLeft + FWidth, M, D) - x, MulDiv(FTop + FHeight, M, D) - y);
    // A control that follows its parent's font gets the scaled one by inheritance; scaling it here
    // too would apply the factor twice.
    if (!FParentFont) FFont->SetHeight(MulDiv(FFont->Height(), M, D));
    for (int i = 0; i < ControlCount(); ++i)
        if (auto* c = dynamic_cast<TWidgetControl*>(Controls(i))) c->ChangeScale(M, D);
}

void TWidgetControl::Loaded() {
    TWinControl::Loaded();
    // AlignControls does nothing while csLoading is set, so the layout is made up for here, after
    // the base class.
    AlignControls();
}

// ---------------------------------------------------------------------------------------
// Visibility, enabling, focus.

void TWidgetControl::SetVisible(bool Value) {
    if (Value == FVisible) return;
    // Qt moves the focus on to another widget when the focused one is hidden or disabled; giving
    // it to the window first prevents that.
    if (!Value) DropFocus();
    FVisible = Value;
    ApplyVisible();
    // Hidden children take no space, so the siblings close the gap or make room again.
    if (TWidgetControl* p = ParentControl(); p && FAlign != alNone) p->AlignControls();
}

void TWidgetControl::ApplyVisible() {
    // A control without a parent widget is not a window of its own.
    FWidget->setVisible(FVisible && FWidget->parentWidget());
}

// Goes by the flags of the control and its parents, not by whether Qt has the window on screen.
bool TWidgetControl::Showing() const {
    for (const TWidgetControl* c = this; c; c = c->ParentControl())
        if (!c->FVisible) return false;
    return true;
}

void TWidgetControl::SetEnabled(bool Value) {
    if (Value == FEnabled) return;
    if (!Value) DropFocus();
    FEnabled = Value;
    EnabledChanged();
}

void TWidgetControl::EnabledChanged() {
    FWidget->setEnabled(FEnabled);
}

void TWidgetControl::DropFocus() {
    QWidget* window = FWidget->window();
    QWidget* focus = window->focusWidget();
    // Acts only when the focus is on this widget or inside it.
    if (focus && focus != window && (focus == FWidget || FWidget->isAncestorOf(focus)))
        window->setFocus(Qt::OtherFocusReason);
}

bool TWidgetControl::CanFocus() const {
    if (FWidget->focusPolicy() == Qt::NoFocus) return false;
    for (const TWidgetControl* c = this; c; c = c->ParentControl())
        if (!c->FVisible || !c->FEnabled) return false;
    return true;
}

bool TWidgetControl::Focused() const {
    QWidget* window = FWidget->window();
    // focusWidget is the window's own record, so this can be true while another window is active.
    // A widget that is its own window never counts as focused.
    return window != FWidget && window->focusWidget() == FWidget;
}

void TWidgetControl::SetFocus() {
    if (!CanFocus()) throw EInvalidOperation("Cannot focus a disabled or invisible window");
    FWidget->setFocus(Qt::OtherFocusReason);
}

int TWidgetControl::TabOrder() const {
    if (!InTabList()) return -1;
    TWidgetControl* p = ParentControl();
    if (!p) return FPendingTabOrder;
    auto it = std::find(p->FTabList.begin(), p->FTabList.end(), this);
    return int(it - p->FTabList.begin());
}

void TWidgetControl::SetTabOrder(int Value) {
    if (!InTabList()) return;
    TWidgetControl* p = ParentControl();
    if (!p) {
        FPendingTabOrder = Value;
        return;
    }
    auto& list = p->FTabList;
    // Removed first, so Value counts positions without this control: moving A to 2 in A, B, C
    // gives B, C, A.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (Value < 0 || Value > int(list.size())) Value = int(list.size());
    list.insert(list.begin() + Value, this);
    if (TForm* f = ParentForm()) f->UpdateTabChain();
}

void TWidgetControl::SetTabStop(bool Value) {
    if (Value == FTabStop) return;
    FTabStop = Value;
    // Without a tab stop the control can still be focused by a click. A widget that takes no focus
    // at all stays that way.
    if (FWidget->focusPolicy() != Qt::NoFocus) FWidget->setFocusPolicy(Value ? Qt::StrongFocus : Qt::ClickFocus);
}

// Lists each control directly before its own children, level by level down: A, A's children, then
// B.
void TWidgetControl::GetTabOrderList(std::vector<TWidgetControl*>& List) const {
    for (TWidgetControl* c : FTabList) {
        List.push_back(c);
        c->GetTabOrderList(List);
    }
}

// ---------------------------------------------------------------------------------------
// Caption, colour, font.

void TWidgetControl::SetCaption(const std::string& Value) {
    if (Value == FCaption) return;
    FCaption = Value;
    CaptionChanged();
}

void TWidgetControl::SetColor(TColor Value) {
    if (Value == FColor) return;
    FColor = Value;
    // A colour set by the program ends following the parent; one that arrives through InheritColor
    // does not.
    if (!FInheriting) FParentColor = false;
    ColorChanged();
    for (int i = 0; i < ControlCount(); ++i)
        if (auto* c = dynamic_cast<TWidgetControl*>(Controls(i)); c && c->FParentColor) c->InheritColor();
}

void TWidgetControl::SetParentColor(bool Value) {
    if (Value == FParentColor) return;
    FParentColor = Value;
    // Switching it on takes the parent's colour at once; switching it off keeps the current one.
    if (Value) InheritColor();
}

void TWidgetControl::InheritColor() {
    TWidgetControl* p = ParentControl();
    if (!p) return;
    TFlagScope inheriting(FInheriting);
    SetColor(p->FColor);
}

void TWidgetControl::ColorChanged() {
    QPalette pal = FWidget->palette();
    pal.setColor(QPalette::Window, ToQColor(FColor));
    pal.setColor(QPalette::Button, ToQColor(FColor));
    FWidget->setPalette(pal);
    FWidget->update();
}

void TWidgetControl::SetParentFont(bool Value) {
    if (Value == FParentFont) return;
    FParentFont = Value;
    if (Value) InheritFont();
}

void TWidgetControl::InheritFont() {
    TWidgetControl* p = ParentControl();
    if (!p) return;
    TFlagScope inheriting(FInheriting);
    // A difference comes back through OnChange into FontChange, where FInheriting keeps
    // FParentFont set.
    FFont->Assign(p->FFont.get());
}

void TWidgetControl::FontChange() {
    if (!FInheriting) FParentFont = false;
    FontChanged();
    for (int i = 0; i < ControlCount(); ++i)
        if (auto* c = dynamic_cast<TWidgetControl*>(Controls(i)); c && c->FParentFont) c->InheritFont();
}

void TWidgetControl::FontChanged() {
    FWidget->setFont(FFont->ToQFont());
    QPalette pal = FWidget->palette();
    QColor text = ToQColor(FFont->Color());
    // A QFont carries no colour, so the text colour goes into the palette roles that different
    // kinds of widget draw text with.
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) pal.setColor(role, text);
    FWidget->setPalette(pal);
    FWidget->update();
}

// ---------------------------------------------------------------------------------------

void TWidgetControl::Click() {
    if (OnClick) OnClick(this);
}

void TWidgetControl::Invalidate() {
    FWidget->update();
}

void TWidgetControl::Repaint() {
    // Goes through the virtual Invalidate, so an override such as the paint box's takes part.
    Invalidate();
    if (FWidget->isVisible()) FWidget->repaint();
}

bool TWidgetControl::WidgetEvent(QEvent* E) {
    // A press and release of the left button over the control is a click; the control
    // takes the press so that its parent does not see it as well.
    switch (E->type()) {
        case QEvent::MouseButtonPress: {
            auto* m = static_cast<QMouseEvent*>(E);
            if (m->button() != Qt::LeftButton) return false;
            FMouseDown = true;
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* m = static_cast<QMouseEvent*>(E);
            if (m->button() != Qt::LeftButton || !FMouseDown) return false;
            // Reset before Click, so a handler that runs a modal loop does not leave a press
            // pending.
            FMouseDown = false;
            // Releasing outside the control cancels the click, but the event still counts as
            // handled.
            if (FWidget->rect().contains(m->position().toPoint()) && FEnabled) Click();
            return true;
        }
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TGraphicControl, (void)b)

TGraphicControl::TGraphicControl(TComponent* AOwner, QWidget* Widget) : TWidgetControl(AOwner, Widget) {
    // With this policy CanFocus is false, SetFocus throws, and SetTabStop does not change the
    // widget.
    Widget->setFocusPolicy(Qt::NoFocus);
}
