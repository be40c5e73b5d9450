// A codec between one compressed format and its PCM form, one block at a time: what the
// wave mapper converts through, and what audio compression provides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WaveFormat.h"

// Converts one compressed format to and from 16-bit PCM. A codec is used by one thread at
// a time (a device's worker, block after block), so once it runs Encode and Decode take no
// buffer from the heap: the buffers made at open go round.
class IAcmCodec {
public:
    virtual ~IAcmCodec() = default;
    // The PCM form the device is opened in: the format's rate and channels, 16 bits.
    virtual TPcmFormat Pcm() const = 0;
    // Bytes of PCM in one block, and bytes of one encoded block (nBlockAlign).
    virtual std::size_t PcmBlockBytes() const = 0;
    virtual std::size_t EncodedBlockBytes() const = 0;
    // One block: PcmBlockBytes() in, EncodedBlockBytes() out, and back.
    virtual void Encode(const std::uint8_t* Pcm, std::uint8_t* Encoded) = 0;
    virtual void Decode(const std::uint8_t* Encoded, std::uint8_t* Pcm) = 0;
};
