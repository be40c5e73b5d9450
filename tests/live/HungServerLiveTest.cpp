// The services and the window while the sound server is stopped (SIGSTOP, as a server
// stuck on a dying device or held in a debugger): no call on the GUI thread waits on it,
// every header comes back once and before the close notification, an open fails within a
// second with a line that says why, and once the server runs again (SIGCONT) recording and
// playback work again. Each test has a private server of the rig's kind (PulseAudio or
// PipeWire) of its own, so stopping it disturbs no other test.
//
// The time bounds below are what the user sees (the window's caption within 100 ms of a
// Stop, an open's answer within a second), not a speed measurement. A call that waits on a
// stopped server waits for the backend's bound on a reply, 250 ms at the least, so a bound
// of 100 ms cannot hide one; 100 ms is still ten times what these calls take on a loaded
// machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../wave/WaveTestSupport.h"
#include "LiveSupport.h"
#include "QtApplication.h"
#include "WaveMain.h"
#include "WaveResolver.h"
#include "WaveServices.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr double Amplitude = 0.5;
const double ToneRms = Amplitude / std::sqrt(2.0);
// What the user sees as at once (see the top of the file).
constexpr double AtOnceMs = 100;
// An open that cannot tell whether the server will answer fails within this.
constexpr double OpenAnswerMs = 1000;

template <class F>
double Millis(F&& Call) {
    const auto start = TClock::now();
    Call();
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

double Loudness(const char* Data, std::size_t Bytes) {
    auto s = Channel(reinterpret_cast<const std::uint8_t*>(Data), Bytes / 2, 1, 16, 0);
    return Rms(s, 0, s.size());
}

class HungServerLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TOLVANE_SOUND_SERVER") || !std::getenv("PULSE_SERVER") || !std::getenv("ALSA_CONFIG_PATH"))
            GTEST_FAIL() << "The private sound server is not running; scripts/test starts it, or by hand: "
                            "scripts/sound-server run ctest --test-dir BUILD -L live";
        try {
            Server = std::make_unique<TPrivateServer>();
        } catch (const std::exception& e) {
            GTEST_FAIL() << e.what();
        }
        Scoped = Server->Use();
        SetWaveDevices(LiveDevice(), LiveDevice());
        MessageQueue::Clear();
    }
    void TearDown() override {
        // A failed test never leaves the server stopped behind it.
        if (Server) Signal(SIGCONT);
        Player.reset();
        MessageQueue::Clear();
        SetWaveBackend(nullptr);
        Scoped.clear();
        Server.reset();
    }

    // Every process of the server (PulseAudio's one, or PipeWire's with its session
    // manager and its PulseAudio service).
    void Signal(int Sig) {
        const std::filesystem::path dir = Server->Env("TOLVANE_SOUND_SERVER");
        int signalled = 0;
        for (const char* name : {"pid", "pipewire.pid", "wireplumber.pid", "pipewire-pulse.pid"}) {
            std::ifstream file(dir / name);
            pid_t pid = 0;
            if (file >> pid && pid > 0 && kill(pid, Sig) == 0) ++signalled;
        }
        ASSERT_GT(signalled, 0) << "the private server left no pid";
    }
    void StopServer() {
        Signal(SIGSTOP);
        // The worker is waiting on the server by now, as it is at the moment of a Stop.
        std::this_thread::sleep_for(200ms);
    }
    void ContinueServer() { Signal(SIGCONT); }

    // A tone into sink "in", which the default source records.
    void PlayTone(double Seconds) { Player = PlayIntoIn(Temp.Path(), 1000, Amplitude, Seconds); }

    // parec records the monitor of sink "out", where the default device plays, into File
    // (48 kHz 16-bit mono); returns once it delivers, so nothing played afterwards is missed.
    std::unique_ptr<TChild> RecordOut(const std::filesystem::path& File) {
        auto child = std::make_unique<TChild>(
            std::vector<std::string>{"parec", "--device=out.monitor", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=1", "--latency-msec=20"},
            File.string());
        const auto deadline = TClock::now() + 5s;
        while (FileSize(File) == 0 && TClock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_GT(FileSize(File), 0u) << "parec recorded nothing from out.monitor within 5 s";
        return child;
    }

    // Each header came back exactly once, and the close notification after the last.
    static void ExpectEachOnceThenClose(const TNoticeWindow& W, UINT Done, UINT Close,
                                        const std::vector<std::unique_ptr<TBuffer>>& Buffers) {
        std::map<WAVEHDR*, int> times;
        std::size_t closeAt = W.Notices.size(), lastDone = 0;
        for (std::size_t i = 0; i < W.Notices.size(); ++i) {
            if (W.Notices[i].Msg == Done) {
                ++times[W.Notices[i].Header];
                lastDone = i;
            }
            if (W.Notices[i].Msg == Close) closeAt = i;
        }
        for (const auto& b : Buffers) {
            EXPECT_EQ(times[&b->Header], 1) << "a header came back " << times[&b->Header] << " times";
            EXPECT_TRUE(b->Header.dwFlags & WHDR_DONE);
            EXPECT_FALSE(b->Header.dwFlags & WHDR_INQUEUE);
        }
        ASSERT_LT(closeAt, W.Notices.size()) << "no close notification";
        EXPECT_GT(closeAt, lastDone) << "the close notification came before a header";
    }

    // Opens playback in the test's format, its notices to W.
    MMRESULT OpenOut(HWAVEOUT* Out, TNoticeWindow& W) {
        return waveOutOpen(Out, WAVE_MAPPER, Format.data(), Format.size(), DWORD_PTR(W.Handle()), 0, CALLBACK_WINDOW);
    }

    std::unique_ptr<TPrivateServer> Server;
    std::vector<std::unique_ptr<TScopedEnv>> Scoped;
    std::unique_ptr<TChild> Player;
    TTempDir Temp;
    const std::vector<std::uint8_t> Format = MakePcmFormat(48000, 1, 16);
};

// A recording into Count buffers of 100 ms each, started.
struct TRecording {
    TNoticeWindow Window;
    HWAVEIN In = 0;
    std::vector<std::unique_ptr<TBuffer>> Buffers;

    MMRESULT Open(const std::vector<std::uint8_t>& Format, int Count) {
        MMRESULT r =
            waveInOpen(&In, WAVE_MAPPER, Format.data(), Format.size(), DWORD_PTR(Window.Handle()), 0, CALLBACK_WINDOW);
        if (r) return r;
        for (int i = 0; i < Count; ++i) {
            Buffers.push_back(std::make_unique<TBuffer>(9600));
            WAVEHDR* h = &Buffers.back()->Header;
            if ((r = waveInPrepareHeader(In, h, sizeof(WAVEHDR))) || (r = waveInAddBuffer(In, h, sizeof(WAVEHDR))))
                return r;
        }
        return waveInStart(In);
    }
};

TEST_F(HungServerLive, RecordingStopsResetsAndClosesAtOnceWhileTheServerIsStopped) {
    PlayTone(20);
    TRecording rec;
    ASSERT_EQ(rec.Open(Format, 8), MMSYSERR_NOERROR);
    ASSERT_TRUE(PumpUntil([&] { return !rec.Window.Of(MM_WIM_DATA).empty(); }, 5000)) << "nothing recorded";

    StopServer();
    double stop = Millis([&] { EXPECT_EQ(waveInStop(rec.In), MMSYSERR_NOERROR); });
    double start = Millis([&] { EXPECT_EQ(waveInStart(rec.In), MMSYSERR_NOERROR); });
    double reset = Millis([&] { EXPECT_EQ(waveInReset(rec.In), MMSYSERR_NOERROR); });
    double close = Millis([&] { EXPECT_EQ(waveInClose(rec.In), MMSYSERR_NOERROR); });
    EXPECT_LT(stop, AtOnceMs) << "waveInStop waited on the stopped server";
    EXPECT_LT(start, AtOnceMs) << "waveInStart waited on the stopped server";
    EXPECT_LT(reset, AtOnceMs) << "waveInReset waited on the stopped server";
    EXPECT_LT(close, AtOnceMs) << "waveInClose waited on the stopped server";
    ASSERT_TRUE(PumpUntil([&] { return !rec.Window.Of(MM_WIM_CLOSE).empty(); }, 1000));
    ExpectEachOnceThenClose(rec.Window, MM_WIM_DATA, MM_WIM_CLOSE, rec.Buffers);

    // Running again, the server records the tone for a new device.
    ContinueServer();
    TRecording again;
    ASSERT_EQ(again.Open(Format, 8), MMSYSERR_NOERROR);
    double loud = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (const auto& n : again.Window.Of(MM_WIM_DATA))
                loud = std::max(loud, Loudness(n.Header->lpData, n.Header->dwBytesRecorded));
            return loud > ToneRms / 2;
        },
        5000))
        << "after the server went on, the tone was not recorded (loudest block " << loud << ")";
    EXPECT_EQ(waveInReset(again.In), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(again.In), MMSYSERR_NOERROR);
}

TEST_F(HungServerLive, PlaybackResetsAndClosesAtOnceWhileTheServerIsStopped) {
    TNoticeWindow window;
    HWAVEOUT out = 0;
    ASSERT_EQ(OpenOut(&out, window), MMSYSERR_NOERROR);
    // Two seconds of tone in blocks of 100 ms: more than the server takes ahead.
    const auto tone = MakeTone(660, Amplitude, 48000, 1, 16, 96000);
    std::vector<std::unique_ptr<TBuffer>> buffers;
    for (std::size_t at = 0; at < tone.size(); at += 9600) {
        buffers.push_back(std::make_unique<TBuffer>(9600));
        std::copy(tone.begin() + std::ptrdiff_t(at), tone.begin() + std::ptrdiff_t(at + 9600),
                  buffers.back()->Data.begin());
        WAVEHDR* h = &buffers.back()->Header;
        ASSERT_EQ(waveOutPrepareHeader(out, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(PumpUntil([&] { return !window.Of(MM_WOM_DONE).empty(); }, 5000)) << "nothing played";

    StopServer();
    double reset = Millis([&] { EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR); });
    double close = Millis([&] { EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR); });
    EXPECT_LT(reset, AtOnceMs) << "waveOutReset waited on the stopped server";
    EXPECT_LT(close, AtOnceMs) << "waveOutClose waited on the stopped server";
    ASSERT_TRUE(PumpUntil([&] { return !window.Of(MM_WOM_CLOSE).empty(); }, 1000));
    ExpectEachOnceThenClose(window, MM_WOM_DONE, MM_WOM_CLOSE, buffers);

    // Running again, a new device plays the tone, as recorded from the sink's monitor.
    ContinueServer();
    const auto file = Temp.Path() / "out.raw";
    auto recorder = RecordOut(file);
    TNoticeWindow again;
    ASSERT_EQ(OpenOut(&out, again), MMSYSERR_NOERROR);
    for (auto& b : buffers) {
        b->Header.dwFlags = 0;
        ASSERT_EQ(waveOutPrepareHeader(out, &b->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, &b->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(PumpUntil([&] { return again.Of(MM_WOM_DONE).size() == buffers.size(); }, 5000))
        << "after the server went on, " << again.Of(MM_WOM_DONE).size() << " of " << buffers.size()
        << " blocks went out";
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);  // plays out what the server holds
    ASSERT_TRUE(WaitForRecorded(file, 0.1, 5s)) << "parec stopped recording";
    ASSERT_TRUE(recorder->Stop()) << "parec ended before it was stopped";
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto heard = Channel(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() / 2, 1, 16, 0);
    // Two seconds are 200 blocks of 10 ms; a device that played only a part, or silence,
    // is far below. A busy machine may lose a block or two to an underrun.
    EXPECT_GE(LoudBlocks(heard, ToneRms / 2), 190u) << "the tone was not heard after the server went on";
}

// A close without a reset plays out what the device holds; with the server stopped it does
// not wait for that, and the device is closed all the same.
TEST_F(HungServerLive, ACloseThatWouldDrainReturnsWhileTheServerIsStopped) {
    TNoticeWindow window;
    HWAVEOUT out = 0;
    ASSERT_EQ(OpenOut(&out, window), MMSYSERR_NOERROR);
    TBuffer block(48000);  // half a second
    const auto tone = MakeTone(660, Amplitude, 48000, 1, 16, 24000);
    std::copy(tone.begin(), tone.end(), block.Data.begin());
    ASSERT_EQ(waveOutPrepareHeader(out, &block.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &block.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_TRUE(PumpUntil([&] { return !window.Of(MM_WOM_DONE).empty(); }, 5000)) << "the block never went out";

    StopServer();
    // The drain waits for the server's reading of what it played, and gives up on one
    // that does not come within its bound (250 ms); a drain that waited for the half
    // second to play, or for the reply bound of the stream (a second), takes longer.
    double close = Millis([&] { EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR); });
    EXPECT_LT(close, 400) << "waveOutClose waited on the stopped server";
    ASSERT_TRUE(PumpUntil([&] { return !window.Of(MM_WOM_CLOSE).empty(); }, 1000));
    EXPECT_EQ(waveOutWrite(out, &block.Header, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE) << "the device is still open";
}

// On the rig's own device: through a plug over a server's plugin the open's answer is the
// plugin's (PipeWire's opens at once, and plays once the server runs again).
TEST_F(HungServerLive, AnOpenWhileTheServerIsStoppedFailsWithinASecondAndSaysWhy) {
    SetWaveDevices("default", "default");
    StopServer();
    tolvaneWaveSetOpenErrorLog(false);
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "waveInOpen" : "waveOutOpen");
        std::uint32_t handle = 0;
        MMRESULT r = MMSYSERR_NOERROR;
        double open = Millis([&] {
            r = capture ? waveInOpen(&handle, WAVE_MAPPER, Format.data(), Format.size(), 0, 0, CALLBACK_NULL)
                        : waveOutOpen(&handle, WAVE_MAPPER, Format.data(), Format.size(), 0, 0, CALLBACK_NULL);
        });
        EXPECT_EQ(r, MMSYSERR_NODRIVER);
        EXPECT_LT(open, OpenAnswerMs) << "the open waited on the stopped server";
        EXPECT_NE(tolvaneWaveGetOpenError().find("did not answer"), std::string::npos)
            << "the reason given: " << tolvaneWaveGetOpenError();
    }
    tolvaneWaveSetOpenErrorLog(true);

    // Running again, the same open works.
    ContinueServer();
    HWAVEIN in = 0;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, Format.data(), Format.size(), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

// A server lost and started again, but stopped: the worker's attempts to reopen the device
// wait on it, and the calls of the GUI thread do not wait for them.
TEST_F(HungServerLive, CallsDoNotWaitForAWorkerReopeningOnAStoppedServer) {
    TRecording rec;
    ASSERT_EQ(rec.Open(Format, 8), MMSYSERR_NOERROR);
    ASSERT_TRUE(PumpUntil([&] { return !rec.Window.Of(MM_WIM_DATA).empty(); }, 5000)) << "nothing recorded";
    Server->Kill();
    Server->Revive();
    StopServer();
    // The worker retries every half second, each attempt waiting on the server up to its
    // bound: over two seconds, the calls meet it both waiting and between attempts.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(500ms);
        double stop = Millis([&] { EXPECT_EQ(waveInStop(rec.In), MMSYSERR_NOERROR); });
        double start = Millis([&] { EXPECT_EQ(waveInStart(rec.In), MMSYSERR_NOERROR); });
        EXPECT_LT(stop, AtOnceMs) << "waveInStop waited on the worker's reopening";
        EXPECT_LT(start, AtOnceMs) << "waveInStart waited on the worker's reopening";
    }
    double reset = Millis([&] { EXPECT_EQ(waveInReset(rec.In), MMSYSERR_NOERROR); });
    double close = Millis([&] { EXPECT_EQ(waveInClose(rec.In), MMSYSERR_NOERROR); });
    EXPECT_LT(reset, AtOnceMs) << "waveInReset waited on the worker's reopening";
    EXPECT_LT(close, AtOnceMs) << "waveInClose waited on the worker's reopening";
    ASSERT_TRUE(PumpUntil([&] { return !rec.Window.Of(MM_WIM_CLOSE).empty(); }, 1000));
    ExpectEachOnceThenClose(rec.Window, MM_WIM_DATA, MM_WIM_CLOSE, rec.Buffers);
}

// The real window: Stop while the server is stopped shows "[Inactive]" at once, Start then
// fails with a message rather than freezing, and once the server runs again, Start records
// and plays the tone again. Escape ends the window at once.
class HungServerWindowLive : public HungServerLive {
protected:
    void SetUp() override {
        HungServerLive::SetUp();
        if (HasFatalFailure()) return;
        // The rig's own device: a Start while the server is stopped must fail, and through a
        // plug over PipeWire's plugin the open succeeds (see the open's case above).
        SetWaveDevices("default", "default");
        InitializeQt();
        FOld = SetMessageBoxPresenter(
            [this](TMessageBoxKind, const std::string&, const std::string& T) { Boxes.push_back(T); });
        Application->CreateForm(Form1);
        // 48 kHz mono 16-bit, as the tone is made.
        Form1->WaveIN1->WaveFormat()->SetSize(std::int32_t(Format.size()));
        std::copy(Format.begin(), Format.end(), Form1->WaveIN1->WaveFormat()->FormatData);
        auto shown = Form1->WaveIN1->OnData;
        Form1->WaveIN1->OnData = [this, shown](TObject* Sender, char* Data, int Size) {
            if (Loudness(Data, std::size_t(Size)) > ToneRms / 2) ++Loud;
            if (shown) shown(Sender, Data, Size);
        };
        Form1->Show();
        QApplication::processEvents();
    }
    void TearDown() override {
        delete Form1;
        Form1 = nullptr;
        SetMessageBoxPresenter(FOld);
        HungServerLive::TearDown();
    }
    double Key(int K) {
        return Millis([&] { QTest::keyClick(Form1->Widget()->window(), Qt::Key(K)); });
    }
    // Until the caption reads Caption, pumping; the milliseconds from now, or -1.
    double CaptionWithin(const std::string& Caption, int Ms) {
        const auto start = TClock::now();
        if (!PumpUntil([&] { return Form1->Caption() == Caption; }, Ms)) return -1;
        return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    }

    std::vector<std::string> Boxes;
    int Loud = 0;

private:
    TMessageBoxPresenter FOld;
};

TEST_F(HungServerWindowLive, StopIsAtOnceWhileTheServerIsStoppedAndStartWorksOnceItRunsAgain) {
    PlayTone(30);
    Key(Qt::Key_Return);
    ASSERT_GE(CaptionWithin("Tolvane - [Active]", 2000), 0) << "recording did not start";
    ASSERT_TRUE(PumpUntil([&] { return Loud > 0; }, 5000)) << "the tone was not recorded";

    StopServer();
    const double key = Key(Qt::Key_Return);
    const double shown = CaptionWithin("Tolvane - [Inactive]", 1000);
    ASSERT_GE(shown, 0) << "the caption never said [Inactive]";
    EXPECT_LT(key + shown, AtOnceMs) << "Stop took " << key << " ms, and the caption " << shown << " ms more";
    EXPECT_FALSE(Form1->WaveIN1->Active());
    EXPECT_FALSE(Form1->WaveOut1->Active());

    // Start meanwhile says the device did not open, within a second, and leaves the
    // window idle.
    const double failed = Key(Qt::Key_Return);
    EXPECT_LT(failed, OpenAnswerMs) << "Start waited on the stopped server";
    EXPECT_EQ(Boxes.size(), 1u);
    EXPECT_FALSE(Form1->WaveIN1->Active());

    ContinueServer();
    Boxes.clear();
    Loud = 0;
    Key(Qt::Key_Return);
    ASSERT_GE(CaptionWithin("Tolvane - [Active]", 2000), 0) << "recording did not start again";
    EXPECT_TRUE(PumpUntil([&] { return Loud > 2; }, 5000)) << "the tone was not recorded again";
    EXPECT_TRUE(Boxes.empty()) << Boxes.front();

    // Escape while recording with the server stopped: the window is gone within a second.
    StopServer();
    const double escape = Key(Qt::Key_Escape);
    EXPECT_FALSE(Form1->Widget()->isVisible());
    EXPECT_FALSE(Form1->WaveIN1->Active());
    EXPECT_LT(escape, OpenAnswerMs) << "Escape waited on the stopped server";
}

}  // namespace
