// The contract between the waveform-audio services and a device backend: one per sound
// system (alsa/, pulse/, pipewire/, virtual/), each a peer behind this header. Which
// backend serves a device name is the services' choice (WaveResolver.h).
//
// What the services have checked: a backend is only asked for PCM that IsValidPcmFormat
// accepts, in whole frames.
//
// Threads. The services run one worker thread per open device.
// - IWaveBackend::OpenCapture, OpenPlayback: the worker of the device it opens (for
//   waveInOpen and waveOutOpen, and reopening a device that failed). It may block while a
//   server answers, for less than a second: the services give up on an open after a second
//   (MMSYSERR_NODRIVER).
// - Drop, ICaptureStream::Start and Read, IPlaybackStream::Write: the worker of the
//   stream's device only, never two at once. A GUI thread call waits for Start and Drop
//   (waveInStart, waveInStop, waveInReset, waveOutReset), so they wait on no server's
//   answer; Drain and Delay wait on one for a bound, and Delay, Read and Write end early
//   on Interrupt.
// - IWaveStream::Interrupt: any thread, at any time while the stream lives; never blocks.
// - IWaveStream::Xruns: any thread; the services read it with their device's lock held.
// - IWaveStream::ObserveWorker: once per stream, before the worker's first call on it.
// - The stream's destructor: the worker (a close, or a reopen that replaced the stream);
//   never while another call on the stream runs.
//
// Ownership. The caller owns every buffer passed in, lent for the call only: a backend
// keeps no pointer to it once the call returns. A stream is owned by the services (the
// unique_ptr an open fills); the backend that made it is held by a shared_ptr for as long
// as any of its streams is open (the services keep one per device), so a stream may refer
// to its backend. The virtual device is always held by a shared_ptr (TVirtualWaveDevice::
// Create), which its streams share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "MmTypes.h"
#include "WaveFormat.h"

enum class TWaveDirection { Capture, Playback };

// What a device's worker is doing, published for a backend that needs to know when the
// worker has done everything it can (the virtual device's Settle). The worker stores it
// (release) as it changes; a GUI thread call that gives a waiting worker work (a header, a
// command) stores Running, with the device's lock held as the worker's own stores are.
enum class TWorkerState : std::uint8_t {
    Running,   // working, or woken with work to do
    Waiting,   // waiting for a header or a command, with none there
    InStream,  // inside a call on its stream: the stream knows whether it is blocked
    Ended,     // the worker has returned
};

// Result of a blocking Read or Write.
struct TStreamResult {
    long Frames = 0;  // frames moved (0 when interrupted)
    bool Interrupted = false;
    MMRESULT Error = MMSYSERR_NOERROR;  // set when the device is gone; the worker stops
};

// What a stream of either direction does. ICaptureStream and IPlaybackStream derive from
// it virtually, so that a backend's stream class can share one implementation of it
// between its capture and its playback class.
class IWaveStream {
public:
    virtual ~IWaveStream() = default;
    // Capture: stops recording and drops what the device buffered. Playback: drops what is
    // buffered and not yet played. The stream can be started or written again afterwards.
    virtual void Drop() = 0;
    // Wakes a Read or Write that is blocked, or makes the next one return at once. Any
    // thread; never blocks.
    virtual void Interrupt() = 0;
    // Waits Time by the device's own clock, or until Interrupt (false then). Used between
    // attempts to reopen a device that failed, so the virtual device's clock paces them.
    virtual bool Pause(std::chrono::microseconds Time) = 0;
    // Overruns (capture) or underruns (playback) recovered so far.
    virtual std::uint64_t Xruns() const = 0;
    // The device's clock, which paces the latency policy: the steady clock of the system
    // for a real device, the test's for the virtual one.
    virtual std::chrono::microseconds Now() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    // The state of the worker that serves this stream, which outlives the stream. Called
    // once, before the worker first calls the stream (by the opening thread, or the worker
    // itself for a stream that replaces a failed one). The stream may read State from any
    // thread; a backend with no use for it (ALSA) keeps nothing.
    virtual void ObserveWorker(const std::atomic<TWorkerState>* State) { (void)State; }
};

class ICaptureStream : public virtual IWaveStream {
public:
    // Begins recording into the device's own buffer. BlockFrames, when not 0, is the size
    // of the blocks the services hand over, so the device can wake once a block (a block
    // is only handed over once full, so larger periods cost no delay).
    virtual MMRESULT Start(std::size_t BlockFrames) = 0;
    // Blocks until at least one frame can be moved, then moves up to Frames frames; returns
    // early with Interrupted when Interrupt is called. Overruns are recovered inside and
    // counted.
    virtual TStreamResult Read(void* Buffer, std::size_t Frames) = 0;
};

class IPlaybackStream : public virtual IWaveStream {
public:
    // Blocks until at least one frame can be moved, then moves up to Frames frames; returns
    // early with Interrupted when Interrupt is called. Underruns are recovered inside and
    // counted. It plays exactly what is written, in order: the margin of silence ahead of
    // a block and any catching up are the services' (TPlaybackPolicy). After an underrun
    // the next frame written is heard as soon as the device can play it.
    virtual TStreamResult Write(const void* Buffer, std::size_t Frames) = 0;
    // Waits until every frame written has been played; the last call before the stream is
    // destroyed (a close without a reset loses nothing). A server that stops playing
    // (stopped, hung) ends the wait within a fraction of a second: what is left is lost.
    virtual void Drain() = 0;
    // The silence the services' latency policy plays ahead of the first frame whenever
    // playback starts (after open, a drop or an underrun), which is how late a block may
    // come without a gap being heard; for a live writer it is also what plays ahead of each
    // block. It covers how finely the device renders and how unevenly it takes frames.
    // Read at open, and again at every block: a stream that finds it needs more (a graph
    // running a longer cycle than asked) answers anew. Zero at open: no policy (the
    // virtual device unless a test sets one).
    virtual std::chrono::microseconds PlaybackMargin() const { return std::chrono::microseconds(0); }
    // On the worker: frames written and not yet heard (what the device, and a server,
    // hold, and what they rendered ahead and has not played), as of now; nothing when the
    // device cannot tell. Brings the stream's own view up to date first, so Xruns
    // afterwards counts an underrun that happened meanwhile.
    virtual std::optional<std::int64_t> Delay() { return std::nullopt; }
};

class IWaveBackend {
public:
    virtual ~IWaveBackend() = default;
    // Opens a stream in Format on the device this backend serves (the one its name gave,
    // ResolveWaveBackend), or fails with a code (MMSYSERR_ALLOCATED when busy,
    // MMSYSERR_NODRIVER when there is no device, ...).
    virtual MMRESULT OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) = 0;
    virtual MMRESULT OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) = 0;
};
