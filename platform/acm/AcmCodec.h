// The format tags' drivers as the wave mapper and the chooser use them: the formats each
// offers, and a codec that converts between a compressed format and its PCM form, one
// block at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AcmServices.h"
#include "AudioCodec.h"
#include "WaveFormat.h"

struct TAcmFormatTag {
    WORD Tag;
    std::string Name;  // "PCM", "GSM 6.10", ...
};

// Every format tag with a driver, PCM first.
const std::vector<TAcmFormatTag>& AcmFormatTags();

// The standard formats of a tag, each a WAVEFORMATEX block with its extra bytes, as WAV
// files carry them.
std::vector<std::vector<std::uint8_t>> AcmStandardFormats(WORD Tag);

// "8.000 kHz, 16 Bit, Mono, 16 KB/s"-style text of a format, for the chooser.
std::string AcmFormatDescription(const std::vector<std::uint8_t>& Wfx);

// A codec for a format block of Size bytes; WAVERR_BADFORMAT when no driver takes it or
// its fields do not fit the tag (for PCM there is no codec: also WAVERR_BADFORMAT). This
// is the opener a program installs for the wave mapper (SetWaveCodecs).
//
// Once a codec runs, A-law and mu-law allocate nothing at all; the other codecs' only
// allocations are libavcodec's own small reference records, made and freed inside the call
// (at most one an Encode and four a Decode; AcmCodec.cpp says which, and why they stay).
MMRESULT AcmOpenCodec(const void* Wfx, std::size_t Size, std::unique_ptr<IAcmCodec>& Out);
