// The codecs the wave mapper converts compressed formats with. The services know no codec
// of their own: the program installs the opener of its codec library at start-up
// (SetWaveCodecs(AcmOpenCodec)). Without one the mapper opens PCM only and answers every
// compressed format with WAVERR_BADFORMAT.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "AudioCodec.h"
#include "MmTypes.h"

// Opens a codec for the format block of Size bytes (a WAVEFORMATEX with its extra bytes),
// or answers WAVERR_BADFORMAT when no codec takes it. Called on the GUI thread by
// waveInOpen and waveOutOpen, for formats that are not PCM.
using TWaveCodecOpener = std::function<MMRESULT(const void* Wfx, std::size_t Size, std::unique_ptr<IAcmCodec>& Out)>;

// Installs the opener (empty: none, PCM only). A device already open keeps its codec.
// Any thread.
void SetWaveCodecs(TWaveCodecOpener Opener);
