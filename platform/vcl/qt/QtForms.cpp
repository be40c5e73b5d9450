/*
 * Keeps a form's outer bounds, frame included, in step with its platform window, scales a loaded
 * layout to the screen and turns window events into form behaviour. FFrameWidth and FFrameHeight
 * convert between outer and client size, so they have to be measured before a size is applied.
 * Geometry runs both ways: ApplyGeometry pushes the stored bounds to the widget, while WidgetEvent
 * takes the user's moves and resizes back, and FApplyingGeometry keeps the first from being
 * mistaken for the second. Keys and close requests also enter through WidgetEvent and end in a
 * button's Click, or in Close and the action its handler picks.
 */
#include "QtForms.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <algorithm>

#include "Buttons.h"
#include "Forms.h"
#include "QtBridge.h"
#include "StdCtrls.h"

namespace {

// Same order as TPosition, so an entry's index equals its enumerator's value.
const std::vector<std::string> PositionNames = {"poDesigned",        "poDefault",        "poDefaultPosOnly",
                                                "poDefaultSizeOnly", "poScreenCenter",   "poDesktopCenter",
                                                "poMainFormCenter",  "poOwnerFormCenter"};

// Visits the controls below Parent depth first, in the order they were placed, until
// Visit answers true.
template <class F>
bool AnyControl(const TWidgetControl* Parent, F&& Visit) {
    // A control is visited before its own children. Once Visit answers true the walk returns
    // without touching that control or its siblings again, so Visit may run a click handler that
    // changes the tree.
    for (int i = 0; i < Parent->ControlCount(); ++i) {
        auto* c = dynamic_cast<TWidgetControl*>(Parent->Controls(i));
        if (!c) continue;
        if (Visit(c) || AnyControl(c, Visit)) return true;
    }
    return false;
}

}  // namespace

// A null pointer or a control that is not a form gives false.
bool FormFocusNext(TWidgetControl* Form, bool Next) {
    auto* f = dynamic_cast<TForm*>(Form);
    return f && f->SelectNext(Next);
}

// The defaults given here match a new form: FPosition and FScaled from their initialisers, Visible
// from the constructor, which turns off the base class's initial true.
VCL_DEFINE_CLASS(TForm, PublishBounds(b); PublishCaption(b);
                 b.Property("ClientHeight", &TForm::ClientHeight, &TForm::SetClientHeight)
                     .Property("ClientWidth", &TForm::ClientWidth, &TForm::SetClientWidth);
                 PublishColor(b); PublishFont(b); PublishOnClick(b);
                 b.EnumProperty("Position", &TForm::Position, &TForm::SetPosition, PositionNames)
                     .Default(poDesigned)
                     .Property("Scaled", &TForm::Scaled, &TForm::SetScaled)
                     .Default(1)
                     .Property<bool>("Visible", &TForm::Visible, &TForm::SetVisible)
                     .Default(0)
                     .Event("OnClose", &TForm::OnClose)
                     .Event("OnCloseQuery", &TForm::OnCloseQuery)
                     .Event("OnCreate", &TForm::OnCreate)
                     .Event("OnShow", &TForm::OnShow)
                     .Property("PixelsPerInch", &TForm::PixelsPerInch, &TForm::SetPixelsPerInch)
                     .Property("TextHeight", &TForm::TextHeight, &TForm::SetTextHeight))

TForm::TForm(TComponent* AOwner)
    : TWidgetControl(AOwner, NewWidget<TBoundWidget<QWidget>>()), FPixelsPerInch(ScreenPixelsPerInch()) {
    // The base starts visible and following its parent's font and colour. A form owns both
    // instead, and ParentFont being false is also what lets ChangeScale scale the form's font.
    SetVisible(false);
    SetParentFont(false);
    SetParentColor(false);
    // The platform window exists from the start, so that its frame is known for the
    // outer size.
    Widget()->winId();
    // Measured before the first SetBounds, because the client size is the outer 320 by 240 less
    // this frame.
    UpdateFrame();
    SetBounds(0, 0, 320, 240);
}

TForm::~TForm() = default;

// Each value is the sum of both sides: a frame geometry 336 wide around a 320 wide interior gives
// 16.
void TForm::UpdateFrame() {
    QRect frame = Widget()->frameGeometry(), inner = Widget()->geometry();
    FFrameWidth = std::max(0, frame.width() - inner.width());
    FFrameHeight = std::max(0, frame.height() - inner.height());
}

// An outer width smaller than the frame gives 0, never a negative client width.
int TForm::ClientWidth() const {
    return std::max(0, Width() - FFrameWidth);
}
int TForm::ClientHeight() const {
    return std::max(0, Height() - FFrameHeight);
}
void TForm::SetClientWidth(int Value) {
    SetWidth(Value + FFrameWidth);
}
void TForm::SetClientHeight(int Value) {
    SetHeight(Value + FFrameHeight);
}

// Zero and negative values are ignored, since Loaded divides by this number.
void TForm::SetPixelsPerInch(int Value) {
    if (Value > 0) FPixelsPerInch = Value;
}

// The flag is restored rather than cleared, so that a nested call does not end the protection of
// the outer one.
void TForm::ApplyGeometry() {
    bool old = FApplyingGeometry;
    FApplyingGeometry = true;
    Widget()->move(Left(), Top());  // a window's position is its frame's
    Widget()->resize(ClientWidth(), ClientHeight());
    FApplyingGeometry = old;
}

void TForm::ApplyVisible() {
    if (ComponentState() & csLoading) return;  // shown once loaded
    if (!Visible()) {
        Widget()->hide();
        return;
    }
    // Centring happens on the first showing only; later ones keep the place the form has by then.
    // On a 1920 by 1080 screen at the origin, a 320 by 240 form lands at 800, 420. Other positions
    // keep the stored Left and Top.
    bool first = !FPlaced;
    if (first) {
        FPlaced = true;
        if (FPosition == poScreenCenter || FPosition == poDesktopCenter) {
            QScreen* screen = QGuiApplication::primaryScreen();
            QRect area = screen ? screen->geometry() : QRect(0, 0, Width(), Height());
            SetBounds(area.x() + (area.width() - Width()) / 2, area.y() + (area.height() - Height()) / 2, Width(),
                      Height());
        }
    }
    ApplyGeometry();
    UpdateTabChain();
    if (first && !ActiveControl()) SelectNext(true);  // the first tab stop starts with the focus
    Widget()->show();
}

void TForm::CaptionChanged() {
    Widget()->setWindowTitle(QString::fromStdString(Caption()));
}

void TForm::Loaded() {
    // Scaled before anything is aligned: alignment would move the stored edges first.
    TWinControl::Loaded();
    // A layout stored at 96 on a 144 screen is scaled by 144 / 96, so 100 becomes 150.
    // FPixelsPerInch then takes the screen's value even when Scaled is off.
    int screen = ScreenPixelsPerInch();
    if (FScaled && FPixelsPerInch != screen) ScaleBy(screen, FPixelsPerInch);
    FPixelsPerInch = screen;
    AlignTree(this);
    if (Visible()) ApplyVisible();
    if (OnCreate) OnCreate(this);
}

void TForm::ScaleBy(int M, int D) {
    {
        // With layout active, each scaled size could realign children whose own edges are not
        // scaled yet. The inner block ends the lock before AlignTree runs.
        TAlignLock lock;
        ChangeScale(M, D);
    }
    AlignTree(this);
}

void TForm::ChangeScale(int M, int D) {
    // The form keeps its place and scales its client area.
    int w = MulDiv(ClientWidth(), M, D), h = MulDiv(ClientHeight(), M, D);
    // The frame does not scale: with a frame of 16, an outer width of 336 at 144 / 96 becomes 320
    // * 1.5 + 16 = 496.
    SetBounds(Left(), Top(), w + FFrameWidth, h + FFrameHeight);
    if (!ParentFont()) Font()->SetHeight(MulDiv(Font()->Height(), M, D));
    for (int i = 0; i < ControlCount(); ++i)
        if (auto* c = dynamic_cast<TWidgetControl*>(Controls(i))) c->ChangeScale(M, D);
}

// ---------------------------------------------------------------------------------------
// Closing.

bool TForm::CloseQuery() {
    bool canClose = true;
    if (OnCloseQuery) OnCloseQuery(this, canClose);
    return canClose;
}

// caNone keeps even the main form open. For the main form every other action means hide and
// terminate, so the switch serves the remaining forms only.
void TForm::Close() {
    if (!CloseQuery()) return;
    TCloseAction action = caHide;
    if (OnClose) OnClose(this, action);
    if (action == caNone) return;
    if (Application->MainForm() == this) {
        Hide();
        Application->Terminate();
        return;
    }
    switch (action) {
        case caHide:
            Hide();
            break;
        case caMinimize:
            Widget()->showMinimized();
            break;
        case caFree:
            Release();
            break;
        case caNone:
            break;
    }
}

// Deletion is queued because the form's own methods may still be on the stack. The QPointer turns
// null when the widget goes first, so a second Release, or a delete in between, does not free the
// form twice.
void TForm::Release() {
    QPointer<QWidget> alive(Widget());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive] {
            if (alive) CallSafely(this, [this] { delete this; });
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------
// Focus and keys.

TWidgetControl* TForm::ActiveControl() const {
    // focusWidget remembers the window's focus child even while the window is inactive.
    QWidget* focus = Widget()->focusWidget();
    if (!focus || focus == Widget()) return nullptr;
    return ControlOf(focus);
}

bool TForm::SelectNext(bool GoForward) {
    std::vector<TWidgetControl*> list;
    GetTabOrderList(list);
    int n = int(list.size());
    if (n == 0) return false;
    TWidgetControl* current = ActiveControl();
    auto found = std::find(list.begin(), list.end(), current);
    // Without a focused control in the list, the start lies just outside it: -1 makes the first
    // step reach index 0, n makes a backward step reach n - 1.
    int start = found != list.end() ? int(found - list.begin()) : (GoForward ? -1 : n);
    for (int step = 1; step <= n; ++step) {
        // Adding n before the last modulo handles negative remainders: from index 0 of 3, one step
        // back is -1, which becomes 2. The last step returns to the focused control itself, so a
        // lone tab stop still counts as found.
        int i = (((start + (GoForward ? step : -step)) % n) + n) % n;
        TWidgetControl* c = list[std::size_t(i)];
        if (c->TabStop() && c->CanFocus()) {
            c->Widget()->setFocus(GoForward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return false;
}

void TForm::UpdateTabChain() {
    std::vector<TWidgetControl*> list;
    GetTabOrderList(list);
    QWidget* previous = nullptr;
    for (TWidgetControl* c : list) {
        if (!c->TabStop()) continue;
        if (previous) QWidget::setTabOrder(previous, c->Widget());
        previous = c->Widget();
    }
}

bool TForm::KeyPressed(QKeyEvent* K) {
    int key = K->key();
    // Shift is dropped for accelerators but not for plain, so Shift+Enter and Shift+Escape click
    // nothing. The keypad flag is dropped in both, which lets the keypad's Enter work.
    Qt::KeyboardModifiers mods = K->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    bool plain = (K->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && plain) {
        auto* focused = dynamic_cast<TButton*>(ActiveControl());
        // With a button focused, only that button can match, so a default button elsewhere is not
        // clicked in its place.
        return AnyControl(this, [focused](TWidgetControl* c) {
            auto* b = dynamic_cast<TButton*>(c);
            if (!b || !(focused ? b == focused : b->Default()) || !b->CanFocus()) return false;
            b->Click();
            return true;
        });
    }
    if (key == Qt::Key_Escape && plain) {
        return AnyControl(this, [](TWidgetControl* c) {
            auto* b = dynamic_cast<TButton*>(c);
            if (!b || !b->Cancel() || !b->CanFocus()) return false;
            b->Click();
            return true;
        });
    }
    bool letter = (key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9);
    if (letter && (mods == Qt::NoModifier || mods == Qt::AltModifier)) {
        return AnyControl(this, [key](TWidgetControl* c) {
            if (!IsAccel(key, c->Caption())) return false;
            if (auto* b = dynamic_cast<TButton*>(c); b && b->CanFocus()) {
                b->Click();
                return true;
            }
            // Speed buttons never take the focus, so CanFocus would reject them all; enabled and
            // showing are tested directly.
            if (auto* s = dynamic_cast<TSpeedButton*>(c); s && s->Enabled() && s->Showing()) {
                s->Click();
                return true;
            }
            return false;
        });
    }
    return false;
}

bool TForm::WidgetEvent(QEvent* E) {
    switch (E->type()) {
        case QEvent::KeyPress:
            if (KeyPressed(static_cast<QKeyEvent*>(E))) {
                E->accept();
                return true;
            }
            return false;
        case QEvent::Close:
            // The form decides: Close hides or frees it, or keeps it open.
            E->ignore();
            Close();
            return true;
        case QEvent::Resize:
        case QEvent::Move:
            // Resized or moved by the platform (the user); our own changes are known.
            if (!FApplyingGeometry && Widget()->isVisible()) {
                // The frame is measured again first, because the outer size stored next is the
                // widget's size plus the frame.
                UpdateFrame();
                QPoint at = Widget()->pos();
                TakeBounds(at.x(), at.y(), Widget()->width() + FFrameWidth, Widget()->height() + FFrameHeight);
            }
            return false;
        case QEvent::Show: {
            int oldWidth = FFrameWidth, oldHeight = FFrameHeight;
            UpdateFrame();
            if (oldWidth != FFrameWidth || oldHeight != FFrameHeight) {
                // The frame became known only now: keep the outer size.
                ApplyGeometry();
                // The outer size stayed the same but the client area changed, so aligned children
                // need a new layout.
                AlignControls();
            }
            if (OnShow) OnShow(this);
            return false;
        }
        case QEvent::Paint: {
            QPainter p(Widget());
            p.fillRect(Widget()->rect(), ToQColor(Color()));
            return true;
        }
        default:
            return TWidgetControl::WidgetEvent(E);
    }
}
