// The contract between the waveform-audio services and a device backend (ALSA, the
// virtual test device).
//
// The services have already checked the format: a backend is only asked for PCM that
// IsValidPcmFormat accepts. For each open device the services run one worker thread; a
// stream's Read/Write/Start/Drop are called from that worker only. Interrupt is the one
// call that may come from another thread (the GUI thread, during reset and close). The
// caller owns every buffer passed in; a backend keeps no pointer to it after the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "WaveServices.h"
#include "WaveFormat.h"

enum class TWaveDirection { Capture, Playback };

// Which service call a backend may be asked to fail (the virtual device's fault injection).
enum class TWaveCall {
    InOpen, InPrepare, InUnprepare, InAddBuffer, InStart, InReset, InClose,
    OutOpen, OutPrepare, OutUnprepare, OutWrite, OutReset, OutClose,
};

struct TPcmFormat {
    unsigned Rate = 0;
    unsigned Channels = 0;
    unsigned BitsPerSample = 0;
    unsigned FrameBytes() const { return Channels * BitsPerSample / 8; }
};

// Result of a blocking Read or Write.
struct TStreamResult {
    long Frames = 0;        // frames moved (0 when interrupted)
    bool Interrupted = false;
    MMRESULT Error = MMSYSERR_NOERROR;  // set when the device is gone; the worker stops
};

class IWaveStream {
public:
    virtual ~IWaveStream() = default;
    // Capture: begins recording into the device's own buffer. Playback: no-op.
    virtual MMRESULT Start() = 0;
    // Capture: stops recording and drops what the device buffered. Playback: drops what is
    // buffered and not yet played. The stream can be started or written again afterwards.
    virtual void Drop() = 0;
    // Blocks until at least one frame can be moved, then moves up to Frames frames; returns
    // early with Interrupted when Interrupt is called. Overruns and underruns are recovered
    // inside and counted.
    virtual TStreamResult Read(void* Buffer, std::size_t Frames) = 0;
    virtual TStreamResult Write(const void* Buffer, std::size_t Frames) = 0;
    // Wakes a Read or Write that is blocked, or makes the next one return at once. Any
    // thread; never blocks.
    virtual void Interrupt() = 0;
    // Overruns (capture) or underruns (playback) recovered so far.
    virtual std::uint64_t Xruns() const = 0;
};

class IWaveBackend {
public:
    virtual ~IWaveBackend() = default;
    // Opens the default device of that direction in Format, or fails with a code
    // (MMSYSERR_ALLOCATED when busy, MMSYSERR_NODRIVER when there is no device, ...).
    virtual MMRESULT Open(TWaveDirection Direction, const TPcmFormat& Format, std::unique_ptr<IWaveStream>& Out) = 0;
    // A code to answer the given service call with instead of doing it; 0 to go on.
    virtual MMRESULT InjectedFailure(TWaveCall) { return MMSYSERR_NOERROR; }
};

// The backend the services use: the ALSA backend unless a test installed another. The
// services keep a shared reference for each open device, so a backend replaced while
// devices are open lives until they close.
std::shared_ptr<IWaveBackend> CurrentWaveBackend();
void SetWaveBackend(std::shared_ptr<IWaveBackend> Backend);  // nullptr: back to ALSA
std::shared_ptr<IWaveBackend> MakeAlsaBackend(const char* DeviceName = "default");
