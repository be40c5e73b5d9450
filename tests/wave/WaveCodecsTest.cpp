// The wave mapper with the codecs a program installs (SetWaveCodecs), on the virtual
// device: with none, every compressed format is refused and PCM still opens; with an
// opener, the opener gets the caller's block, its codes come back as they are, and audio
// goes through the codec it gives, the device seeing only that codec's PCM.
#include "WaveCodecs.h"
#include "WaveTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A format no codec library knows, so only the test's opener can take it: 8 kHz mono in
// blocks of 100 bytes, each the 100 samples of 16-bit PCM block it stands for.
Bytes MadeUpFormat() {
    Bytes b(18, 0);
    WriteLE16(&b[0], 0x7777);
    WriteLE16(&b[2], 1);
    WriteLE32(&b[4], 8000);
    WriteLE32(&b[8], 8000);
    WriteLE16(&b[12], 100);
    WriteLE16(&b[14], 8);
    return b;
}

// Keeps the high byte of each sample; decoding puts it back with a zero low byte.
class THighByteCodec : public IAcmCodec {
public:
    static constexpr std::size_t Samples = 100;
    TPcmFormat Pcm() const override { return {8000, 1, 16}; }
    std::size_t PcmBlockBytes() const override { return 2 * Samples; }
    std::size_t EncodedBlockBytes() const override { return Samples; }
    void Encode(const std::uint8_t* Pcm, std::uint8_t* Encoded) override {
        for (std::size_t i = 0; i < Samples; ++i) Encoded[i] = Pcm[2 * i + 1];
    }
    void Decode(const std::uint8_t* Encoded, std::uint8_t* Pcm) override {
        for (std::size_t i = 0; i < Samples; ++i) Pcm[2 * i] = 0, Pcm[2 * i + 1] = Encoded[i];
    }
};

class WaveCodecs : public VirtualDeviceTest {
protected:
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        SetWaveCodecs(nullptr);
    }
    void TearDown() override {
        SetWaveCodecs(nullptr);
        VirtualDeviceTest::TearDown();
    }
    void InstallHighByteCodec() {
        SetWaveCodecs([this](const void* Wfx, std::size_t Size, std::unique_ptr<IAcmCodec>& Out) {
            auto* p = static_cast<const std::uint8_t*>(Wfx);
            Given.assign(p, p + Size);
            Out = std::make_unique<THighByteCodec>();
            return MMSYSERR_NOERROR;
        });
    }
    const Bytes Format = MadeUpFormat();
    Bytes Given;  // the block the opener was last given
};

TEST_F(WaveCodecs, WithoutAnOpenerCompressedFormatsAreRefusedAndPcmStillOpens) {
    HWAVEIN in = 0;
    HWAVEOUT out = 0;
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              WAVERR_BADFORMAT);
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              WAVERR_BADFORMAT);
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, Format.data(), Format.size(), 0, 0, WAVE_FORMAT_QUERY),
              WAVERR_BADFORMAT);
    EXPECT_FALSE(Device->LastOpened(TWaveDirection::Capture).has_value());
    EXPECT_FALSE(Device->LastOpened(TWaveDirection::Playback).has_value());
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(WaveCodecs, TheOpenerGetsTheCallersBlockAndItsCodeComesBackAsItIs) {
    MMRESULT answer = MMSYSERR_NOMEM;
    SetWaveCodecs([&](const void* Wfx, std::size_t Size, std::unique_ptr<IAcmCodec>&) {
        auto* p = static_cast<const std::uint8_t*>(Wfx);
        Given.assign(p, p + Size);
        return answer;
    });
    HWAVEIN in = 0;
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOMEM);
    EXPECT_EQ(Given, Format);
    answer = WAVERR_BADFORMAT;
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              WAVERR_BADFORMAT);
    // PCM never reaches the opener.
    Given.clear();
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, Pcm8k16.data(), Pcm8k16.size(), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_TRUE(Given.empty());
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
}

TEST_F(WaveCodecs, CaptureRecordsWholeBlocksEncodedFromTheCodecsPcm) {
    InstallHighByteCodec();
    HWAVEIN h = 0;
    ASSERT_EQ(waveInOpen(&h, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    EXPECT_EQ(Given, Format);
    ASSERT_TRUE(Device->LastOpened(TWaveDirection::Capture).has_value());
    EXPECT_EQ(Device->LastOpened(TWaveDirection::Capture)->BitsPerSample, 16u);
    Bytes pcm(2 * 2 * THighByteCodec::Samples);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::uint8_t(i * 3);
    Device->FeedInput(pcm);
    // Room for two blocks and part of a third, which is never filled.
    TBuffer b(2 * THighByteCodec::Samples + 50);
    ASSERT_EQ(waveInPrepareHeader(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    AdvanceAndSettle(24ms);  // 192 frames: one block and most of the next
    EXPECT_TRUE(Window.Of(MM_WIM_DATA).empty());
    EXPECT_EQ(b.Header.dwBytesRecorded, THighByteCodec::Samples);
    AdvanceAndSettle(1ms);  // 200 frames: both blocks
    ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), 1u);
    ASSERT_EQ(b.Header.dwBytesRecorded, 2 * THighByteCodec::Samples);
    for (std::size_t i = 0; i < b.Header.dwBytesRecorded; ++i)
        EXPECT_EQ(std::uint8_t(b.Data[i]), pcm[2 * i + 1]) << "sample " << i;
    EXPECT_EQ(b.Data[b.Header.dwBytesRecorded], 0x55);  // nothing written past the blocks
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveCodecs, PlaybackPlaysTheCodecsDecodedPcm) {
    InstallHighByteCodec();
    HWAVEOUT h = 0;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    TBuffer b(2 * THighByteCodec::Samples);
    for (std::size_t i = 0; i < b.Data.size(); ++i) b.Data[i] = char(i + 1);
    ASSERT_EQ(waveOutPrepareHeader(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &b.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // Both blocks decoded and written to the device, which has room for 800 frames.
    Settle();
    ASSERT_EQ(Window.Of(MM_WOM_DONE).size(), 1u);
    EXPECT_EQ(Device->PlaybackBuffered(), 2 * THighByteCodec::Samples);
    Device->Advance(100ms);
    Bytes played = Device->Played();
    ASSERT_EQ(played.size(), 4 * THighByteCodec::Samples);
    for (std::size_t i = 0; i < b.Data.size(); ++i) {
        EXPECT_EQ(played[2 * i], 0) << "sample " << i;
        EXPECT_EQ(played[2 * i + 1], std::uint8_t(b.Data[i])) << "sample " << i;
    }
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

}  // namespace
