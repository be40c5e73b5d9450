// The waveform-audio services on the virtual device.
#include <cstring>
#include <numeric>
#include <set>

#include "FaultyBackend.h"
#include "WaveBackend.h"
#include "WaveTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds test audio whose bytes reveal loss, repetition or wrong order. Multiplying by 7 gives 256
// different values in each run of 256 bytes, and i / 256 shifts the next run by one: byte 0 is 0,
// byte 256 is 1793 cut to 8 bits, which is 1. A plain i * 7 would look the same after a slip of
// 256 bytes.
Bytes Ramp(std::size_t N) {
    Bytes b(N);
    for (std::size_t i = 0; i < N; ++i) b[i] = std::uint8_t(i * 7 + i / 256);
    return b;
}

// Fixture for the capture tests. Its helpers send notices to the test's window, so a test can
// count MM_WIM_DATA messages to learn which buffers came back and when. At 8 kHz, 16-bit mono, 1
// ms of recording is 16 bytes, which gives the byte counts expected below.
class WaveIn : public VirtualDeviceTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed open is
    // recorded, but the test goes on with the handle as it stands.
    HWAVEIN OpenIn(const Bytes& Format) {
        HWAVEIN h = 0;
        EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        return h;
    }
    // Prepares and queues in one step. Tests also call it for a buffer that came back and is still
    // prepared, so preparing a header twice has to succeed. A failing ASSERT here leaves only this
    // helper, not the calling test.
    void Queue(HWAVEIN H, TBuffer& B) {
        ASSERT_EQ(waveInPrepareHeader(H, &B.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(H, &B.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
};

TEST_F(WaveIn, OpenAndCloseAreNotifiedAndHandlesAreNotReused) {
    HWAVEIN first = OpenIn(Pcm8k16);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(Device->LastOpened(TWaveDirection::Capture)->Rate, 8000u);
    EXPECT_EQ(waveInClose(first), MMSYSERR_NOERROR);
    HWAVEIN second = OpenIn(Pcm8k16);
    // A fresh handle value keeps a stale one harmless: closing the first handle again must be
    // refused, not close the second device, whose own close then still succeeds.
    EXPECT_NE(second, first);
    EXPECT_EQ(waveInClose(first), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInClose(second), MMSYSERR_NOERROR);
    Application->ProcessMessages();  // posted by the calls themselves
    // Two opens and two closes give one notice each. The refused close of the stale handle adds
    // none.
    ASSERT_EQ(Window.Notices.size(), 4u);
    std::vector<UINT> order;
    for (const auto& n : Window.Notices) order.push_back(n.Msg);
    EXPECT_EQ(order, (std::vector<UINT>{MM_WIM_OPEN, MM_WIM_CLOSE, MM_WIM_OPEN, MM_WIM_CLOSE}));
    EXPECT_EQ(Window.Notices[0].Device, first);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
}

// Runs each malformed format through both the capture and the playback open, so the two directions
// must refuse the same blocks.
TEST_F(WaveIn, BadFormatsAreRefusedWithoutReadingPastTheBlock) {
    // Gives each case its own changed copy of a valid format, so the refusal can only come from
    // that change.
    auto with = [&](auto Change) {
        Bytes f = Pcm8k16;
        Change(f);
        return f;
    };
    // Cases that test a range keep the related fields consistent: the absurd rate of 100000000
    // comes with 200000000 bytes per second, twice the rate as for valid 16-bit mono, so the rate
    // itself must be refused. The consistency cases are off by one from the valid values, 3 for a
    // block align of 2 and 16001 for 16000. The 14-byte case ends just before the bits per sample.
    const std::pair<const char*, Bytes> cases[] = {
        {"shorter than its fields", Bytes(Pcm8k16.begin(), Pcm8k16.begin() + 14)},
        {"zero rate", with([](Bytes& f) { WriteLE32(&f[4], 0), WriteLE32(&f[8], 0); })},
        {"absurd rate", with([](Bytes& f) { WriteLE32(&f[4], 100000000), WriteLE32(&f[8], 200000000); })},
        {"zero channels", with([](Bytes& f) { WriteLE16(&f[2], 0); })},
        {"absurd channels", with([](Bytes& f) { WriteLE16(&f[2], 300); })},
        {"block align off", with([](Bytes& f) { WriteLE16(&f[12], 3); })},
        {"bytes per second off", with([](Bytes& f) { WriteLE32(&f[8], 16001); })},
        {"12 bits", with([](Bytes& f) { WriteLE16(&f[14], 12); })},
        {"unknown tag", with([](Bytes& f) { WriteLE16(&f[0], 0x7777); })},
        {"cbSize past the block", with([](Bytes& f) { WriteLE16(&f[0], 0x31), WriteLE16(&f[16], 40); })},
    };
    for (const auto& [name, format] : cases) {
        // Adds the case's name to a failure message, since the expectations in the loop are the
        // same for each format.
        SCOPED_TRACE(name);
        // Copied to a block of exactly its size, so that a read past it is caught by ASan.
        auto block = std::make_unique<std::uint8_t[]>(format.size());
        std::copy(format.begin(), format.end(), block.get());
        HWAVEIN h = 0;
        EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, block.get(), format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
                  WAVERR_BADFORMAT);
        HWAVEOUT o = 0;
        EXPECT_EQ(waveOutOpen(&o, WAVE_MAPPER, block.get(), format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
                  WAVERR_BADFORMAT);
    }
    HWAVEIN h = 0;
    // With a null block and size zero the answer is still a format error, not a parameter error.
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, nullptr, 0, Window.Handle(), 0, CALLBACK_WINDOW), WAVERR_BADFORMAT);
    // A 16-byte PCM block without cbSize is a whole PCM format.
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, Pcm8k16.data(), 16, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
}

// Changes one argument at a time from a call that would succeed, so each code can be tied to its
// cause.
TEST_F(WaveIn, OpenArgumentsAreChecked) {
    HWAVEIN h = 0;
    const void* f = Pcm8k16.data();
    std::size_t n = Pcm8k16.size();
    // A null handle pointer is an error for a real open. With WAVE_FORMAT_QUERY it is allowed, as
    // there is no handle to return.
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, f, n, Window.Handle(), 0, CALLBACK_WINDOW), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInOpen(&h, 7, f, n, Window.Handle(), 0, CALLBACK_WINDOW), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, f, n, 999999, 0, CALLBACK_WINDOW), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, f, n, Window.Handle(), 0, 0x30000), MMSYSERR_INVALFLAG);
    // A query checks the format without opening, so it needs no window, and the open count on the
    // next line stays zero.
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, f, n, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
    // With a limit of one capture stream, the second open must report the device as in use, which
    // is a different answer from a bad device number.
    Device->SetMaxOpen(TWaveDirection::Capture, 1);
    HWAVEIN a = OpenIn(Pcm8k16), b = 0;
    EXPECT_EQ(waveInOpen(&b, WAVE_MAPPER, f, n, Window.Handle(), 0, CALLBACK_WINDOW), MMSYSERR_ALLOCATED);
    EXPECT_EQ(waveInClose(a), MMSYSERR_NOERROR);
}

// Walks one header through its states: unprepared, prepared, queued, given back by a reset and
// unprepared again. At each state it tries the calls that are not allowed there. The order
// matters, because each refusal depends on the state left by the calls before it.
TEST_F(WaveIn, HeaderMisuseGetsTheDriversCodes) {
    HWAVEIN h = OpenIn(Pcm8k16);
    HWAVEOUT out = 0;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), 0, 0, 0), MMSYSERR_NOERROR);
    // The one-byte buffer cannot hold even a single 16-bit sample, so it can be prepared but not
    // queued.
    TBuffer b(3200), tiny(1);
    EXPECT_EQ(waveInPrepareHeader(h, nullptr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInPrepareHeader(h, &b.Header, 32), MMSYSERR_INVALPARAM);
    // A playback handle is open and valid, yet a capture call must not accept it. The handle's
    // direction is checked, not just its existence.
    EXPECT_EQ(waveInPrepareHeader(out, &b.Header, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInAddBuffer(h, &b.Header, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    ASSERT_EQ(waveInPrepareHeader(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_TRUE(b.Header.dwFlags & WHDR_PREPARED);
    ASSERT_EQ(waveInAddBuffer(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_TRUE(b.Header.dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(waveInAddBuffer(h, &b.Header, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInUnprepareHeader(h, &b.Header, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    // Closing is refused while a buffer is queued, since the device would still hold a pointer to
    // the caller's memory. The reset below gives the buffer back, and the close then succeeds.
    EXPECT_EQ(waveInClose(h), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveInPrepareHeader(h, &tiny.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInAddBuffer(h, &tiny.Header, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInStart(0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInUnprepareHeader(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_FALSE(b.Header.dwFlags & WHDR_PREPARED);
    // The tiny buffer is still prepared here. Only queued buffers hold up a close, not prepared
    // ones.
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

// Each buffer holds 3200 bytes, which is 1600 samples or 200 ms, so the three are full at 200, 400
// and 600 ms of the device's clock.
TEST_F(WaveIn, BuffersComeBackFilledInOrderAtTheDevicesPace) {
    HWAVEIN h = OpenIn(Pcm8k16);
    Bytes input = Ramp(3 * 3200);
    Device->FeedInput(input);
    TBuffer a(3200), b(3200), c(3200);
    Queue(h, a), Queue(h, b), Queue(h, c);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);

    AdvanceAndSettle(100ms);  // half a buffer: nothing is done yet
    EXPECT_TRUE(Window.Of(MM_WIM_DATA).empty());
    // The count grows while the buffer is still being filled: 100 ms at 16 bytes per ms is 1600.
    EXPECT_EQ(a.Header.dwBytesRecorded, 1600u);
    AdvanceAndSettle(100ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    AdvanceAndSettle(400ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 3u);

    auto data = Window.Of(MM_WIM_DATA);
    EXPECT_EQ(data[0].Header, &a.Header);
    EXPECT_EQ(data[1].Header, &b.Header);
    EXPECT_EQ(data[2].Header, &c.Header);
    EXPECT_EQ(data[0].Device, h);
    Bytes got;
    for (TBuffer* buf : {&a, &b, &c}) {
        EXPECT_EQ(buf->Header.dwBytesRecorded, 3200u);
        // Masking both flags and comparing with WHDR_DONE checks two things at once: the buffer is
        // marked done, and it is no longer marked as queued.
        EXPECT_EQ(buf->Header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
        got.insert(got.end(), buf->Data.begin(), buf->Data.end());
    }
    // The joined buffers must equal the fed ramp byte for byte, so a gap or repeat where one
    // buffer ends and the next begins would show.
    EXPECT_EQ(got, input);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// 2205 bytes hold 1102 whole 16-bit samples and one spare byte. The buffer counts as full at 2204
// bytes; waiting for the last byte would mean it never came back. 1102 samples take about 50 ms at
// 22050 Hz, so 200 ms is ample.
TEST_F(WaveIn, ABufferOfOddLengthComesBackWithWholeSamples) {
    HWAVEIN h = OpenIn(MakePcmFormat(22050, 1, 16));
    TBuffer b(2205);
    Queue(h, b);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    AdvanceAndSettle(200ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    EXPECT_EQ(b.Header.dwBytesRecorded, 2204u);
    EXPECT_EQ(b.Data[2204], 0x55);  // the byte past the last whole sample is not written
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveIn, ResetGivesEveryQueuedBufferBackBeforeItReturns) {
    HWAVEIN h = OpenIn(Pcm8k16);
    TBuffer a(3200), b(3200), c(3200);
    Queue(h, a), Queue(h, b), Queue(h, c);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    AdvanceAndSettle(250ms);  // a full, b a quarter
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    // The worker has already taken everything the device captured, so the 800 bytes expected in
    // the second buffer do not depend on what the reset does with pending input.
    EXPECT_EQ(Device->CapturePending(), 0u);
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    // Checked before messages are processed: the flags must be final when waveInReset returns,
    // because a caller may free its buffers right then.
    for (TBuffer* buf : {&a, &b, &c}) EXPECT_EQ(buf->Header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    EXPECT_EQ(a.Header.dwBytesRecorded, 3200u);
    // 250 ms is 4000 bytes: 3200 fill the first buffer and 800 go to the second. A partly filled
    // buffer keeps its true count, and an untouched one comes back with zero.
    EXPECT_EQ(b.Header.dwBytesRecorded, 800u);
    EXPECT_EQ(c.Header.dwBytesRecorded, 0u);
    Application->ProcessMessages();  // already posted: no waiting
    auto data = Window.Of(MM_WIM_DATA);
    ASSERT_EQ(data.size(), 3u);  // a's arrived before the reset
    EXPECT_EQ(data[0].Header, &a.Header);
    EXPECT_EQ(data[1].Header, &b.Header);
    EXPECT_EQ(data[2].Header, &c.Header);
    // Reset stopped recording: a buffer queued now stays empty until the next start.
    Queue(h, a);
    AdvanceAndSettle(400ms);
    EXPECT_EQ(Window.Of(MM_WIM_DATA).size(), 3u);
    // The buffer came back earlier with 3200 recorded, so zero here shows that queueing it again
    // cleared the old count.
    EXPECT_EQ(a.Header.dwBytesRecorded, 0u);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    AdvanceAndSettle(200ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 4u);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// Losing the device is not reported through the buffers: they stay queued, with what was recorded,
// until the application resets. Reset and close must work with no device present, or the
// application could not get its memory back.
TEST_F(WaveIn, ADeviceThatVanishesStopsCleanlyAndStillGivesBuffersBack) {
    HWAVEIN h = OpenIn(Pcm8k16);
    TBuffer a(3200), b(3200);
    Queue(h, a), Queue(h, b);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    AdvanceAndSettle(50ms);
    Device->Unplug();
    AdvanceAndSettle(1000ms);  // two tries to open it again, both refused
    EXPECT_TRUE(Window.Of(MM_WIM_DATA).empty());
    // 50 ms before the unplugging gave 800 bytes. The failed tries to open the device again
    // neither add to the count nor clear it.
    EXPECT_EQ(a.Header.dwBytesRecorded, 800u);
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(a.Header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    EXPECT_EQ(b.Header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    Application->ProcessMessages();
    EXPECT_EQ(Window.Of(MM_WIM_DATA).size(), 2u);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    HWAVEIN again = 0;
    // A new open with the device gone reports that there is no driver, unlike the bad-format or
    // in-use answers.
    EXPECT_EQ(waveInOpen(&again, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), 0, 0, 0), MMSYSERR_NODRIVER);
}

TEST_F(WaveIn, ADeviceThatComesBackIsOpenedAgainAndRecordingGoesOn) {
    HWAVEIN h = OpenIn(Pcm8k16);
    TBuffer a(3200), b(3200);
    Queue(h, a), Queue(h, b);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    AdvanceAndSettle(200ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    Device->Unplug();  // as a sound server that restarts
    // Letting the worker notice the loss before the clock moves fixes the start of the retry
    // interval at 0.2 s. The times checked below count from there.
    Settle();          // the worker finds its stream gone at 0.2 s
    AdvanceAndSettle(200ms);
    EXPECT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    Device->Replug();
    // The worker tries again a retry interval of the device's clock after it lost the
    // device, at 0.7 s, and records into the buffer still queued: full at 0.9 s, not before.
    AdvanceAndSettle(300ms);
    EXPECT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    AdvanceAndSettle(190ms);
    EXPECT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    // The clock is at 0.89 s and recording began again at 0.7 s: 190 ms at 16 bytes per ms is
    // 3040, so nothing is counted for the time the device was away.
    EXPECT_EQ(b.Header.dwBytesRecorded, 3040u);
    AdvanceAndSettle(10ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 2u);
    EXPECT_EQ(b.Header.dwBytesRecorded, 3200u);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
}

TEST_F(WaveIn, AStartWhileTheDeviceIsGoneRecordsOnceItIsBack) {
    HWAVEIN h = OpenIn(Pcm8k16);
    TBuffer a(3200);
    Queue(h, a);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    Device->Unplug();  // the recording worker finds its stream gone
    AdvanceAndSettle(20ms);
    // Stopping and starting again with no device must not cancel the tries to open it, and the
    // start must succeed although nothing can be recorded yet.
    ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);  // while the device is still gone
    Device->Replug();
    // Within a retry interval (0.5 s) the device is open again, and a buffer's time later
    // the buffer is full.
    AdvanceAndSettle(500ms);
    // The clock is at 0.52 s. Even if the device has just been opened again, the buffer needs a
    // further 200 ms, which ends at 0.72 s, the time of the next check.
    EXPECT_TRUE(Window.Of(MM_WIM_DATA).empty());
    AdvanceAndSettle(200ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 1u) << "recording never began on the device that came back";
    EXPECT_EQ(a.Header.dwBytesRecorded, 3200u);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// The buffer and the device's own store each hold 800 frames, or 0.1 s, so a pause of 0.3 s with
// nothing queued must overflow the store.
TEST_F(WaveIn, AGuiSlowToQueueAgainIsAnOverrunThatIsCountedAndRecordingGoesOn) {
    Device->SetCaptureBufferFrames(800);  // 0.1 s
    HWAVEIN h = OpenIn(Pcm8k16);
    TBuffer a(1600);
    Queue(h, a);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    AdvanceAndSettle(100ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    // Starts at a value the test does not expect, so a call that succeeded without writing the
    // count would be caught.
    std::uint64_t xruns = 99;
    ASSERT_EQ(tolvaneWaveInGetXruns(h, &xruns), MMSYSERR_NOERROR);
    EXPECT_EQ(xruns, 0u);
    // Nothing queued again for 0.3 s: more than the device holds.
    Device->Advance(300ms);
    EXPECT_EQ(Device->Overruns(), 1u);
    ASSERT_EQ(tolvaneWaveInGetXruns(h, &xruns), MMSYSERR_NOERROR);
    // The whole pause counts as one overrun, however much sound was lost in it.
    EXPECT_EQ(xruns, 1u);
    Queue(h, a);
    AdvanceAndSettle(100ms);
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 2u);
    EXPECT_EQ(a.Header.dwBytesRecorded, 1600u);
    EXPECT_EQ(tolvaneWaveInGetXruns(h + 1000, &xruns), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(tolvaneWaveInGetXruns(h, nullptr), MMSYSERR_INVALPARAM);
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(VirtualDeviceTest, AWorkerThatCannotStartFailsTheOpenAndLeavesNoDevice) {
    HWAVEOUT h = 0;
    {
        // Lives only for the failing open, so that the open at the end of the test can start its
        // worker.
        TNoNewThreads noThreads;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), Window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOMEM);
    }
    // No stream is left open on the device.
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 0);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);  // returns: no device waits for a worker
    // An open that succeeded would have posted its notice by now.
    Application->ProcessMessages();
    EXPECT_TRUE(Window.Of(MM_WOM_OPEN).empty());
    // The next open has its worker.
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// Fixture for the playback tests. MM_WOM_DONE tells that a block was handed to the device, not
// that it was heard, so tests check the device's buffered and played data separately.
class WaveOut : public VirtualDeviceTest {
protected:
    HWAVEOUT OpenOut(const Bytes& Format) {
        HWAVEOUT h = 0;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        return h;
    }
    // The block may be handed to the device later by the worker, so the buffer must outlive the
    // call until it is given back.
    void Write(HWAVEOUT H, TBuffer& B) {
        ASSERT_EQ(waveOutPrepareHeader(H, &B.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(H, &B.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
};

// Each block is 500 frames. After the first 50 ms the 400 free frames take the last 200 of the
// second block and 200 of the third. After the next 50 ms the third block's last 300 go in,
// leaving 800 - 400 + 300 = 700 frames buffered.
TEST_F(WaveOut, BlocksPlayInOrderAndComeBackDone) {
    HWAVEOUT h = OpenOut(Pcm8k16);
    Bytes all = Ramp(3 * 1000);
    TBuffer a(1000), b(1000), c(1000);
    std::copy(all.begin(), all.begin() + 1000, a.Data.begin());
    std::copy(all.begin() + 1000, all.begin() + 2000, b.Data.begin());
    std::copy(all.begin() + 2000, all.end(), c.Data.begin());
    Write(h, a), Write(h, b), Write(h, c);
    // The device buffers 800 frames (1600 bytes): the first block is taken whole, and 300
    // frames of the second.
    Settle();
    ASSERT_EQ(Window.Of(MM_WOM_DONE).size(), 1u);
    // The device's clock has not moved yet, so one block is already done although no sound has
    // been played.
    EXPECT_TRUE(Device->Played().empty());
    EXPECT_EQ(Device->PlaybackBuffered(), 800u);
    // Each 50 ms plays 400 frames and makes room for as many.
    AdvanceAndSettle(50ms);
    ASSERT_EQ(Window.Of(MM_WOM_DONE).size(), 2u);
    AdvanceAndSettle(50ms);
    ASSERT_EQ(Window.Of(MM_WOM_DONE).size(), 3u);
    EXPECT_EQ(Device->PlaybackBuffered(), 700u);
    auto done = Window.Of(MM_WOM_DONE);
    EXPECT_EQ(done[0].Header, &a.Header);
    EXPECT_EQ(done[1].Header, &b.Header);
    EXPECT_EQ(done[2].Header, &c.Header);
    Device->Advance(1000ms);
    EXPECT_EQ(Device->Played(), all);
    // Played at the device's pace: 8000 frames a second, chunk by chunk.
    auto chunks = Device->PlayedChunks();
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().Bytes.size(), 800u);  // 50 ms of 16-bit mono
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// Each block is 800 frames, just what the device holds. The first is therefore done at once while
// the other two wait in the queue, and the close is refused until the reset.
TEST_F(WaveOut, ResetDropsWhatIsQueuedAndGivesItAllBack) {
    HWAVEOUT h = OpenOut(Pcm8k16);
    TBuffer a(1600), b(1600), c(1600);
    Write(h, a), Write(h, b), Write(h, c);
    Settle();
    ASSERT_EQ(Window.Of(MM_WOM_DONE).size(), 1u);
    EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    for (TBuffer* buf : {&a, &b, &c}) EXPECT_EQ(buf->Header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    Application->ProcessMessages();
    EXPECT_EQ(Window.Of(MM_WOM_DONE).size(), 3u);
    // The reset also discards sound the device had already taken, including the first block, which
    // was reported done. That is why nothing is played afterwards, even when the clock runs on.
    EXPECT_EQ(Device->PlaybackBuffered(), 0u);
    Device->Advance(1000ms);
    EXPECT_TRUE(Device->Played().empty());
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    Application->ProcessMessages();
    EXPECT_EQ(Window.Of(MM_WOM_CLOSE).size(), 1u);
}

// The cases run in the order of a normal session, because each one needs the state left by those
// before it: the opens supply the handles, and the resets free the buffers for unpreparing and
// closing.
TEST_F(VirtualDeviceTest, AnyCallCanBeMadeToFail) {
    auto faults = InstallFaultyBackend(Device);
    HWAVEIN in = 0;
    HWAVEOUT out = 0;
    TBuffer b(3200), o(3200);
    const std::size_t n = Pcm8k16.size();
    // The lambdas capture by reference, so the header calls see the handles that the two opens
    // store while the loop runs.
    struct {
        TWaveCall Call;
        std::function<MMRESULT()> Make;
    } cases[] = {
        {TWaveCall::InOpen, [&] { return waveInOpen(&in, WAVE_MAPPER, Pcm8k16.data(), n, 0, 0, 0); }},
        {TWaveCall::OutOpen, [&] { return waveOutOpen(&out, WAVE_MAPPER, Pcm8k16.data(), n, 0, 0, 0); }},
        {TWaveCall::InPrepare, [&] { return waveInPrepareHeader(in, &b.Header, sizeof(WAVEHDR)); }},
        {TWaveCall::InAddBuffer, [&] { return waveInAddBuffer(in, &b.Header, sizeof(WAVEHDR)); }},
        {TWaveCall::InStart, [&] { return waveInStart(in); }},
        {TWaveCall::InStop, [&] { return waveInStop(in); }},
        {TWaveCall::InReset, [&] { return waveInReset(in); }},
        {TWaveCall::InUnprepare, [&] { return waveInUnprepareHeader(in, &b.Header, sizeof(WAVEHDR)); }},
        {TWaveCall::InClose, [&] { return waveInClose(in); }},
        {TWaveCall::OutPrepare, [&] { return waveOutPrepareHeader(out, &o.Header, sizeof(WAVEHDR)); }},
        {TWaveCall::OutWrite, [&] { return waveOutWrite(out, &o.Header, sizeof(WAVEHDR)); }},
        {TWaveCall::OutReset, [&] { return waveOutReset(out); }},
        {TWaveCall::OutUnprepare, [&] { return waveOutUnprepareHeader(out, &o.Header, sizeof(WAVEHDR)); }},
        {TWaveCall::OutClose, [&] { return waveOutClose(out); }},
    };
    // Each call first fails as asked, then does its work when called again.
    for (const auto& c : cases) {
        faults->Fail(c.Call, MMSYSERR_NOMEM);
        // The injected failure must leave no trace and apply to one call only. If a failed close
        // had really closed the device, or a failed add had queued the buffer, the second call
        // would not succeed.
        EXPECT_EQ(c.Make(), MMSYSERR_NOMEM) << int(c.Call);
        EXPECT_EQ(c.Make(), MMSYSERR_NOERROR) << int(c.Call);
    }
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 0);
}

TEST(WaveErrorText, EveryCodeHasItsOwnTextAndUnknownOnesAGenericOne) {
    // The codes are not contiguous, so they are listed. The set of texts below is as large as this
    // list only if no two codes share a text.
    std::vector<MMRESULT> codes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20, 32, 33, 34, 35};
    std::set<std::string> texts;
    for (MMRESULT c : codes) {
        char in[256], out[256];
        waveInGetErrorTextA(c, in, sizeof in);
        waveOutGetErrorTextA(c, out, sizeof out);
        EXPECT_STREQ(in, out);
        EXPECT_GT(std::strlen(in), 10u);
        texts.insert(in);
    }
    EXPECT_EQ(texts.size(), codes.size());
    char buf[256];
    // An unknown code is reported as such, but the buffer is still filled with a text that names
    // the number, so a caller that ignores the result has something to show.
    EXPECT_EQ(waveInGetErrorTextA(9999, buf, sizeof buf), MMSYSERR_BADERRNUM);
    EXPECT_STREQ(buf, "Unknown sound device error 9999.");
    char small[8];
    // Filling the buffer first makes a missing terminator visible. Of its 8 bytes, 7 hold text and
    // the last must be the zero, so a long message is cut, not refused.
    std::memset(small, 'x', sizeof small);
    waveInGetErrorTextA(WAVERR_BADFORMAT, small, sizeof small);
    EXPECT_STREQ(small, "The sou");
}

}  // namespace
