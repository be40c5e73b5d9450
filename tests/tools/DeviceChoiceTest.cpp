// The device for each direction (the programs' --input and --output): capture and
// playback open on backends of their own, and a device that does not open says which
// and why, in one line, logged or left to the caller.
#include <gtest/gtest.h>

#include "Messages.h"
#include "VirtualDevice.h"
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
    auto input = TVirtualWaveDevice::Create(), output = TVirtualWaveDevice::Create();
    SetWaveBackends(input, output);
    // Faults set on the wrong device for the call are never asked for.
    input->Fail(TWaveCall::OutOpen, MMSYSERR_NOMEM);
    output->Fail(TWaveCall::InOpen, MMSYSERR_NOMEM);
    HWAVEIN in = 0;
    HWAVEOUT out = 0;
    ASSERT_EQ(OpenIn(in), MMSYSERR_NOERROR);
    ASSERT_EQ(OpenOut(out), MMSYSERR_NOERROR);
    input->Fail(TWaveCall::InReset, MMSYSERR_ALLOCATED);
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInReset(in), MMSYSERR_ALLOCATED);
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

TEST_F(DeviceChoice, DefaultForBothIsTheServicesOwnDefault) {
    auto device = TVirtualWaveDevice::Create();
    SetWaveBackend(device);
    SetWaveDevices("default", "default");
    EXPECT_NE(CurrentWaveBackend(), device);
}

}  // namespace
