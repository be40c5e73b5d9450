// Controls and windowed controls: the parts that need no toolkit. A windowed control's
// handle is made on first use; messages for it are dispatched by number to the handlers
// its class declares.
#pragma once

#include <vector>

#include "Classes.h"
#include "Messages.h"

class TWinControl;

// A control: a component with a parent control.
class TControl : public TComponent {
    VCL_CLASS(TControl, TComponent)
public:
    explicit TControl(TComponent* AOwner) : TComponent(AOwner) {}
    ~TControl() override;

    TWinControl* Parent() const { return FParent; }
    virtual void SetParent(TWinControl* AParent);

    bool HasParent() const override { return true; }
    TComponent* GetParentComponent() const override;
    void SetParentComponent(TComponent* Value) override;

private:
    TWinControl* FParent = nullptr;
};

class TWinControl : public TControl, public IMessageTarget {
    VCL_CLASS(TWinControl, TControl)
public:
    explicit TWinControl(TComponent* AOwner) : TControl(AOwner) {}
    // Frees the child controls, then releases the window.
    ~TWinControl() override;

    // The window handle, created on first use.
    HWND Handle();
    bool HandleAllocated() const { return FHandle != 0; }
    // The window the control's window is a child of when it has no parent control.
    HWND ParentWindow() const { return FParentWindow; }
    void SetParentWindow(HWND Value);

    // Every message for the window arrives here; the base dispatches it by number.
    void WndProc(TMessage& Message) override { Dispatch(Message); }
    LRESULT Perform(UINT Msg, WPARAM WParam, LPARAM LParam);

    int ControlCount() const { return int(FControls.size()); }
    TControl* Controls(int Index) const { return FControls.at(std::size_t(Index)); }

    // The controls on this one that Root owns; for the root itself, then also the
    // components it owns that have no parent.
    void GetChildren(const std::function<void(TComponent*)>& Proc, TComponent* Root) override;

protected:
    // Makes the window; EOSError when its parent window does not exist. A toolkit-backed
    // control extends this to make its widget.
    virtual void CreateWnd();
    // Releases the window handle: queued messages for it are dropped from then on.
    void DestroyHandle();

private:
    friend class TControl;
    HWND FHandle = 0;
    HWND FParentWindow = 0;
    std::vector<TControl*> FControls;
};

// The control behind a live handle, or nullptr (also for a window that is not a
// control's). GUI thread only.
TWinControl* FindControl(HWND Wnd);

// A windowed control without owner whose window is a child of ParentWindow.
template <class T>
T* CreateParented(HWND ParentWindow) {
    T* control = new T(nullptr);
    control->SetParentWindow(ParentWindow);
    return control;
}
