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

constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// How the file's samples reach the device: as they are, or converted from floating point to
// 32-bit PCM (the devices take no floats; 32 bits hold a float's 24-bit mantissa whole).
enum class TWavSamples { AsIs, Float32, Float64 };

struct TWavInfo {
    // The format as the devices open it: a PCM WAVE_FORMAT_EXTENSIBLE block becomes a plain
    // PCM block, floating point a 32-bit PCM block; any other is the file's own block, cut
    // to its 18 + cbSize bytes, nAvgBytesPerSec as its other fields make it.
    std::vector<std::uint8_t> Format;
    TWaveFormat Fields;  // of Format
    TWavSamples Samples = TWavSamples::AsIs;
    unsigned FileBlockAlign = 0;  // bytes of one block in the file (Fields.BlockAlign unless converted)
    std::size_t DataOffset = 0;   // where the audio begins
    // Bytes of whole file blocks there (a trailing partial block is left out), within what
    // the data chunk says.
    std::size_t DataSize = 0;
    // False where the data chunk's size is a streaming writer's placeholder (0x7FFFF000 and
    // above, or RF64's unset size): the audio runs to the end of the file.
    bool SizeKnown = true;
    std::uint64_t DeclaredSize = 0;  // the data chunk's size, where known
    // The data chunk says more than the file holds: what is there plays, and
    // WavCutShortNote says so.
    bool CutShort = false;
    bool HasFact = false;           // a fact chunk was there
    std::uint32_t FactSamples = 0;  // its sample frames
};

// Parses the file of Size bytes at Data. Reads nothing outside [Data, Data + Size). Sizes
// that run past the end of the file (a streamed or cut-short file) mean "to the end of the
// file" where the data chunk is the last; RF64 files are read through their ds64 chunk.
// False with a one-line reason in Error ("not a WAV file (no RIFF header)", "truncated:
// chunk \"fmt \" at byte 12 says 4096 bytes, 16 follow", ...) when the file is not one that
// can be played: PCM or floating point the devices open (converted), or a compressed format
// the codec layer decodes (its block passes the codec layer's own checks). MoreWouldHelp,
// when given, says whether the refusal is only that the bytes end before the audio
// begins, so that more of a stream may yet parse.
bool ParseWav(const std::uint8_t* Data, std::size_t Size, TWavInfo& Out, std::string& Error,
              bool* MoreWouldHelp = nullptr);

// The line that says a file is cut short: Present bytes of audio of the DeclaredSize its
// data chunk says, in seconds ("cut short: it holds 1.25 s of the 2.00 s its data chunk
// says; that much plays").
std::string WavCutShortNote(const TWavInfo& Info, std::uint64_t Present);

// Converts Size bytes of whole file blocks at From into the device's format at To, which
// has room for Size / Info.FileBlockAlign blocks of Info.Fields.BlockAlign; returns the
// bytes written. For TWavSamples::AsIs it is a copy.
std::size_t WavConvert(const TWavInfo& Info, const std::uint8_t* From, std::size_t Size, std::uint8_t* To);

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
