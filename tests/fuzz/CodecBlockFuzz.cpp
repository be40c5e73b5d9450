// Compressed blocks from outside (a WAV file's audio, a block played through the wave
// mapper) for every codec. The first byte picks the format tag, the second one of its
// standard formats (0 is 8 kHz mono, 1 8 kHz stereo, as AcmStandardFormats lists them);
// every whole block of the rest is decoded and taken round trip (decode, encode, decode),
// each block in a buffer of exactly its size so that the sanitizers see a read past it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "AcmCodec.h"
#include "FuzzCheck.h"

namespace {

struct TOpened {
    TWaveFormat Format;
    std::size_t SamplesPerBlock;  // a channel's, in one block
    std::unique_ptr<IAcmCodec> Codec;
};

// Every standard format of every compressed tag, opened once: opening is not the part
// fuzzed here, and a run must not spend itself on it.
const std::vector<std::vector<TOpened>>& Codecs() {
    static const std::vector<std::vector<TOpened>> codecs = [] {
        std::vector<std::vector<TOpened>> all;
        for (const TAcmFormatTag& tag : AcmFormatTags()) {
            if (tag.Tag == WAVE_FORMAT_PCM) continue;
            std::vector<TOpened> opened;
            for (const std::vector<std::uint8_t>& wfx : AcmStandardFormats(tag.Tag)) {
                TOpened o;
                FUZZ_CHECK(ReadWaveFormat(wfx.data(), wfx.size(), o.Format));
                const bool companding = tag.Tag == WAVE_FORMAT_ALAW || tag.Tag == WAVE_FORMAT_MULAW;
                FUZZ_CHECK(companding || o.Format.Extra.size() >= 2);
                o.SamplesPerBlock = companding ? 1 : ReadLE16(o.Format.Extra.data());
                FUZZ_CHECK(AcmOpenCodec(wfx.data(), wfx.size(), o.Codec) == MMSYSERR_NOERROR);
                opened.push_back(std::move(o));
            }
            all.push_back(std::move(opened));
        }
        return all;
    }();
    return codecs;
}

// A block in a buffer of its own, of exactly its size.
struct TBlock {
    explicit TBlock(std::size_t N) : Data(std::make_unique<std::uint8_t[]>(N)), Size(N) {}
    std::unique_ptr<std::uint8_t[]> Data;
    std::size_t Size;
    bool operator==(const TBlock& B) const {
        return Size == B.Size && std::memcmp(Data.get(), B.Data.get(), Size) == 0;
    }
};

}  // namespace

int FuzzCodecBlock(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 2) return 0;
    const auto& tags = Codecs();
    const auto& formats = tags[Data[0] % tags.size()];
    const TOpened& o = formats[Data[1] % formats.size()];
    IAcmCodec& codec = *o.Codec;
    const TWaveFormat& f = o.Format;

    // What the codec promises: the format's rate and channels in 16 bits, nBlockAlign
    // bytes a block, and the format's samples a block.
    const TPcmFormat pcm = codec.Pcm();
    FUZZ_CHECK(pcm.Rate == f.SamplesPerSec && pcm.Channels == f.Channels && pcm.BitsPerSample == 16);
    FUZZ_CHECK(codec.EncodedBlockBytes() == f.BlockAlign);
    FUZZ_CHECK(codec.PcmBlockBytes() == o.SamplesPerBlock * f.Channels * 2);

    const bool companding = f.FormatTag == WAVE_FORMAT_ALAW || f.FormatTag == WAVE_FORMAT_MULAW;
    const std::size_t encodedBytes = codec.EncodedBlockBytes();
    Data += 2, Size -= 2;
    // Two blocks carry a codec's state from one block into the next.
    const std::size_t blocks = std::min<std::size_t>(Size / encodedBytes, companding ? 256 : 2);
    for (std::size_t b = 0; b < blocks; ++b) {
        TBlock encoded(encodedBytes), again(encodedBytes);
        TBlock decoded(codec.PcmBlockBytes()), redecoded(codec.PcmBlockBytes());
        std::memcpy(encoded.Data.get(), Data + b * encodedBytes, encodedBytes);
        codec.Decode(encoded.Data.get(), decoded.Data.get());
        codec.Encode(decoded.Data.get(), again.Data.get());
        codec.Decode(again.Data.get(), redecoded.Data.get());
        // A-law and mu-law map each code to one sample and back: a decoded block encodes to
        // codes that decode to the same samples.
        if (companding) FUZZ_CHECK(redecoded == decoded);
    }
    return 0;
}
