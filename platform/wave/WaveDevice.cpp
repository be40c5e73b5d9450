// The worker of an open wave device: the commands it runs for the GUI thread, recovery of
// a device that failed, and the capture and playback loops, PCM or through a codec.
#include "WaveDevice.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "WaveLog.h"

namespace wave {

void TDevice::PostDone(std::unique_lock<std::mutex>& Held) {
    if (Done.empty()) return;
    Posting.swap(Done);
    Held.unlock();
    for (WAVEHDR* h : Posting) Post(DoneMessage(), h);
    Posting.clear();
    Held.lock();
}

std::size_t TDevice::HeadBlockFrames() const {
    if (Queue.empty()) return 0;
    std::size_t blocks = Queue.front()->dwBufferLength / BlockAlign;
    return Codec ? blocks * (Codec->PcmBlockBytes() / FrameBytes) : blocks;
}

void TDevice::SizeBatch() {
    if (!Codec) return;
    const std::size_t blockFrames = Codec->PcmBlockBytes() / FrameBytes;
    const std::size_t batchFrames =
        std::size_t(std::uint64_t(DeviceFormat.Rate) * std::uint64_t(BatchTime.count()) / 1000);
    BatchBlocks = std::max<std::size_t>(1, batchFrames / blockFrames);
    PcmBlock.resize(BatchBlocks * Codec->PcmBlockBytes());
}

void TDevice::ReturnAll() {
    while (!Queue.empty()) {
        WAVEHDR* h = Queue.front();
        Queue.pop_front();
        Complete(h);
    }
    HeadOffset = 0;
    PcmFill = PcmSize = EncFill = 0;  // audio on its way through the codec is dropped
    HeadBegun = false;
    SilenceLeft = SkipLeft = 0;
    if (Policy) Policy->Stop();
}

void TDevice::PostDoneHeld() {
    for (WAVEHDR* h : Done) Post(DoneMessage(), h);
    Done.clear();
}

MMRESULT TDevice::Run(TCommand C) {
    std::unique_lock lock(Lock);
    if (Reopening) {
        // The worker waits on the device's open, which has no bound the GUI thread may
        // wait for; the command has no stream to reach, only the queue.
        Perform(C);
        PostDoneHeld();
        return CommandResult;
    }
    Command = C;
    Wake();
    Stream->Interrupt();
    Changed.wait(lock, [&] { return Command == TCommand::None; });
    return CommandResult;
}

MMRESULT TDevice::Launch(const std::shared_ptr<TDevice>& Self) {
    WaveClearOpenError();
    Worker = std::thread([Self] { Self->Body(); });
    std::unique_lock lock(Lock);
    if (!Changed.wait_for(lock, OpenTimeout, [&] { return Opened; })) {
        Abandoned = true;
        lock.unlock();
        Worker.detach();
        WaveDeviceError("wave device: the sound server did not answer within a second");
        return MMSYSERR_NODRIVER;
    }
    if (OpenResult == MMSYSERR_NOERROR) return MMSYSERR_NOERROR;
    const std::string error = OpenError;
    lock.unlock();
    Worker.join();
    // The open's reason is the caller's, as if the caller had opened the device itself.
    if (!error.empty()) WaveDeviceError(error.c_str());
    return OpenResult;
}

MMRESULT TDevice::OpenStream(TDeviceStream& Out) {
    if (Direction == TWaveDirection::Capture) return Backend->OpenCapture(DeviceFormat, Out.Capture);
    return Backend->OpenPlayback(DeviceFormat, Out.Playback);
}

void TDevice::Body() {
    // The open is the caller's: its failure is logged, or not, on the caller's thread.
    tolvaneWaveSetOpenErrorLog(false);
    TDeviceStream stream;
    const MMRESULT r = OpenStream(stream);
    tolvaneWaveSetOpenErrorLog(true);
    if (r == MMSYSERR_NOERROR) stream->ObserveWorker(&State);
    bool run = false;
    {
        std::lock_guard lock(Lock);
        Opened = true;
        OpenResult = r;
        if (r != MMSYSERR_NOERROR) OpenError = tolvaneWaveGetOpenError();
        run = r == MMSYSERR_NOERROR && !Abandoned;
        if (run) Stream = std::move(stream);
        Changed.notify_all();
    }
    if (run) {
        if (Direction == TWaveDirection::Capture)
            CaptureLoop();
        else
            PlaybackLoop();
    }
    // Closed here, not by the caller: closing may wait on a server.
    stream = {};
    {
        std::lock_guard lock(Lock);
        stream = std::move(Stream);
    }
    stream = {};
    State.store(TWorkerState::Ended, std::memory_order_release);
}

MMRESULT TDevice::Close() {
    std::unique_lock lock(Lock);
    if (!Queue.empty()) return WAVERR_STILLPLAYING;
    Command = TCommand::Quit;
    Wake();
    // A worker that reopens the device takes the command once the open answers: the close
    // does not wait for that. Every completion was posted before it began.
    const bool wait = !Reopening;
    if (wait) {
        Stream->Interrupt();
        Changed.wait(lock, [&] { return Command == TCommand::None; });
    } else {
        Abandoned = true;
    }
    lock.unlock();
    if (wait)
        Worker.join();
    else
        Worker.detach();
    return MMSYSERR_NOERROR;
}

namespace {

// The workers ask for real-time scheduling where the system grants it (a real-time limit
// for the user, or root), as sound servers and audio programs do, so that a busy machine
// does not make a block late; where it is refused they run as before.
void RaiseWorkerPriority() {
    sched_param p{};
    p.sched_priority = std::min(10, sched_get_priority_max(SCHED_RR));
    pthread_setschedparam(pthread_self(), SCHED_RR, &p);
}

}  // namespace

void TDevice::Recover(std::unique_lock<std::mutex>& Held) {
    Reopening = true;
    Held.unlock();
    TDeviceStream fresh;
    MMRESULT r = OpenStream(fresh);
    if (r == MMSYSERR_NOERROR) fresh->ObserveWorker(&State);
    Held.lock();
    Reopening = false;
    // Recording, as the commands done meanwhile left it; not for a device being closed.
    if (r == MMSYSERR_NOERROR && Direction == TWaveDirection::Capture && Started && Command != TCommand::Quit) {
        const std::size_t blockFrames = StartBlockFrames;
        Held.unlock();
        r = fresh.Capture->Start(blockFrames);
        Held.lock();
    }
    if (r != MMSYSERR_NOERROR) {
        // The stream that did not start is closed without the lock.
        Held.unlock();
        fresh = {};
        Held.lock();
        return;
    }
    FormerXruns += Stream->Xruns();
    std::swap(Stream, fresh);
    Failed = false;
    // A new stream starts playback again from the margin, at the next block.
    if (Policy) Policy->Stop();
    SilenceLeft = SkipLeft = 0;
    // The dead stream is closed without the lock: closing may wait on a server.
    Held.unlock();
    fresh = {};
    Held.lock();
}

template <class Ready>
void TDevice::WaitForWork(std::unique_lock<std::mutex>& Held, Ready IsReady) {
    while (!(Command != TCommand::None || (!Failed && IsReady()))) {
        if (Failed) {
            // A command interrupts the pause (Run interrupts the stream).
            Publish(TWorkerState::InStream);
            Held.unlock();
            bool due = Stream->Pause(RetryInterval);
            Held.lock();
            if (due && Command == TCommand::None) Recover(Held);
        } else {
            Publish(TWorkerState::Waiting);
            Changed.wait(Held);
        }
    }
}

bool TDevice::DoCommand(std::unique_lock<std::mutex>& Held) {
    TCommand c = Command;
    if (c == TCommand::None) return true;
    Perform(c);
    PostDone(Held);
    Command = TCommand::None;
    Changed.notify_all();
    return c != TCommand::Quit;
}

void TDevice::Perform(TCommand C) {
    CommandResult = MMSYSERR_NOERROR;
    switch (C) {
        case TCommand::None:
            break;
        case TCommand::Start:
            if (Started) break;
            StartBlockFrames = HeadBlockFrames();
            // A failed device records from Start once it is back (Recover starts it).
            if (!Failed) CommandResult = Stream.Capture->Start(StartBlockFrames);
            Started = CommandResult == MMSYSERR_NOERROR;
            break;
        case TCommand::Stop:
            // Recording stops; a buffer that got bytes comes back, the rest stay queued. The
            // part of a block gathered goes with what the device held: it would be joined to
            // audio from the next start.
            if (Started && !Failed) Stream->Drop();
            Started = false;
            PcmFill = 0;
            if (!Queue.empty() && Queue.front()->dwBytesRecorded > 0) {
                WAVEHDR* h = Queue.front();
                Queue.pop_front();
                Complete(h);
            }
            break;
        case TCommand::Reset:
            if (!Failed) Stream->Drop();
            Started = false;
            ReturnAll();
            break;
        case TCommand::Quit:
            // What playback still holds is heard before the device closes, the last batch
            // decoded too: its header came back once decoded, before the device had all
            // of its sound. All of it, however little each write takes: a full stream
            // takes only the room a cycle freed (PipeWire's, a quantum), and a count of
            // writes cut the end of a file. A write that moves nothing (the close's own
            // interrupt) is tried again, a few times. The close is the caller's, so the
            // lock stays held.
            if (!Failed && Direction == TWaveDirection::Playback && Codec) {
                for (int idle = 0; PcmFill < PcmSize && idle < 8;) {
                    TStreamResult r =
                        Stream.Playback->Write(PcmBlock.data() + PcmFill, (PcmSize - PcmFill) / FrameBytes);
                    if (r.Error) break;
                    if (r.Frames > 0) {
                        PcmFill += std::size_t(r.Frames) * FrameBytes;
                        idle = 0;
                    } else {
                        ++idle;
                    }
                }
            }
            if (!Failed && Direction == TWaveDirection::Playback) Stream.Playback->Drain();
            break;
    }
}

void TDevice::CaptureLoop() {
    RaiseWorkerPriority();
    std::unique_lock lock(Lock);
    SizeBatch();
    while (true) {
        PostDone(lock);
        WaitForWork(lock, [&] { return Started && !Queue.empty(); });
        if (Command != TCommand::None) {
            if (!DoCommand(lock)) return;
            continue;
        }
        if (Codec)
            CaptureEncoded(lock);
        else
            CapturePcm(lock);
    }
}

void TDevice::CapturePcm(std::unique_lock<std::mutex>& Held) {
    WAVEHDR* h = Queue.front();
    std::size_t room = (h->dwBufferLength - h->dwBytesRecorded) / BlockAlign;
    char* dst = h->lpData + h->dwBytesRecorded;
    TStreamResult r = Transfer(Held, [&] { return Stream.Capture->Read(dst, room); });
    if (r.Error || r.Frames <= 0) return;
    h->dwBytesRecorded += DWORD(std::size_t(r.Frames) * BlockAlign);
    if (std::size_t(r.Frames) == room) {
        Queue.pop_front();
        Complete(h);
    }
}

void TDevice::CaptureEncoded(std::unique_lock<std::mutex>& Held) {
    const std::size_t blockBytes = Codec->PcmBlockBytes();
    // Only the worker takes headers off the queue, so the head stays put while the stream
    // and the codec run without the lock.
    WAVEHDR* h = Queue.front();
    // No more than the head buffer has room for: it comes back as soon as the audio of its
    // last block has come, never waiting for audio beyond its end.
    const std::size_t room = (h->dwBufferLength - h->dwBytesRecorded) / BlockAlign;
    const std::size_t want = std::min(BatchBlocks, room) * blockBytes;
    std::uint8_t* dst = PcmBlock.data() + PcmFill;
    TStreamResult r = Transfer(Held, [&] { return Stream.Capture->Read(dst, (want - PcmFill) / FrameBytes); });
    if (r.Error || r.Frames <= 0) return;
    PcmFill += std::size_t(r.Frames) * FrameBytes;
    const std::size_t blocks = PcmFill / blockBytes;
    if (blocks == 0) return;
    auto* out = reinterpret_cast<std::uint8_t*>(h->lpData + h->dwBytesRecorded);
    const std::size_t fill = PcmFill;
    Held.unlock();
    for (std::size_t i = 0; i < blocks; ++i) Codec->Encode(PcmBlock.data() + i * blockBytes, out + i * BlockAlign);
    // What came of the next block moves to the front, less than a block.
    std::copy(PcmBlock.begin() + std::ptrdiff_t(blocks * blockBytes), PcmBlock.begin() + std::ptrdiff_t(fill),
              PcmBlock.begin());
    Held.lock();
    PcmFill = fill - blocks * blockBytes;
    h->dwBytesRecorded += DWORD(blocks * BlockAlign);
    if (h->dwBufferLength - h->dwBytesRecorded < BlockAlign) {
        Queue.pop_front();
        Complete(h);
    }
}

void TDevice::BeginBlock(std::unique_lock<std::mutex>& Held) {
    HeadBegun = true;
    const bool fresh = WaitedForHead;
    WaitedForHead = false;
    if (!Policy || Failed) return;
    const std::size_t frames = HeadBlockFrames();
    Publish(TWorkerState::InStream);
    Held.unlock();
    // The reading first: it brings the stream's count of underruns up to date.
    std::optional<std::int64_t> delay = Stream.Playback->Delay();
    const std::chrono::microseconds margin = Stream.Playback->PlaybackMargin();
    Policy->SetMargin(margin);
    TPlaybackPolicy::TPlan plan = Policy->BeginBlock(Stream->Now(), frames, fresh, delay, Xruns());
    Held.lock();
    SilenceLeft = plan.Silence;
    SkipLeft = plan.Skip;
    // The block is heard after what played ahead of it, less what is dropped of its start,
    // and after the silence put before it.
    const std::int64_t ahead =
        delay ? *delay - std::int64_t(plan.Skip) + std::int64_t(plan.Silence) : std::int64_t(plan.Silence);
    AheadOfLastBlock = std::max<std::int64_t>(ahead, 0) * 1000000 / std::int64_t(DeviceFormat.Rate);
    if (!delay && plan.Silence == 0) AheadOfLastBlock = margin.count();
}

bool TDevice::WriteSilence(std::unique_lock<std::mutex>& Held) {
    if (SilenceLeft == 0) return false;
    // The silence goes in one write with the block's first sound (a compressed block's once
    // decoded), up to StartWriteTime of it: a server that renders again for each write that
    // comes before its sink first takes from a new stream (PulseAudio) lost the start of the
    // first block to a write of the silence alone.
    const std::uint8_t* sound = nullptr;
    std::size_t soundFrames = 0;
    if (SkipLeft == 0 && SilenceLeft * FrameBytes <= Silence.size()) {
        if (Codec) {
            if (PcmFill >= PcmSize) return false;  // decoded first (PlayEncoded), then both go
            sound = PcmBlock.data() + PcmFill;
            soundFrames = (PcmSize - PcmFill) / FrameBytes;
        } else if (!Queue.empty()) {
            WAVEHDR* h = Queue.front();
            sound = reinterpret_cast<const std::uint8_t*>(h->lpData) + HeadOffset;
            soundFrames = (h->dwBufferLength - HeadOffset) / BlockAlign;
        }
        soundFrames = std::min(soundFrames, DeviceFormat.FramesIn(StartWriteTime));
    }
    const std::size_t silence = std::min(SilenceLeft, Silence.size() / FrameBytes);
    const std::uint8_t* from = Silence.data();
    if (soundFrames > 0) {
        StartWrite.resize((silence + soundFrames) * FrameBytes);
        std::memcpy(StartWrite.data(), Silence.data(), silence * FrameBytes);
        std::memcpy(StartWrite.data() + silence * FrameBytes, sound, soundFrames * FrameBytes);
        from = StartWrite.data();
    }
    TStreamResult r = Transfer(Held, [&] { return Stream.Playback->Write(from, silence + soundFrames); });
    if (r.Error || r.Frames <= 0) return true;
    const std::size_t moved = std::size_t(r.Frames), quiet = std::min(moved, silence);
    SilenceLeft -= quiet;
    if (const std::size_t heard = moved - quiet; heard > 0) {
        if (Codec)
            PcmFill += heard * FrameBytes;
        else
            HeadOffset += heard * BlockAlign;
        if (Policy) Policy->Wrote(heard);
    }
    return true;
}

void TDevice::PlaybackLoop() {
    RaiseWorkerPriority();
    std::unique_lock lock(Lock);
    SizeBatch();
    if (std::chrono::microseconds margin = Stream.Playback->PlaybackMargin(); margin.count() > 0) {
        Policy.emplace(DeviceFormat.Rate, TPlaybackPolicy::TSettings{.Margin = margin});
        Silence.assign(DeviceFormat.FramesIn(margin) * FrameBytes, DeviceFormat.SilenceByte());
    }
    while (true) {
        PostDone(lock);
        if (Queue.empty() && PcmFill >= PcmSize && SilenceLeft == 0) WaitedForHead = true;
        WaitForWork(lock, [&] { return !Queue.empty() || PcmFill < PcmSize || SilenceLeft > 0; });
        if (Command != TCommand::None) {
            if (!DoCommand(lock)) return;
            continue;
        }
        // A block's plan comes once what was decoded before it has been written.
        if (!HeadBegun && !Queue.empty() && PcmFill >= PcmSize) {
            BeginBlock(lock);
            continue;
        }
        if (WriteSilence(lock)) continue;
        if (Codec) {
            PlayEncoded(lock);
            continue;
        }
        WAVEHDR* h = Queue.front();
        // A trailing part of a block is not playable on its own and is skipped.
        std::size_t frames = (h->dwBufferLength - HeadOffset) / BlockAlign;
        if (frames == 0) {
            Queue.pop_front();
            HeadOffset = 0;
            HeadBegun = false;
            Complete(h);
            continue;
        }
        if (std::size_t skip = TakeSkip(frames)) {
            HeadOffset += skip * BlockAlign;
            continue;
        }
        const char* src = h->lpData + HeadOffset;
        TStreamResult r = Transfer(lock, [&] { return Stream.Playback->Write(src, frames); });
        if (r.Error || r.Frames <= 0) continue;
        HeadOffset += std::size_t(r.Frames) * BlockAlign;
        if (Policy) Policy->Wrote(std::size_t(r.Frames));
    }
}

void TDevice::PlayEncoded(std::unique_lock<std::mutex>& Held) {
    if (PcmFill < PcmSize) {
        std::size_t frames = (PcmSize - PcmFill) / FrameBytes;
        if (std::size_t skip = TakeSkip(frames)) {
            PcmFill += skip * FrameBytes;
            return;
        }
        const std::uint8_t* src = PcmBlock.data() + PcmFill;
        TStreamResult r = Transfer(Held, [&] { return Stream.Playback->Write(src, frames); });
        if (!r.Error && r.Frames > 0) {
            PcmFill += std::size_t(r.Frames) * FrameBytes;
            if (Policy) Policy->Wrote(std::size_t(r.Frames));
        }
        return;
    }
    // The next batch of the head buffer's blocks. The head stays put without the lock:
    // only the worker takes headers off the queue.
    WAVEHDR* h = Queue.front();
    const std::size_t blockBytes = Codec->PcmBlockBytes(), enc = EncBlock.size();
    const std::size_t left = h->dwBufferLength - HeadOffset;
    const auto* src = reinterpret_cast<const std::uint8_t*>(h->lpData + HeadOffset);
    std::size_t used = 0, blocks = 0, fill = EncFill;
    // The whole header, up to a batch of PlaybackBatchTime.
    const std::size_t most = std::max<std::size_t>(
        1, std::size_t(std::uint64_t(DeviceFormat.Rate) * std::uint64_t(PlaybackBatchTime.count()) / 1000) /
               (blockBytes / FrameBytes));
    const std::size_t first = fill > 0 ? std::min(left, enc - fill) : 0;
    const std::size_t batch = std::min(most, (fill > 0 ? 1 : 0) + (left - first) / enc);
    if (PcmBlock.size() < batch * blockBytes) PcmBlock.resize(batch * blockBytes);
    Held.unlock();
    if (fill > 0) {
        // The block the header before began.
        const std::size_t n = std::min(left, enc - fill);
        std::copy(src, src + n, EncBlock.begin() + std::ptrdiff_t(fill));
        used = n;
        fill += n;
        if (fill == enc) {
            Codec->Decode(EncBlock.data(), PcmBlock.data());
            blocks = 1;
            fill = 0;
        }
    }
    for (; blocks < batch && left - used >= enc; ++blocks, used += enc)
        Codec->Decode(src + used, PcmBlock.data() + blocks * blockBytes);
    if (left - used < enc) {
        // A trailing part of a block waits for the next header.
        std::copy(src + used, src + left, EncBlock.begin() + std::ptrdiff_t(fill));
        fill += left - used;
        used = left;
    }
    Held.lock();
    HeadOffset += used;
    EncFill = fill;
    if (blocks > 0) {
        PcmFill = 0;
        PcmSize = blocks * blockBytes;
    }
    if (HeadOffset == h->dwBufferLength) {
        Queue.pop_front();
        HeadOffset = 0;
        HeadBegun = false;
        Complete(h);
    }
}

}  // namespace wave
