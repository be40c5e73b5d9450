// Format blocks from outside (a stored form's wave format, a WAV file's format chunk):
// any bytes of any size go to waveInOpen and waveOutOpen through the wave mapper, with the
// codecs installed, on the virtual device. A block is refused with an error code or opens;
// an open device closes again, and playback first takes one block, made of the input's
// own bytes, and a reset.
#include <memory>
#include <vector>

#include "AcmCodec.h"
#include "FuzzCheck.h"
#include "VirtualDevice.h"
#include "WaveCodecs.h"
#include "WaveResolver.h"
#include "WaveServices.h"

namespace {

void InstallDevice() {
    static const bool installed = [] {
        SetWaveBackend(TVirtualWaveDevice::Create());
        SetWaveCodecs(AcmOpenCodec);
        return true;
    }();
    (void)installed;
}

}  // namespace

int FuzzWaveFormat(const std::uint8_t* Data, std::size_t Size) {
    InstallDevice();
    HWAVEIN in = 0;
    if (waveInOpen(&in, WAVE_MAPPER, Data, Size, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR)
        FUZZ_CHECK(waveInClose(in) == MMSYSERR_NOERROR);

    HWAVEOUT out = 0;
    if (waveOutOpen(&out, WAVE_MAPPER, Data, Size, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return 0;
    // The block the format promises: nBlockAlign bytes, which an open format has.
    TWaveFormat f;
    FUZZ_CHECK(ReadWaveFormat(Data, Size, f) && f.BlockAlign > 0);
    std::vector<char> block(f.BlockAlign);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(Data[i % Size]);
    WAVEHDR h;
    h.lpData = block.data();
    h.dwBufferLength = DWORD(block.size());
    FUZZ_CHECK(waveOutPrepareHeader(out, &h, sizeof h) == MMSYSERR_NOERROR);
    FUZZ_CHECK(waveOutWrite(out, &h, sizeof h) == MMSYSERR_NOERROR);
    FUZZ_CHECK(waveOutReset(out) == MMSYSERR_NOERROR);
    FUZZ_CHECK(h.dwFlags & WHDR_DONE);
    FUZZ_CHECK(waveOutUnprepareHeader(out, &h, sizeof h) == MMSYSERR_NOERROR);
    FUZZ_CHECK(waveOutClose(out) == MMSYSERR_NOERROR);
    return 0;
}
