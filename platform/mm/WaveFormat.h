// Reading WAVEFORMATEX blocks: little-endian fields out of a byte block, checked against
// its length, never through a struct cast. And the PCM form a device is opened in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MmTypes.h"

constexpr WORD WAVE_FORMAT_PCM = 0x0001;

struct TWaveFormat {
    WORD FormatTag = 0;
    WORD Channels = 0;
    DWORD SamplesPerSec = 0;
    DWORD AvgBytesPerSec = 0;
    WORD BlockAlign = 0;
    WORD BitsPerSample = 0;
    WORD cbSize = 0;
    std::vector<std::uint8_t> Extra;  // the cbSize bytes behind the header
};

inline std::uint16_t ReadLE16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline void WriteLE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v), p[1] = std::uint8_t(v >> 8);
}
inline void WriteLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Reads the fields of a format block of Size bytes. A PCM block needs the 16 bytes up to
// wBitsPerSample (its cbSize is ignored); any other needs 18 bytes and cbSize within the
// block. False when the block is too short for that.
bool ReadWaveFormat(const void* Data, std::size_t Size, TWaveFormat& Out);

// True for a PCM format the devices can open: 1 to 8 channels, 8, 16, 24 or 32 bits,
// 1000 to 384000 frames a second, and nBlockAlign and nAvgBytesPerSec consistent with them.
bool IsValidPcmFormat(const TWaveFormat& F);

// A PCM WAVEFORMATEX block (18 bytes, cbSize 0).
std::vector<std::uint8_t> MakePcmFormat(unsigned Rate, unsigned Channels, unsigned Bits);

// A PCM format as a device takes it: frames a second, channels, bits of each sample.
struct TPcmFormat {
    unsigned Rate = 0;
    unsigned Channels = 0;
    unsigned BitsPerSample = 0;
    unsigned FrameBytes() const { return Channels * BitsPerSample / 8; }
    // The byte silence is made of: 8-bit samples are unsigned, centred on 0x80; wider ones
    // are signed.
    std::uint8_t SilenceByte() const { return BitsPerSample == 8 ? 0x80 : 0; }
    // The whole frames Time holds at Rate, rounded down (Time not negative).
    std::uint64_t FramesIn(std::chrono::microseconds Time) const {
        return std::uint64_t(Time.count()) * Rate / 1000000;
    }
};
