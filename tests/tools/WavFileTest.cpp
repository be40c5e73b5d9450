// The WAV parser and writer of the tools: files others write, and damaged or hostile ones,
// which are refused with a reason and never read past their bytes (each case is parsed
// from a buffer of exactly its size, so the sanitizer build sees any read beyond it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AcmCodec.h"
#include "WavFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& B, std::size_t At, std::uint32_t V) {
    WriteLE32(B.data() + At, V);
}
void Append(Bytes& B, const char* Id, const Bytes& Body, bool Pad = true) {
    B.insert(B.end(), Id, Id + 4);
    std::uint8_t size[4];
    WriteLE32(size, std::uint32_t(Body.size()));
    B.insert(B.end(), size, size + 4);
    B.insert(B.end(), Body.begin(), Body.end());
    if (Pad && (Body.size() & 1)) B.push_back(0);
}
// A RIFF WAVE file of the given chunks, its RIFF size right.
Bytes Riff(const std::vector<std::pair<const char*, Bytes>>& Chunks) {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& [id, body] : Chunks) Append(b, id, body);
    Put32(b, 4, std::uint32_t(b.size() - 8));
    return b;
}

Bytes Pcm16Mono8k() {
    return MakePcmFormat(8000, 1, 16);
}
Bytes Gsm8k() {
    return AcmStandardFormats(WAVE_FORMAT_GSM610)[0];
}
// 8 kHz stereo 16-bit PCM as WAVE_FORMAT_EXTENSIBLE, with ValidBits valid bits.
Bytes Extensible(unsigned ValidBits, WORD SubTag = WAVE_FORMAT_PCM) {
    Bytes f = MakePcmFormat(8000, 2, 16);
    WriteLE16(f.data(), WAVE_FORMAT_EXTENSIBLE);
    WriteLE16(f.data() + 16, 22);
    Bytes extra = {0,    0,    3,    0,    0,    0,    0,    0,    0x00, 0x00, 0x00,
                   0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    WriteLE16(extra.data(), WORD(ValidBits));
    WriteLE16(extra.data() + 6, SubTag);
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

bool Parse(const Bytes& File, TWavInfo& Info, std::string& Error) {
    // A copy of exactly the file's size: nothing beyond it is addressable without notice.
    std::vector<std::uint8_t> exact(File.begin(), File.end());
    return ParseWav(exact.empty() ? nullptr : exact.data(), exact.size(), Info, Error);
}

TEST(WavParse, ReadsPcmWithTheChunksOtherWritersAdd) {
    Bytes audio(100, 7);
    Bytes list = {'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T', 3, 0, 0, 0, 'h', 'i', 0};  // odd: padded
    Bytes file = Riff({{"LIST", list}, {"fmt ", Pcm16Mono8k()}, {"data", audio}});
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(file, info, error)) << error;
    EXPECT_EQ(info.Format, Pcm16Mono8k());
    EXPECT_EQ(info.DataSize, 100u);
    EXPECT_EQ(std::memcmp(file.data() + info.DataOffset, audio.data(), audio.size()), 0);
    EXPECT_FALSE(info.HasFact);
}

TEST(WavParse, PcmExtensibleBecomesPlainPcm) {
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(Riff({{"fmt ", Extensible(16)}, {"data", Bytes(8, 0)}}), info, error)) << error;
    EXPECT_EQ(info.Format, MakePcmFormat(8000, 2, 16));
    EXPECT_EQ(info.Fields.BlockAlign, 4);
}

TEST(WavParse, CompressedFormatKeepsItsBlockAndLeavesOutAPartialBlock) {
    Bytes fact(4, 0);
    WriteLE32(fact.data(), 640);
    // A fmt chunk longer than its block (some writers pad it): the block is 18 + cbSize.
    Bytes fmt = Gsm8k();
    fmt.push_back(0);
    fmt.push_back(0);
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(Riff({{"fmt ", fmt}, {"fact", fact}, {"data", Bytes(65 * 2 + 10, 1)}}), info, error)) << error;
    EXPECT_EQ(info.Format, Gsm8k());
    EXPECT_EQ(info.DataSize, 130u);
    EXPECT_TRUE(info.HasFact);
    EXPECT_EQ(info.FactSamples, 640u);
}

TEST(WavParse, TheWritersHeaderParsesBackForEveryStandardFormat) {
    for (const auto& tag : AcmFormatTags())
        for (const auto& format : AcmStandardFormats(tag.Tag)) {
            TWaveFormat f;
            ASSERT_TRUE(ReadWaveFormat(format.data(), format.size(), f));
            Bytes file = WavHeader(format, 3 * f.BlockAlign);
            file.resize(file.size() + 3 * f.BlockAlign, 0);
            if (file.size() & 1) file.push_back(0);
            TWavInfo info;
            std::string error;
            ASSERT_TRUE(Parse(file, info, error)) << tag.Name << ": " << error;
            EXPECT_EQ(info.Format, format) << tag.Name;
            EXPECT_EQ(info.DataSize, 3u * f.BlockAlign) << tag.Name;
            EXPECT_EQ(info.HasFact, tag.Tag != WAVE_FORMAT_PCM) << tag.Name;
            if (info.HasFact) {
                EXPECT_EQ(info.FactSamples, WavSampleFrames(format, 3 * f.BlockAlign)) << tag.Name;
            }
        }
}

struct TDamaged {
    const char* Name;
    Bytes File;
    const char* Reason;  // what the one-line error says
};

std::vector<TDamaged> DamagedFiles() {
    const Bytes good = Riff({{"fmt ", Pcm16Mono8k()}, {"data", Bytes(16, 0)}});
    std::vector<TDamaged> cases;
    cases.push_back({"Empty", {}, "not a WAV file (no RIFF header)"});
    cases.push_back({"Text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'},
                     "not a WAV file (no RIFF header)"});
    cases.push_back({"RiffOfAnotherType",
                     [&] {
                         Bytes b = good;
                         std::memcpy(b.data() + 8, "AVI ", 4);
                         return b;
                     }(),
                     "RIFF file of type \"AVI \""});
    cases.push_back({"TruncatedInTheData", Bytes(good.begin(), good.end() - 5), "truncated: the RIFF header says"});
    cases.push_back({"TruncatedInAChunkHeader",
                     [&] {
                         Bytes b(good.begin(), good.begin() + 12 + 8 + 18 + 3);
                         Put32(b, 4, std::uint32_t(b.size() - 8));
                         return b;
                     }(),
                     "stray bytes at byte 38"});
    cases.push_back({"DataChunkOfFourGigabytes",
                     [&] {
                         Bytes b = good;
                         Put32(b, b.size() - 16 - 4, 0xFFFFFFFFu);
                         return b;
                     }(),
                     "chunk \"data\" at byte 38 says 4294967295 bytes, 16 follow"});
    cases.push_back({"FormatChunkPastTheEnd",
                     [&] {
                         Bytes b = good;
                         Put32(b, 16, 0x7FFFFFF0u);
                         return b;
                     }(),
                     "chunk \"fmt \" at byte 12 says"});
    cases.push_back({"ZeroChannels",
                     [] {
                         Bytes f = Pcm16Mono8k();
                         WriteLE16(f.data() + 2, 0);
                         return Riff({{"fmt ", f}, {"data", Bytes(4, 0)}});
                     }(),
                     "the format has no channels"});
    cases.push_back({"BlockAlignThatLies",
                     [] {
                         Bytes f = Pcm16Mono8k();
                         WriteLE16(f.data() + 12, 3);
                         return Riff({{"fmt ", f}, {"data", Bytes(6, 0)}});
                     }(),
                     "unsupported PCM format: 1 channel(s), 8000 Hz, 16 bits, block align 3"});
    cases.push_back({"ExtraBytesPastTheFormatChunk",
                     [] {
                         Bytes f = Gsm8k();
                         WriteLE16(f.data() + 16, 200);
                         return Riff({{"fmt ", f}, {"data", Bytes(65, 0)}});
                     }(),
                     "says it has 200 extra bytes, its chunk holds 2"});
    cases.push_back({"GsmWithAWrongBlock",
                     [] {
                         Bytes f = Gsm8k();
                         WriteLE16(f.data() + 12, 64);
                         return Riff({{"fmt ", f}, {"data", Bytes(64, 0)}});
                     }(),
                     "unsupported format: tag 0x0031 (GSM 6.10)"});
    cases.push_back({"UnknownTag",
                     [] {
                         Bytes f = Gsm8k();
                         WriteLE16(f.data(), 0x0055);
                         return Riff({{"fmt ", f}, {"data", Bytes(65, 0)}});
                     }(),
                     "unsupported format: tag 0x0055"});
    cases.push_back(
        {"ShortFormatChunk", Riff({{"fmt ", Bytes(10, 1)}, {"data", Bytes(4, 0)}}), "the format chunk has 10 bytes"});
    cases.push_back({"ExtensibleOfFloat", Riff({{"fmt ", Extensible(16, 3)}, {"data", Bytes(8, 0)}}),
                     "unsupported extensible format (sub-format 0x0003)"});
    cases.push_back({"ExtensibleWithMoreValidBitsThanSamples", Riff({{"fmt ", Extensible(20)}, {"data", Bytes(8, 0)}}),
                     "20 valid bits in samples of 16"});
    cases.push_back({"CompressedFormatCutInsideItsExtraSize",
                     [] {
                         Bytes f = Gsm8k();
                         f.resize(17);
                         return Riff({{"fmt ", f}, {"data", Bytes(65, 0)}});
                     }(),
                     "the format chunk has 17 bytes, cut inside its extra size"});
    cases.push_back({"NoFormatChunk", Riff({{"data", Bytes(8, 0)}}), "no format chunk"});
    cases.push_back({"NoDataChunk", Riff({{"fmt ", Pcm16Mono8k()}}), "no data chunk"});
    cases.push_back({"TwoFormatChunks", Riff({{"fmt ", Pcm16Mono8k()}, {"fmt ", Gsm8k()}, {"data", Bytes(8, 0)}}),
                     "two format chunks"});
    return cases;
}

TEST(WavParse, RefusesDamagedFilesWithTheirReason) {
    for (const TDamaged& c : DamagedFiles()) {
        TWavInfo info;
        std::string error;
        EXPECT_FALSE(Parse(c.File, info, error)) << c.Name;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << c.Name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.Name;
    }
}

TEST(WavParse, RefusesEveryTruncationOfAGoodFile) {
    // Every prefix of a sound compressed file, each in a buffer of exactly its size.
    Bytes fact(4, 0);
    Bytes file =
        Riff({{"fmt ", AcmStandardFormats(WAVE_FORMAT_IMA_ADPCM)[0]}, {"fact", fact}, {"data", Bytes(512, 3)}});
    for (std::size_t n = 0; n < file.size(); ++n) {
        TWavInfo info;
        std::string error;
        EXPECT_FALSE(Parse(Bytes(file.begin(), file.begin() + std::ptrdiff_t(n)), info, error)) << n;
    }
}

TEST(WavWriter, FinishedFileHoldsTheAudioAndItsSizes) {
    auto path = std::filesystem::temp_directory_path() / ("tolvane-wav-" + std::to_string(::getpid()) + ".wav");
    Bytes audio(65 * 5, 9);
    {
        TWavWriter w;
        w.Create(path.string(), Gsm8k());
        ASSERT_TRUE(w.Append(audio.data(), 65 * 2));
        ASSERT_TRUE(w.Append(audio.data() + 130, 65 * 3));
        w.Finish();
    }
    std::ifstream in(path, std::ios::binary);
    Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(file, info, error)) << error;
    EXPECT_EQ(info.DataSize, audio.size());
    EXPECT_EQ(info.FactSamples, 5u * 320);
    EXPECT_EQ(Bytes(file.begin() + std::ptrdiff_t(info.DataOffset),
                    file.begin() + std::ptrdiff_t(info.DataOffset + info.DataSize)),
              audio);
    EXPECT_EQ(file.size() % 2, 0u);  // the odd data chunk is padded
}

TEST(WavWriter, PathThatCannotBeWrittenFailsAtCreateNamingIt) {
    TWavWriter w;
    try {
        w.Create("/nonexistent-folder/x.wav", Pcm16Mono8k());
        FAIL() << "created";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent-folder/x.wav: cannot create: No such file or directory");
    }
}

}  // namespace
