// The device for each direction (the programs' --input and --output): capture and
// playback open on backends of their own, and a device that does not open says which
// and why, in one line, logged or left to the caller.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "../live/LiveSupport.h"
#include "AlsaBackend.h"
#include "FaultyBackend.h"
#include "Messages.h"
#include "VirtualDevice.h"
#include "WaveLog.h"
#include "WaveResolver.h"
#include "WaveServices.h"

namespace {

class DeviceChoice : public ::testing::Test {
protected:
    void SetUp() override { MessageQueue::Clear(); }
    void TearDown() override {
        SetWaveBackend(nullptr);
        tolvaneWaveSetOpenErrorLog(true);
        MessageQueue::Clear();
    }
    MMRESULT OpenIn(HWAVEIN& H) {
        return waveInOpen(&H, WAVE_MAPPER, Format.data(), Format.size(), 0, 0, CALLBACK_NULL);
    }
    MMRESULT OpenOut(HWAVEOUT& H) {
        return waveOutOpen(&H, WAVE_MAPPER, Format.data(), Format.size(), 0, 0, CALLBACK_NULL);
    }
    const std::vector<std::uint8_t> Format = MakePcmFormat(8000, 1, 16);
};

TEST_F(DeviceChoice, EachDirectionOpensOnItsOwnBackend) {
    auto input = TVirtualWaveDevice::Create(), output = TVirtualWaveDevice::Create();
    SetWaveBackends(input, output);
    HWAVEIN in = 0;
    HWAVEOUT out = 0;
    ASSERT_EQ(OpenIn(in), MMSYSERR_NOERROR);
    ASSERT_EQ(OpenOut(out), MMSYSERR_NOERROR);
    EXPECT_EQ(input->OpenCount(TWaveDirection::Capture), 1);
    EXPECT_EQ(input->OpenCount(TWaveDirection::Playback), 0);
    EXPECT_EQ(output->OpenCount(TWaveDirection::Playback), 1);
    EXPECT_EQ(output->OpenCount(TWaveDirection::Capture), 0);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(DeviceChoice, AFaultAnswersOnlyItsOwnDirection) {
    auto input = std::make_shared<TFaultyBackend>(TVirtualWaveDevice::Create());
    auto output = std::make_shared<TFaultyBackend>(TVirtualWaveDevice::Create());
    SetWaveBackends(input, output);
    // Faults set on the wrong device for the call are never asked for.
    input->Fail(TWaveCall::OutOpen, MMSYSERR_NOMEM);
    output->Fail(TWaveCall::InOpen, MMSYSERR_NOMEM);
    output->Fail(TWaveCall::InStart, MMSYSERR_NOMEM);
    HWAVEIN in = 0;
    HWAVEOUT out = 0;
    ASSERT_EQ(OpenIn(in), MMSYSERR_NOERROR);
    ASSERT_EQ(OpenOut(out), MMSYSERR_NOERROR);
    input->Fail(TWaveCall::InStart, MMSYSERR_ALLOCATED);
    EXPECT_EQ(waveInStart(in), MMSYSERR_ALLOCATED);
    EXPECT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(DeviceChoice, NamedAlsaDevicesThatDoNotOpenSayWhichAndWhy) {
    SetWaveDevices("tolvane-no-such-input", "tolvane-no-such-output");
    tolvaneWaveSetOpenErrorLog(false);
    HWAVEIN in = 0;
    HWAVEOUT out = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenIn(in), MMSYSERR_NODRIVER);
    const std::string inError = tolvaneWaveGetOpenError();
    EXPECT_EQ(OpenOut(out), MMSYSERR_NODRIVER);
    const std::string outError = tolvaneWaveGetOpenError();
    // Left to the caller: neither the services nor the sound library wrote anything.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inError, "ALSA device \"tolvane-no-such-input\": snd_pcm_open: Unknown PCM tolvane-no-such-input");
    EXPECT_EQ(outError, "ALSA device \"tolvane-no-such-output\": snd_pcm_open: Unknown PCM tolvane-no-such-output");

    // Logged by default, as one line with the services' prefix.
    tolvaneWaveSetOpenErrorLog(true);
    SetWaveLogPrefix("test: ");
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenIn(in), MMSYSERR_NODRIVER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "test: " + inError + "\n");
}

// The lines a device's worker says while it reopens a device whose server is gone, twice a
// second: the first about each device is said, the rest held back, from every thread.
std::mutex SaidLock;
std::vector<std::string> Said;
void KeepLine(const char* Line) {
    std::lock_guard lock(SaidLock);
    Said.emplace_back(Line);
}

TEST_F(DeviceChoice, ADeviceThatKeepsFailingIsSaidOnceForAllItsThreads) {
    Said.clear();
    tolvaneWaveSetLogHandler(KeepLine);
    const char* lost = "ALSA device \"tolvane-log-a\": sound server: connection: Connection terminated";
    const char* refused = "ALSA device \"tolvane-log-a\": sound server: pa_context_connect: Connection refused";
    const char* other = "ALSA device \"tolvane-log-b\": snd_pcm_open: No such device";
    WaveDeviceError(lost);
    for (int i = 0; i < 5; ++i) {
        WaveDeviceError(refused);
        // Another device failing meanwhile is a line of its own, said once as well.
        WaveDeviceError(other);
    }
    // The other direction of the same device, on a worker of its own.
    std::thread([&] {
        WaveDeviceError("ALSA device \"tolvane-log-a\": sound server: pa_stream_write: Bad state");
    }).join();
    tolvaneWaveSetLogHandler(nullptr);
    EXPECT_EQ(Said, (std::vector<std::string>{lost, other}));

    // Without a handler the line goes to standard error, with the prefix.
    SetWaveLogPrefix("test: ");
    testing::internal::CaptureStderr();
    WaveDeviceError("ALSA device \"tolvane-log-c\": snd_pcm_open: No such device");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test: ALSA device \"tolvane-log-c\": snd_pcm_open: No such device\n");
}

// "default" for both leaves the services on their own default: the backend "default"
// resolves to, which under this ALSA configuration (a plain PCM, no server's plugin) is ALSA's
// own stream, and the device opens there. Neither the backend installed before nor a pair of
// backends, one for each direction, as named devices get.
TEST_F(DeviceChoice, DefaultForBothIsTheServicesOwnDefault) {
    TTempDir temp;
    const auto config = temp.Path() / "asound.conf";
    std::ofstream(config) << "pcm.!default { type null }\n";
    TScopedEnv useConfig("ALSA_CONFIG_PATH", config.string());
    auto device = TVirtualWaveDevice::Create();
    SetWaveBackend(device);
    SetWaveDevices("default", "default");
    const std::shared_ptr<IWaveBackend> current = CurrentWaveBackend(), alsa = MakeAlsaBackend("default");
    ASSERT_NE(current, nullptr);
    const IWaveBackend &chosen = *current, &alsaStream = *alsa;
    EXPECT_EQ(typeid(chosen), typeid(alsaStream)) << "not ALSA's own stream";
    HWAVEOUT out = 0;
    ASSERT_EQ(OpenOut(out), MMSYSERR_NOERROR);
    EXPECT_EQ(device->OpenCount(TWaveDirection::Playback), 0);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

}  // namespace
