// The codecs: a tone through every standard compressed format and back, the same blocks in
// a WAV file decoded by sox, WAV files sox wrote decoded here, damaged blocks, and what a
// block allocates once the codec runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "AcmCodec.h"
#include "AllocationCounter.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;  // interleaved

// A tone of its own frequency on each channel, so a swapped or mixed channel shows.
constexpr double ToneHz[2] = {440.0, 1130.0};
constexpr double ToneAmplitude = 12000.0;

// What each codec keeps of the tone, a few dB under what it measured (the least over the
// standard formats, in the comments). The codecs are deterministic.
double SnrFloorDb(WORD Tag) {
    switch (Tag) {
        case WAVE_FORMAT_ALAW:
            return 34.0;  // 37.6
        case WAVE_FORMAT_MULAW:
            return 34.0;  // 38.0
        case WAVE_FORMAT_IMA_ADPCM:
            return 21.0;  // 24.4, 8 kHz stereo
        case WAVE_FORMAT_ADPCM:
            return 20.0;  // 22.6, 8 kHz stereo
        case WAVE_FORMAT_GSM610:
            return 21.0;  // 25.0, 44.1 kHz
        default:
            return 1000.0;
    }
}

std::string TagName(WORD Tag) {
    for (const auto& t : AcmFormatTags())
        if (t.Tag == Tag) return t.Name;
    return "?";
}

Samples Tone(unsigned Rate, unsigned Channels, std::size_t Frames) {
    Samples s(Frames * Channels);
    for (std::size_t i = 0; i < Frames; ++i)
        for (unsigned ch = 0; ch < Channels; ++ch)
            s[i * Channels + ch] = std::int16_t(
                std::lround(ToneAmplitude * std::sin(2 * std::numbers::pi * ToneHz[ch] * double(i) / Rate)));
    return s;
}

// Noise ahead of the tone: a steady tone correlates as well at every whole period, the
// noise only at the codec's delay.
constexpr std::size_t LeadFrames = 4096;
constexpr std::size_t MaxDelay = 800;

// At least half a second, and MinBlocks blocks, of tone.
Samples TestSignal(unsigned Rate, unsigned Channels, std::size_t BlockFrames, std::size_t MinBlocks = 12) {
    const std::size_t toneFrames = std::max<std::size_t>(Rate / 2, MinBlocks * BlockFrames);
    std::size_t frames = LeadFrames + toneFrames;
    frames = (frames + BlockFrames - 1) / BlockFrames * BlockFrames;
    Samples s = Tone(Rate, Channels, frames);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> noise(-12000, 12000);
    for (std::size_t i = 0; i < LeadFrames * Channels; ++i) s[i] = std::int16_t(noise(random));
    return s;
}

Bytes EncodeAll(IAcmCodec& Codec, const Samples& Pcm) {
    const std::size_t pcmBlock = Codec.PcmBlockBytes(), encBlock = Codec.EncodedBlockBytes();
    const std::size_t blocks = Pcm.size() * 2 / pcmBlock;
    Bytes out(blocks * encBlock);
    auto in = std::make_unique<std::uint8_t[]>(pcmBlock);  // exact sizes: the sanitizers see any overrun
    auto enc = std::make_unique<std::uint8_t[]>(encBlock);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::memcpy(in.get(), reinterpret_cast<const std::uint8_t*>(Pcm.data()) + b * pcmBlock, pcmBlock);
        Codec.Encode(in.get(), enc.get());
        std::memcpy(out.data() + b * encBlock, enc.get(), encBlock);
    }
    return out;
}

Samples DecodeAll(IAcmCodec& Codec, const Bytes& Encoded) {
    const std::size_t pcmBlock = Codec.PcmBlockBytes(), encBlock = Codec.EncodedBlockBytes();
    const std::size_t blocks = Encoded.size() / encBlock;
    Samples out(blocks * pcmBlock / 2);
    auto enc = std::make_unique<std::uint8_t[]>(encBlock);
    auto pcm = std::make_unique<std::uint8_t[]>(pcmBlock);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::memcpy(enc.get(), Encoded.data() + b * encBlock, encBlock);
        Codec.Decode(enc.get(), pcm.get());
        std::memcpy(reinterpret_cast<std::uint8_t*>(out.data()) + b * pcmBlock, pcm.get(), pcmBlock);
    }
    return out;
}

// How a decoded signal compares with the tone it came from, once the codec's delay
// (found by cross-correlation) is taken out.
struct TComparison {
    std::size_t Delay = 0;
    double SnrDb = 0;
    double OwnToneShare[2] = {0, 0};    // of each channel's energy, at its own frequency
    double OtherToneShare[2] = {0, 0};  // at the other channel's frequency
};

// Share of a signal's energy at one frequency (Goertzel): about 1 for a pure tone of it.
double ToneShare(const Samples& S, unsigned Channels, unsigned Ch, std::size_t From, std::size_t To, double Hz,
                 unsigned Rate) {
    const double w = 2 * std::numbers::pi * Hz / Rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = From; i < To; ++i) {
        const double x = S[i * Channels + Ch];
        const double s0 = x + coeff * s1 - s2;
        s2 = s1, s1 = s0;
        energy += x * x;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return energy > 0 ? 2 * power / (double(To - From) * energy) : 0;
}

TComparison Compare(const Samples& Original, const Samples& Decoded, unsigned Rate, unsigned Channels,
                    std::size_t BlockFrames) {
    TComparison c;
    const std::size_t frames = std::min(Original.size(), Decoded.size()) / Channels;
    double best = -1e300;
    for (std::size_t lag = 0; lag < MaxDelay; ++lag) {
        double sum = 0;
        for (std::size_t i = 0; i < (LeadFrames - MaxDelay) * Channels; ++i)
            sum += double(Original[i]) * Decoded[i + lag * Channels];
        if (sum > best) best = sum, c.Delay = lag;
    }
    // The tone, once the codec has settled from the noise.
    const std::size_t from = LeadFrames + std::max<std::size_t>(2 * BlockFrames, 400), to = frames - c.Delay;
    double signal = 0, noise = 0;
    for (std::size_t i = from; i < to; ++i)
        for (unsigned ch = 0; ch < Channels; ++ch) {
            const double x = Original[i * Channels + ch], y = Decoded[(i + c.Delay) * Channels + ch];
            signal += x * x;
            noise += (x - y) * (x - y);
        }
    c.SnrDb = 10 * std::log10(signal / std::max(noise, 1.0));
    for (unsigned ch = 0; ch < Channels; ++ch) {
        c.OwnToneShare[ch] = ToneShare(Decoded, Channels, ch, from + c.Delay, to + c.Delay, ToneHz[ch], Rate);
        c.OtherToneShare[ch] = ToneShare(Decoded, Channels, ch, from + c.Delay, to + c.Delay, ToneHz[1 - ch], Rate);
    }
    return c;
}

void ExpectTone(const TComparison& C, WORD Tag, unsigned Channels) {
    EXPECT_GT(C.SnrDb, SnrFloorDb(Tag)) << "delay " << C.Delay;
    for (unsigned ch = 0; ch < Channels; ++ch) {
        EXPECT_GT(C.OwnToneShare[ch], 0.9) << "channel " << ch;
        if (Channels == 2) {
            EXPECT_LT(C.OtherToneShare[ch], 0.01) << "channel " << ch;
        }
    }
}

struct TFormatCase {
    Bytes Format;
    WORD Tag() const { return ReadLE16(Format.data()); }
    unsigned Channels() const { return ReadLE16(Format.data() + 2); }
    unsigned Rate() const { return ReadLE32(Format.data() + 4); }
};

void PrintTo(const TFormatCase& C, std::ostream* Out) {
    *Out << TagName(C.Tag()) << ", " << AcmFormatDescription(C.Format);
}

std::vector<TFormatCase> CompressedStandardFormats() {
    std::vector<TFormatCase> cases;
    for (const auto& t : AcmFormatTags())
        if (t.Tag != WAVE_FORMAT_PCM)
            for (auto& f : AcmStandardFormats(t.Tag)) cases.push_back({f});
    return cases;
}

std::string CaseName(const testing::TestParamInfo<TFormatCase>& Info) {
    std::string name = TagName(Info.param.Tag()) + "_" + std::to_string(Info.param.Rate()) + "Hz_" +
                       (Info.param.Channels() == 1 ? "Mono" : "Stereo");
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

std::unique_ptr<IAcmCodec> Open(const Bytes& Format) {
    std::unique_ptr<IAcmCodec> codec;
    EXPECT_EQ(AcmOpenCodec(Format.data(), Format.size(), codec), MMSYSERR_NOERROR) << AcmFormatDescription(Format);
    return codec;
}

class AcmCodecRoundTrip : public testing::TestWithParam<TFormatCase> {};

TEST_P(AcmCodecRoundTrip, KeepsTheToneOnEveryChannel) {
    const auto& p = GetParam();
    auto codec = Open(p.Format);
    ASSERT_TRUE(codec);
    const std::size_t blockFrames = codec->PcmBlockBytes() / (2 * p.Channels());
    const Samples tone = TestSignal(p.Rate(), p.Channels(), blockFrames);
    const Bytes encoded = EncodeAll(*codec, tone);
    ASSERT_EQ(encoded.size(), tone.size() / p.Channels() / blockFrames * codec->EncodedBlockBytes());
    const Samples decoded = DecodeAll(*codec, encoded);
    auto c = Compare(tone, decoded, p.Rate(), p.Channels(), blockFrames);
    ExpectTone(c, p.Tag(), p.Channels());
    RecordProperty("SnrDb", std::to_string(c.SnrDb));
    std::printf("    %s: SNR %.1f dB, delay %zu\n", AcmFormatDescription(p.Format).c_str(), c.SnrDb, c.Delay);
}

INSTANTIATE_TEST_SUITE_P(StandardFormats, AcmCodecRoundTrip, testing::ValuesIn(CompressedStandardFormats()), CaseName);

// The counter sees an allocation made inside libavutil, and one through operator new: the
// checks below that count none would otherwise prove nothing.
TEST(AcmCodecAllocations, TheCounterSeesLibraryAllocations) {
    StartCountingAllocations();
    void* block = av_malloc(1000);
    av_free(block);
    static int* volatile number;  // kept where the compiler must leave the new in place
    number = new int(7);
    delete number;
    const TAllocationCount c = StopCountingAllocations();
    EXPECT_EQ(c.Allocations, 2u);
    EXPECT_EQ(c.Frees, 2u);
    EXPECT_EQ(c.LargestBytes, 1000u);
}

std::string Sizes(const TAllocationCount& C) {
    std::string s = std::to_string(C.Allocations) + " allocations, " + std::to_string(C.Frees) + " frees, first:";
    for (std::size_t i = 0; i < std::min(C.Allocations, C.FirstBytes.size()); ++i)
        s += " " + std::to_string(C.FirstBytes[i]);
    return s;
}

// Once a codec runs, a block takes nothing from the heap but libavcodec's own reference
// records (AcmCodec.cpp names them): at most one an Encode and four a Decode, each smaller
// than any buffer of a block (the least, GSM 6.10's packet, is 65 bytes), each freed before
// the call returns. A-law and mu-law allocate nothing. A refused block in the warm-up must not cost the codec its
// buffers, and the counted blocks must really convert: a codec that gave silence for a
// failed call would allocate less.
TEST(AcmCodecAllocations, SteadyStateBlocksAllocateOnlyLibavcodecsRecords) {
    constexpr std::size_t MinBlocks = 200;
    constexpr std::size_t RecordBytes = 64;  // AVBufferRef, AVBuffer, FrameDecodeData: 24 to 48
    for (const TFormatCase& p : CompressedStandardFormats()) {
        SCOPED_TRACE(TagName(p.Tag()) + ", " + AcmFormatDescription(p.Format));
        auto codec = Open(p.Format);
        ASSERT_TRUE(codec);
        const bool companding = p.Tag() == WAVE_FORMAT_ALAW || p.Tag() == WAVE_FORMAT_MULAW;
        const std::size_t pcmBlock = codec->PcmBlockBytes(), encBlock = codec->EncodedBlockBytes();
        const std::size_t blockFrames = pcmBlock / (2 * p.Channels());
        const Samples tone = TestSignal(p.Rate(), p.Channels(), blockFrames, MinBlocks);
        const std::size_t blocks = tone.size() / p.Channels() / blockFrames;
        const auto* pcm = reinterpret_cast<const std::uint8_t*>(tone.data());
        Bytes encoded(blocks * encBlock), refused(encBlock, 0xFF);
        Samples decoded(tone.size());
        auto* out = reinterpret_cast<std::uint8_t*>(decoded.data());

        for (std::size_t b = 0; b < 2; ++b) {
            codec->Encode(pcm + b * pcmBlock, encoded.data());
            codec->Decode(encoded.data(), out);
        }
        codec->Decode(refused.data(), out);
        codec->Decode(encoded.data(), out);

        StartCountingAllocations();
        for (std::size_t b = 0; b < blocks; ++b) codec->Encode(pcm + b * pcmBlock, &encoded[b * encBlock]);
        const TAllocationCount encodes = StopCountingAllocations();
        StartCountingAllocations();
        for (std::size_t b = 0; b < blocks; ++b) codec->Decode(&encoded[b * encBlock], out + b * pcmBlock);
        const TAllocationCount decodes = StopCountingAllocations();

        EXPECT_LE(encodes.Allocations, blocks * (companding ? 0 : 1)) << blocks << " encodes: " << Sizes(encodes);
        EXPECT_LE(decodes.Allocations, blocks * (companding ? 0 : 4)) << blocks << " decodes: " << Sizes(decodes);
        for (const TAllocationCount* c : {&encodes, &decodes}) {
            EXPECT_LE(c->LargestBytes, RecordBytes) << Sizes(*c);
            EXPECT_EQ(c->Frees, c->Allocations) << Sizes(*c);
        }
        ExpectTone(Compare(tone, decoded, p.Rate(), p.Channels(), blockFrames), p.Tag(), p.Channels());
    }
}

// The format block and the encoded blocks make a WAV file: sox, an independent decoder,
// reads it back to the tone.
// A directory of this test process's own, removed with everything in it.
struct TTempDir {
    TTempDir() : Path(std::filesystem::temp_directory_path() / ("tolvane-acm-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(Path);
    }
    ~TTempDir() { std::filesystem::remove_all(Path); }
    std::filesystem::path Path;
};

Bytes ReadFile(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Samples ToSamples(const Bytes& B) {
    Samples s(B.size() / 2);
    std::memcpy(s.data(), B.data(), s.size() * 2);
    return s;
}

// Runs sox quietly; false when it fails.
bool Sox(const std::string& Arguments) {
    return std::system(("sox -V1 " + Arguments).c_str()) == 0;
}

class AcmCodecWavFile : public testing::TestWithParam<TFormatCase> {
protected:
    TTempDir Dir;
};

void Put32(Bytes& B, std::uint32_t V) {
    B.resize(B.size() + 4);
    WriteLE32(B.data() + B.size() - 4, V);
}
void PutChunk(Bytes& B, const char* Id, const Bytes& Body) {
    B.insert(B.end(), Id, Id + 4);
    Put32(B, std::uint32_t(Body.size()));
    B.insert(B.end(), Body.begin(), Body.end());
    if (Body.size() % 2) B.push_back(0);
}

Bytes WavFile(const Bytes& Format, const Bytes& Data, std::uint32_t Frames) {
    Bytes fact;
    Put32(fact, Frames);
    Bytes riff = {'W', 'A', 'V', 'E'};
    PutChunk(riff, "fmt ", Format);
    PutChunk(riff, "fact", fact);
    PutChunk(riff, "data", Data);
    Bytes file;
    PutChunk(file, "RIFF", riff);
    return file;
}

TEST_P(AcmCodecWavFile, DecodesInSoxToTheTone) {
    const auto& p = GetParam();
    auto codec = Open(p.Format);
    ASSERT_TRUE(codec);
    const std::size_t blockFrames = codec->PcmBlockBytes() / (2 * p.Channels());
    const Samples tone = TestSignal(p.Rate(), p.Channels(), blockFrames);
    const std::size_t blocks = tone.size() / p.Channels() / blockFrames;
    const Bytes encoded = EncodeAll(*codec, tone);

    const auto wav = Dir.Path / "tone.wav", raw = Dir.Path / "tone.raw";
    {
        Bytes file = WavFile(p.Format, encoded, std::uint32_t(blocks * blockFrames));
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    }
    ASSERT_TRUE(Sox("'" + wav.string() + "' -t raw -e signed -b 16 '" + raw.string() + "'"))
        << "sox failed on the file (sox comes with scripts/setup)";
    const Samples decoded = ToSamples(ReadFile(raw));
    EXPECT_EQ(decoded.size(), tone.size()) << "sox read a different number of samples";
    ASSERT_GT(decoded.size(), tone.size() / 2);
    auto c = Compare(tone, decoded, p.Rate(), p.Channels(), blockFrames);
    ExpectTone(c, p.Tag(), p.Channels());
    std::printf("    sox, %s: SNR %.1f dB, delay %zu\n", AcmFormatDescription(p.Format).c_str(), c.SnrDb, c.Delay);
}

// Each tag's first and last standard format: the smallest blocks and the largest, mono and
// (where the tag has it) stereo.
std::vector<TFormatCase> FirstAndLastFormats() {
    std::vector<TFormatCase> cases;
    for (const auto& t : AcmFormatTags())
        if (t.Tag != WAVE_FORMAT_PCM) {
            auto formats = AcmStandardFormats(t.Tag);
            cases.push_back({formats.front()});
            cases.push_back({formats.back()});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(StandardFormats, AcmCodecWavFile, testing::ValuesIn(FirstAndLastFormats()), CaseName);

// The other way round: sox writes the WAV file, its format block opens a codec, and the
// codec decodes the file's blocks as sox itself decodes them.
TEST(AcmCodecSoxFiles, OpenAndDecodeAsSoxDecodesThem) {
    struct TCase {
        const char* Encoding;
        unsigned Rate, Channels;
        double MatchDb;  // of our decoding against sox's: G.711 and GSM match to the bit
    };
    // The ADPCM decoders round differently from sox's by a step now and then (measured at
    // the least: 51.6 dB MS ADPCM, 64.2 dB IMA ADPCM).
    const TCase cases[] = {
        {"a-law", 8000, 1, 90},    {"a-law", 44100, 2, 90},    {"u-law", 8000, 1, 90},
        {"u-law", 44100, 2, 90},   {"ima-adpcm", 8000, 1, 45}, {"ima-adpcm", 44100, 2, 45},
        {"ms-adpcm", 8000, 1, 45}, {"ms-adpcm", 44100, 2, 45}, {"gsm-full-rate", 8000, 1, 90},
    };
    TTempDir dir;
    const auto wav = dir.Path / "sox.wav", raw = dir.Path / "sox.raw";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Encoding << " " << c.Rate << " Hz " << c.Channels << " ch");
        const std::string tones = c.Channels == 1 ? "sine 440" : "sine 440 sine 1130";
        ASSERT_TRUE(Sox("-n -r " + std::to_string(c.Rate) + " -c " + std::to_string(c.Channels) + " -e " + c.Encoding +
                        " '" + wav.string() + "' synth 1 " + tones + " gain -6"));
        ASSERT_TRUE(Sox("'" + wav.string() + "' -t raw -e signed -b 16 '" + raw.string() + "'"));
        const Samples reference = ToSamples(ReadFile(raw));

        // The chunks of the file sox wrote: "fmt " and "data" are all this needs.
        const Bytes file = ReadFile(wav);
        Bytes format, data;
        for (std::size_t at = 12; at + 8 <= file.size();) {
            const std::size_t size = ReadLE32(&file[at + 4]);
            ASSERT_LE(at + 8 + size, file.size());
            const Bytes body(file.begin() + long(at + 8), file.begin() + long(at + 8 + size));
            if (std::memcmp(&file[at], "fmt ", 4) == 0) format = body;
            if (std::memcmp(&file[at], "data", 4) == 0) data = body;
            at += 8 + size + size % 2;
        }
        std::unique_ptr<IAcmCodec> codec;
        {
            auto exact = std::make_unique<std::uint8_t[]>(format.size());
            std::memcpy(exact.get(), format.data(), format.size());
            ASSERT_EQ(AcmOpenCodec(exact.get(), format.size(), codec), MMSYSERR_NOERROR)
                << AcmFormatDescription(format);
        }
        data.resize(data.size() / codec->EncodedBlockBytes() * codec->EncodedBlockBytes());
        const Samples decoded = DecodeAll(*codec, data);
        // sox stops at the fact chunk's length, inside the last block.
        ASSERT_GE(decoded.size(), reference.size());
        ASSERT_LT(decoded.size() - reference.size(), codec->PcmBlockBytes() / 2);

        double signal = 0, noise = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            signal += double(reference[i]) * reference[i];
            noise += (double(reference[i]) - decoded[i]) * (double(reference[i]) - decoded[i]);
        }
        const double matchDb = 10 * std::log10(signal / std::max(noise, 1.0));
        EXPECT_GT(matchDb, c.MatchDb);
        const std::size_t frames = reference.size() / c.Channels;
        for (unsigned ch = 0; ch < c.Channels; ++ch)
            EXPECT_GT(ToneShare(decoded, c.Channels, ch, 0, frames, ToneHz[ch], c.Rate), 0.9) << "channel " << ch;
        std::printf("    sox's %s file: decoded as sox decodes it to %.1f dB\n", AcmFormatDescription(format).c_str(),
                    matchDb);
    }
}

// Damaged blocks decode to something, never past the buffers, and the codec goes on to
// decode good blocks as before.
TEST(AcmCodecDamage, DamagedBlocksDecodeAndTheCodecRecovers) {
    std::mt19937 random(7);
    for (const TFormatCase& p : FirstAndLastFormats()) {
        SCOPED_TRACE(AcmFormatDescription(p.Format) + " " + TagName(p.Tag()));
        auto codec = Open(p.Format);
        ASSERT_TRUE(codec);
        const std::size_t encBlock = codec->EncodedBlockBytes(), pcmBlock = codec->PcmBlockBytes();
        auto enc = std::make_unique<std::uint8_t[]>(encBlock);
        auto pcm = std::make_unique<std::uint8_t[]>(pcmBlock);
        for (int round = 0; round < 20; ++round) {
            if (round == 0)
                std::memset(enc.get(), 0xFF, encBlock);
            else if (round == 1)
                std::memset(enc.get(), 0x00, encBlock);
            else
                for (std::size_t i = 0; i < encBlock; ++i) enc[i] = std::uint8_t(random());
            codec->Decode(enc.get(), pcm.get());
        }

        const std::size_t blockFrames = pcmBlock / (2 * p.Channels());
        const Samples tone = TestSignal(p.Rate(), p.Channels(), blockFrames);
        auto c = Compare(tone, DecodeAll(*codec, EncodeAll(*codec, tone)), p.Rate(), p.Channels(), blockFrames);
        ExpectTone(c, p.Tag(), p.Channels());
    }
}

// A block whose header the decoder refuses gives silence, not what the buffer held.
TEST(AcmCodecDamage, ARefusedBlockDecodesAsSilence) {
    struct TCase {
        WORD Tag;
        std::size_t At;
        std::uint8_t Value;
        const char* Fault;
    };
    const TCase cases[] = {
        {WAVE_FORMAT_IMA_ADPCM, 2, 200, "step index past the table"},
        {WAVE_FORMAT_ADPCM, 0, 9, "predictor past the seven pairs"},
    };
    for (const auto& c : cases) {
        auto format = AcmStandardFormats(c.Tag).front();
        auto codec = Open(format);
        ASSERT_TRUE(codec);
        const Samples tone = Tone(8000, 1, codec->PcmBlockBytes() / 2);
        Bytes block = EncodeAll(*codec, tone);
        ASSERT_EQ(block.size(), codec->EncodedBlockBytes());
        block[c.At] = c.Value;
        Samples out(tone.size(), 0x5A5A);
        codec->Decode(block.data(), reinterpret_cast<std::uint8_t*>(out.data()));
        EXPECT_EQ(out, Samples(tone.size(), 0)) << c.Fault;
    }
}

}  // namespace
