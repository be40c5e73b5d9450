// The test form (a monitor window: trace panel on the right, buttons on the left), a
// window that records messages, and the fixture that loads and shows the form.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Buttons.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "QtForms.h"
#include "StdCtrls.h"

class TGuiForm : public TForm {
    VCL_CLASS(TGuiForm, TForm)
public:
    using TForm::TForm;
    ~TGuiForm() override;

    TPanel* Panel1 = nullptr;
    TPaintBox* PaintBox1 = nullptr;
    TPanel* Panel2 = nullptr;
    TSpeedButton* SpeedButton1 = nullptr;
    TButton* StartBtn = nullptr;
    TButton* StopBtn = nullptr;
    TButton* CloseBtn = nullptr;

    // Start and Stop swap their enabled states, as a recording control does.
    void StartBtnClick(TObject*);
    void StopBtnClick(TObject*);
    void CloseBtnClick(TObject*) { Log.push_back("Close"); }
    void TraceClick(TObject* Sender) { Log.push_back(Sender == PaintBox1 ? "PaintBox" : "SpeedButton"); }
    void FormClose(TObject*, TCloseAction& Action);

    std::vector<std::string> Log;             // the handlers called, in order
    std::optional<TCloseAction> CloseAction;  // what FormClose answers, when set
    bool FailClose = false;                   // FormClose raises instead
    bool* Destroyed = nullptr;
};

constexpr UINT WM_PROBE = WM_USER + 7;

// Records WM_PROBE: its WParam, and whether a modal window was open when it came.
class TProbeWindow : public TWinControl {
    VCL_CLASS(TProbeWindow, TWinControl)
public:
    using TWinControl::TWinControl;
    std::vector<WPARAM> Received;
    bool DuringModal = false;
    std::function<void(WPARAM)> OnProbe;  // called after each message is noted

private:
    void WMProbe(TMessage& M);
};

// Loads the form through Application->CreateForm (it becomes the main form) and captures
// message boxes; Show() puts it on the offscreen screen as the active window.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void ShowForm();
    // A key press and release at the widget that holds the focus (the form's own widget
    // when no control has it), as the platform delivers keys.
    void Press(int Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier);
    // The name of the control holding the form's focus, or "" for the form itself.
    std::string Focus() const;

    TGuiForm* Form = nullptr;
    std::vector<std::pair<TMessageBoxKind, std::string>> Boxes;

private:
    TMessageBoxPresenter FOldPresenter;
};

// Pixel colour of an image as a TColor.
TColor PixelAt(const QImage& Image, int X, int Y);
