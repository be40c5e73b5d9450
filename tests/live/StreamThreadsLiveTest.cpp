// The real streams' cross-thread paths on the private sound server, for ThreadSanitizer (the
// TSan build runs this target inside each rig; a report fails it): a transfer woken by
// Interrupt from another thread, and the services' reset and close, on the GUI thread, while
// the device's worker is inside its stream. They run in every build as live tests too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "LiveComponents.h"
#include "LiveStream.h"
#include "LiveSupport.h"
#include "WaveResolver.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class StreamThreads : public TLiveComponents<testing::TestWithParam<TWaveDirection>> {};

std::string DirectionName(const testing::TestParamInfo<TWaveDirection>& Info) {
    return Info.param == TWaveDirection::Capture ? "Capture" : "Playback";
}

// One thread moves 10-ms blocks for a second and a half while another interrupts it at
// random moments, 1 to 20 ms apart: each interrupt ends a transfer early or the next one at
// once, and the stream goes on moving audio in between.
TEST_P(StreamThreads, InterruptFromAnotherThreadEndsTransfersAndTheStreamGoesOn) {
    const TPcmFormat f{48000, 2, 16};
    TLiveStream stream;
    ASSERT_EQ(stream.Open(*ResolveWaveBackend(LiveDevice()), GetParam(), f), MMSYSERR_NOERROR);
    if (stream.Capture) {
        ASSERT_EQ(stream.Capture->Start(480), MMSYSERR_NOERROR);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread interrupter([&] {
        std::minstd_rand random(7);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 20));
            stream->Interrupt();
            ++sent;
        }
    });
    Bytes buffer(480 * f.FrameBytes(), 0);
    long frames = 0;
    int interrupted = 0;
    MMRESULT error = MMSYSERR_NOERROR;
    for (const auto end = TClock::now() + 1500ms; TClock::now() < end && error == MMSYSERR_NOERROR;) {
        const TStreamResult r = stream.Move(buffer.data(), 480);
        error = r.Error;
        frames += r.Frames;
        interrupted += r.Interrupted;
    }
    stop = true;
    interrupter.join();
    stream.Reset();  // destroyed on this thread once no other thread uses it, as close does

    EXPECT_EQ(error, MMSYSERR_NOERROR);
    EXPECT_GT(interrupted, 10) << "of " << sent << " interrupts";
    // Playback also moves what its buffer takes at once, so half the time suffices for both.
    EXPECT_GT(frames, 48000 * 3 / 4) << "the interrupts stopped the audio";
}

INSTANTIATE_TEST_SUITE_P(Directions, StreamThreads, testing::Values(TWaveDirection::Capture, TWaveDirection::Playback),
                         DirectionName);

class ServiceThreads : public TLiveComponents<testing::Test> {};

// The services' reset and close on the GUI thread while each device's worker is inside its
// stream (a read that waits for the source, a write that waits for room), at a different
// moment in each of five rounds: every header comes back done, and each close succeeds.
TEST_F(ServiceThreads, ResetAndCloseWhileTheWorkersAreInTheirStreams) {
    TNoticeWindow window;
    const Bytes format = MakePcmFormat(48000, 1, 16);
    const Bytes tone = MakeTone(440, 0.5, 48000, 1, 16, 4800);  // 100 ms a block
    std::minstd_rand random(11);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        window.Notices.clear();
        HWAVEIN in = 0;
        HWAVEOUT out = 0;
        ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, format.data(), format.size(), window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, format.data(), format.size(), window.Handle(), 0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        std::vector<TBuffer> inBlocks, outBlocks;
        inBlocks.reserve(4);
        outBlocks.reserve(8);
        for (int i = 0; i < 4; ++i) inBlocks.emplace_back(9600);
        for (int i = 0; i < 8; ++i) outBlocks.emplace_back(0);
        for (auto& b : inBlocks) {
            ASSERT_EQ(waveInPrepareHeader(in, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInAddBuffer(in, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
        for (auto& b : outBlocks) {
            b.Header.lpData = const_cast<char*>(reinterpret_cast<const char*>(tone.data()));
            b.Header.dwBufferLength = DWORD(tone.size());
            ASSERT_EQ(waveOutPrepareHeader(out, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(out, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        PumpUntil([] { return false; }, int(50 + random() % 250));

        EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
        for (auto& b : inBlocks) EXPECT_TRUE(b.Header.dwFlags & WHDR_DONE);
        for (auto& b : outBlocks) EXPECT_TRUE(b.Header.dwFlags & WHDR_DONE);
        // Recording again after the reset, and closed with a block in its stream.
        for (auto& b : inBlocks) ASSERT_EQ(waveInAddBuffer(in, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
        PumpUntil([] { return false; }, int(20 + random() % 100));
        EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
        for (auto& b : inBlocks) EXPECT_EQ(waveInUnprepareHeader(in, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        for (auto& b : outBlocks) EXPECT_EQ(waveOutUnprepareHeader(out, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
        Application->ProcessMessages();
        EXPECT_EQ(window.Of(MM_WIM_CLOSE).size(), 1u);
        EXPECT_EQ(window.Of(MM_WOM_CLOSE).size(), 1u);
    }
}

// The window's Start and Stop: the components loop a recording through to playback and are
// closed while blocks go both ways, three times over.
TEST_F(ServiceThreads, TheComponentsLoopAndCloseWhileBlocksGoBothWays) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto* in = new TQuavelIN(Host.get());
        auto* out = new TQuavelOut(Host.get());
        SetBytes(in->WaveFormat(), StoredPcmBlock());
        out->WaveFormat()->CopyFrom(in->WaveFormat());
        in->SetBuffers(6);
        in->SetABufferTime(0.05);
        int blocks = 0, played = 0;
        in->OnData = [&](TObject*, char* D, int N) {
            ++blocks;
            out->Write(D, N);
        };
        out->OnDone = [&](TObject*) { ++played; };
        in->Open();
        out->Open();
        EXPECT_TRUE(PumpUntil([&] { return played >= 4; }, 10000)) << blocks << " blocks, " << played << " played";
        in->Close();
        out->Close();
        Application->ProcessMessages();
        EXPECT_FALSE(in->Active());
        EXPECT_FALSE(out->Active());
    }
}

}  // namespace
