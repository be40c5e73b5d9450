// One open wave device and its worker thread: the queue of headers, the commands the GUI
// thread has the worker run, and the capture and playback loops, with the codec a
// compressed format goes through. Inside platform/wave only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioCodec.h"
#include "LatencyPolicy.h"
#include "WaveBackend.h"
#include "WaveServices.h"

namespace wave {

// What the worker is asked to do on the GUI thread's behalf; the GUI thread waits until
// it is done, so every stream call stays on the worker. A stream call that may wait on a
// server (opening, starting, dropping, draining, a delay reading) is bounded, and gives way
// to an interrupt where it can; where it cannot (opening a failed device again), the GUI
// thread does not wait for it (see Run and Close).
enum class TCommand { None, Start, Stop, Reset, Quit };

// A device's stream in the form of its direction: one of the two is set while the device
// has a stream. What both directions do is reached through ->.
struct TDeviceStream {
    std::unique_ptr<ICaptureStream> Capture;
    std::unique_ptr<IPlaybackStream> Playback;

    IWaveStream* operator->() const {
        if (Capture) return Capture.get();
        return Playback.get();
    }
    explicit operator bool() const { return Capture || Playback; }
};

// One open device. Queue, flags of queued headers and the command are guarded by Lock;
// the worker never holds it while the stream blocks.
struct TDevice {
    TWaveDirection Direction;
    std::uint32_t Handle = 0;
    HWND Window = 0;
    std::shared_ptr<IWaveBackend> Backend;
    TDeviceStream Stream;
    unsigned BlockAlign = 1;  // of the caller's format: whole blocks go in and out
    unsigned FrameBytes = 1;  // of the device's PCM
    TPcmFormat DeviceFormat;  // what Recover opens the device in again

    // A compressed format: the codec, and a batch of its blocks' PCM on its way through it.
    // An A-law or mu-law block is one sample, and a stream read or written a sample at a
    // time cannot keep up (a server's stream drops out), so audio moves through the codec
    // in batches of blocks. Capture reads BatchBlocks blocks at a time, about BatchTime of
    // audio: 10 ms is as fine as the server's own steps (its source posts 10-ms fragments)
    // and a hundred stream calls a second at most; a block longer than that (GSM, ADPCM)
    // is a batch of its own. Playback decodes a whole header at once, up to
    // PlaybackBatchTime, and writes it in one call, as PCM is written: a server that
    // renders ahead renders again at each write that lands in what it had rendered. Open
    // sizes PcmBlock to one block's PCM, the worker to a batch (SizeBatch), and playback
    // grows it to the header in hand.
    // Capture gathers PcmFill bytes of the next blocks; playback writes PcmBlock from
    // PcmFill up to PcmSize, and gathers an encoded block split across two headers in
    // EncBlock (a header's trailing part of a block is kept for the next header).
    static constexpr auto BatchTime = std::chrono::milliseconds(10);
    static constexpr auto PlaybackBatchTime = std::chrono::milliseconds(1000);
    std::unique_ptr<IAcmCodec> Codec;
    std::vector<std::uint8_t> PcmBlock;
    std::size_t PcmFill = 0, PcmSize = 0;
    std::size_t BatchBlocks = 1;
    std::vector<std::uint8_t> EncBlock;
    std::size_t EncFill = 0;

    // Playback where the device asks for a margin (PlaybackMargin): the latency policy, a
    // margin of silence in the device's PCM, and what the plan for the block in hand has
    // still to do (silence to write first, frames of its start to drop). HeadBegun: the
    // head header's block was planned. WaitedForHead: the worker had written everything
    // it had when the head came, as for every block of a live writer.
    std::optional<TPlaybackPolicy> Policy;
    std::vector<std::uint8_t> Silence;
    // The silence and the first sound after it, written at once (WriteSilence); grown once,
    // then reused.
    std::vector<std::uint8_t> StartWrite;
    static constexpr std::chrono::milliseconds StartWriteTime{500};
    std::size_t SilenceLeft = 0, SkipLeft = 0;
    bool HeadBegun = false;
    bool WaitedForHead = true;
    // What played ahead of the last block's first frame, in microseconds, as the device
    // read it there (the margin where it gives no reading); negative before the first.
    std::int64_t AheadOfLastBlock = -1;

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<WAVEHDR*> Queue;
    // Headers done and not yet posted: the worker posts them with Lock let go. Both lists
    // keep their room, so a block's completion allocates nothing.
    std::vector<WAVEHDR*> Done, Posting;
    std::size_t StartBlockFrames = 0;  // capture: the block size recording started with
    std::uint64_t FormerXruns = 0;     // of streams that Recover replaced
    std::size_t HeadOffset = 0;        // playback: bytes of the head header already written
    bool Started = false;              // capture: recording
    bool Failed = false;               // the device is gone; queued headers wait for a reset or
                                       // for the device to come back (Recover)
    TCommand Command = TCommand::None;
    MMRESULT CommandResult = MMSYSERR_NOERROR;
    // What the worker is doing, for a backend that waits until it is idle (the virtual
    // device); Stream observes it. Stored with Lock held, except Ended.
    std::atomic<TWorkerState> State{TWorkerState::Running};
    std::thread Worker;

    // The worker opens the stream (Launch); the GUI thread waits for it this long at most.
    // A server that takes longer (stopped, hung) may never answer: the open fails, and the
    // worker ends on its own once the backend's own bound, shorter still, runs out.
    static constexpr auto OpenTimeout = std::chrono::milliseconds(950);
    bool Opened = false;  // the worker's open has answered, with OpenResult
    MMRESULT OpenResult = MMSYSERR_NOERROR;
    std::string OpenError;  // the first line of a failed open, for the caller
    // No one waits for the worker any more (an open given up, a close while it reopened the
    // device): it ends on its own once its call returns, and posts nothing.
    bool Abandoned = false;
    // The worker is opening a failed device again (Recover), with Lock let go, which may
    // wait on a server: commands are done by the GUI thread itself meanwhile (a failed
    // device has no stream for them to reach).
    bool Reopening = false;

    // GUI thread: starts the worker, which opens the stream, and waits up to OpenTimeout
    // for it. Self is this device, which the worker keeps alive. Throws std::system_error
    // when the thread cannot start.
    MMRESULT Launch(const std::shared_ptr<TDevice>& Self);
    // GUI thread: ends the worker once every completion is posted. Waits for it to finish
    // (a playback drain) unless it is reopening the device; then it finishes on its own.
    // WAVERR_STILLPLAYING while headers are queued.
    MMRESULT Close();
    // The worker's thread: the open, then the loop of its direction, then the close.
    void Body();
    // The worker: opens a stream of the device's direction in DeviceFormat into Out.
    MMRESULT OpenStream(TDeviceStream& Out);

    // With Lock held. A store only when the state changes: a worker that goes from one
    // stream call to the next stores nothing.
    void Publish(TWorkerState S) {
        if (State.load(std::memory_order_relaxed) != S) State.store(S, std::memory_order_release);
    }
    // The worker, with Lock held: a transfer on the stream, made without the lock (the GUI
    // thread's calls go on meanwhile, and Interrupt ends it early). A transfer that failed
    // fails the device.
    template <class TCall>
    TStreamResult Transfer(std::unique_lock<std::mutex>& Held, TCall Call) {
        Publish(TWorkerState::InStream);
        Held.unlock();
        TStreamResult r = Call();
        Held.lock();
        if (r.Error) Failed = true;
        return r;
    }
    // With Lock held, on the GUI thread, after giving the worker a header or a command:
    // wakes it, and a worker waiting for work is running from now on.
    void Wake() {
        if (State.load(std::memory_order_relaxed) == TWorkerState::Waiting) Publish(TWorkerState::Running);
        Changed.notify_all();
    }

    void Post(UINT Msg, WAVEHDR* H) {
        if (Window) PostMessage(Window, Msg, WPARAM(Handle), LPARAM(reinterpret_cast<std::intptr_t>(H)));
    }
    UINT DoneMessage() const { return Direction == TWaveDirection::Capture ? MM_WIM_DATA : MM_WOM_DONE; }

    // With Lock held, on the worker: the header leaves the queue as done; PostDone posts
    // its notification.
    void Complete(WAVEHDR* H) {
        H->dwFlags = (H->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        Done.push_back(H);
    }

    // With Lock held by Held, on the worker: posts the completions in order, with the lock
    // let go so that the GUI thread never waits behind the message queue.
    void PostDone(std::unique_lock<std::mutex>& Held);
    // With Lock held, on the GUI thread while the worker reopens (it posts nothing then).
    void PostDoneHeld();

    // Frames of device PCM that the head header holds once full; 0 with no header queued.
    std::size_t HeadBlockFrames() const;

    // On the worker before its first block: the batch of codec blocks, BatchTime of audio
    // and at least one block, and PcmBlock grown to hold it.
    void SizeBatch();

    std::uint64_t Xruns() const { return FormerXruns + (Stream ? Stream->Xruns() : 0); }

    // With Lock held, on the worker: every queued header comes back done (Reset).
    void ReturnAll();

    // Runs a command on the worker and waits for its result; while the worker reopens a
    // failed device, runs it here. GUI thread.
    MMRESULT Run(TCommand C);

    // With Lock held, on the worker: a failed device (a sound server that restarted, a
    // device unplugged) is opened again every RetryInterval of the device's clock until it answers; commands
    // are still served meanwhile.
    static constexpr auto RetryInterval = std::chrono::milliseconds(500);
    void Recover(std::unique_lock<std::mutex>& Held);

    // Waits until there is work, or a retry of a failed device is due.
    template <class Ready>
    void WaitForWork(std::unique_lock<std::mutex>& Held, Ready IsReady);

    // With Lock held by Held, on the worker. Every completion is posted before the GUI
    // thread's call returns. False once the worker is to end.
    bool DoCommand(std::unique_lock<std::mutex>& Held);
    // With Lock held: what command C does to the queue and the stream, by the worker (or
    // the GUI thread while the worker reopens a failed device); its result in CommandResult.
    void Perform(TCommand C);

    // The worker's body: CaptureLoop or PlaybackLoop by Direction, until Quit.
    void CaptureLoop();
    void PlaybackLoop();

    // With Lock held by Held, which is let go while the stream blocks.
    void CapturePcm(std::unique_lock<std::mutex>& Held);
    // Reads PCM for up to a batch of blocks, never past what the head buffer has room for,
    // and encodes every whole block of it into that buffer; a buffer comes back when no
    // further whole block fits, as soon as its last block's audio has come.
    void CaptureEncoded(std::unique_lock<std::mutex>& Held);
    // With Lock held by Held, on the worker: plays the policy's plan for the head block
    // (BeginBlock), and its silence (WriteSilence); false from WriteSilence when it wrote
    // nothing because there is none due.
    void BeginBlock(std::unique_lock<std::mutex>& Held);
    bool WriteSilence(std::unique_lock<std::mutex>& Held);
    // Frames of the block in hand that the plan drops, out of Frames available.
    std::size_t TakeSkip(std::size_t Frames) {
        std::size_t n = std::min(SkipLeft, Frames);
        SkipLeft -= n;
        return n;
    }
    // With Lock held: writes decoded PCM while there is some, else decodes the head
    // buffer's next batch of blocks (the first completed from EncBlock, a trailing part
    // of a block kept there); the buffer comes back once all of it has been decoded.
    void PlayEncoded(std::unique_lock<std::mutex>& Held);
};

}  // namespace wave
