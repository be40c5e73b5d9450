// The wave mapper: PCM straight to the device, compressed formats through the codec that
// the installed opener gives.
#include "WaveMapper.h"

#include <mutex>
#include <utility>

#include "WaveCodecs.h"

namespace {

std::mutex CodecsLock;
TWaveCodecOpener& InstalledCodecs() {
    static TWaveCodecOpener opener;
    return opener;
}

}  // namespace

void SetWaveCodecs(TWaveCodecOpener Opener) {
    std::lock_guard lock(CodecsLock);
    InstalledCodecs() = std::move(Opener);
}

namespace wave {

MMRESULT MapFormat(const void* Pwfx, std::size_t Cb, TPcmFormat& Device, unsigned& BlockAlign,
                   std::unique_ptr<IAcmCodec>& Codec) {
    TWaveFormat f;
    if (!ReadWaveFormat(Pwfx, Cb, f)) return WAVERR_BADFORMAT;
    if (f.FormatTag == WAVE_FORMAT_PCM) {
        if (!IsValidPcmFormat(f)) return WAVERR_BADFORMAT;
        Device = {f.SamplesPerSec, f.Channels, f.BitsPerSample};
        BlockAlign = f.BlockAlign;
        return MMSYSERR_NOERROR;
    }
    TWaveCodecOpener open;
    {
        std::lock_guard lock(CodecsLock);
        open = InstalledCodecs();
    }
    if (!open) return WAVERR_BADFORMAT;  // no codecs installed: PCM only
    if (MMRESULT r = open(Pwfx, Cb, Codec)) return r;
    if (!Codec) return WAVERR_BADFORMAT;
    Device = Codec->Pcm();
    BlockAlign = unsigned(Codec->EncodedBlockBytes());
    return MMSYSERR_NOERROR;
}

}  // namespace wave
