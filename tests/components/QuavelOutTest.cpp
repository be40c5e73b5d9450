// The playback component on the virtual device.
#include "ComponentTestSupport.h"
#include "FaultyBackend.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Drives a playback component against a virtual device whose clock moves only when a test advances
// it, so timing, block order and event counts can be checked exactly. SetUp gives Out a stored PCM
// format and hooks that log open and close and count finished blocks. Tests then open, write and
// close, and run the message loop before they read the log, because notifications arrive through
// that loop. Several tests put a faulty backend over the device to make a chosen wave call fail.
class QuavelOut : public ComponentTest {
protected:
    void SetUp() override {
        ComponentTest::SetUp();
        Out = new TQuavelOut(Host.get());
        SetBytes(Out->WaveFormat(), StoredPcmBlock());
        Out->OnOpen = [this](TObject* S) {
            Events.push_back("open");
            EXPECT_EQ(S, Out);
        };
        Out->OnClose = [this](TObject* S) {
            Events.push_back("close");
            EXPECT_EQ(S, Out);
        };
        Out->OnDone = [this](TObject* S) {
            ++Done;
            EXPECT_EQ(S, Out);
        };
    }
    // Plays Time on the virtual clock in steps of 20 ms, settling after each, so the
    // worker keeps the device fed as it would in real time.
    void Play(std::chrono::milliseconds Time) {
        // A Time that is no multiple of 20 ms is rounded up: 50 ms runs three steps, so 60 ms
        // pass.
        for (auto t = 0ms; t < Time; t += 20ms) AdvanceAndSettle(20ms);
    }

    TQuavelOut* Out = nullptr;  // owned by Host
    std::vector<std::string> Events;
    int Done = 0;
};

TEST_F(QuavelOut, StartsInactiveWithItsDefaults) {
    // Out already has a format from SetUp, so the defaults need a component of their own.
    TQuavelOut fresh(Host.get());
    EXPECT_FALSE(fresh.Active());
    EXPECT_EQ(fresh.WaveFormat()->FormatSize, 0);
    EXPECT_EQ(fresh.WaveOutHandle(), 0);
    EXPECT_EQ(fresh.WaveFormat()->OwnerWindow, Host->Handle());
    EXPECT_EQ(GetParent(fresh.CallbackWindow->Handle()), Host->Handle());
    std::vector<std::string> names;
    for (const TPropInfo* p : TQuavelOut::StaticClass().AllProperties()) names.push_back(p->Name);
    // The whole list is compared, order included, so adding or moving a property means changing it
    // here too.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Active", "WaveFormat", "WaveOutHandle", "OnOpen", "OnClose", "OnDone"}));
    TComponent plain(nullptr);
    // The constructor refuses an owner that is a bare TComponent, here one without a window to
    // offer as parent for the callback window.
    EXPECT_THROW(TQuavelOut bad(&plain), EComponentError);
}

TEST_F(QuavelOut, WriteWhileInactiveDoesNothing) {
    Bytes block(320, 1);
    Out->Write(reinterpret_cast<const char*>(block.data()), int(block.size()));
    Application->ProcessMessages();
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 0);
    EXPECT_EQ(Done, 0);
    EXPECT_TRUE(MessageQueue::Empty());
}

TEST_F(QuavelOut, BlocksArePlayedInOrderFromCopiesAndFreedWhenDone) {
    Out->Open();
    EXPECT_TRUE(Out->Active());
    Bytes expected;
    Bytes caller(320);
    for (int i = 0; i < 5; ++i) {
        // Each block has its own range of values, 0 to 39 for the first and 160 to 199 for the
        // fifth, so swapped blocks would show. The 0xEE (238) put in afterwards lies outside them
        // all and would betray a block played from the caller's buffer.
        for (std::size_t k = 0; k < caller.size(); ++k) caller[k] = std::uint8_t(i * 40 + k % 40);
        Out->Write(reinterpret_cast<const char*>(caller.data()), int(caller.size()));
        expected.insert(expected.end(), caller.begin(), caller.end());
        std::fill(caller.begin(), caller.end(), 0xEE);  // the caller reuses its buffer at once
    }
    // The device buffers 800 frames, the five blocks' worth: all are taken, none played yet.
    Settle();
    EXPECT_EQ(Done, 5);
    EXPECT_TRUE(Device->Played().empty());
    Play(60ms);
    // The format takes 16 bytes per millisecond, so 60 ms play 960 bytes, which is three blocks of
    // 320.
    EXPECT_EQ(Device->Played(), Bytes(expected.begin(), expected.begin() + 960));
    Play(40ms);
    EXPECT_EQ(Device->Played(), expected);
    EXPECT_EQ(Device->Underruns(), 0u);
    int handle = Out->WaveOutHandle();
    Out->Close();
    // Close leaves the old handle value readable, so a nonzero handle does not mean the component
    // is open; Active tells that.
    EXPECT_EQ(Out->WaveOutHandle(), handle);
    Application->ProcessMessages();
    EXPECT_EQ(Events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(QuavelOut, CloseReportsEveryQueuedBlockOnceAfterwards) {
    Out->Open();
    Bytes block(1600, 3);  // two blocks fill the device; the rest wait in the queue
    for (int i = 0; i < 6; ++i) Out->Write(reinterpret_cast<const char*>(block.data()), int(block.size()));
    Out->Close();
    EXPECT_FALSE(Out->Active());
    EXPECT_EQ(Done, 0);  // reported from the loop, after Close
    Application->ProcessMessages();
    EXPECT_EQ(Done, 6);
    // A second pass through the loop would raise the count if a block were reported twice.
    Application->ProcessMessages();
    EXPECT_EQ(Done, 6);
}

TEST_F(QuavelOut, ADoneNotificationWithoutAHeaderIsIgnored) {
    Out->Open();
    // The last argument is where the message carries its WAVEHDR pointer; a null there must be
    // neither followed nor counted.
    PostMessage(Out->CallbackWindow->Handle(), MM_WOM_DONE, WPARAM(Out->WaveOutHandle()), 0);
    Application->ProcessMessages();
    EXPECT_EQ(Done, 0);
    Out->Close();
}

TEST_F(QuavelOut, OpenAndCloseAreGuardedAndAFailedOpenSaysSo) {
    auto faults = InstallFaultyBackend(Device);
    // Closing a component that was never opened must leave no event: the log below holds exactly
    // one open and one close.
    Out->Close();
    Out->Open();
    Out->SetActive(true);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 1);
    Out->SetActive(false);
    Out->SetActive(false);
    Application->ProcessMessages();
    EXPECT_EQ(Events, (std::vector<std::string>{"open", "close"}));

    faults->Fail(TWaveCall::OutOpen, MMSYSERR_ALLOCATED);
    try {
        Out->Open();
        ADD_FAILURE();
    } catch (const EWaveOutException& e) {
        EXPECT_EQ(e.Message(), "WaveOut Open Error");
    }
    EXPECT_FALSE(Out->Active());
    // The callback window survives the failed open and still knows its component.
    EXPECT_EQ(Out->CallbackWindow->OwnerComponent, Out);
}

TEST_F(QuavelOut, OpeningWithoutAFormatIsRefused) {
    Out->WaveFormat()->SetSize(0);
    EXPECT_THROW(Out->Open(), EWaveOutException);
    try {
        Out->SetActive(true);
        ADD_FAILURE();
    } catch (const EWaveOutException& e) {
        EXPECT_EQ(e.Message(), "You must select wave format");
    }
    EXPECT_FALSE(Out->Active());
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 0);
}

TEST_F(QuavelOut, TheFormatCanOnlyChangeWhileInactive) {
    TQuavel_Format other;
    SetBytes(&other, StoredGsmBlock());
    Out->Open();
    // Assigning the component's own format object is accepted even while active; only a different
    // object is refused.
    Out->SetWaveFormat(Out->WaveFormat());
    try {
        Out->SetWaveFormat(&other);
        ADD_FAILURE();
    } catch (const EWaveOutException& e) {
        EXPECT_EQ(e.Message(), "Cannot change wave-format when acive");
    }
    EXPECT_EQ(BytesOf(Out->WaveFormat()), StoredPcmBlock());
    Out->Close();
    Out->SetWaveFormat(&other);
    EXPECT_EQ(BytesOf(Out->WaveFormat()), StoredGsmBlock());
    // The bytes are copied and the pointer is not kept, which matters because other is a local
    // that dies before Out does.
    EXPECT_NE(Out->WaveFormat(), &other);
}

TEST_F(QuavelOut, AWriteThatTheDeviceRefusesRaisesAndKeepsNothing) {
    auto faults = InstallFaultyBackend(Device);
    Out->Open();
    Bytes block(320, 9);
    // The two calls fail at different stages: with OutWrite the header is already prepared and has
    // to be undone as well. A refused block left in the queue would be reported by Close and push
    // Done above 1.
    for (TWaveCall call : {TWaveCall::OutPrepare, TWaveCall::OutWrite}) {
        faults->Fail(call, MMSYSERR_NOMEM);
        try {
            Out->Write(reinterpret_cast<const char*>(block.data()), int(block.size()));
            ADD_FAILURE();
        } catch (const EWaveOutException& e) {
            EXPECT_EQ(e.Message(), WaveOutErrorText(MMSYSERR_NOMEM));
        }
        EXPECT_TRUE(Out->Active());
    }
    // A negative size raises, while a size of zero counts as a block and gets its own done event.
    EXPECT_THROW(Out->Write(reinterpret_cast<const char*>(block.data()), -1), EWaveOutException);
    Out->Write(reinterpret_cast<const char*>(block.data()), 0);
    Out->Close();
    Application->ProcessMessages();
    EXPECT_EQ(Done, 1);  // only the empty block was taken
}

TEST_F(QuavelOut, AFailingCloseCanBeTriedAgain) {
    auto faults = InstallFaultyBackend(Device);
    // A failure in either call must leave the component active, or the second Close would do
    // nothing and the device would stay open. The fault hits one call only, so the retry succeeds.
    for (TWaveCall call : {TWaveCall::OutReset, TWaveCall::OutClose}) {
        Out->Open();
        faults->Fail(call, MMSYSERR_ERROR);
        EXPECT_THROW(Out->Close(), EWaveOutException);
        EXPECT_TRUE(Out->Active());
        Out->Close();
        EXPECT_FALSE(Out->Active());
    }
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 0);
}

TEST_F(QuavelOut, DestroyingAnActiveComponentFreesItsBlocksWithoutEvents) {
    Out->Open();
    Bytes block(1600, 4);
    for (int i = 0; i < 5; ++i) Out->Write(reinterpret_cast<const char*>(block.data()), int(block.size()));
    delete Out;  // LeakSanitizer and memcheck tell if a block stayed behind
    Application->ProcessMessages();
    EXPECT_EQ(Done, 0);
    // Even the open event is absent: Open only queues it, and the component is gone before the
    // loop runs.
    EXPECT_EQ(Events, std::vector<std::string>{});
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 0);
    EXPECT_TRUE(MessageQueue::Empty());
}

TEST_F(QuavelOut, ADestructorWhoseCloseFailsStillReleasesEverything) {
    auto faults = InstallFaultyBackend(Device);
    Out->Open();
    Bytes block(1600, 4);
    for (int i = 0; i < 3; ++i) Out->Write(reinterpret_cast<const char*>(block.data()), int(block.size()));
    faults->Fail(TWaveCall::OutReset, MMSYSERR_ERROR);
    // Destructors are noexcept by default, so a close error that escaped would end the program
    // instead of reaching the caller.
    EXPECT_NO_THROW(delete Out);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 0);
}

TEST_F(QuavelOut, CaptureFeedsPlaybackBlockByBlock) {
    auto* in = new TQuavelIN(Host.get());
    SetBytes(in->WaveFormat(), StoredPcmBlock());
    in->SetBuffers(6);
    in->SetABufferTime(0.2);
    Bytes tone(3200 * 5);
    // Neighbouring blocks differ: the second starts at 3200 * 13 mod 256 = 128, the first at 0, so
    // swapping them would show.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::uint8_t(i * 13);
    Device->FeedInput(tone);
    // Data is handed straight on without a copy here, which relies on Write taking its own.
    in->OnData = [this](TObject*, char* Data, int Size) { Out->Write(Data, Size); };
    in->Open();
    // Out must be open before the clock moves, since a Write while inactive drops the block
    // without an error.
    Out->Open();
    Play(2000ms);
    // A block recorded at 0.2 s, 0.4 s, ... is written as it comes, half of it at once (the
    // device holds 800 frames) and the rest in the next 0.1 s: nine are done, the tenth is
    // on its way, and the device has played from 0.2 s on without a gap. Past the fed tone
    // the device hears silence.
    EXPECT_EQ(Done, 9);
    Bytes expected = tone;
    // Playback starts 200 ms in, leaving 1800 ms or 28800 bytes: the 16000 of the tone, then 12800
    // zeros.
    expected.resize(std::size_t(1800 * 16), 0);
    EXPECT_EQ(Device->Played(), expected);
    EXPECT_EQ(Device->Underruns(), 0u);
    in->Close();
    Out->Close();
}

}  // namespace
