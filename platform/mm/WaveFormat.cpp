/*
 * Unpacks wave format blocks into TWaveFormat, checks PCM formats for consistency and builds PCM
 * blocks, byte by byte in little-endian order.
 */
#include "WaveFormat.h"

bool ReadWaveFormat(const void* Data, std::size_t Size, TWaveFormat& Out) {
    auto* p = static_cast<const std::uint8_t*>(Data);
    if (!p || Size < 16) return false;
    // Clears Extra and cbSize left from an earlier read; a null or shorter block returns above
    // with Out untouched.
    Out = TWaveFormat();
    Out.FormatTag = ReadLE16(p);
    Out.Channels = ReadLE16(p + 2);
    Out.SamplesPerSec = ReadLE32(p + 4);
    Out.AvgBytesPerSec = ReadLE32(p + 8);
    Out.BlockAlign = ReadLE16(p + 12);
    Out.BitsPerSample = ReadLE16(p + 14);
    if (Out.FormatTag == WAVE_FORMAT_PCM) return true;  // cbSize means nothing for PCM
    if (Size < 18) return false;
    Out.cbSize = ReadLE16(p + 16);
    // A cbSize of 32 needs a block of at least 50 bytes.
    if (std::size_t(18) + Out.cbSize > Size) return false;
    Out.Extra.assign(p + 18, p + 18 + Out.cbSize);
    return true;
}

bool IsValidPcmFormat(const TWaveFormat& F) {
    if (F.FormatTag != WAVE_FORMAT_PCM) return false;
    if (F.Channels < 1 || F.Channels > 8) return false;
    if (F.BitsPerSample != 8 && F.BitsPerSample != 16 && F.BitsPerSample != 24 && F.BitsPerSample != 32) return false;
    if (F.SamplesPerSec < 1000 || F.SamplesPerSec > 384000) return false;
    if (F.BlockAlign != F.Channels * F.BitsPerSample / 8) return false;
    // The limits above keep the product at 384000 * 32 = 12288000 or less, so it cannot overflow
    // 32 bits.
    return F.AvgBytesPerSec == F.SamplesPerSec * F.BlockAlign;
}

std::vector<std::uint8_t> MakePcmFormat(unsigned Rate, unsigned Channels, unsigned Bits) {
    // Zero-filled, so cbSize at offset 16 needs no write.
    std::vector<std::uint8_t> b(18, 0);
    unsigned align = Channels * Bits / 8;
    WriteLE16(b.data(), WAVE_FORMAT_PCM);
    WriteLE16(b.data() + 2, std::uint16_t(Channels));
    WriteLE32(b.data() + 4, Rate);
    WriteLE32(b.data() + 8, Rate * align);
    WriteLE16(b.data() + 12, std::uint16_t(align));
    WriteLE16(b.data() + 14, std::uint16_t(Bits));
    return b;
}
