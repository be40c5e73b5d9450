#include "QtApplication.h"

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <atomic>
#include <cerrno>
#include <string>

#include "QtBridge.h"
#include "QtForms.h"

namespace {

bool Started = false;
std::atomic<bool> DrainQueued{false};
QEventLoop* RunLoop = nullptr;  // Application->Run's loop while it runs

void DrainQueue();

// Any thread: makes sure a drain of the message queue is queued on the GUI thread.
void Wake() {
    if (DrainQueued.exchange(true)) return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &DrainQueue, Qt::QueuedConnection);
}

// GUI thread: dispatches queued messages, a batch at a time so that the toolkit's own
// events (painting, input) keep their turn.
void DrainQueue() {
    DrainQueued = false;
    for (int i = 0; i < 256; ++i) {
        if (MessageQueue::Empty()) return;
        // Another drain waits behind this message: its handler may run a modal loop, which
        // must go on delivering the rest.
        Wake();
        CallSafely(Application, [] { Application->ProcessMessage(); });
    }
}

void Run() {
    if (auto* form = dynamic_cast<TForm*>(Application->MainForm())) CallSafely(form, [form] { form->Show(); });
    while (!Application->Terminated()) {
        QEventLoop loop;
        RunLoop = &loop;
        loop.exec();
        RunLoop = nullptr;
    }
}

void Quit() {
    if (RunLoop) RunLoop->exit(0);
}

void ProcessEvents(bool Wait) {
    QCoreApplication::processEvents(Wait ? QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
}

}  // namespace

void InitializeQt(const std::string& ProgramName) {
    if (Started) return;
    Started = true;
    if (!QApplication::instance()) {
        // The program reads no command line: Qt gets the program name only. Qt keeps
        // argv for the life of the application, so both live as long as the process.
        static std::string name;
        name = ProgramName.empty() ? std::string(program_invocation_short_name) : ProgramName;
        static int argc = 1;
        static char* argv[] = {name.data(), nullptr};
        new QApplication(argc, argv);  // lives as long as the process
    }
    // The main form's closing ends the program, not the last window's.
    QApplication::setQuitOnLastWindowClosed(false);
    SetMessageBoxPresenter(&QtMessageBoxPresenter);
    Application->SetEventLoop({&Run, &Quit, &ProcessEvents});
    MessageQueue::SetWakeup(&Wake);
    if (!MessageQueue::Empty()) Wake();  // posted before Qt started
}

bool QtInitialized() {
    return Started;
}

void QtMessageBoxPresenter(TMessageBoxKind Kind, const std::string& Caption, const std::string& Text) {
    // Without a parent widget: a form freed while the box is open must not take the box
    // with it. The box is modal to the whole application all the same.
    QMessageBox box(Kind == TMessageBoxKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromStdString(Caption), QString::fromStdString(Text), QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void CallSafely(TObject* Sender, const std::function<void()>& F) noexcept {
    try {
        F();
    } catch (...) {
        try {
            Application->HandleException(Sender);
        } catch (...) {
            // The handler itself failed (a presenter that threw): nothing more to do here.
        }
    }
}

QWidget* WidgetOfWindow(HWND Wnd) {
    for (; Wnd; Wnd = GetParent(Wnd))
        if (auto* c = dynamic_cast<TWidgetControl*>(FindControl(Wnd))) return c->Widget();
    return nullptr;
}

bool SetApplicationIcon(const std::uint8_t* Data, std::size_t Size) {
    InitializeQt();
    QPixmap pixmap;
    if (!pixmap.loadFromData(Data, uint(Size))) return false;
    QApplication::setWindowIcon(QIcon(pixmap));
    return true;
}
