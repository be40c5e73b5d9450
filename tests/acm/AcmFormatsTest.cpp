// The format tags, their standard formats and texts, the format checks of AcmOpenCodec and
// the ACM calls acmFormatTagDetailsA and acmFormatChooseA.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>

#include "AcmCodec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Matches rate at offset 4 and channels at offset 2 of the little-endian block and returns a copy
// of the first hit. A miss records a non-fatal failure and returns an empty block, so the calling
// test keeps running; BlockSizesFollowTheRate checks the size before it reads any field for that
// reason.
Bytes StandardFormat(WORD Tag, unsigned Rate, unsigned Channels) {
    for (auto& f : AcmStandardFormats(Tag))
        if (ReadLE32(f.data() + 4) == Rate && ReadLE16(f.data() + 2) == Channels) return f;
    ADD_FAILURE() << "no standard format " << Tag << " " << Rate << " " << Channels;
    return {};
}

// PCM formats can share rate and channels and differ only in bits, so the bits at offset 14 take
// part in the match as well.
Bytes StandardPcm(unsigned Rate, unsigned Channels, unsigned Bits) {
    for (auto& f : AcmStandardFormats(WAVE_FORMAT_PCM))
        if (ReadLE32(f.data() + 4) == Rate && ReadLE16(f.data() + 2) == Channels && ReadLE16(f.data() + 14) == Bits)
            return f;
    ADD_FAILURE() << "no standard PCM format " << Rate << " " << Channels << " " << Bits;
    return {};
}

// Opens a codec on a heap block of exactly the format's size, so the sanitizers catch any
// read past it.
MMRESULT OpenExact(const Bytes& Format, std::unique_ptr<IAcmCodec>& Codec) {
    auto block = std::make_unique<std::uint8_t[]>(Format.size());
    if (!Format.empty()) std::memcpy(block.get(), Format.data(), Format.size());
    // An empty format goes in as a null pointer with size zero. A zero-length array from
    // make_unique would still have a non-null address, so it would not exercise that case.
    return AcmOpenCodec(Format.empty() ? nullptr : block.get(), Format.size(), Codec);
}

// One comparison of whole vectors covers count, order and names together. The order matters beyond
// this test: a tag's position in the list is the index acmFormatTagDetailsA takes.
TEST(AcmFormatTags, AreTheSixDriversInOrderWithTheirNames) {
    std::vector<std::pair<WORD, std::string>> tags;
    for (const auto& t : AcmFormatTags()) tags.emplace_back(t.Tag, t.Name);
    EXPECT_EQ(tags, (std::vector<std::pair<WORD, std::string>>{{WAVE_FORMAT_PCM, "PCM"},
                                                               {WAVE_FORMAT_ADPCM, "ADPCM"},
                                                               {WAVE_FORMAT_ALAW, "CCITT A-Law"},
                                                               {WAVE_FORMAT_MULAW, "CCITT u-Law"},
                                                               {WAVE_FORMAT_IMA_ADPCM, "IMA ADPCM"},
                                                               {WAVE_FORMAT_GSM610, "GSM 6.10"}}));
}

// Known blocks, byte for byte as WAV files carry them.
TEST(AcmStandardFormats, CarryTheBytesOfWavFiles) {
    // Little-endian fields: tag 0x31, 1 channel, 0x1F40 = 8000 Hz, 0x0659 = 1625 bytes a second,
    // 0x41 = 65-byte blocks, 0 bits, cbSize 2, 0x0140 = 320 samples a block. The byte rate follows
    // from the others: 8000 * 65 / 320 = 1625.
    const Bytes gsm8k = {0x31, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x59, 0x06,
                         0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x02, 0x00, 0x40, 0x01};
    EXPECT_EQ(StandardFormat(WAVE_FORMAT_GSM610, 8000, 1), gsm8k);

    // 256-byte blocks of 505 samples: 4055 bytes a second.
    const Bytes ima8k = {0x11, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0xD7, 0x0F,
                         0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x02, 0x00, 0xF9, 0x01};
    EXPECT_EQ(StandardFormat(WAVE_FORMAT_IMA_ADPCM, 8000, 1), ima8k);

    // 256-byte blocks of 500 samples, then wNumCoef 7 and the standard pairs.
    const Bytes ms8k = {0x02, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                        0x01, 0x04, 0x00, 0x20, 0x00, 0xF4, 0x01, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00,
                        0x00, 0x02, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x40, 0x00, 0xF0,
                        0x00, 0x00, 0x00, 0xCC, 0x01, 0x30, 0xFF, 0x88, 0x01, 0x18, 0xFF};
    // cbSize is 0x20 = 32: two bytes of samples per block, two of wNumCoef and seven pairs of four
    // bytes. With the 18 header bytes that makes 50. The byte rate is 8000 * 256 / 500 = 4096.
    EXPECT_EQ(StandardFormat(WAVE_FORMAT_ADPCM, 8000, 1), ms8k);

    // A-law has no extra fields, so cbSize is 0 and the block ends at 18 bytes. One byte per
    // channel gives a block of 2 and 0x3E80 = 16000 bytes a second.
    const Bytes alaw8kStereo = {0x06, 0x00, 0x02, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x80,
                                0x3E, 0x00, 0x00, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00};
    EXPECT_EQ(StandardFormat(WAVE_FORMAT_ALAW, 8000, 2), alaw8kStereo);

    const Bytes pcm48kStereo16 = {0x01, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00,
                                  0xEE, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(StandardPcm(48000, 2, 16), pcm48kStereo16);
}

// The block sizes grow with the rate; every nAvgBytesPerSec is rounded as WAV writers do.
TEST(AcmStandardFormats, BlockSizesFollowTheRate) {
    struct TCase {
        WORD Tag;
        unsigned Rate, Channels, BlockAlign, SamplesPerBlock, AvgBytes;
    };
    // A mono IMA block has a 4-byte header that holds one sample, then two samples a byte: (256 -
    // 4) * 2 + 1 = 505. In stereo each channel has its own header and half the data: (1024 - 8) +
    // 1 = 1017. Mono MS ADPCM has 7 header bytes holding two samples: (512 - 7) * 2 + 2 = 1012.
    // The byte rate is rate * block / samples to the nearest whole number: 22050 * 1024 / 1017 =
    // 22201.8 gives 22202.
    const TCase cases[] = {
        {WAVE_FORMAT_IMA_ADPCM, 11025, 1, 256, 505, 5589},    {WAVE_FORMAT_IMA_ADPCM, 22050, 2, 1024, 1017, 22202},
        {WAVE_FORMAT_IMA_ADPCM, 44100, 2, 2048, 2041, 44251}, {WAVE_FORMAT_ADPCM, 22050, 1, 512, 1012, 11156},
        {WAVE_FORMAT_ADPCM, 44100, 2, 2048, 2036, 44360},     {WAVE_FORMAT_GSM610, 11025, 1, 65, 320, 2239},
        {WAVE_FORMAT_GSM610, 22050, 1, 65, 320, 4479},        {WAVE_FORMAT_GSM610, 44100, 1, 65, 320, 8958},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Tag << " " << c.Rate << " Hz " << c.Channels << " ch");
        Bytes f = StandardFormat(c.Tag, c.Rate, c.Channels);
        // The reads below reach up to offset 19, and a format that was not found comes back empty,
        // so this has to stop the test.
        ASSERT_GE(f.size(), 20u);
        EXPECT_EQ(ReadLE16(f.data() + 12), c.BlockAlign);
        EXPECT_EQ(ReadLE16(f.data() + 18), c.SamplesPerBlock);
        EXPECT_EQ(ReadLE32(f.data() + 8), c.AvgBytes);
    }
}

TEST(AcmStandardFormats, EachCompressedOneOpensACodecOfItsBlocks) {
    std::set<std::tuple<WORD, unsigned, unsigned>> seen;
    for (const auto& tag : AcmFormatTags()) {
        auto formats = AcmStandardFormats(tag.Tag);
        const std::size_t expected = tag.Tag == WAVE_FORMAT_PCM ? 20 : tag.Tag == WAVE_FORMAT_GSM610 ? 4 : 8;
        EXPECT_EQ(formats.size(), expected) << tag.Name;
        for (const auto& f : formats) {
            ASSERT_GE(f.size(), 18u);
            // cbSize must account for every byte after the 18-byte header, for PCM too, where it
            // is 0.
            EXPECT_EQ(f.size(), 18u + ReadLE16(f.data() + 16)) << tag.Name;
            EXPECT_EQ(ReadLE16(f.data()), tag.Tag);
            const unsigned channels = ReadLE16(f.data() + 2), rate = ReadLE32(f.data() + 4);
            const unsigned align = ReadLE16(f.data() + 12), bits = ReadLE16(f.data() + 14);
            // Channels and bits are packed into one number, which stays unambiguous while bits are
            // below 100: mono 16-bit is 116, stereo 8-bit is 208. The insert fails on a repeated
            // format.
            EXPECT_TRUE(seen.emplace(tag.Tag, rate, channels * 100 + bits).second) << "repeated " << tag.Name;
            std::unique_ptr<IAcmCodec> codec;
            if (tag.Tag == WAVE_FORMAT_PCM) {
                EXPECT_EQ(align, channels * bits / 8);
                EXPECT_EQ(ReadLE32(f.data() + 8), rate * align);
                EXPECT_EQ(AcmOpenCodec(f.data(), f.size(), codec), WAVERR_BADFORMAT) << "PCM has no codec";
                continue;
            }
            // Fatal on failure, because the lines below dereference the codec.
            ASSERT_EQ(OpenExact(f, codec), MMSYSERR_NOERROR) << tag.Name << " " << AcmFormatDescription(f);
            EXPECT_EQ(codec->Pcm().Rate, rate);
            EXPECT_EQ(codec->Pcm().Channels, channels);
            EXPECT_EQ(codec->Pcm().BitsPerSample, 16u);
            EXPECT_EQ(codec->EncodedBlockBytes(), align);
            // A-law and mu-law blocks end at 18 bytes and carry no samples-per-block field; their
            // block is a single frame, hence 1. For 8 kHz mono IMA the PCM block is 505 * 1 * 2 =
            // 1010 bytes, for stereo A-law 1 * 2 * 2 = 4.
            const unsigned spb = f.size() >= 20 ? ReadLE16(f.data() + 18) : 1;
            EXPECT_EQ(codec->PcmBlockBytes(), spb * channels * 2);
        }
    }
}

// The KB here is 1000 bytes, rounded to nearest: 192000 gives 192, 44251 gives 44 and 1625 gives
// 2.
TEST(AcmFormatDescription, NamesRateBitsChannelsAndBytesPerSecond) {
    EXPECT_EQ(AcmFormatDescription(StandardPcm(8000, 1, 16)), "8.000 kHz, 16 Bit, Mono, 16 KB/s");
    EXPECT_EQ(AcmFormatDescription(StandardPcm(48000, 2, 16)), "48.000 kHz, 16 Bit, Stereo, 192 KB/s");
    EXPECT_EQ(AcmFormatDescription(StandardFormat(WAVE_FORMAT_IMA_ADPCM, 44100, 2)),
              "44.100 kHz, 4 Bit, Stereo, 44 KB/s");
    // GSM 6.10 has 0 in its bits field, and the text then leaves the bit part out instead of
    // saying "0 Bit".
    EXPECT_EQ(AcmFormatDescription(StandardFormat(WAVE_FORMAT_GSM610, 8000, 1)), "8.000 kHz, Mono, 2 KB/s");
    EXPECT_EQ(AcmFormatDescription(StandardFormat(WAVE_FORMAT_MULAW, 11025, 1)), "11.025 kHz, 8 Bit, Mono, 11 KB/s");
    // Fifteen bytes end in the middle of the bits field at offset 14, so there is no whole header
    // to describe and the text is empty.
    EXPECT_EQ(AcmFormatDescription(Bytes(15, 0)), "");
}

// Offsets of the WAVEFORMATEX fields; Rate and AvgBytes are 32-bit, the rest 16-bit.
enum TField : std::size_t {
    Tag = 0,
    Channels = 2,
    Rate = 4,
    AvgBytes = 8,
    BlockAlign = 12,
    Bits = 14,
    // Counts the bytes that follow the 18-byte header, not the size of the whole block.
    CbSize = 16,
    // From here on the fields lie past the 18-byte header, so A-law, mu-law and PCM blocks do not
    // have them.
    SamplesPerBlock = 18,
    CoefficientCount = 20,
    // Each pair takes four bytes, so FirstCoefficient + 4 is the first number of the second pair,
    // 512 in the standard set.
    FirstCoefficient = 22,
};

// Edits its own copy, so one standard format can serve many cases. Nothing checks bounds: each
// field written must lie inside the block, which is why a case that needs more or fewer bytes
// calls Cut first.
Bytes With(Bytes B, std::initializer_list<std::pair<TField, unsigned>> Fields) {
    for (auto [field, value] : Fields)
        if (field == Rate || field == AvgBytes)
            WriteLE32(B.data() + field, value);
        else
            WriteLE16(B.data() + field, WORD(value));
    return B;
}

// Also lengthens: resize fills new bytes with zeros, and the A-law case with extra bytes grows its
// block from 18 to 20 this way.
Bytes Cut(Bytes B, std::size_t Size) {
    B.resize(Size);
    return B;
}

// Blocks AcmOpenCodec refuses, each a valid standard format with one fault.
TEST(AcmOpenCodec, RefusesMalformedFormats) {
    const Bytes ima = StandardFormat(WAVE_FORMAT_IMA_ADPCM, 8000, 1);
    const Bytes ms = StandardFormat(WAVE_FORMAT_ADPCM, 8000, 1);
    const Bytes gsm = StandardFormat(WAVE_FORMAT_GSM610, 8000, 1);
    const Bytes alaw = StandardFormat(WAVE_FORMAT_ALAW, 8000, 1);
    const Bytes mulawStereo = StandardFormat(WAVE_FORMAT_MULAW, 8000, 2);
    struct TCase {
        const char* Name;
        Bytes Format;
    };
    // Where a changed field affects others, those are recomputed, so the refusal comes from the
    // intended fault and not from a side effect. A 300-byte IMA block, for example, gets (300 - 4)
    // * 2 + 1 = 593 samples and 8000 * 300 / 593 = 4047 bytes a second, which leaves only the
    // block size wrong. Likewise the short MS ADPCM block has cbSize 30 and 18 + 30 = 48 bytes,
    // consistent in itself but with room for only 26 of the 28 coefficient bytes.
    const TCase cases[] = {
        {"empty", {}},
        {"header cut before cbSize", Cut(ima, 17)},
        {"cbSize past the block", Cut(ima, 19)},
        {"MS ADPCM coefficients cut", Cut(ms, 40)},
        {"unknown tag", With(ima, {{Tag, 0x0055}})},
        {"PCM", With(alaw, {{Tag, WAVE_FORMAT_PCM}})},
        {"rate too low", With(alaw, {{Rate, 7999}, {AvgBytes, 7999}})},
        {"rate too high", With(alaw, {{Rate, 48001}, {AvgBytes, 48001}})},
        {"no channels", With(alaw, {{Channels, 0}, {BlockAlign, 0}, {AvgBytes, 0}})},
        {"three channels", With(alaw, {{Channels, 3}, {BlockAlign, 3}, {AvgBytes, 24000}})},
        {"A-law of 16 bits", With(alaw, {{Bits, 16}})},
        {"A-law block of two for mono", With(alaw, {{BlockAlign, 2}})},
        {"A-law bytes per second", With(alaw, {{AvgBytes, 8001}})},
        {"A-law with extra bytes", With(Cut(alaw, 20), {{CbSize, 2}})},
        {"mu-law stereo block of one", With(mulawStereo, {{BlockAlign, 1}})},
        {"IMA of 3 bits", With(ima, {{Bits, 3}})},
        {"IMA block not a power of two", With(ima, {{BlockAlign, 300}, {SamplesPerBlock, 593}, {AvgBytes, 4047}})},
        {"IMA block too small", With(ima, {{BlockAlign, 128}, {SamplesPerBlock, 249}, {AvgBytes, 4112}})},
        {"IMA samples per block", With(ima, {{SamplesPerBlock, 504}})},
        {"IMA bytes per second", With(ima, {{AvgBytes, 4057}})},
        {"IMA without cbSize", With(Cut(ima, 18), {{CbSize, 0}})},
        {"MS ADPCM samples per block", With(ms, {{SamplesPerBlock, 505}})},
        {"MS ADPCM six coefficients", With(ms, {{CoefficientCount, 6}})},
        {"MS ADPCM foreign coefficient", With(ms, {{TField(FirstCoefficient + 4), 384}})},
        {"MS ADPCM short cbSize", With(Cut(ms, 48), {{CbSize, 30}})},
        {"GSM stereo", With(gsm, {{Channels, 2}, {BlockAlign, 130}, {AvgBytes, 3250}})},
        {"GSM block of 64", With(gsm, {{BlockAlign, 64}})},
        {"GSM 160 samples a block", With(gsm, {{SamplesPerBlock, 160}})},
        {"GSM of 16 bits", With(gsm, {{Bits, 16}})},
        {"GSM bytes per second", With(gsm, {{AvgBytes, 1700}})},
    };
    for (const auto& c : cases) {
        std::unique_ptr<IAcmCodec> codec;
        EXPECT_EQ(OpenExact(c.Format, codec), WAVERR_BADFORMAT) << c.Name;
        // A refusal must also leave the caller's pointer empty, not only return the error.
        EXPECT_FALSE(codec) << c.Name;
    }
}

// Formats other writers put in WAV files, beside the standard ones, that still open.
TEST(AcmOpenCodec, TakesFormatsOfOtherWritersThatFitTheRules) {
    const Bytes ima = StandardFormat(WAVE_FORMAT_IMA_ADPCM, 8000, 1);
    Bytes inLargerBuffer = StandardFormat(WAVE_FORMAT_GSM610, 8000, 1);
    // cbSize still says 2, so the format proper is 20 bytes and the other 30 must be ignored. The
    // filler is nonzero so that it cannot pass for zeroed fields.
    inLargerBuffer.resize(50, 0xEE);  // a buffer of the largest format size
    // Apart from the cut one, the byte rates are rounded to match the changed fields: 8000 * 1024
    // / 2041 gives 4014, 16000 * 256 / 505 gives 8111 and 16000 * 65 / 320 is exactly 3250.
    const Bytes cases[] = {
        inLargerBuffer,
        // 11100.9 bytes a second cut, not rounded
        With(StandardFormat(WAVE_FORMAT_IMA_ADPCM, 22050, 1), {{AvgBytes, 11100}}),
        // one block size for every rate
        With(ima, {{BlockAlign, 1024}, {SamplesPerBlock, 2041}, {AvgBytes, 4014}}),
        // rates between the standard ones
        With(ima, {{Rate, 16000}, {AvgBytes, 8111}}),
        With(StandardFormat(WAVE_FORMAT_ALAW, 8000, 2), {{Rate, 48000}, {AvgBytes, 96000}}),
        With(StandardFormat(WAVE_FORMAT_GSM610, 8000, 1), {{Rate, 16000}, {AvgBytes, 3250}}),
    };
    for (const Bytes& f : cases) {
        std::unique_ptr<IAcmCodec> codec;
        EXPECT_EQ(OpenExact(f, codec), MMSYSERR_NOERROR) << AcmFormatDescription(f);
        // The check above is non-fatal so that the remaining formats still run; this keeps a
        // refused one from being dereferenced.
        if (codec) {
            EXPECT_EQ(codec->EncodedBlockBytes(), ReadLE16(f.data() + BlockAlign));
        }
    }
}

// Sets the fields a caller supplies. Which of tag and index counts depends on the flag passed to
// acmFormatTagDetailsA, and cbStruct has to be the exact size or the call is refused.
ACMFORMATTAGDETAILSA Details(DWORD Tag, DWORD Index = 0) {
    ACMFORMATTAGDETAILSA d;
    d.cbStruct = sizeof d;
    d.dwFormatTag = Tag;
    d.dwFormatTagIndex = Index;
    return d;
}

TEST(AcmFormatTagDetails, LargestSizeIsFiftyOverAllTagsAndPerTagItsOwn) {
    // With the unknown tag the query runs over all tags, and the call writes the winner back:
    // ADPCM, whose coefficient table brings it to 18 + 32 = 50 bytes.
    auto d = Details(WAVE_FORMAT_UNKNOWN);
    ASSERT_EQ(acmFormatTagDetailsA(0, &d, ACM_FORMATTAGDETAILSF_LARGESTSIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(d.cbFormatSize, 50u);
    EXPECT_EQ(d.dwFormatTag, WAVE_FORMAT_ADPCM);

    const std::pair<WORD, DWORD> largest[] = {{WAVE_FORMAT_PCM, 18},       {WAVE_FORMAT_ADPCM, 50},
                                              {WAVE_FORMAT_ALAW, 18},      {WAVE_FORMAT_MULAW, 18},
                                              {WAVE_FORMAT_IMA_ADPCM, 20}, {WAVE_FORMAT_GSM610, 20}};
    for (auto [tag, size] : largest) {
        // The call writes into the structure, so each tag starts from a fresh one.
        d = Details(tag);
        ASSERT_EQ(acmFormatTagDetailsA(0, &d, ACM_FORMATTAGDETAILSF_LARGESTSIZE), MMSYSERR_NOERROR) << tag;
        EXPECT_EQ(d.cbFormatSize, size) << tag;
        EXPECT_EQ(d.dwFormatTag, tag);
    }
}

TEST(AcmFormatTagDetails, ByTagAndByIndexAgreeWithTheTagList) {
    const auto& tags = AcmFormatTags();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // The tag is left 0 here and the index 0 in the query by tag, so the checks below show
        // that the call fills in the half it was not given.
        auto byIndex = Details(0, DWORD(i));
        ASSERT_EQ(acmFormatTagDetailsA(0, &byIndex, ACM_FORMATTAGDETAILSF_INDEX), MMSYSERR_NOERROR);
        auto byTag = Details(tags[i].Tag);
        ASSERT_EQ(acmFormatTagDetailsA(0, &byTag, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_NOERROR);
        for (const auto* d : {&byIndex, &byTag}) {
            EXPECT_EQ(d->dwFormatTag, tags[i].Tag);
            EXPECT_EQ(d->dwFormatTagIndex, i);
            EXPECT_STREQ(d->szFormatTag, tags[i].Name.c_str());
            EXPECT_EQ(d->cStandardFormats, AcmStandardFormats(tags[i].Tag).size());
            // PCM has no codec behind it, as AcmOpenCodec refusing it also shows, so its support
            // flags are 0.
            EXPECT_EQ(d->fdwSupport, tags[i].Tag == WAVE_FORMAT_PCM ? 0u : ACMDRIVERDETAILS_SUPPORTF_CODEC);
        }
    }
}

TEST(AcmFormatTagDetails, RefusesBadCalls) {
    auto d = Details(WAVE_FORMAT_GSM610);
    EXPECT_EQ(acmFormatTagDetailsA(0, nullptr, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmFormatTagDetailsA(1, &d, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmFormatTagDetailsA(0, &d, 7), MMSYSERR_INVALFLAG);
    // The size must match exactly; one byte less and one byte more are both refused.
    for (DWORD size : {DWORD(0), DWORD(sizeof d - 1), DWORD(sizeof d + 1)}) {
        d.cbStruct = size;
        EXPECT_EQ(acmFormatTagDetailsA(0, &d, ACM_FORMATTAGDETAILSF_LARGESTSIZE), MMSYSERR_INVALPARAM) << size;
    }
    for (DWORD flag : {ACM_FORMATTAGDETAILSF_FORMATTAG, ACM_FORMATTAGDETAILSF_LARGESTSIZE}) {
        // A fresh structure is needed, since the loop above left a wrong cbStruct that would give
        // MMSYSERR_INVALPARAM instead.
        d = Details(0x0055);
        EXPECT_EQ(acmFormatTagDetailsA(0, &d, flag), ACMERR_NOTPOSSIBLE);
    }
    // The list's size is the first index past its end.
    d = Details(0, DWORD(AcmFormatTags().size()));
    EXPECT_EQ(acmFormatTagDetailsA(0, &d, ACM_FORMATTAGDETAILSF_INDEX), ACMERR_NOTPOSSIBLE);
}

class AcmFormatChoose : public testing::Test {
protected:
    // The installed chooser outlives a test body, and the lambdas below capture locals by
    // reference. Removing it here keeps a later call from reaching dead variables and lets each
    // test start with none installed.
    void TearDown() override { SetFormatChooser(nullptr); }
    // The structure points at the fixture's Buffer, so it is usable only while the fixture lives.
    ACMFORMATCHOOSEA Valid() {
        ACMFORMATCHOOSEA c;
        c.cbStruct = sizeof c;
        c.pwfx = Buffer;
        c.cbwfx = sizeof Buffer;
        return c;
    }
    // Fifty bytes hold the largest format, as the details test for the largest size establishes.
    std::uint8_t Buffer[50] = {};
};

TEST_F(AcmFormatChoose, HandsAValidStructureToTheInstalledChooser) {
    auto c = Valid();
    // Without a chooser even a valid structure gets MMSYSERR_NOTSUPPORTED.
    EXPECT_EQ(acmFormatChooseA(&c), MMSYSERR_NOTSUPPORTED);

    ACMFORMATCHOOSEA* seen = nullptr;
    // SetFormatChooser returns the chooser it replaces; none was installed, so the result is
    // empty.
    EXPECT_FALSE(SetFormatChooser([&](ACMFORMATCHOOSEA& C) {
        seen = &C;
        return ACMERR_CANCELED;
    }));
    EXPECT_EQ(acmFormatChooseA(&c), ACMERR_CANCELED);
    // Comparing addresses shows that the chooser gets the caller's own structure, not a copy, so
    // what it writes there reaches the caller.
    EXPECT_EQ(seen, &c);

    TFormatChooser previous = SetFormatChooser([](ACMFORMATCHOOSEA&) { return MMSYSERR_NOERROR; });
    ASSERT_TRUE(previous);
    // The replaced chooser is still callable by whoever took it back, and gives its own answer
    // while the new one serves acmFormatChooseA.
    EXPECT_EQ(previous(c), ACMERR_CANCELED);
    EXPECT_EQ(acmFormatChooseA(&c), MMSYSERR_NOERROR);
}

TEST_F(AcmFormatChoose, RefusesABadStructureBeforeTheChooserSeesIt) {
    int calls = 0;
    // The comma expression counts the call and then returns success, so a fault that slipped
    // through would show both in the result and in the count.
    SetFormatChooser([&](ACMFORMATCHOOSEA&) { return ++calls, MMSYSERR_NOERROR; });
    EXPECT_EQ(acmFormatChooseA(nullptr), MMSYSERR_INVALPARAM);
    const std::function<void(ACMFORMATCHOOSEA&)> faults[] = {
        [](ACMFORMATCHOOSEA& C) { C.cbStruct = 0; },   [](ACMFORMATCHOOSEA& C) { C.cbStruct = sizeof C - 8; },
        [](ACMFORMATCHOOSEA& C) { C.pwfx = nullptr; }, [](ACMFORMATCHOOSEA& C) { C.cbwfx = 17; },
        [](ACMFORMATCHOOSEA& C) { C.cbwfx = 0; },
    };
    for (const auto& fault : faults) {
        // Each fault is applied to a fresh valid structure, so it is the only thing wrong with it.
        auto c = Valid();
        fault(c);
        EXPECT_EQ(acmFormatChooseA(&c), MMSYSERR_INVALPARAM);
    }
    EXPECT_EQ(calls, 0);
    auto c = Valid();
    // Eighteen bytes, a header with its cbSize, is the smallest buffer accepted; the 17 among the
    // faults is just below it. The count of 1 also shows that the chooser was in place all along
    // and the faults were stopped before it.
    c.cbwfx = 18;
    EXPECT_EQ(acmFormatChooseA(&c), MMSYSERR_NOERROR);
    EXPECT_EQ(calls, 1);
}

}  // namespace
