/*
 * Binds the test form's fields and handlers by name, logs the handler calls, and runs the fixture
 * around each test. SetUp empties the message queue and diverts message boxes into Boxes before it
 * creates the form, so boxes raised while loading are captured too. TearDown deletes the form
 * first and restores the presenter afterwards. ShowForm must come before tests that need real
 * focus or key events.
 */
#include "GuiTestSupport.h"

#include <QImage>

VCL_DEFINE_CLASS(TGuiForm, b.Field("Panel1", &TGuiForm::Panel1)
                               .Field("PaintBox1", &TGuiForm::PaintBox1)
                               .Field("Panel2", &TGuiForm::Panel2)
                               .Field("SpeedButton1", &TGuiForm::SpeedButton1)
                               .Field("StartBtn", &TGuiForm::StartBtn)
                               .Field("StopBtn", &TGuiForm::StopBtn)
                               .Field("CloseBtn", &TGuiForm::CloseBtn)
                               .Method("StartBtnClick", &TGuiForm::StartBtnClick)
                               .Method("StopBtnClick", &TGuiForm::StopBtnClick)
                               .Method("CloseBtnClick", &TGuiForm::CloseBtnClick)
                               .Method("TraceClick", &TGuiForm::TraceClick)
                               .Method("FormClose", &TGuiForm::FormClose))

TGuiForm::~TGuiForm() {
    if (Destroyed) *Destroyed = true;
}

void TGuiForm::StartBtnClick(TObject*) {
    Log.push_back("Start");
    // Disabling Start while it has the focus leaves the focus on the form, so the next Enter goes
    // to the enabled default button, Stop.
    StartBtn->SetEnabled(false);
    StopBtn->SetEnabled(true);
}

void TGuiForm::StopBtnClick(TObject*) {
    Log.push_back("Stop");
    StartBtn->SetEnabled(true);
    StopBtn->SetEnabled(false);
}

void TGuiForm::FormClose(TObject*, TCloseAction& Action) {
    Log.push_back("FormClose");
    // Thrown after the log entry and before Action is changed, so the caller's default action
    // stands.
    if (FailClose) throw Exception("Cannot close the device");
    if (CloseAction) Action = *CloseAction;
}

VCL_DEFINE_CLASS(TProbeWindow, b.Message(WM_PROBE, &TProbeWindow::WMProbe))

void TProbeWindow::WMProbe(TMessage& M) {
    Received.push_back(M.WParam);
    if (QApplication::activeModalWidget()) DuringModal = true;
    // Runs last because the handler may open a modal box and block here; its message is already in
    // Received by then.
    if (OnProbe) OnProbe(M.WParam);
}

void GuiTest::SetUp() {
    MessageQueue::Clear();
    FOldPresenter = SetMessageBoxPresenter(
        [this](TMessageBoxKind Kind, const std::string&, const std::string& Text) { Boxes.emplace_back(Kind, Text); });
    Application->CreateForm(Form);
    ASSERT_EQ(Application->MainForm(), Form);
}

void GuiTest::TearDown() {
    delete Form;
    Form = nullptr;
    QCoreApplication::processEvents();
    // The installed lambda captures this fixture, so it must not outlive the test.
    SetMessageBoxPresenter(FOldPresenter);
    MessageQueue::Clear();
}

void GuiTest::ShowForm() {
    Form->Show();
    QWidget* w = Form->Widget();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

void GuiTest::Press(int Key, Qt::KeyboardModifiers Modifiers) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : Form->Widget(), Qt::Key(Key), Modifiers);
}

std::string GuiTest::Focus() const {
    TWidgetControl* c = Form->ActiveControl();
    return c ? c->Name() : "";
}

TColor PixelAt(const QImage& Image, int X, int Y) {
    QRgb p = Image.pixel(X, Y);
    // QRgb holds red in the high colour byte, TColor in the low one: opaque red 0xFFFF0000 becomes
    // 0x0000FF, and alpha is dropped.
    return TColor(qRed(p) | (qGreen(p) << 8) | (qBlue(p) << 16));
}
