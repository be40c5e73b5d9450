/*
 * Keeps a control's parent link and its parent's child list in step, and ties windows to that
 * tree. SetParent edits both sides, and destruction goes through it too. A window is made on
 * demand: Handle calls CreateWnd, which first asks the parent control for its handle, so ancestors
 * get their windows before descendants.
 */
#include "Controls.h"

#include <algorithm>

VCL_DEFINE_CLASS(TControl, (void)b)
VCL_DEFINE_CLASS(TWinControl, (void)b)

TControl::~TControl() {
    if (FParent) SetParent(nullptr);
}

void TControl::SetParent(TWinControl* AParent) {
    if (AParent == FParent) return;
    // Walks up from the new parent, so a control cannot be placed under its own descendant either;
    // the throw comes before any link changes.
    for (TWinControl* p = AParent; p; p = p->Parent())
        if (p == this) throw EComponentError("A control cannot be its own parent");
    if (FParent) {
        auto& list = FParent->FControls;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    FParent = AParent;
    if (FParent) FParent->FControls.push_back(this);
}

TComponent* TControl::GetParentComponent() const {
    return FParent;
}

void TControl::SetParentComponent(TComponent* Value) {
    if (auto* w = dynamic_cast<TWinControl*>(Value)) SetParent(w);
}

TWinControl::~TWinControl() {
    // Child controls go with their parent, as windows do; each leaves its owner as it goes.
    while (!FControls.empty()) {
        TControl* c = FControls.back();
        // Unlinking shortens FControls, which is what ends the loop, and leaves the child's
        // destructor with no parent to detach from.
        c->SetParent(nullptr);
        delete c;
    }
    DestroyHandle();
}

TWinControl* FindControl(HWND Wnd) {
    return dynamic_cast<TWinControl*>(FindMessageTarget(Wnd));
}

HWND TWinControl::Handle() {
    if (!FHandle) CreateWnd();
    return FHandle;
}

void TWinControl::SetParentWindow(HWND Value) {
    if (Value == FParentWindow) return;
    if (FHandle) DestroyHandle();  // made again, under the new parent, on next use
    FParentWindow = Value;
}

void TWinControl::CreateWnd() {
    HWND parent = Parent() ? Parent()->Handle() : FParentWindow;
    HWND h = AllocateWindowHandle(this, parent);
    if (!h)
        throw EOSError("Cannot create a window for " + (Name().empty() ? ClassName() : Name()) + ": parent window " +
                       std::to_string(parent) + " does not exist");
    FHandle = h;
}

void TWinControl::DestroyHandle() {
    if (!FHandle) return;
    ReleaseWindowHandle(FHandle);
    FHandle = 0;
}

LRESULT TWinControl::Perform(UINT Msg, WPARAM WParam, LPARAM LParam) {
    TMessage m{Msg, WParam, LParam, 0};
    WndProc(m);
    return m.Result;
}

void TWinControl::GetChildren(const std::function<void(TComponent*)>& Proc, TComponent* Root) {
    // Iterates over a copy, because Proc may reparent controls and so change FControls.
    for (TControl* c : std::vector<TControl*>(FControls))
        if (c->Owner() == Root) Proc(c);
    if (Root == this) TComponent::GetChildren(Proc, Root);
}
