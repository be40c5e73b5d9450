// The application loop over Qt: messages posted from other threads, modal boxes,
// exceptions at the toolkit's boundaries, and closing forms. Nothing here ends the
// application; Run, which does, is tested in a program of its own (RunTest.cpp).
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <thread>

#include "GuiTestSupport.h"
#include "QtApplication.h"

namespace {

using LoopTest = GuiTest;

// A window whose every message fails.
class TFailingWindow : public TWinControl {
public:
    using TWinControl::TWinControl;
    void WndProc(TMessage&) override { throw Exception("Device failed"); }
};

// Closes the modal box once Done says so (or after a few seconds, so that a failure does
// not hang the test).
void CloseModalWhen(std::function<bool()> Done) {
    auto* poll = new QTimer(QCoreApplication::instance());
    auto started = std::chrono::steady_clock::now();
    QObject::connect(poll, &QTimer::timeout, [poll, Done, started] {
        QWidget* modal = QApplication::activeModalWidget();
        bool late = std::chrono::steady_clock::now() - started > std::chrono::seconds(5);
        if (late || (modal && Done())) {
            if (modal) modal->close();
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(10);
}

TEST_F(LoopTest, MessagePostedFromAnotherThreadArrivesWhileAModalBoxIsOpen) {
    SetMessageBoxPresenter(&QtMessageBoxPresenter);
    TProbeWindow probe(nullptr);
    HWND wnd = probe.Handle();
    std::thread worker;
    // Once the box runs its loop, a worker posts; the box closes when the message is in.
    QTimer::singleShot(0, [&] { worker = std::thread([wnd] { PostMessage(wnd, WM_PROBE, 42, 0); }); });
    CloseModalWhen([&] { return !probe.Received.empty(); });
    ShowMessage("Cannot change wave format when active !");
    worker.join();
    EXPECT_EQ(probe.Received, (std::vector<WPARAM>{42}));
    EXPECT_TRUE(probe.DuringModal);
}

// A handler that opens a box holds up the drain it was called from; what was queued
// behind it still arrives while the box is open.
TEST_F(LoopTest, MessagesQueuedBehindAHandlerThatOpensABoxArriveMeanwhile) {
    SetMessageBoxPresenter(&QtMessageBoxPresenter);
    TProbeWindow probe(nullptr);
    probe.OnProbe = [](WPARAM W) {
        if (W == 1) ShowMessage("Recording goes on");
    };
    PostMessage(probe.Handle(), WM_PROBE, 1, 0);
    PostMessage(probe.Handle(), WM_PROBE, 2, 0);
    CloseModalWhen([&] { return probe.Received.size() == 2; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.Received.size() == 2 && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(probe.Received, (std::vector<WPARAM>{1, 2}));
    EXPECT_TRUE(probe.DuringModal);
}

TEST_F(LoopTest, ManyPostsFromSeveralThreadsAllArriveInOrderPerThread) {
    TProbeWindow probe(nullptr);
    HWND wnd = probe.Handle();
    constexpr int perThread = 500;
    std::vector<std::thread> workers;
    for (WPARAM t = 0; t < 3; ++t)
        workers.emplace_back([wnd, t] {
            for (WPARAM i = 0; i < perThread; ++i) PostMessage(wnd, WM_PROBE, t * 1000 + i, 0);
        });
    for (auto& w : workers) w.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.Received.size() == 3 * perThread; }));
    std::vector<WPARAM> last(3, WPARAM(-1));
    for (WPARAM v : probe.Received) {
        WPARAM t = v / 1000, i = v % 1000;
        EXPECT_TRUE(last[t] == WPARAM(-1) ? i == 0 : i == last[t] + 1) << v;
        last[t] = i;
    }
}

TEST_F(LoopTest, HandleMessageWaitsForQtAndTheQueue) {
    TProbeWindow probe(nullptr);
    HWND wnd = probe.Handle();
    std::thread worker([wnd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PostMessage(wnd, WM_PROBE, 7, 0);
    });
    for (int i = 0; i < 100 && probe.Received.empty(); ++i) Application->HandleMessage();
    worker.join();
    EXPECT_EQ(probe.Received, (std::vector<WPARAM>{7}));
}

// Whatever a handler raises, at any place where Qt calls in, is shown by the default
// handler and the program goes on.
TEST_F(LoopTest, ExceptionsFromHandlersAreShownAndTheProgramGoesOn) {
    ShowForm();
    auto fail = [](TObject*) { throw Exception("Device failed"); };
    Form->StartBtn->OnClick = fail;
    Form->PaintBox1->OnPaint = fail;
    struct Case {
        const char* What;
        std::function<void()> Trigger;
    } cases[] = {
        {"a mouse click", [&] { QTest::mouseClick(Form->StartBtn->Widget(), Qt::LeftButton); }},
        {"a key", [&] { QTest::keyClick(Form->Widget(), Qt::Key_S, Qt::AltModifier); }},
        {"a repaint", [&] { Form->PaintBox1->Repaint(); }},
        {"a message",
         [&] {
             TFailingWindow failing(nullptr);
             PostMessage(failing.Handle(), WM_PROBE, 0, 0);
             EXPECT_TRUE(QTest::qWaitFor([&] { return !Boxes.empty(); }, 2000));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.What);
        Boxes.clear();
        k.Trigger();
        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].first, TMessageBoxKind::Error);
        EXPECT_EQ(Boxes[0].second, "Device failed.");
    }
    Form->Log.clear();
    QTest::mouseClick(Form->CloseBtn->Widget(), Qt::LeftButton);
    EXPECT_EQ(Form->Log, (std::vector<std::string>{"Close"}));
}

// A form that is not the main one: OnClose's action decides.
TEST_F(LoopTest, OnCloseDecidesWhatBecomesOfASecondaryForm) {
    struct Case {
        TCloseAction Action;
        bool Visible, Freed;
    } cases[] = {{caNone, true, false}, {caHide, false, false}, {caFree, false, true}, {caMinimize, true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.Action));
        bool freed = false;
        auto* second = new TGuiForm(nullptr);
        ReadComponentFromBytes(second, FindFormResource("TGUIFORM"));
        second->Destroyed = &freed;
        second->CloseAction = k.Action;
        second->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(second->Widget()));
        second->Widget()->close();
        QTest::qWait(20);
        EXPECT_EQ(freed, k.Freed);
        EXPECT_FALSE(Application->Terminated());
        if (freed) continue;
        EXPECT_EQ(second->Log, (std::vector<std::string>{"FormClose"}));
        EXPECT_EQ(second->Widget()->isVisible(), k.Visible);
        EXPECT_EQ(second->Widget()->isMinimized(), k.Action == caMinimize);
        delete second;
    }
}

TEST_F(LoopTest, AnExceptionInOnCloseKeepsTheFormOpen) {
    ShowForm();
    Form->FailClose = true;
    Form->Widget()->close();
    EXPECT_TRUE(Form->Widget()->isVisible());
    EXPECT_FALSE(Application->Terminated());
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].second, "Cannot close the device.");
}

TEST_F(LoopTest, AHiddenWindowFindsItsFormsWidget) {
    TProbeWindow* hidden = CreateParented<TProbeWindow>(Form->Handle());
    EXPECT_EQ(WidgetOfWindow(hidden->Handle()), Form->Widget());
    EXPECT_EQ(WidgetOfWindow(Form->PaintBox1->Handle()), Form->PaintBox1->Widget());
    EXPECT_EQ(WidgetOfWindow(0), nullptr);
    delete hidden;
}

}  // namespace
