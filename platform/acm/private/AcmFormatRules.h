// What each format tag's blocks look like: the block sizes of the ADPCM tags, the MS ADPCM
// coefficient table, and the check a compressed format passes before a codec opens on it.
// Inside platform/acm only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AcmServices.h"

namespace acm {

constexpr unsigned MinRate = 8000;
constexpr unsigned MaxRate = 48000;

constexpr unsigned GsmBlockAlign = 65;
constexpr unsigned GsmSamplesPerBlock = 320;

// The seven predictor pairs every MS ADPCM file carries (wNumCoef 7).
constexpr int MsAdpcmCoefficientCount = 7;
constexpr std::int16_t MsAdpcmCoefficients[MsAdpcmCoefficientCount][2] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232},
};
// wSamplesPerBlock, wNumCoef and the pairs.
constexpr unsigned MsAdpcmExtraBytes = 4 + 4 * MsAdpcmCoefficientCount;

// The ADPCM block of the standard formats: 256 bytes a channel up to 11 kHz, doubling
// with the rate.
constexpr unsigned AdpcmBlockAlign(unsigned Rate, unsigned Channels) {
    unsigned scale = Rate / 11025 < 1 ? 1 : Rate / 11025;
    return 256 * Channels * scale;
}
// A 4-byte header per channel holds the first sample; every other sample is a nibble.
constexpr unsigned ImaSamplesPerBlock(unsigned BlockAlign, unsigned Channels) {
    return (BlockAlign - 4 * Channels) * 8 / (4 * Channels) + 1;
}
// A 7-byte header per channel holds the first two samples.
constexpr unsigned MsSamplesPerBlock(unsigned BlockAlign, unsigned Channels) {
    return (BlockAlign - 7 * Channels) * 8 / (4 * Channels) + 2;
}
// nAvgBytesPerSec of a block format, rounded to the nearest byte as WAV writers do.
constexpr unsigned BlockBytesPerSec(unsigned Rate, unsigned BlockAlign, unsigned SamplesPerBlock) {
    return unsigned((std::uint64_t(Rate) * BlockAlign + SamplesPerBlock / 2) / SamplesPerBlock);
}

// A compressed format that passed CheckCompressedFormat. Extra points into the caller's
// block and is valid as long as it is.
struct TCompressedFormat {
    WORD Tag = 0;
    unsigned Channels = 0;
    unsigned Rate = 0;
    unsigned BlockAlign = 0;
    unsigned SamplesPerBlock = 0;  // per channel; 1 for A-law and mu-law
    const std::uint8_t* Extra = nullptr;
    std::size_t ExtraSize = 0;
};

// True when the block of Size bytes is a format of a compressed tag with a driver, every
// field and extra byte as that tag's formats carry them: rate 8000..48000 Hz, one or two
// channels (GSM 6.10 one), the tag's bits, block align, samples per block and cbSize, and
// nAvgBytesPerSec within a byte of the exact figure. Reads nothing past Size.
bool CheckCompressedFormat(const void* Wfx, std::size_t Size, TCompressedFormat& Out);

}  // namespace acm
