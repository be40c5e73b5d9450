// Compressed formats through the wave mapper: the components record and play them on
// the virtual device, which sees only PCM; sox, an independent decoder, checks what was
// recorded.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "AcmCodec.h"
#include "ComponentTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes Tone(double Hz, unsigned Rate, unsigned Channels, std::size_t Frames) {
    Bytes b(Frames * Channels * 2);
    for (std::size_t i = 0; i < Frames; ++i)
        for (unsigned c = 0; c < Channels; ++c) {
            auto v = std::int16_t(std::lround(12000 * std::sin(2 * M_PI * Hz * double(i) / Rate)));
            WriteLE16(&b[(i * Channels + c) * 2], std::uint16_t(v));
        }
    return b;
}

// Frequency of the first channel from its zero crossings, over the second half.
double Pitch(const Bytes& Pcm16, unsigned Rate, unsigned Channels) {
    std::size_t frames = Pcm16.size() / 2 / Channels, from = frames / 2, crossings = 0;
    auto at = [&](std::size_t i) { return std::int16_t(ReadLE16(&Pcm16[i * Channels * 2])); };
    for (std::size_t i = from + 1; i < frames; ++i) crossings += (at(i - 1) < 0) != (at(i) < 0);
    return double(crossings) / 2 / (double(frames - from) / Rate);
}

double Level(const Bytes& Pcm16) {
    double sum = 0;
    std::size_t n = Pcm16.size() / 2;
    for (std::size_t i = n / 2; i < n; ++i) sum += std::pow(double(std::int16_t(ReadLE16(&Pcm16[i * 2]))), 2);
    return std::sqrt(sum / double(n - n / 2));
}

Bytes WavFile(const Bytes& Format, const Bytes& Data) {
    Bytes out;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto chunk = [&](const char* id, const Bytes& body) {
        out.insert(out.end(), id, id + 4);
        put32(std::uint32_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        if (body.size() % 2) out.push_back(0);
    };
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put32(0);
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    chunk("fmt ", Format);
    Bytes fact(4);
    TWaveFormat f;
    ReadWaveFormat(Format.data(), Format.size(), f);
    std::uint32_t samplesPerBlock = f.Extra.size() >= 2 ? ReadLE16(f.Extra.data()) : 1;
    WriteLE32(fact.data(), std::uint32_t(Data.size() / f.BlockAlign * samplesPerBlock));
    chunk("fact", fact);
    chunk("data", Data);
    WriteLE32(&out[4], std::uint32_t(out.size() - 8));
    return out;
}

Bytes ReadAll(const std::filesystem::path& P) {
    std::ifstream in(P, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own for a test's files, removed afterwards.
struct TScratch {
    TScratch() : Path(std::filesystem::temp_directory_path() / ("tolvane-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(Path);
    }
    ~TScratch() { std::filesystem::remove_all(Path); }
    std::filesystem::path Path;
};

class CompressedFormats : public ComponentTest, public ::testing::WithParamInterface<WORD> {};

TEST_P(CompressedFormats, RecordedBlocksMakeAWavFileThatSoxDecodesToTheTone) {
    Bytes format = AcmStandardFormats(GetParam()).front();  // 8 kHz mono
    TWaveFormat f;
    ASSERT_TRUE(ReadWaveFormat(format.data(), format.size(), f));
    auto* in = new TQuavelIN(Host.get());
    // The record holds the format as the chooser would leave it: padded to its buffer.
    Bytes padded = format;
    padded.resize(50, 0);
    SetBytes(in->WaveFormat(), padded);
    in->SetBuffers(4);
    in->SetABufferTime(0.2);
    Bytes data;
    std::vector<int> sizes;
    in->OnData = [&](TObject*, char* D, int N) {
        sizes.push_back(N);
        data.insert(data.end(), D, D + N);
    };
    Device->FeedInput(Tone(440, 8000, 1, 8000 * 3));
    in->Open();
    auto opened = Device->LastOpened(TWaveDirection::Capture);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->BitsPerSample, 16u);  // the device records PCM
    // A buffer comes back once no further whole block fits: it holds that many blocks, and
    // the time of their samples. Each step of the clock is one buffer's time.
    std::unique_ptr<IAcmCodec> codec;
    ASSERT_EQ(AcmOpenCodec(format.data(), format.size(), codec), MMSYSERR_NOERROR);
    const std::size_t blocks = in->Headers[0].dwBufferLength / f.BlockAlign;
    const std::size_t frames = blocks * codec->PcmBlockBytes() / 2;
    ASSERT_LE(15 * frames, 8000u * 3) << "more than the tone fed";
    for (std::size_t i = 0; i < 15; ++i) {
        AdvanceAndSettle(std::chrono::microseconds(frames * 125));  // 125 us a frame at 8 kHz
        ASSERT_EQ(sizes.size(), i + 1) << "after " << i + 1 << " buffers' time";
        EXPECT_EQ(sizes.back(), int(blocks * f.BlockAlign)) << "whole blocks only";
    }
    in->Close();
    if (GetParam() == WAVE_FORMAT_GSM610) {
        EXPECT_EQ(sizes.front(), 325);  // 5 blocks per 0.2 s
    }

    TScratch dir;
    Bytes wav = WavFile(format, data);
    std::ofstream(dir.Path / "rec.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    std::string cmd = "sox -V1 " + (dir.Path / "rec.wav").string() + " -t raw -e signed -b 16 -c 1 " +
                      (dir.Path / "out.raw").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox could not decode the recording";
    Bytes pcm = ReadAll(dir.Path / "out.raw");
    ASSERT_GT(pcm.size(), 8000u * 2);
    EXPECT_NEAR(Pitch(pcm, 8000, 1), 440, 5);
    EXPECT_NEAR(Level(pcm), 12000 / std::sqrt(2.0), 12000 / std::sqrt(2.0) * 0.3);
}

TEST_P(CompressedFormats, PlaybackDecodesWritesOfAnySizeKeepingPartialBlocks) {
    Bytes format = AcmStandardFormats(GetParam()).front();
    std::unique_ptr<IAcmCodec> codec;
    ASSERT_EQ(AcmOpenCodec(format.data(), format.size(), codec), MMSYSERR_NOERROR);
    // Two seconds of tone, encoded here.
    Bytes pcm = Tone(440, 8000, 1, 16000);
    std::size_t blocks = pcm.size() / codec->PcmBlockBytes();
    Bytes encoded(blocks * codec->EncodedBlockBytes());
    for (std::size_t i = 0; i < blocks; ++i)
        codec->Encode(&pcm[i * codec->PcmBlockBytes()], &encoded[i * codec->EncodedBlockBytes()]);

    auto* out = new TQuavelOut(Host.get());
    SetBytes(out->WaveFormat(), format);
    int done = 0;
    out->OnDone = [&](TObject*) { ++done; };
    out->Open();
    // Writes that cut through blocks: each part of a block waits for the rest.
    const std::size_t chunk = 97;
    int writes = 0;
    for (std::size_t at = 0; at < encoded.size(); at += chunk, ++writes)
        out->Write(reinterpret_cast<const char*>(&encoded[at]), int(std::min(chunk, encoded.size() - at)));
    // The device takes its 800 frames at once and plays from then on; the worker keeps it
    // fed, so that after the decoded audio's own time every write is done, every frame is
    // played and the device never ran dry.
    Settle();
    EXPECT_EQ(Device->PlaybackBuffered(), 800u);
    const std::size_t expected = blocks * codec->PcmBlockBytes();
    const auto length = std::chrono::microseconds(expected / 2 * 125);  // 125 us a frame at 8 kHz
    auto played = 0us;
    for (; played + 20ms <= length; played += 20ms) AdvanceAndSettle(20ms);
    AdvanceAndSettle(length - played);
    EXPECT_EQ(done, writes);
    EXPECT_EQ(Device->PlayedBytes(), expected);
    EXPECT_EQ(Device->PlaybackBuffered(), 0u);
    EXPECT_EQ(Device->Underruns(), 0u);
    out->Close();
    Bytes pcmPlayed = Device->Played();
    EXPECT_EQ(pcmPlayed.size(), expected);
    EXPECT_NEAR(Pitch(pcmPlayed, 8000, 1), 440, 5);
}

INSTANTIATE_TEST_SUITE_P(Tags, CompressedFormats,
                         ::testing::Values(WAVE_FORMAT_ADPCM, WAVE_FORMAT_ALAW, WAVE_FORMAT_MULAW,
                                           WAVE_FORMAT_IMA_ADPCM, WAVE_FORMAT_GSM610),
                         [](const auto& Info) { return std::to_string(Info.param); });

TEST_F(ComponentTest, AFormatNoDriverTakesIsRefusedAtOpen) {
    auto* in = new TQuavelIN(Host.get());
    Bytes gsm = StoredGsmBlock();
    WriteLE16(&gsm[12], 64);  // a GSM block align no driver has
    SetBytes(in->WaveFormat(), gsm);
    try {
        in->Open();
        ADD_FAILURE();
    } catch (const EWaveInException& e) {
        EXPECT_EQ(e.Message(), WaveInErrorText(WAVERR_BADFORMAT));
    }
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
}

}  // namespace
