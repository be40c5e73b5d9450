// The stream the live tests that run on both directions open.
#pragma once

#include <cstddef>
#include <memory>

#include "WaveBackend.h"

// A stream of either direction, for the tests that run on both: Open fills the one of
// Direction; Move reads (capture) or writes (playback) Frames frames of Buffer.
struct TLiveStream {
    std::unique_ptr<ICaptureStream> Capture;
    std::unique_ptr<IPlaybackStream> Playback;

    MMRESULT Open(IWaveBackend& Backend, TWaveDirection Direction, const TPcmFormat& Format) {
        return Direction == TWaveDirection::Capture ? Backend.OpenCapture(Format, Capture)
                                                    : Backend.OpenPlayback(Format, Playback);
    }
    TStreamResult Move(void* Buffer, std::size_t Frames) {
        return Capture ? Capture->Read(Buffer, Frames) : Playback->Write(Buffer, Frames);
    }
    IWaveStream* operator->() const {
        if (Capture) return Capture.get();
        return Playback.get();
    }
    IWaveStream& operator*() const { return *operator->(); }
    explicit operator bool() const { return Capture || Playback; }
    void Reset() {
        Capture.reset();
        Playback.reset();
    }
};
