// WAV files: a parser over bytes that refuses whatever is not sound, and a writer whose
// sizes are filled in when the file is finished. The format block inside is a
// WAVEFORMATEX with its extra bytes, as the wave devices and the codec layer take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "WaveFormat.h"

constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

struct TWavInfo {
    // The format as the devices open it: a PCM WAVE_FORMAT_EXTENSIBLE block becomes a plain
    // PCM block; any other is the file's own block, cut to its 18 + cbSize bytes.
    std::vector<std::uint8_t> Format;
    TWaveFormat Fields;             // of Format
    std::size_t DataOffset = 0;     // where the audio begins
    std::size_t DataSize = 0;       // bytes of whole blocks (a trailing partial block is left out)
    bool HasFact = false;           // a fact chunk was there
    std::uint32_t FactSamples = 0;  // its sample frames
};

// Parses the whole file of Size bytes at Data. Reads nothing outside [Data, Data + Size).
// False with a one-line reason in Error ("not a WAV file (no RIFF header)", "truncated:
// chunk \"data\" at byte 36 says 4294967295 bytes, 44 remain", ...) when the file is not
// one that can be played: PCM the devices open, or a compressed format the codec layer
// decodes (its block passes the codec layer's own checks).
bool ParseWav(const std::uint8_t* Data, std::size_t Size, TWavInfo& Out, std::string& Error);

// Sample frames in DataBytes of audio in Format (for a fact chunk); 0 for an unknown layout.
std::uint32_t WavSampleFrames(const std::vector<std::uint8_t>& Format, std::uint64_t DataBytes);

// The bytes in front of the audio: RIFF header, fmt chunk (the block as given, padded to
// an even size), a fact chunk for every format but PCM, and the data chunk's header. The
// sizes are those of DataBytes of audio.
std::vector<std::uint8_t> WavHeader(const std::vector<std::uint8_t>& Format, std::uint64_t DataBytes);

// The most audio a WAV file can hold: its sizes are 32 bits.
std::uint64_t WavMaxDataBytes(const std::vector<std::uint8_t>& Format);

// Writes a WAV file: Create writes a header with empty sizes (so that a path that cannot be
// written fails before any audio), Append the audio, Finish the sizes and the fact chunk.
// Failures throw std::runtime_error with a one-line reason that names the file.
class TWavWriter {
public:
    TWavWriter() = default;
    ~TWavWriter();
    TWavWriter(const TWavWriter&) = delete;
    TWavWriter& operator=(const TWavWriter&) = delete;

    void Create(const std::string& Path, const std::vector<std::uint8_t>& Format);
    // False, writing nothing, when the bytes would take the file past WavMaxDataBytes.
    bool Append(const void* Data, std::size_t Size);
    void Finish();
    // Closes and removes the file.
    void Abandon();
    std::uint64_t DataBytes() const { return FDataBytes; }

private:
    void Fail(const std::string& What) const;

    std::FILE* FFile = nullptr;
    std::string FPath;
    std::vector<std::uint8_t> FFormat;
    std::uint64_t FDataBytes = 0;
};
