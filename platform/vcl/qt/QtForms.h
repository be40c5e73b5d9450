// Forms over Qt: a top-level window whose stored layout is scaled to the screen, with the
// dialog keyboard of its buttons (Enter, Escape, Tab, accelerators) and closing.
#pragma once

#include <cstdint>

#include "QtControls.h"

class QKeyEvent;

enum TCloseAction : std::uint8_t { caNone, caHide, caFree, caMinimize };
enum TPosition : std::uint8_t {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter
};

using TCloseEvent = TEvent<TObject*, TCloseAction&>;
using TCloseQueryEvent = TEvent<TObject*, bool&>;

// A top-level window. Left and Top place its frame on the screen, Width and Height are its
// outer size; the client area is that less the frame the platform draws around it.
//
// Loading scales the stored layout by the screen's PixelsPerInch over the stored one: the
// children's edges and every font that is not the parent's, and the form's client size;
// afterwards PixelsPerInch is the screen's. TextHeight is kept as stored: scaling by text
// heights would make the layout depend on which face the platform substitutes.
//
// Keyboard, on keys that the focused control does not take itself: Enter clicks the
// focused button, or with no button focused the first enabled default button; Escape
// clicks the first enabled cancel button; Alt+letter (or the letter alone) clicks the
// first enabled button whose caption marks that letter with '&'; Tab and Shift+Tab move
// through the enabled tab stops in tab order, round the form. Disabling or hiding the
// focused control moves the focus to the form itself.
class TForm : public TWidgetControl {
    VCL_CLASS(TForm, TWidgetControl)
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    int ClientWidth() const override;
    int ClientHeight() const override;
    void SetClientWidth(int Value);
    void SetClientHeight(int Value);
    TPosition Position() const { return FPosition; }
    void SetPosition(TPosition Value) { FPosition = Value; }
    int PixelsPerInch() const { return FPixelsPerInch; }
    void SetPixelsPerInch(int Value);
    int TextHeight() const { return FTextHeight; }
    void SetTextHeight(int Value) { FTextHeight = Value; }
    bool Scaled() const { return FScaled; }
    void SetScaled(bool Value) { FScaled = Value; }

    // OnCloseQuery may refuse; then OnClose gets caHide and may change it. Closing the
    // application's main form hides it and terminates the application; any other form is
    // hidden, minimised or freed as the action says.
    void Close();
    bool CloseQuery();
    // Frees the form once the event being handled is done.
    void Release();
    // Scales the layout by M / D (see the class comment).
    void ScaleBy(int M, int D);
    void ChangeScale(int M, int D) override;

    // The control holding the form's focus, or nullptr when the form itself has it.
    TWidgetControl* ActiveControl() const;
    // Focuses the next (or previous) enabled tab stop after the focused one, round the
    // form; false when there is none.
    bool SelectNext(bool GoForward);
    // Keeps the toolkit's own tab chain in the form's tab order.
    void UpdateTabChain();

    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;
    TNotifyEvent OnCreate;  // after loading
    TNotifyEvent OnShow;

    bool WidgetEvent(QEvent* Event) override;

protected:
    void Loaded() override;
    void ApplyGeometry() override;
    void ApplyVisible() override;
    void CaptionChanged() override;
    bool InTabList() const override { return false; }

private:
    bool KeyPressed(QKeyEvent* Event);
    void UpdateFrame();

    TPosition FPosition = poDesigned;
    int FPixelsPerInch;
    int FTextHeight = 0;
    bool FScaled = true;
    bool FPlaced = false;  // positioned for its first showing
    bool FApplyingGeometry = false;
    int FFrameWidth = 0, FFrameHeight = 0;
};
