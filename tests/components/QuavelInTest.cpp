// The capture component on the virtual device.
#include <cmath>

#include "ComponentTestSupport.h"
#include "FaultyBackend.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Sets up one capture component with a ring of six 0.2 s buffers. At the stored format's 16000
// bytes a second each holds 3200 bytes, which the times and counts in the tests build on. The
// handlers log the events in the order they arrive, together with their sender.
class QuavelIn : public ComponentTest {
protected:
    void SetUp() override {
        ComponentTest::SetUp();
        In = new TQuavelIN(Host.get());
        SetBytes(In->WaveFormat(), StoredPcmBlock());
        In->SetBuffers(6);
        In->SetABufferTime(0.2);
        In->OnOpen = [this](TObject* S) { Events.push_back("open"), Senders.push_back(S); };
        In->OnClose = [this](TObject* S) { Events.push_back("close"), Senders.push_back(S); };
        In->OnData = [this](TObject* S, char* D, int N) {
            Events.push_back("data");
            Senders.push_back(S);
            // Copies the bytes, since the buffer goes back into the ring after the handler and is
            // recorded over.
            Blocks.emplace_back(D, D + N);
        };
    }
    // Lets the device record Time and settles: the blocks that have arrived so far.
    std::size_t Record(std::chrono::microseconds Time) {
        AdvanceAndSettle(Time);
        return Blocks.size();
    }
    int Queued() const {
        int n = 0;
        // Looks at every slot, so one queued past the buffer count would show up too.
        for (const auto& h : In->Headers) n += (h.dwFlags & WHDR_INQUEUE) != 0;
        return n;
    }

    TQuavelIN* In = nullptr;  // owned by Host
    std::vector<std::string> Events;
    std::vector<TObject*> Senders;
    std::vector<Bytes> Blocks;
};

TEST_F(QuavelIn, StartsInactiveWithItsDefaults) {
    TQuavelIN fresh(Host.get());
    EXPECT_FALSE(fresh.Active());
    EXPECT_EQ(fresh.WaveFormat()->FormatData, nullptr);
    EXPECT_EQ(fresh.Buffers(), 3);
    EXPECT_EQ(fresh.WaveInHandle(), 0);
    EXPECT_EQ(fresh.ABufferTime(), 1.0);
    EXPECT_FALSE(fresh.OnOpen);
    EXPECT_FALSE(fresh.OnData);
    EXPECT_EQ(fresh.WaveFormat()->OwnerWindow, Host->Handle());
    EXPECT_EQ(GetParent(fresh.CallbackWindow->Handle()), Host->Handle());
    EXPECT_EQ(fresh.CallbackWindow->Owner(), nullptr);
    std::vector<std::string> names;
    for (const TPropInfo* p : TQuavelIN::StaticClass().AllProperties()) names.push_back(p->Name);
    // Declaration order matters: it is the order in which the properties are written to a form.
    EXPECT_EQ(names, (std::vector<std::string>{"Active", "WaveFormat", "Buffers", "WaveInHandle", "ABufferTime",
                                               "OnOpen", "OnClose", "OnData"}));
}

TEST_F(QuavelIn, TheOwnerMustBeAWindowedControl) {
    TComponent plain(nullptr);
    EXPECT_THROW(TQuavelIN bad(&plain), EComponentError);
    EXPECT_THROW(TQuavelIN none(nullptr), EComponentError);
    // A constructor that raises must not leave a half-made component in its owner's list.
    EXPECT_EQ(plain.ComponentCount(), 0);
}

TEST_F(QuavelIn, BufferLengthIsTheRateTimesTheTimeTruncated) {
    struct {
        Bytes Format;  // its nAvgBytesPerSec
        double Time;
        DWORD Length;
    } cases[] = {
        {StoredPcmBlock(), 0.2, 3200},             // 16000
        {MakePcmFormat(11025, 1, 8), 0.1, 1102},   // 11025: 1102.5 truncated
        {MakePcmFormat(11025, 1, 16), 0.1, 2205},  // 22050: odd for two-byte samples
        {MakePcmFormat(8000, 1, 8), 0.3, 2399},    // 8000: the Double nearest 0.3 is below it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Length);
        SetBytes(In->WaveFormat(), c.Format);
        // Set while closed, because the setters refuse a change once the component is active.
        In->SetABufferTime(c.Time);
        In->Open();
        for (int i = 0; i < 6; ++i) EXPECT_EQ(In->Headers[i].dwBufferLength, c.Length);
        EXPECT_EQ(In->Headers[6].dwBufferLength, 0u);  // slots past Buffers are never touched
        In->Close();
    }
}

TEST_F(QuavelIn, RecordsBlocksIntoTheRingAndQueuesThemAgain) {
    Bytes input(3200 * 8);
    // A period of 251 does not divide 3200, so neighbouring blocks start at different values (0,
    // then 188) and a swapped or repeated block is noticed.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::uint8_t(i % 251);
    Device->FeedInput(input);
    In->Open();
    EXPECT_TRUE(In->Active());
    EXPECT_NE(In->WaveInHandle(), 0);
    EXPECT_EQ(Queued(), 6);
    ASSERT_EQ(Record(1600ms), 8u);  // through the ring of six, each buffer queued again
    EXPECT_EQ(Events.front(), "open");
    Bytes got;
    for (const auto& b : Blocks) {
        EXPECT_EQ(b.size(), 3200u);
        got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got, input);
    for (TObject* s : Senders) EXPECT_EQ(s, In);
    EXPECT_EQ(Queued(), 6);  // every buffer went back
    int handle = In->WaveInHandle();
    In->Close();
    EXPECT_FALSE(In->Active());
    // Close leaves the old handle value in place; Active is what tells whether the device is open.
    EXPECT_EQ(In->WaveInHandle(), handle);
    // The close event arrives as a queued message, so it needs a round of processing.
    Application->ProcessMessages();
    EXPECT_EQ(Events.back(), "close");
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
}

TEST_F(QuavelIn, WithoutOnDataRecordingGoesOnAndEveryBufferGoesBack) {
    In->OnData = nullptr;
    In->Open();
    AdvanceAndSettle(2s);  // ten buffers' worth through a ring of six
    EXPECT_EQ(Device->CapturePending(), 0u);
    // Had the buffers not gone back, the ring would be used up after six, at 1.2 s.
    EXPECT_EQ(Queued(), 6);
    In->Close();
}

TEST_F(QuavelIn, BuffersGivenBackByCloseNeverReachOnData) {
    In->Open();
    AdvanceAndSettle(100ms);  // half of the first buffer
    EXPECT_EQ(Device->CapturePending(), 0u);
    // 100 ms at 16000 bytes a second is 1600 bytes: the buffer holds sound when Close takes it
    // back, and still is not delivered.
    EXPECT_EQ(In->Headers[0].dwBytesRecorded, 1600u);
    In->Close();
    Application->ProcessMessages();
    EXPECT_TRUE(Blocks.empty());
    EXPECT_EQ(Events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(QuavelIn, ZeroBuffersOpensAndStartsWithNothingQueued) {
    In->SetBuffers(0);
    In->Open();
    AdvanceAndSettle(1s);
    EXPECT_EQ(Events, std::vector<std::string>{"open"});
    In->Close();
    Application->ProcessMessages();
    EXPECT_EQ(Events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(QuavelIn, OpenAndCloseAreGuardedByTheActiveFlag) {
    In->Close();  // inactive: nothing
    In->SetActive(false);
    In->Open();
    In->Open();
    In->SetActive(true);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 1);
    In->SetActive(false);
    In->Close();
    Application->ProcessMessages();
    EXPECT_EQ(Events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(QuavelIn, SettersRefuseChangesWhileActiveButAcceptThePresentValue) {
    In->Open();
    TQuavel_Format other;
    SetBytes(&other, StoredGsmBlock());
    In->SetBuffers(6);
    In->SetABufferTime(0.2);
    In->SetWaveFormat(In->WaveFormat());
    EXPECT_TRUE(Boxes.empty());
    In->SetBuffers(4);
    In->SetABufferTime(0.5);
    EXPECT_EQ(Boxes, (std::vector<std::string>{"When active, you cannot change buffer count.",
                                               "When active, you cannot change buffer size."}));
    // Count and time report by message box and keep their value; the format raises instead.
    EXPECT_EQ(In->Buffers(), 6);
    EXPECT_EQ(In->ABufferTime(), 0.2);
    try {
        In->SetWaveFormat(&other);
        ADD_FAILURE();
    } catch (const EWaveInException& e) {
        EXPECT_EQ(e.Message(), "Cannot change wave-format when acive");
    }
    EXPECT_EQ(BytesOf(In->WaveFormat()), StoredPcmBlock());
    In->Close();
    In->SetWaveFormat(&other);
    EXPECT_EQ(BytesOf(In->WaveFormat()), StoredGsmBlock());
    // The setter copies the bytes and does not keep the caller's record, which is a local here.
    EXPECT_NE(In->WaveFormat(), &other);
    EXPECT_THROW(In->SetBuffers(10), ERangeError);
    EXPECT_EQ(In->Buffers(), 6);
}

TEST_F(QuavelIn, OpeningWithoutAFormatIsRefused) {
    In->WaveFormat()->SetSize(0);
    // Open and the Active property must give the same refusal, so both ways in are tried.
    for (auto open :
         {std::function<void()>([&] { In->Open(); }), std::function<void()>([&] { In->SetActive(true); })}) {
        try {
            open();
            ADD_FAILURE();
        } catch (const EWaveInException& e) {
            EXPECT_EQ(e.Message(), "You must select wave format");
        }
        EXPECT_FALSE(In->Active());
    }
    // A refused open leaves the callback window tied to no component.
    EXPECT_EQ(In->CallbackWindow->OwnerComponent, nullptr);
}

TEST_F(QuavelIn, UnusableFormatsAndTimesAreRefusedBeforeTheDevice) {
    // 16 bytes are two short of WAVEFORMATEX's 18, and 1e6 s at 16000 bytes a second is 16 billion
    // bytes, far past 2 GB.
    struct {
        const char* Name;
        std::function<void()> Set;
    } cases[] = {
        {"shorter than a WAVEFORMATEX", [&] { In->WaveFormat()->SetSize(16); }},
        {"no time", [&] { In->SetABufferTime(0); }},
        {"negative time", [&] { In->SetABufferTime(-1); }},
        {"not a number", [&] { In->SetABufferTime(std::nan("")); }},
        {"beyond 2 GB", [&] { In->SetABufferTime(1e6); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Back to good values first, so that each case fails through its own change alone.
        SetBytes(In->WaveFormat(), StoredPcmBlock());
        In->SetABufferTime(0.2);
        c.Set();
        EXPECT_THROW(In->Open(), EWaveInException);
        EXPECT_FALSE(In->Active());
        EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
    }
}

TEST_F(QuavelIn, EveryFailingCallInOpenRaisesItsTextAndReleasesTheDevice) {
    auto faults = InstallFaultyBackend(Device);
    // The later the failing call, the more there is to undo: at InStart the buffers are already
    // prepared and queued.
    const TWaveCall calls[] = {TWaveCall::InOpen, TWaveCall::InPrepare, TWaveCall::InAddBuffer, TWaveCall::InStart};
    for (TWaveCall call : calls) {
        SCOPED_TRACE(int(call));
        // A fault strikes once: the next round, and the Open after the loop, get past this call.
        faults->Fail(call, MMSYSERR_NOMEM);
        try {
            In->Open();
            ADD_FAILURE();
        } catch (const EWaveInException& e) {
            EXPECT_EQ(e.Message(), WaveInErrorText(MMSYSERR_NOMEM));
        }
        EXPECT_FALSE(In->Active());
        EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
        // Null in every slot shows that the sample blocks were released as well as the device.
        for (const auto& h : In->Headers) EXPECT_EQ(h.lpData, nullptr);
    }
    // A later Open starts clean and records.
    In->Open();
    ASSERT_EQ(Record(200ms), 1u);
    In->Close();
}

TEST_F(QuavelIn, AFailingCloseCanBeTriedAgain) {
    auto faults = InstallFaultyBackend(Device);
    for (TWaveCall call : {TWaveCall::InReset, TWaveCall::InUnprepare, TWaveCall::InClose}) {
        SCOPED_TRACE(int(call));
        In->Open();
        faults->Fail(call, MMSYSERR_ERROR);
        EXPECT_THROW(In->Close(), EWaveInException);
        // Staying active is what lets the second Close carry on where the first one stopped.
        EXPECT_TRUE(In->Active());
        In->Close();  // finishes the rest; no block is freed twice
        EXPECT_FALSE(In->Active());
        EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
    }
}

TEST_F(QuavelIn, AnOnDataHandlerMayCloseTheComponent) {
    In->OnData = [this](TObject*, char* Data, int Size) {
        // Copied before Close, which frees the memory Data points to.
        Blocks.emplace_back(Data, Data + Size);
        In->Close();  // frees the blocks, this one included
    };
    In->Open();
    // Two blocks are due; the second's notice comes after the close and is not passed on.
    ASSERT_EQ(Record(400ms), 1u);
    EXPECT_FALSE(In->Active());
    // The component must not queue the buffer again after the handler returns, as its block has
    // been released.
    for (const auto& h : In->Headers) {
        EXPECT_EQ(h.lpData, nullptr);
        EXPECT_FALSE(h.dwFlags & WHDR_INQUEUE);
    }
}

TEST_F(QuavelIn, ABufferWhoseHandlerRaisesLeavesTheRingUntilClose) {
    In->SetBuffers(2);
    int calls = 0;
    In->OnData = [&](TObject*, char*, int) {
        // Only the first buffer is lost: it fills, its handler raises and it is not queued again.
        // The other one goes on through the remaining four of the five fills.
        if (++calls == 1) throw Exception("handler failed");
    };
    In->Open();
    AdvanceAndSettle(1s);  // five buffers' worth: two in the ring, then three through one
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(Device->CapturePending(), 0u);
    // The exception is shown in a box, not passed on, so message processing continues.
    EXPECT_EQ(Boxes, std::vector<std::string>{"handler failed."});
    EXPECT_EQ(Queued(), 1);  // recording goes on with one buffer fewer
    In->Close();
    for (const auto& h : In->Headers) EXPECT_EQ(h.lpData, nullptr);
}

TEST_F(QuavelIn, DestroyingAnActiveComponentClosesTheDeviceWithoutOnClose) {
    bool closed = false;
    In->OnClose = [&](TObject*) { closed = true; };
    In->Open();
    ASSERT_EQ(Record(400ms), 2u);
    delete In;
    // Gives a close event still queued the chance to arrive, so that its absence means something.
    Application->ProcessMessages();
    EXPECT_FALSE(closed);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
    // The destructor takes the component off the host's list, so the host does not delete it again
    // in TearDown.
    EXPECT_EQ(Host->ComponentCount(), 0);
}

TEST_F(QuavelIn, ADestructorWhoseCloseFailsStillReleasesEverything) {
    auto faults = InstallFaultyBackend(Device);
    In->Open();
    faults->Fail(TWaveCall::InClose, MMSYSERR_ERROR);
    // An exception leaving a destructor ends the program by default, so the failing close has to
    // be swallowed.
    EXPECT_NO_THROW(delete In);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
}

TEST_F(QuavelIn, ABufferFromAnEarlierOpeningIsNotPassedOn) {
    In->Open();
    // Takes the open event out of the queue, so what is left later comes from the close and
    // reopening.
    Application->ProcessMessages();
    ASSERT_EQ(Events, std::vector<std::string>{"open"});
    In->Close();  // its buffers' notifications are still queued
    In->Open();   // the same headers are queued again on a new device
    Application->ProcessMessages();
    EXPECT_TRUE(Blocks.empty());
    // The stale notices neither queue a buffer twice nor take one out of the ring.
    EXPECT_EQ(Queued(), 6);
    ASSERT_EQ(Record(200ms), 1u);
    In->Close();
}

}  // namespace
