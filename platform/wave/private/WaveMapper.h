// The wave mapper's choice of device format. Inside platform/wave only.
#pragma once

#include <cstddef>
#include <memory>

#include "AudioCodec.h"
#include "MmTypes.h"
#include "WaveFormat.h"

namespace wave {

// The device format for a caller's format block of Cb bytes, and the caller's block align.
// PCM goes to the device as it is; a compressed format is opened as its PCM form and
// converted by the codec the installed opener gives (SetWaveCodecs), which goes to Codec.
// WAVERR_BADFORMAT for a format that is neither valid PCM nor taken by a codec.
MMRESULT MapFormat(const void* Pwfx, std::size_t Cb, TPcmFormat& Device, unsigned& BlockAlign,
                   std::unique_ptr<IAcmCodec>& Codec);

}  // namespace wave
