// WAV files as the player reads them: any bytes are either refused with a reason or give
// a format block the devices or the codec layer take and a data range inside the file of
// whole blocks of that format.
#include <string>

#include "FuzzCheck.h"
#include "WavFile.h"

int FuzzWavFile(const std::uint8_t* Data, std::size_t Size) {
    TWavInfo info;
    std::string error;
    if (!ParseWav(Data, Size, info, error)) {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(info.DataOffset <= Size && info.DataSize <= Size - info.DataOffset);
    TWaveFormat f;
    FUZZ_CHECK(ReadWaveFormat(info.Format.data(), info.Format.size(), f));
    FUZZ_CHECK(f.FormatTag == info.Fields.FormatTag && f.BlockAlign == info.Fields.BlockAlign);
    FUZZ_CHECK(f.BlockAlign > 0 && info.DataSize % f.BlockAlign == 0);
    if (f.FormatTag == WAVE_FORMAT_PCM) FUZZ_CHECK(IsValidPcmFormat(f));
    (void)WavSampleFrames(info.Format, info.DataSize);
    return 0;
}
