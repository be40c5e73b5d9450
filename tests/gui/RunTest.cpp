// Application->Run over Qt: it shows the main form, delivers what is posted, and returns
// once the main form closes. That ends the application for the life of the process, as
// the program's own does, so this test has a program of its own (gui_run_tests) and
// starts from an application that has not ended, whatever else is run.
#include <QTimer>
#include <thread>

#include "GuiTestSupport.h"
#include "QtApplication.h"

namespace {

using RunTest = GuiTest;

TEST_F(RunTest, RunShowsTheMainFormAndReturnsWhenItCloses) {
    ASSERT_FALSE(Application->Terminated()) << "another test in this program ended the application";
    TProbeWindow probe(nullptr);
    HWND wnd = probe.Handle();
    bool shownDuringRun = false;
    std::thread worker;
    QTimer::singleShot(20, [&] {
        shownDuringRun = Form->Widget()->isVisible();
        worker = std::thread([wnd] { PostMessage(wnd, WM_PROBE, 1, 0); });
    });
    // Closed as from its title bar, once the message is in.
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        if (probe.Received.empty()) return;
        poll->deleteLater();
        Form->Widget()->close();
    });
    poll->start(10);
    QTimer failsafe;  // a failure must not hang
    failsafe.setSingleShot(true);
    QObject::connect(&failsafe, &QTimer::timeout, [] { Application->Terminate(); });
    failsafe.start(10000);
    Application->Run();
    if (worker.joinable()) worker.join();
    EXPECT_TRUE(shownDuringRun);
    EXPECT_EQ(probe.Received, (std::vector<WPARAM>{1}));
    EXPECT_EQ(Form->Log, (std::vector<std::string>{"FormClose"}));
    EXPECT_TRUE(Application->Terminated());
    EXPECT_FALSE(Form->Widget()->isVisible());
}

}  // namespace
