// WAV files as the player reads them: any bytes are either refused with a reason or give
// a format block the devices or the codec layer take and a data range inside the file of
// whole blocks of that format, within what the data chunk says; the range converts to the
// device's format (floating point to 32-bit PCM) without a read or write outside it. A
// stream's first bytes are refused as wrong only where the whole file is.
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "WavFile.h"

int FuzzWavFile(const std::uint8_t* Data, std::size_t Size) {
    TWavInfo info;
    std::string error;
    const bool parsed = ParseWav(Data, Size, info, error);
    // The first half as a stream's first read: refused as beyond mending by more bytes, the
    // whole is refused too.
    {
        TWavInfo head;
        std::string headError;
        bool more = false;
        if (!ParseWav(Size / 2 ? Data : nullptr, Size / 2, head, headError, &more) && !more) FUZZ_CHECK(!parsed);
    }
    if (!parsed) {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(info.DataOffset <= Size && info.DataSize <= Size - info.DataOffset);
    TWaveFormat f;
    FUZZ_CHECK(ReadWaveFormat(info.Format.data(), info.Format.size(), f));
    FUZZ_CHECK(f.FormatTag == info.Fields.FormatTag && f.BlockAlign == info.Fields.BlockAlign);
    FUZZ_CHECK(f.BlockAlign > 0 && info.FileBlockAlign > 0 && info.DataSize % info.FileBlockAlign == 0);
    if (f.FormatTag == WAVE_FORMAT_PCM) FUZZ_CHECK(IsValidPcmFormat(f));
    if (info.Samples == TWavSamples::AsIs) {
        FUZZ_CHECK(info.FileBlockAlign == f.BlockAlign);
    } else {
        FUZZ_CHECK(f.FormatTag == WAVE_FORMAT_PCM && f.BitsPerSample == 32);
        const unsigned bytes = info.Samples == TWavSamples::Float32 ? 4 : 8;
        FUZZ_CHECK(info.FileBlockAlign == f.Channels * bytes);
    }
    // Sizes: a known one bounds what plays; cut short means less is there than it says.
    if (info.SizeKnown) FUZZ_CHECK(info.DataSize <= info.DeclaredSize);
    if (info.CutShort) {
        FUZZ_CHECK(info.SizeKnown && info.DataSize < info.DeclaredSize);
        FUZZ_CHECK(WavCutShortNote(info, info.DataSize).find('\n') == std::string::npos);
    }
    // The first blocks as the player hands them to the device, into a buffer of exactly
    // their converted size.
    const std::size_t blocks = std::min<std::size_t>(info.DataSize / info.FileBlockAlign, 64);
    std::vector<std::uint8_t> out(blocks * f.BlockAlign);
    FUZZ_CHECK(WavConvert(info, Data + info.DataOffset, blocks * info.FileBlockAlign, out.data()) == out.size());
    (void)WavSampleFrames(info.Format, info.DataSize);
    return 0;
}
