// The components when the sound server goes away: a Start while it is gone fails with one
// error and leaves them usable, and a server killed during a loop-through and started again
// is heard again without a Stop. Each test has a second private server of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "LiveComponents.h"
#include "LiveSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr double Amplitude = 0.5;
const double ToneRms = Amplitude / std::sqrt(2.0);

class FaultLive : public TLiveComponents<::testing::Test> {
protected:
    void SetUp() override {
        TLiveComponents::SetUp();
        try {
            Server = std::make_unique<TPrivateServer>();
        } catch (const std::exception& e) {
            GTEST_FAIL() << e.what();
        }
        // The ALSA configuration is the same for every private server; the socket says which.
        Scoped = Server->Use();
        auto file = Temp.Path() / "tone.raw";
        auto tone = MakeTone(1000, Amplitude, 48000, 1, 16, 48000 * 30);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(tone.data()), std::streamsize(tone.size()));
    }
    void TearDown() override {
        Tone.reset();
        TLiveComponents::TearDown();
        Scoped.clear();
        Server.reset();
    }
    // pacat plays the tone into "in" of the second server; it ends with the server.
    void PlayTone() {
        Tone = std::make_unique<TChild>(
            std::vector<std::string>{"pacat", "--playback", "--device=in", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=1", "--latency-msec=20", (Temp.Path() / "tone.raw").string()});
    }
    // A recorder that counts the blocks that carry the tone.
    TQuavelIN* Recorder() {
        auto* in = new TQuavelIN(Host.get());
        SetBytes(in->WaveFormat(), StoredPcmBlock());
        in->SetBuffers(6);
        in->SetABufferTime(0.2);
        in->OnData = [this](TObject*, char* D, int N) {
            auto s = Channel(reinterpret_cast<const std::uint8_t*>(D), std::size_t(N) / 2, 1, 16, 0);
            if (Rms(s, 0, s.size()) > ToneRms / 2) ++Loud;
        };
        return in;
    }
    bool PumpUntilLoud(int Blocks, int LimitMs) {
        const int until = Loud + Blocks;
        return PumpUntil([&] { return Loud >= until; }, LimitMs);
    }

    TTempDir Temp;
    std::unique_ptr<TPrivateServer> Server;
    std::vector<std::unique_ptr<TScopedEnv>> Scoped;
    std::unique_ptr<TChild> Tone;
    int Loud = 0;
};

TEST_F(FaultLive, StartWhileTheServerIsGoneFailsOnceAndWorksWhenItIsBack) {
    auto* in = Recorder();
    Server->Kill();
    // One error, which says what failed; nothing is left open.
    try {
        in->Open();
        FAIL() << "Open succeeded without a server";
    } catch (const EWaveInException& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_FALSE(in->Active());
    Application->ProcessMessages();

    Server->Revive();
    PlayTone();
    in->Open();
    EXPECT_TRUE(in->Active());
    EXPECT_TRUE(PumpUntilLoud(5, 10000)) << "no tone once the server was back";
    in->Close();
}

TEST_F(FaultLive, ALoopThroughGoesOnWhenTheServerIsKilledAndStartedAgain) {
    auto* in = Recorder();
    auto* out = new TQuavelOut(Host.get());
    out->WaveFormat()->CopyFrom(in->WaveFormat());
    auto onData = in->OnData;
    in->OnData = [&, onData](TObject* S, char* D, int N) {
        onData(S, D, N);
        out->Write(D, N);
    };
    PlayTone();
    in->Open();
    out->Open();
    ASSERT_TRUE(PumpUntilLoud(5, 10000)) << "the loop never carried the tone";

    Server->Kill();
    // Two seconds without a server: the time is the fault being tested. The loop goes on
    // taking messages meanwhile, as the window would.
    PumpUntil([] { return false; }, 2000);
    Server->Revive();
    PlayTone();
    // Recording comes back by itself, and what it records is played out again.
    ASSERT_TRUE(PumpUntilLoud(5, 15000)) << "recording did not come back after the server did";
    auto file = Temp.Path() / "out.raw";
    auto recorder =
        std::make_unique<TChild>(std::vector<std::string>{"parec", "--device=out.monitor", "--raw", "--format=s16le",
                                                          "--rate=48000", "--channels=1", "--latency-msec=10"},
                                 file.string());
    EXPECT_TRUE(PumpUntil([&] { return FileSize(file) >= 48000 * 2; }, 10000)) << "parec recorded nothing";
    recorder->Stop();
    std::ifstream f(file, std::ios::binary);
    Bytes raw{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    auto heard = Channel(raw.data(), raw.size() / 2, 1, 16, 0);
    ASSERT_GE(heard.size(), 48000u);
    // The last half second of a second of playback: the tone, at its level.
    TTone t = MeasureTone(std::vector<double>(heard.end() - 24000, heard.end()), 48000, 1000);
    EXPECT_NEAR(t.Frequency, 1000, 10);
    EXPECT_NEAR(t.Rms, ToneRms, ToneRms * 0.2);

    // Stop and Start work afterwards.
    in->Close();
    out->Close();
    Application->ProcessMessages();
    in->Open();
    out->Open();
    EXPECT_TRUE(PumpUntilLoud(3, 10000)) << "no tone after Stop and Start";
    in->Close();
    out->Close();
}

}  // namespace
