// Window handles, the message queue and the application's message loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Forms.h"
#include "TestClasses.h"

namespace {

// Numbers above WM_USER are free for private use, so they cannot clash with system messages such
// as WM_NULL.
constexpr UINT WM_TEST = WM_USER + 1;
constexpr UINT WM_FAIL = WM_USER + 2;
constexpr UINT WM_OTHER = WM_USER + 3;

// Records what reaches it, so that tests can tell a message answered by a registered handler from
// one that fell through to DefaultHandler.
class TReceiver : public TWinControl {
    VCL_CLASS(TReceiver, TWinControl)
public:
    using TWinControl::TWinControl;
    std::vector<std::pair<WPARAM, LPARAM>> Seen;
    std::vector<UINT> Unhandled;
    // Overwritten by each WM_TEST, so it tells only where the latest one was handled.
    std::thread::id Thread;

    void WMTest(TMessage& M) {
        Seen.emplace_back(M.WParam, M.LParam);
        Thread = std::this_thread::get_id();
        // Perform and SendMessage hand this back to their caller, and the dispatch test looks for
        // the 7.
        M.Result = 7;
    }
    void WMFail(TMessage&) { throw Exception("handler failed"); }
    void DefaultHandler(TMessage& M) override { Unhandled.push_back(M.Msg); }
};

// A subclass inherits its parent's handlers and may answer more messages.
class TDerivedReceiver : public TReceiver {
    VCL_CLASS(TDerivedReceiver, TReceiver)
public:
    using TReceiver::TReceiver;
    int Others = 0;
    void WMOther(TMessage&) { ++Others; }
};

}  // namespace

// Ties message numbers to methods. The derived class registers only WM_OTHER and gets WM_TEST and
// WM_FAIL through its parent.
VCL_DEFINE_CLASS(TReceiver, b.Message(WM_TEST, &TReceiver::WMTest).Message(WM_FAIL, &TReceiver::WMFail))
VCL_DEFINE_CLASS(TDerivedReceiver, b.Message(WM_OTHER, &TDerivedReceiver::WMOther))

namespace {

// The queue and the presenter are shared by the whole process, so each test starts with an empty
// queue and puts both back afterwards.
class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        MessageQueue::Clear();
        // The presenter captures this fixture, so TearDown has to restore the old one before the
        // fixture is destroyed.
        FOld = SetMessageBoxPresenter(
            [this](TMessageBoxKind K, const std::string&, const std::string& T) { Boxes.emplace_back(K, T); });
    }
    void TearDown() override {
        SetMessageBoxPresenter(FOld);
        MessageQueue::Clear();
    }
    std::vector<std::pair<TMessageBoxKind, std::string>> Boxes;

private:
    TMessageBoxPresenter FOld;
};

// Each receiver dies at the end of its pass, which is when a careless allocator would hand the
// same number out again. Handle() creates the window, so HandleAllocated() must be asked first.
TEST_F(MessagesTest, HandlesAreMadeOnFirstUseAndNeverReused) {
    std::vector<HWND> seen;
    for (int i = 0; i < 5; ++i) {
        TReceiver r(nullptr);
        EXPECT_FALSE(r.HandleAllocated());
        HWND h = r.Handle();
        EXPECT_EQ(r.Handle(), h);
        EXPECT_TRUE(IsWindow(h));
        for (HWND old : seen) EXPECT_NE(old, h);
        seen.push_back(h);
    }
    for (HWND h : seen) EXPECT_FALSE(IsWindow(h));
}

TEST_F(MessagesTest, AParentWindowIsGivenByHandle) {
    TReceiver parent(nullptr);
    // The child gets a parent window but no owner, so the unique_ptr has to free it. It is
    // declared after parent and therefore goes first.
    std::unique_ptr<TReceiver> child(CreateParented<TReceiver>(parent.Handle()));
    EXPECT_EQ(GetParent(child->Handle()), parent.Handle());
    EXPECT_EQ(child->Owner(), nullptr);

    // Construction accepts an unknown parent handle. The fault shows only when Handle() tries to
    // make the window, and no half-made handle may remain.
    std::unique_ptr<TReceiver> orphan(CreateParented<TReceiver>(999999));
    EXPECT_THROW(orphan->Handle(), EOSError);
    EXPECT_FALSE(orphan->HandleAllocated());
}

// WM_TEST is found in the parent class, WM_OTHER in the class itself and WM_NULL in neither.
// Unhandled holding WM_NULL alone also shows that an answered message does not go on to
// DefaultHandler.
TEST_F(MessagesTest, MessagesAreDispatchedByNumberThroughTheClassChain) {
    TDerivedReceiver r(nullptr);
    EXPECT_EQ(r.Perform(WM_TEST, 1, 2), 7);
    r.Perform(WM_OTHER, 0, 0);
    r.Perform(WM_NULL, 0, 0);
    EXPECT_EQ(r.Seen.size(), 1u);
    EXPECT_EQ(r.Others, 1);
    EXPECT_EQ(r.Unhandled, std::vector<UINT>{WM_NULL});
    EXPECT_EQ(SendMessage(r.Handle(), WM_TEST, 3, 4), 7);
}

TEST_F(MessagesTest, MessagesPostedFromAnotherThreadArriveInOrderOnTheLoopThread) {
    TReceiver r(nullptr);
    // The handle is made here, on the loop thread, and the poster captures only its value, never
    // the receiver.
    HWND h = r.Handle();
    constexpr int N = 2000;
    std::thread poster([h] {
        for (int i = 0; i < N; ++i) ASSERT_TRUE(PostMessage(h, WM_TEST, WPARAM(i), LPARAM(-i)));
    });
    // Seen needs no lock, because the handlers run inside ProcessMessages on this thread. The wait
    // has a limit so that a lost message fails the test rather than hanging it.
    while (r.Seen.size() < std::size_t(N)) {
        ASSERT_TRUE(Application->WaitForMessage(5000)) << "messages stopped after " << r.Seen.size();
        Application->ProcessMessages();
    }
    poster.join();
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(r.Seen[std::size_t(i)].first, WPARAM(i));
        ASSERT_EQ(r.Seen[std::size_t(i)].second, LPARAM(-i));
    }
    EXPECT_EQ(r.Thread, std::this_thread::get_id());
}

TEST_F(MessagesTest, HandleMessageWaitsForAPostedMessage) {
    TReceiver r(nullptr);
    HWND h = r.Handle();
    std::thread poster([h] {
        // The pause makes it likely that HandleMessage is already waiting when the message comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostMessage(h, WM_TEST, 9, 0);
    });
    Application->HandleMessage();
    poster.join();
    ASSERT_EQ(r.Seen.size(), 1u);
    EXPECT_EQ(r.Seen[0].first, 9u);
}

TEST_F(MessagesTest, AMessageForADestroyedWindowIsDropped) {
    auto* gone = new TReceiver(nullptr);
    TReceiver stays(nullptr);
    HWND h = gone->Handle();
    ASSERT_TRUE(PostMessage(h, WM_TEST, 1, 0));
    ASSERT_TRUE(PostMessage(stays.Handle(), WM_TEST, 2, 0));
    // One message for this window is still queued here. It must vanish without holding up the one
    // behind it, and later posts to the handle must fail.
    delete gone;
    EXPECT_FALSE(PostMessage(h, WM_TEST, 3, 0));
    Application->ProcessMessages();
    ASSERT_EQ(stays.Seen.size(), 1u);
    EXPECT_EQ(stays.Seen[0].first, 2u);
    EXPECT_TRUE(MessageQueue::Empty());
}

TEST_F(MessagesTest, AnExceptionFromAHandlerIsShownAndTheLoopGoesOn) {
    TReceiver r(nullptr);
    PostMessage(r.Handle(), WM_FAIL, 0, 0);
    PostMessage(r.Handle(), WM_TEST, 5, 0);
    Application->ProcessMessages();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].first, TMessageBoxKind::Error);
    // The presenter gets the exception's text with a full stop added.
    EXPECT_EQ(Boxes[0].second, "handler failed.");
    ASSERT_EQ(r.Seen.size(), 1u);
    EXPECT_EQ(r.Seen[0].first, 5u);
}

TEST_F(MessagesTest, ShowMessageReachesThePresenter) {
    ShowMessage("Cannot change wave format when active !");
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].first, TMessageBoxKind::Information);
    EXPECT_EQ(Boxes[0].second, "Cannot change wave format when active !");
}

TEST_F(MessagesTest, PostingWakesAnInstalledEventLoop) {
    TReceiver r(nullptr);
    std::atomic<int> wakes{0};
    MessageQueue::SetWakeup([&] { ++wakes; });
    PostMessage(r.Handle(), WM_TEST, 0, 0);
    // The callback refers to the local counter, so it is removed before the counter goes out of
    // scope.
    MessageQueue::SetWakeup(nullptr);
    EXPECT_EQ(wakes, 1);
    Application->ProcessMessages();
}

// Both panels are owned by owner, yet deleting the outer one must free the inner one as its child
// control. Both then leave the owner's list, so it does not free them twice. Making inner the
// parent of panel would close a loop and is refused.
TEST_F(MessagesTest, FreeingAParentControlFreesItsChildren) {
    TComponent owner(nullptr);
    auto* panel = new TTestPanel(&owner);
    auto* inner = new TTestPanel(&owner);
    inner->SetParent(panel);
    EXPECT_EQ(panel->ControlCount(), 1);
    EXPECT_THROW(panel->SetParent(inner), EComponentError);
    delete panel;
    EXPECT_EQ(owner.ComponentCount(), 0);
}

}  // namespace
