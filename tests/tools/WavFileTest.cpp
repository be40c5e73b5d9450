// The WAV parser and writer of the tools: files others write, and damaged or hostile ones,
// which are refused with a reason and never read past their bytes (each case is parsed
// from a buffer of exactly its size, so the sanitizer build sees any read beyond it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cmath>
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

// Overwrites four bytes in place, low byte first, so the buffer must already reach At + 4. The
// cases below use it to falsify a size after the file has been built with the right one.
void Put32(Bytes& B, std::size_t At, std::uint32_t V) {
    WriteLE32(B.data() + At, V);
}
// Adds one chunk: four characters of id, the little-endian body size, the body. Id must have at
// least four characters, since exactly four are copied; hence the trailing space in "fmt ".
void Append(Bytes& B, const char* Id, const Bytes& Body, bool Pad = true) {
    B.insert(B.end(), Id, Id + 4);
    std::uint8_t size[4];
    WriteLE32(size, std::uint32_t(Body.size()));
    B.insert(B.end(), size, size + 4);
    B.insert(B.end(), Body.begin(), Body.end());
    // RIFF chunks start on even offsets. The pad byte is not counted in the chunk's own size, so a
    // reader has to skip it by itself: a 15-byte body says 15 and takes 16.
    if (Pad && (Body.size() & 1)) B.push_back(0);
}
// A RIFF WAVE file of the given chunks, its RIFF size right.
Bytes Riff(const std::vector<std::pair<const char*, Bytes>>& Chunks) {
    // Bytes 4 to 7 hold the RIFF size, which is known only once the chunks are in, so they start
    // at zero.
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& [id, body] : Chunks) Append(b, id, body);
    // The RIFF size leaves out the id and the size field themselves, hence the 8. It does count
    // pad bytes, as those are in the buffer by now.
    Put32(b, 4, std::uint32_t(b.size() - 8));
    return b;
}

// The plain format block is 18 bytes long, its extra size included. With it first in a file, the
// fmt chunk starts at byte 12, the data chunk at 38 and the audio at 46; the offsets written out
// in the tests below rest on this.
Bytes Pcm16Mono8k() {
    return MakePcmFormat(8000, 1, 16);
}
// The first GSM format the codec lists: 20 bytes, being the 18 of the base block and 2 extra ones.
// Its blocks are 65 bytes, and each stands for 320 samples.
Bytes Gsm8k() {
    return AcmStandardFormats(WAVE_FORMAT_GSM610)[0];
}
// 8 kHz stereo 16-bit PCM as WAVE_FORMAT_EXTENSIBLE, with ValidBits valid bits.
Bytes Extensible(unsigned ValidBits, WORD SubTag = WAVE_FORMAT_PCM) {
    // The result has 40 bytes: the 18-byte block with its tag and extra size replaced, then 22
    // extra bytes. The container stays at 16 bits a sample whatever ValidBits says, which lets a
    // caller ask for a contradiction such as 20 valid bits in 16.
    Bytes f = MakePcmFormat(8000, 2, 16);
    WriteLE16(f.data(), WAVE_FORMAT_EXTENSIBLE);
    WriteLE16(f.data() + 16, 22);
    // Two bytes of valid bits, four of channel mask (3, front left and right), then the 16-byte
    // sub-format GUID. The GUID's first two bytes carry an ordinary format tag and the rest is the
    // same for such tags, so writing SubTag at offset 6 is enough to choose the sub-format.
    Bytes extra = {0,    0,    3,    0,    0,    0,    0,    0,    0x00, 0x00, 0x00,
                   0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    WriteLE16(extra.data(), WORD(ValidBits));
    WriteLE16(extra.data() + 6, SubTag);
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// Parses a complete file. The optional last argument of ParseWav, which tells whether more bytes
// could help, is left out here; the tests about streams call ParseWav directly to see it.
bool Parse(const Bytes& File, TWavInfo& Info, std::string& Error) {
    // A copy of exactly the file's size: nothing beyond it is addressable without notice.
    std::vector<std::uint8_t> exact(File.begin(), File.end());
    // An empty vector may return a null or a non-null pointer from data(), so null is passed
    // explicitly to make the empty case the same on each library.
    return ParseWav(exact.empty() ? nullptr : exact.data(), exact.size(), Info, Error);
}

TEST(WavParse, ReadsPcmWithTheChunksOtherWritersAdd) {
    Bytes audio(100, 7);
    // The body is 15 bytes, so the chunk ends on a pad byte and the fmt chunk starts at 12 + 8 +
    // 16 = 36. A parser that forgot the pad would look for it at 35 and find no chunk id there.
    Bytes list = {'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T', 3, 0, 0, 0, 'h', 'i', 0};  // odd: padded
    Bytes file = Riff({{"LIST", list}, {"fmt ", Pcm16Mono8k()}, {"data", audio}});
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(file, info, error)) << error;
    EXPECT_EQ(info.Format, Pcm16Mono8k());
    EXPECT_EQ(info.DataSize, 100u);
    // DataOffset counts from the start of the file, so it can be applied to this buffer although
    // Parse worked on a copy.
    EXPECT_EQ(std::memcmp(file.data() + info.DataOffset, audio.data(), audio.size()), 0);
    EXPECT_FALSE(info.HasFact);
}

// The 40-byte extensible block has to come back as the 18-byte plain one, so code after the parser
// sees a single form of PCM. The block align of 4 is two channels of two bytes.
TEST(WavParse, PcmExtensibleBecomesPlainPcm) {
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(Riff({{"fmt ", Extensible(16)}, {"data", Bytes(8, 0)}}), info, error)) << error;
    EXPECT_EQ(info.Format, MakePcmFormat(8000, 2, 16));
    EXPECT_EQ(info.Fields.BlockAlign, 4);
}

TEST(WavParse, CompressedFormatKeepsItsBlockAndLeavesOutAPartialBlock) {
    Bytes fact(4, 0);
    // Two GSM blocks of 320 samples make the 640 the fact chunk says.
    WriteLE32(fact.data(), 640);
    // A fmt chunk longer than its block (some writers pad it): the block is 18 + cbSize.
    Bytes fmt = Gsm8k();
    fmt.push_back(0);
    fmt.push_back(0);
    TWavInfo info;
    std::string error;
    // The data chunk has 140 bytes, of which two blocks of 65 are whole. The 10 left over are
    // dropped, giving the 130 expected below, since a codec cannot decode part of a block.
    ASSERT_TRUE(Parse(Riff({{"fmt ", fmt}, {"fact", fact}, {"data", Bytes(65 * 2 + 10, 1)}}), info, error)) << error;
    EXPECT_EQ(info.Format, Gsm8k());
    EXPECT_EQ(info.DataSize, 130u);
    EXPECT_TRUE(info.HasFact);
    EXPECT_EQ(info.FactSamples, 640u);
}

// A round trip through the writer's header and the parser. It takes its formats from the codec's
// own lists, so a format added there is tested here without a change to this test.
TEST(WavParse, TheWritersHeaderParsesBackForEveryStandardFormat) {
    for (const auto& tag : AcmFormatTags())
        for (const auto& format : AcmStandardFormats(tag.Tag)) {
            TWaveFormat f;
            ASSERT_TRUE(ReadWaveFormat(format.data(), format.size(), f));
            // WavHeader is told the audio's size in advance, and the audio itself, three blocks of
            // zeros, is then added behind it.
            Bytes file = WavHeader(format, 3 * f.BlockAlign);
            file.resize(file.size() + 3 * f.BlockAlign, 0);
            // The audio can have an odd length, as with three GSM blocks of 65 bytes, 195 in all;
            // the pad byte is the caller's to add, because WavHeader returns only what stands
            // before the audio.
            if (file.size() & 1) file.push_back(0);
            TWavInfo info;
            std::string error;
            ASSERT_TRUE(Parse(file, info, error)) << tag.Name << ": " << error;
            EXPECT_EQ(info.Format, format) << tag.Name;
            EXPECT_EQ(info.DataSize, 3u * f.BlockAlign) << tag.Name;
            // Plain PCM gets no fact chunk, as its sample count follows from its size; the other
            // tags get one, and its count must agree with WavSampleFrames.
            EXPECT_EQ(info.HasFact, tag.Tag != WAVE_FORMAT_PCM) << tag.Name;
            if (info.HasFact) {
                EXPECT_EQ(info.FactSamples, WavSampleFrames(format, 3 * f.BlockAlign)) << tag.Name;
            }
        }
}

// One refused file. Name labels a failure in the output, and Reason need only be a part of the
// error, so a case can leave out text it does not want to pin down.
struct TDamaged {
    const char* Name;
    Bytes File;
    const char* Reason;  // what the one-line error says
};

// Most cases start from one sound file of 62 bytes: 12 of RIFF header, 26 of fmt chunk, 8 of data
// chunk header and 16 of audio. Each changes as little as it can, so that the error comes from
// that change and not from another.
std::vector<TDamaged> DamagedFiles() {
    const Bytes good = Riff({{"fmt ", Pcm16Mono8k()}, {"data", Bytes(16, 0)}});
    std::vector<TDamaged> cases;
    cases.push_back({"Empty", {}, "not a WAV file (it is empty)"});
    cases.push_back({"Text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'},
                     "not a WAV file (no RIFF header)"});
    cases.push_back({"RiffOfAnotherType",
                     [&] {
                         Bytes b = good;
                         std::memcpy(b.data() + 8, "AVI ", 4);
                         return b;
                     }(),
                     "RIFF file of type \"AVI \""});
    // The fmt chunk's body starts at byte 20, so cutting the file at 30 leaves 10 of its 18 bytes.
    cases.push_back({"CutInsideTheFormatChunk", Bytes(good.begin(), good.begin() + 30),
                     "truncated: chunk \"fmt \" at byte 12 says 18 bytes, 10 follow"});
    cases.push_back({"TruncatedInAChunkHeader",
                     [&] {
                         // Keeps 41 bytes: everything up to the data chunk at 38, and 3 bytes of
                         // its 8-byte header. The RIFF size is then corrected to 33, so the file
                         // agrees with itself and the 3 stray bytes are the only thing wrong.
                         Bytes b(good.begin(), good.begin() + 12 + 8 + 18 + 3);
                         Put32(b, 4, std::uint32_t(b.size() - 8));
                         return b;
                     }(),
                     "stray bytes at byte 38"});
    // The data chunk runs past the RIFF chunk's end, which is inside the file: the sizes
    // disagree, and neither is a streamed one.
    cases.push_back({"DataChunkPastTheRiffEnd",
                     [&] {
                         Bytes b = good;
                         // Sixteen bytes of audio and four of size back from the end is byte 42,
                         // the data chunk's size. The RIFF size still ends the RIFF chunk at 62,
                         // while the 8 bytes added next make the file 70 long.
                         Put32(b, b.size() - 16 - 4, 0xFFFFFFFFu);
                         b.resize(b.size() + 8, 0);
                         return b;
                     }(),
                     "chunk \"data\" at byte 38 says 4294967295 bytes, the RIFF chunk ends after 16"});
    cases.push_back({"FormatChunkPastTheEnd",
                     [&] {
                         Bytes b = good;
                         // Byte 16 is the fmt chunk's size field. The value is just under 2^31, so
                         // it tests a size that a signed 32-bit sum with the chunk's offset could
                         // not hold.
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
                         // One channel of 16 bits needs a block align of 2. The audio is 6 bytes,
                         // a multiple of the false 3, so its length gives no other ground for
                         // refusal.
                         WriteLE16(f.data() + 12, 3);
                         return Riff({{"fmt ", f}, {"data", Bytes(6, 0)}});
                     }(),
                     "unsupported PCM format: 1 channel(s), 8000 Hz, 16 bits, block align 3"});
    cases.push_back({"ExtraBytesPastTheFormatChunk",
                     [] {
                         Bytes f = Gsm8k();
                         // Offset 16 is the extra size. The chunk has 20 bytes, 18 of them the
                         // base block, so 2 is what it really holds.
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
                     "unsupported format: GSM 6.10 (tag 0x0031) in blocks of 64 bytes: its blocks are 65"});
    cases.push_back({"UnknownTag",
                     [] {
                         Bytes f = Gsm8k();
                         WriteLE16(f.data(), 0x0055);
                         return Riff({{"fmt ", f}, {"data", Bytes(65, 0)}});
                     }(),
                     "unsupported format: tag 0x0055"});
    cases.push_back(
        {"ShortFormatChunk", Riff({{"fmt ", Bytes(10, 1)}, {"data", Bytes(4, 0)}}), "the format chunk has 10 bytes"});
    // The extensible form is accepted for PCM and floating point in these tests; a sub-format of 6
    // is refused even though plain A-Law with tag 6 parses.
    cases.push_back({"ExtensibleOfALaw", Riff({{"fmt ", Extensible(16, 6)}, {"data", Bytes(8, 0)}}),
                     "unsupported extensible format (sub-format 0x0006 (CCITT A-Law))"});
    cases.push_back({"FloatOf16Bits",
                     [] {
                         Bytes f = MakePcmFormat(8000, 1, 16);
                         // Only the tag is changed to 3, floating point; the 16 bits stay, and
                         // samples of that kind are read in 32 and 64 bits.
                         WriteLE16(f.data(), 3);
                         return Riff({{"fmt ", f}, {"data", Bytes(8, 0)}});
                     }(),
                     "unsupported floating-point format: 1 channel(s), 8000 Hz, 16 bits, block align 2"});
    cases.push_back({"Rf64WithoutDs64",
                     [&] {
                         // The 32-bit sizes in this file are still right, yet it is refused: the
                         // RF64 id promises a ds64 chunk, and the parser insists on it.
                         Bytes b = good;
                         std::memcpy(b.data(), "RF64", 4);
                         return b;
                     }(),
                     "an RF64 file without its ds64 chunk"});
    // A recorder killed before it came back to its sizes: the audio is behind the end they give.
    cases.push_back({"SizesNeverFilledIn",
                     [] {
                         // A header made for no audio, with 1600 bytes behind it. An empty data
                         // chunk with nothing after it is accepted, as AnEmptyDataChunkIsNoAudio
                         // shows; it is the bytes that follow that make this an error.
                         Bytes b = WavHeader(Pcm16Mono8k(), 0);
                         b.resize(b.size() + 1600, 1);
                         return b;
                     }(),
                     "the data chunk at byte 38 says 0 bytes and 1600 bytes follow it: the file's sizes were never "
                     "filled in"});
    cases.push_back({"RiffAndDataSizesOfZero",
                     [] {
                         Bytes b = WavHeader(Pcm16Mono8k(), 0);
                         // The same recording with the RIFF size at zero as well. A zero RIFF size
                         // by itself is tolerated when the data size is right, so the error still
                         // has to come from the data chunk.
                         Put32(b, 4, 0);
                         b.resize(b.size() + 1600, 1);
                         return b;
                     }(),
                     "the data chunk at byte 38 says 0 bytes and 1600 bytes follow it"});
    cases.push_back({"ExtensibleWithMoreValidBitsThanSamples", Riff({{"fmt ", Extensible(20)}, {"data", Bytes(8, 0)}}),
                     "20 valid bits in samples of 16"});
    cases.push_back({"CompressedFormatCutInsideItsExtraSize",
                     [] {
                         Bytes f = Gsm8k();
                         // The extra size takes bytes 16 and 17, so a block of 17 bytes holds one
                         // half of it. It is neither a 16-byte block without the field nor one
                         // with it.
                         f.resize(17);
                         return Riff({{"fmt ", f}, {"data", Bytes(65, 0)}});
                     }(),
                     "the format chunk has 17 bytes, cut inside its extra size"});
    cases.push_back({"NoFormatChunk", Riff({{"data", Bytes(8, 0)}}), "no format chunk"});
    // Sizes of zero that are not the audio's: the chunks are read to the end of the file.
    cases.push_back({"RiffSizeOfZeroWithoutAFormat",
                     [] {
                         Bytes b = Riff({{"data", Bytes(8, 0)}});
                         Put32(b, 4, 0);
                         return b;
                     }(),
                     "no format chunk"});
    cases.push_back({"NoDataChunk", Riff({{"fmt ", Pcm16Mono8k()}}), "no data chunk"});
    cases.push_back({"TwoFormatChunks", Riff({{"fmt ", Pcm16Mono8k()}, {"fmt ", Gsm8k()}, {"data", Bytes(8, 0)}}),
                     "two format chunks"});
    return cases;
}

// ParseWav's last argument tells a stream's reader whether to wait for more bytes. If it stayed
// true for these inputs, the reader would go on collecting a stream that can never parse.
TEST(WavParse, WhatIsWrongBeforeTheAudioIsNotWaitedForInAStream) {
    // More bytes cannot mend these: a stream of them is refused at once. The RIFF sizes
    // are a stream's, running on past what has come.
    std::vector<Bytes> wrong = {
        Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'},
        Riff({{"fmt ", Bytes(10, 1)}}),
        Riff({{"fmt ", Pcm16Mono8k()}, {"fmt ", Pcm16Mono8k()}}),
    };
    // Starts at 1 because the first entry is plain text without a RIFF size to change. The large
    // size makes the others look unfinished, so a parser that judged by the length alone would ask
    // for more.
    for (std::size_t i = 1; i < wrong.size(); ++i) Put32(wrong[i], 4, 0x7FFFF024u);
    for (const Bytes& b : wrong) {
        TWavInfo info;
        std::string error;
        // Set to true beforehand, so the check below passes only if ParseWav clears it.
        bool more = true;
        EXPECT_FALSE(ParseWav(b.data(), b.size(), info, error, &more));
        EXPECT_FALSE(more) << error;
    }
}

// Besides the reason, the error must be free of line breaks, because it is meant to be shown as
// one line.
TEST(WavParse, RefusesDamagedFilesWithTheirReason) {
    for (const TDamaged& c : DamagedFiles()) {
        TWavInfo info;
        std::string error;
        EXPECT_FALSE(Parse(c.File, info, error)) << c.Name;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << c.Name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.Name;
    }
}

TEST(WavParse, EveryTruncationIsRefusedInTheHeaderAndPlaysWhatIsThereInTheAudio) {
    // Every prefix of a sound compressed file, each in a buffer of exactly its size: cut
    // before the audio begins, it is refused; cut inside the audio, its whole blocks play.
    Bytes fact(4, 0);
    Bytes file =
        Riff({{"fmt ", AcmStandardFormats(WAVE_FORMAT_IMA_ADPCM)[0]}, {"fact", fact}, {"data", Bytes(512, 3)}});
    // The audio is the last 512 bytes of the file and needs no pad, so this is the offset where it
    // begins. It is also the shortest prefix that parses, with no audio at all.
    const std::size_t audio = file.size() - 512;
    // The whole file is left out of the loop, which is why CutShort can be expected for each
    // prefix that parses.
    for (std::size_t n = 0; n < file.size(); ++n) {
        TWavInfo info;
        std::string error;
        Bytes prefix(file.begin(), file.begin() + std::ptrdiff_t(n));
        bool more = false;
        const bool parsed = ParseWav(prefix.empty() ? nullptr : prefix.data(), prefix.size(), info, error, &more);
        EXPECT_EQ(parsed, n >= audio) << n << ": " << error;
        // A stream read this far may yet parse once more of it has come.
        EXPECT_EQ(more, !parsed) << n << ": " << error;
        if (!parsed) continue;
        EXPECT_EQ(info.DataOffset, audio);
        // Blocks are 256 bytes and integer division rounds down to whole ones: with 300 bytes of
        // audio present, 300 / 256 * 256 gives 256. DeclaredSize keeps the 512 the chunk says.
        EXPECT_EQ(info.DataSize, (n - audio) / 256 * 256) << n;
        EXPECT_TRUE(info.CutShort) << n;
        EXPECT_TRUE(info.SizeKnown);
        EXPECT_EQ(info.DeclaredSize, 512u);
    }
}

TEST(WavParse, CutShortSaysWhatIsThereAndWhatWasSaid) {
    Bytes file = Riff({{"fmt ", Pcm16Mono8k()}, {"data", Bytes(32000, 0)}});
    // Of 32000 bytes 19999 are left, and the odd last byte is half a sample, so 19998 play. At
    // 16000 bytes a second that is 1.2499 s, shown as 1.25, against the 2.00 s declared.
    file.resize(file.size() - 12000 - 1);  // a partial frame at the end too
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(file, info, error)) << error;
    EXPECT_TRUE(info.CutShort);
    EXPECT_EQ(info.DataSize, 19998u);
    EXPECT_EQ(WavCutShortNote(info, info.DataSize),
              "cut short: it holds 1.25 s of the 2.00 s its data chunk says; "
              "that much plays");
    // A file whole but for a pad byte, or chunks after the audio cut off, lost no sound.
    Bytes odd = Riff({{"fmt ", MakePcmFormat(8000, 1, 8)}, {"data", Bytes(101, 0x80)}, {"LIST", Bytes(40, 0)}});
    // The LIST chunk takes 48 bytes at the end, after the audio's pad byte. Cutting 0 leaves the
    // file whole, 30 cuts inside the LIST body, 48 removes that chunk exactly, and 49 takes the
    // pad byte too. The 101 bytes of audio are there in each case.
    for (std::size_t cut : {std::size_t(0), std::size_t(30), std::size_t(48), std::size_t(49)}) {
        // The same info is used again after a parse that set CutShort, so these checks also need
        // ParseWav to reset what an earlier call left in it.
        ASSERT_TRUE(Parse(Bytes(odd.begin(), odd.end() - std::ptrdiff_t(cut)), info, error)) << cut << ": " << error;
        EXPECT_FALSE(info.CutShort) << cut;
        EXPECT_EQ(info.DataSize, 101u) << cut;
    }
}

// What streaming writers put where the sizes go, when they cannot come back to them.
TEST(WavParse, StreamedSizesRunToTheEndOfTheFile) {
    struct TCase {
        const char* Writer;
        std::uint32_t Riff, Data;
    };
    // The first three put placeholders in both size fields. The fourth has a right RIFF size, 46 -
    // 8 + 1001 = 1039, and a placeholder only for the data; the last has the opposite, and its
    // data size of 1000 is to be believed.
    const TCase cases[] = {{"arecord", 0x80000024u, 0x80000000u},
                           {"sox", 0x7FFFF024u, 0x7FFFF000u},
                           {"ffmpeg", 0xFFFFFFFFu, 0xFFFFFFFFu},
                           {"a data size alone", 38 + 1001, 0xFFFFFFFFu},
                           {"a RIFF size never filled in", 0, 1000}};
    for (const TCase& c : cases) {
        Bytes file = Riff({{"fmt ", Pcm16Mono8k()}, {"data", Bytes(1001, 5)}});
        Put32(file, 4, c.Riff);
        // Byte 42 is the data chunk's size field: 12 of RIFF header, 26 of fmt chunk and 4 of id.
        Put32(file, 42, c.Data);
        file.pop_back();  // the pad byte
        TWavInfo info;
        std::string error;
        ASSERT_TRUE(Parse(file, info, error)) << c.Writer << ": " << error;
        EXPECT_EQ(info.DataOffset, 46u) << c.Writer;
        // There are 1001 bytes of audio. Where the size is a placeholder they run to the end of
        // the file and are rounded down to whole 2-byte samples; in the last case 1000 is the
        // declared size, and the byte after it is no reason to refuse the file.
        EXPECT_EQ(info.DataSize, 1000u) << c.Writer;
        EXPECT_FALSE(info.CutShort) << c.Writer;
        EXPECT_EQ(info.SizeKnown, c.Data == 1000) << c.Writer;
    }
}

// RF64 as ffmpeg writes it: the 32-bit sizes stand for the ds64 chunk's, which may hold
// more than 32 bits; streamed, the ds64 chunk is left at zero.
TEST(WavParse, Rf64ReadsItsSizesFromTheDs64Chunk) {
    // Builds an RF64 file with the given 64-bit sizes in its ds64 chunk, whatever the amount of
    // audio really there. A LIST chunk follows the audio to show where the parser takes the audio
    // to end.
    auto rf64 = [](std::uint64_t RiffSize, std::uint64_t DataSize, std::size_t Audio) {
        // The 28 bytes are the RIFF size, the data size and the sample count of 8 bytes each, and
        // a 4-byte table length. Only the first two are filled in; the others stay zero.
        Bytes ds64(28, 0);
        for (int i = 0; i < 8; ++i) {
            ds64[std::size_t(i)] = std::uint8_t(RiffSize >> (8 * i));
            ds64[std::size_t(8 + i)] = std::uint8_t(DataSize >> (8 * i));
        }
        Bytes b = Riff({{"ds64", ds64}, {"fmt ", Pcm16Mono8k()}, {"data", Bytes(Audio, 2)}, {"LIST", Bytes(6, 0)}});
        std::memcpy(b.data(), "RF64", 4);
        Put32(b, 4, 0xFFFFFFFFu);
        // Byte 78, the data chunk's 32-bit size: after the RIFF header, the ds64 chunk of 36
        // bytes, the fmt chunk of 26 and the data id.
        Put32(b, 12 + 8 + 28 + 8 + 18 + 4, 0xFFFFFFFFu);
        return b;
    };
    TWavInfo info;
    std::string error;
    // The file's length does not depend on the sizes written into it, so a first build with zeros
    // gives the right RIFF size for the second.
    const std::uint64_t riff = rf64(0, 0, 600).size() - 8;
    Bytes whole = rf64(riff, 600, 600);
    ASSERT_TRUE(Parse(whole, info, error)) << error;
    EXPECT_EQ(info.DataOffset, 12u + 36 + 26 + 8);
    EXPECT_EQ(info.DataSize, 600u);
    EXPECT_TRUE(info.SizeKnown);
    EXPECT_FALSE(info.CutShort);
    // Streamed: the ds64 chunk's sizes are 0, and the audio runs to the end (the LIST too).
    ASSERT_TRUE(Parse(rf64(0, 0, 600), info, error)) << error;
    // With no size to stop at, the 14 bytes of the LIST chunk, 8 of header and 6 of body, count as
    // audio.
    EXPECT_EQ(info.DataSize, 600u + 14);
    EXPECT_FALSE(info.SizeKnown);
    // More than 32 bits of audio said, far less there: cut short.
    ASSERT_TRUE(Parse(rf64(std::uint64_t(5) << 32, std::uint64_t(5) << 32, 600), info, error)) << error;
    EXPECT_TRUE(info.CutShort);
    // 5 << 32 is 21474836480. Its low 32 bits are zero, so a size narrowed to 32 bits anywhere on
    // the way would come out as 0 here.
    EXPECT_EQ(info.DeclaredSize, std::uint64_t(5) << 32);
    // A ds64 chunk too short for its sizes.
    Bytes shortDs64 = Riff({{"ds64", Bytes(20, 0)}, {"fmt ", Pcm16Mono8k()}, {"data", Bytes(4, 0)}});
    std::memcpy(shortDs64.data(), "RF64", 4);
    EXPECT_FALSE(Parse(shortDs64, info, error));
    EXPECT_EQ(error, "the ds64 chunk of 20 bytes has 20 of the 28 it needs");
}

// A floating-point format block of Bits, plain (tag 3) or WAVE_FORMAT_EXTENSIBLE.
Bytes FloatFormat(unsigned Channels, unsigned Bits, bool AsExtensible) {
    Bytes f = MakePcmFormat(44100, Channels, Bits);
    if (!AsExtensible) {
        WriteLE16(f.data(), WAVE_FORMAT_IEEE_FLOAT);
        return f;
    }
    Bytes e = Extensible(Bits, WAVE_FORMAT_IEEE_FLOAT);
    // Copies the fields from the channel count up to and including the bits per sample, bytes 2 to
    // 15. The tag before them and the extra size after them must stay those of the extensible
    // block.
    std::copy(f.begin() + 2, f.begin() + 16, e.begin() + 2);
    return e;
}

// The parser reports the format that will be played, 32-bit PCM, while Samples and FileBlockAlign
// describe what is in the file. DataSize counts file bytes: three stereo frames of 64-bit samples
// are 48 bytes, though they play as 24.
TEST(WavParse, FloatBecomes32BitPcmAtTheSameLevel) {
    for (unsigned bits : {32u, 64u})
        for (bool extensible : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (extensible ? " extensible" : " tag 3"));
            TWavInfo info;
            std::string error;
            ASSERT_TRUE(Parse(Riff({{"fmt ", FloatFormat(2, bits, extensible)}, {"data", Bytes(bits / 8 * 2 * 3, 0)}}),
                              info, error))
                << error;
            EXPECT_EQ(info.Format, MakePcmFormat(44100, 2, 32));
            EXPECT_EQ(info.Samples, bits == 32 ? TWavSamples::Float32 : TWavSamples::Float64);
            EXPECT_EQ(info.FileBlockAlign, bits / 8 * 2);
            EXPECT_EQ(info.DataSize, bits / 8 * 2 * 3);
        }
    // Full scale is 2^31: half of it is exactly 2^30. Beyond full scale and NaN cannot be played.
    const double values[] = {0.5, -0.5, -1.0, 1.0, 2.0, -3.0, 1e-9, std::nan("")};
    // 1.0 would be 2^31, one more than an int32 holds, so it becomes INT32_MAX, whereas -1.0 fits
    // exactly as INT32_MIN. 1e-9 times 2^31 is about 2.15 and gives 2. Values beyond full scale
    // stop at the nearer limit, and NaN becomes silence.
    const std::int32_t expected[] = {1 << 30, -(1 << 30), INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 2, 0};
    for (unsigned bits : {32u, 64u}) {
        TWavInfo info;
        std::string error;
        // Parsed only to get an info that describes such samples; the samples to convert are built
        // separately below, not taken from this file.
        ASSERT_TRUE(Parse(Riff({{"fmt ", FloatFormat(1, bits, false)}, {"data", Bytes(bits / 8, 0)}}), info, error));
        Bytes in;
        for (double v : values) {
            std::uint8_t b[8];
            if (bits == 32) {
                WriteLE32(b, std::bit_cast<std::uint32_t>(float(v)));
            } else {
                const auto u = std::bit_cast<std::uint64_t>(v);
                WriteLE32(b, std::uint32_t(u));
                WriteLE32(b + 4, std::uint32_t(u >> 32));
            }
            in.insert(in.end(), b, b + bits / 8);
        }
        Bytes out(std::size(values) * 4);
        // The result is the number of bytes written, 4 for each sample whichever width came in: 8
        // samples of 64 bits are 64 bytes in and 32 out.
        ASSERT_EQ(WavConvert(info, in.data(), in.size(), out.data()), out.size());
        for (std::size_t i = 0; i < std::size(values); ++i)
            EXPECT_EQ(std::int32_t(ReadLE32(out.data() + 4 * i)), expected[i]) << bits << " bits, " << values[i];
    }
}

// ffmpeg's ADPCM: a fixed nAvgBytesPerSec of 16000 whatever the rate. The rate is what the
// block and its samples make of nSamplesPerSec.
TEST(WavParse, AdpcmTakesItsRateFromTheBlockNotFromAvgBytesPerSec) {
    for (WORD tag : {WAVE_FORMAT_IMA_ADPCM, WAVE_FORMAT_ADPCM})
        for (unsigned rate : {8000u, 11025u, 22050u, 44100u, 48000u})
            for (unsigned channels : {1u, 2u}) {
                SCOPED_TRACE(std::to_string(tag) + " " + std::to_string(rate) + " " + std::to_string(channels));
                Bytes f = AcmStandardFormats(tag)[0];
                const unsigned align = 1024;
                // Each channel's block header takes 4 bytes in IMA ADPCM and holds 1 sample, or 7
                // bytes in Microsoft ADPCM and holds 2. The other bytes have two 4-bit samples
                // each. In mono, 1024 bytes give 1020 * 2 + 1 = 2041 and 1017 * 2 + 2 = 2036
                // samples.
                const unsigned spb = tag == WAVE_FORMAT_IMA_ADPCM ? (align - 4 * channels) * 2 / channels + 1
                                                                  : (align - 7 * channels) * 2 / channels + 2;
                WriteLE16(f.data() + 2, WORD(channels));
                WriteLE32(f.data() + 4, rate);
                WriteLE32(f.data() + 8, 16000);
                WriteLE16(f.data() + 12, WORD(align));
                // The samples per block must match the block align set above, as the parser
                // refuses a block whose count does not fit its size.
                WriteLE16(f.data() + 18, WORD(spb));
                TWavInfo info;
                std::string error;
                ASSERT_TRUE(Parse(Riff({{"fmt ", f}, {"data", Bytes(align * 4, 0)}}), info, error)) << error;
                // Rounded to the nearest by adding half the divisor. For IMA ADPCM at 8000 Hz in
                // mono, (8000 * 1024 + 1020) / 2041 is 4014 bytes a second, where the file says
                // 16000.
                EXPECT_EQ(info.Fields.AvgBytesPerSec, (rate * align + spb / 2) / spb);
                EXPECT_EQ(info.Fields.SamplesPerSec, rate);
            }
}

// What is wrong with a compressed block the codec refuses, in its own field.
TEST(WavParse, RefusedCompressedFormatsSayWhichFieldIsAtFault) {
    // One field of a standard format changed to a bad value. Bytes is the width of the field at
    // offset At, 2 or 4, and decides how Value is written.
    struct TCase {
        WORD Tag;
        std::size_t At;  // the field's offset, and its value
        unsigned Bytes, Value;
        const char* Reason;
    };
    const TCase cases[] = {
        {WAVE_FORMAT_IMA_ADPCM, 4, 4, 96000, "IMA ADPCM (tag 0x0011) at 96000 Hz: it is decoded at 8000 to 48000 Hz"},
        {WAVE_FORMAT_IMA_ADPCM, 2, 2, 6, "IMA ADPCM (tag 0x0011) of 6 channels: it is decoded in mono and stereo"},
        {WAVE_FORMAT_IMA_ADPCM, 12, 2, 300, "in blocks of 300 bytes: it is decoded in blocks of 256 to 2048 bytes"},
        {WAVE_FORMAT_IMA_ADPCM, 18, 2, 500, "of 500 samples a block: its blocks of 256 bytes hold 505"},
        {WAVE_FORMAT_IMA_ADPCM, 14, 2, 3, "of 3 bits a sample: its samples are 4"},
        {WAVE_FORMAT_ADPCM, 22, 2, 300, "ADPCM (tag 0x0002) with predictor coefficients of its own"},
        {WAVE_FORMAT_ALAW, 12, 2, 2, "CCITT A-Law (tag 0x0006) in blocks of 2 bytes: its blocks are a byte a channel"},
        {WAVE_FORMAT_GSM610, 2, 2, 2, "GSM 6.10 (tag 0x0031) of 2 channels: it is decoded in mono"},
    };
    for (const TCase& c : cases) {
        Bytes f = AcmStandardFormats(c.Tag)[0];
        if (c.Bytes == 2)
            WriteLE16(f.data() + c.At, WORD(c.Value));
        else
            WriteLE32(f.data() + c.At, c.Value);
        TWavInfo info;
        std::string error;
        EXPECT_FALSE(Parse(Riff({{"fmt ", f}, {"data", Bytes(2048, 0)}}), info, error)) << c.Reason;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
        // rfind with position 0 can match only at the start, so this checks that the error begins
        // with the prefix.
        EXPECT_EQ(error.rfind("unsupported format: ", 0), 0u) << error;
    }
}

// A-Law needs neither extra bytes nor a given average, so both are replaced: the two extra bytes
// are dropped, the average is worked out anew, and the result equals the codec's own format block
// byte for byte.
TEST(WavParse, ALawExtraBytesAndItsAverageAreNotTheFormats) {
    Bytes f = AcmStandardFormats(WAVE_FORMAT_ALAW)[0];
    WriteLE32(f.data() + 8, 1);  // a nonsense nAvgBytesPerSec
    WriteLE16(f.data() + 16, 2);
    f.push_back(7);
    f.push_back(7);
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(Riff({{"fmt ", f}, {"data", Bytes(100, 0xD5)}}), info, error)) << error;
    EXPECT_EQ(info.Format, AcmStandardFormats(WAVE_FORMAT_ALAW)[0]);
}

TEST(WavParse, AnEmptyDataChunkIsNoAudio) {
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(Riff({{"fmt ", Pcm16Mono8k()}, {"data", {}}}), info, error)) << error;
    EXPECT_EQ(info.DataSize, 0u);
    EXPECT_FALSE(info.CutShort);
}

// Files as sox and ffmpeg write them, made here: every one parses, at its rate, channels
// and length (to a block: the data chunk holds whole codec blocks).
TEST(WavParse, ReadsWhatSoxAndFfmpegWrite) {
    struct TCase {
        std::string Name, Command;  // the command writes OUT
        unsigned Rate, Channels;
        TWavSamples Samples;
        bool SizeKnown;
    };
    // Options stand before the output name because sox applies them to the file that follows; the
    // effects have to come after it. The signal is a 1.5 s sine made by sox itself, so no input
    // file is needed.
    auto sox = [](const std::string& Options, unsigned Rate, unsigned Channels, const std::string& Out = "OUT") {
        return "sox -q -n -r " + std::to_string(Rate) + " -c " + std::to_string(Channels) + " " + Options + " " + Out +
               " synth 1.5 sine 440 vol 0.5";
    };
    auto ffmpeg = [](const std::string& Options, unsigned Rate, unsigned Channels, const std::string& Out = "OUT") {
        return "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:d=1.5:r=" + std::to_string(Rate) + " -ac " +
               std::to_string(Channels) + " " + Options + " " + Out;
    };
    std::vector<TCase> cases;
    for (const char* codec : {"adpcm_ima_wav", "adpcm_ms"})
        for (unsigned rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u})
            for (unsigned channels : {1u, 2u})
                cases.push_back(
                    {std::string("ffmpeg ") + codec + " " + std::to_string(rate) + "/" + std::to_string(channels),
                     ffmpeg(std::string("-c:a ") + codec, rate, channels), rate, channels, TWavSamples::AsIs, true});
    cases.push_back({"sox float 32", sox("-e floating-point -b 32", 44100, 2), 44100, 2, TWavSamples::Float32, true});
    cases.push_back({"sox float 64", sox("-e floating-point -b 64", 48000, 1), 48000, 1, TWavSamples::Float64, true});
    cases.push_back({"ffmpeg f32", ffmpeg("-c:a pcm_f32le", 44100, 2), 44100, 2, TWavSamples::Float32, true});
    cases.push_back({"ffmpeg f64", ffmpeg("-c:a pcm_f64le", 22050, 1), 22050, 1, TWavSamples::Float64, true});
    cases.push_back(
        {"ffmpeg f32 6 channels", ffmpeg("-c:a pcm_f32le", 48000, 6), 48000, 6, TWavSamples::Float32, true});
    cases.push_back({"sox 24-bit stereo", sox("-b 24", 48000, 2), 48000, 2, TWavSamples::AsIs, true});
    cases.push_back(
        {"ffmpeg 24-bit 6 channels", ffmpeg("-c:a pcm_s24le", 48000, 6), 48000, 6, TWavSamples::AsIs, true});
    cases.push_back({"ffmpeg rf64", ffmpeg("-rf64 always", 44100, 2), 44100, 2, TWavSamples::AsIs, true});
    // Writing through a pipe keeps the program from going back to fill in its sizes, so the file
    // holds whatever it puts there at the start. That is why SizeKnown is false for the streamed
    // cases.
    cases.push_back({"ffmpeg rf64 streamed", ffmpeg("-rf64 always -f wav", 44100, 2, "- | cat > OUT"), 44100, 2,
                     TWavSamples::AsIs, false});
    // Written out in full because the pipe must come after the synth effect, while the helper
    // above puts the output before it. The error output of sox is discarded.
    cases.push_back({"sox streamed", "sox -q -n -r 8000 -c 1 -b 16 -t wav - synth 1.5 sine 440 2>/dev/null | cat > OUT",
                     8000, 1, TWavSamples::AsIs, false});
    cases.push_back(
        {"ffmpeg streamed", ffmpeg("-f wav", 22050, 2, "- | cat > OUT"), 22050, 2, TWavSamples::AsIs, false});
    cases.push_back({"sox a-law", sox("-e a-law", 8000, 1), 8000, 1, TWavSamples::AsIs, true});
    cases.push_back({"ffmpeg mu-law", ffmpeg("-c:a pcm_mulaw", 44100, 2), 44100, 2, TWavSamples::AsIs, true});

    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder. The cases share one file name in it, each overwriting the last.
    const auto dir = std::filesystem::temp_directory_path() / ("tolvane-wavs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto out = dir / "file.wav";
        std::string command = c.Command;
        // Replaces the first OUT only, so a command must contain it once and no earlier option
        // may. The quotes keep a temporary path with spaces as one word for the shell.
        command.replace(command.find("OUT"), 3, "'" + out.string() + "'");
        // Needs sox and ffmpeg on the path: a command the shell cannot find gives a status other
        // than zero and ends the test here. For a pipeline the status is that of cat, so a writer
        // that failed there shows up in the parse instead.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(out, std::ios::binary);
        Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        TWavInfo info;
        std::string error;
        ASSERT_TRUE(Parse(file, info, error)) << error;
        EXPECT_EQ(info.Fields.SamplesPerSec, c.Rate);
        EXPECT_EQ(info.Fields.Channels, c.Channels);
        EXPECT_EQ(info.Samples, c.Samples);
        EXPECT_EQ(info.SizeKnown, c.SizeKnown);
        EXPECT_FALSE(info.CutShort);
        // The length at the rate the device plays: 1.5 s to a block (ADPCM blocks of 1024
        // bytes are 47 ms at 22.05 kHz stereo, 128 ms at 8 kHz mono); a rate taken from
        // ffmpeg's nAvgBytesPerSec would be off by a factor of up to 3.
        const double perSecond = double(info.Fields.AvgBytesPerSec) * info.FileBlockAlign / info.Fields.BlockAlign;
        const double block = info.FileBlockAlign / perSecond;
        EXPECT_NEAR(double(info.DataSize) / perSecond, 1.5, block + 1e-6);
    }
    std::filesystem::remove_all(dir);
}

TEST(WavWriter, FinishedFileHoldsTheAudioAndItsSizes) {
    // The process id keeps test runs going on at the same time from writing the same file.
    auto path = std::filesystem::temp_directory_path() / ("tolvane-wav-" + std::to_string(::getpid()) + ".wav");
    Bytes audio(65 * 5, 9);
    {
        TWavWriter w;
        w.Create(path.string(), Gsm8k());
        ASSERT_TRUE(w.Append(audio.data(), 65 * 2));
        // The audio is given in two pieces, two blocks and then three, so the sizes in the
        // finished file must be the sum of both and not those of the last call.
        ASSERT_TRUE(w.Append(audio.data() + 130, 65 * 3));
        // Finish completes the file, and the end of the scope destroys the writer, before the file
        // is opened for reading below.
        w.Finish();
    }
    std::ifstream in(path, std::ios::binary);
    Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    TWavInfo info;
    std::string error;
    ASSERT_TRUE(Parse(file, info, error)) << error;
    EXPECT_EQ(info.DataSize, audio.size());
    // The fact chunk counts samples, not bytes: five blocks of 320 make 1600.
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
        // Reached only if Create did not throw. FAIL leaves the test at once, so the missing
        // exception is reported here.
        FAIL() << "created";
    } catch (const std::runtime_error& e) {
        // The whole message is compared: the path, what failed, and the system's own text for a
        // missing folder. A failure at Create tells the user before any audio has been made for
        // the file.
        EXPECT_EQ(std::string(e.what()), "/nonexistent-folder/x.wav: cannot create: No such file or directory");
    }
}

}  // namespace
