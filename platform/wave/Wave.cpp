// The waveform-audio services over a backend: device handles, header bookkeeping, one
// worker thread per open device, and the wave mapper's choice of device format.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "AcmCodec.h"
#include "WaveBackend.h"
#include "WaveFormat.h"

std::atomic<bool> WaveWorkerStartFails{false};

namespace {

std::mutex BackendLock;
std::shared_ptr<IWaveBackend>& InstalledBackend() {
    static std::shared_ptr<IWaveBackend> b;
    return b;
}

// What the worker is asked to do on the GUI thread's behalf; the GUI thread waits until
// it is done, so every stream call stays on the worker.
enum class TCommand { None, Start, Stop, Reset, Quit };

// One open device. Queue, flags of queued headers and the command are guarded by Lock;
// the worker never holds it while the stream blocks.
struct TDevice {
    TWaveDirection Direction;
    std::uint32_t Handle = 0;
    HWND Window = 0;
    std::shared_ptr<IWaveBackend> Backend;
    std::unique_ptr<IWaveStream> Stream;
    unsigned BlockAlign = 1;  // of the caller's format: whole blocks go in and out
    unsigned FrameBytes = 1;  // of the device's PCM
    TPcmFormat DeviceFormat;  // what Recover opens the device in again

    // A compressed format: the codec, and one block's PCM on its way through it. Capture
    // gathers PcmFill bytes of the next block; playback writes PcmBlock from PcmFill up
    // to PcmSize, and gathers the next encoded block in EncBlock (a partial block is kept
    // for the next write).
    std::unique_ptr<IAcmCodec> Codec;
    std::vector<std::uint8_t> PcmBlock;
    std::size_t PcmFill = 0, PcmSize = 0;
    std::vector<std::uint8_t> EncBlock;
    std::size_t EncFill = 0;

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<WAVEHDR*> Queue;
    // Headers done and not yet posted: the worker posts them with Lock let go. Both lists
    // keep their room, so a block's completion allocates nothing.
    std::vector<WAVEHDR*> Done, Posting;
    std::size_t StartBlockFrames = 0;  // capture: the block size recording started with
    std::uint64_t FormerXruns = 0;     // of streams that Recover replaced
    std::size_t HeadOffset = 0;  // playback: bytes of the head header already written
    bool Started = false;        // capture: recording
    bool Failed = false;         // the device is gone; queued headers wait for a reset or
                                 // for the device to come back (Recover)
    TCommand Command = TCommand::None;
    MMRESULT CommandResult = MMSYSERR_NOERROR;
    std::thread Worker;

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
    void PostDone(std::unique_lock<std::mutex>& Held) {
        if (Done.empty()) return;
        Posting.swap(Done);
        Held.unlock();
        for (WAVEHDR* h : Posting) Post(DoneMessage(), h);
        Posting.clear();
        Held.lock();
    }

    // Frames of device PCM that the head header holds once full; 0 with no header queued.
    std::size_t HeadBlockFrames() const {
        if (Queue.empty()) return 0;
        std::size_t blocks = Queue.front()->dwBufferLength / BlockAlign;
        return Codec ? blocks * (PcmBlock.size() / FrameBytes) : blocks;
    }

    std::uint64_t Xruns() const { return FormerXruns + (Stream ? Stream->Xruns() : 0); }

    void ReturnAll() {
        while (!Queue.empty()) {
            WAVEHDR* h = Queue.front();
            Queue.pop_front();
            Complete(h);
        }
        HeadOffset = 0;
        PcmFill = PcmSize = EncFill = 0;  // audio on its way through the codec is dropped
    }

    // Runs a command on the worker and waits for its result. GUI thread.
    MMRESULT Run(TCommand C) {
        std::unique_lock lock(Lock);
        Command = C;
        Changed.notify_all();
        Stream->Interrupt();
        Changed.wait(lock, [&] { return Command == TCommand::None; });
        return CommandResult;
    }

    // With Lock held, on the worker: a failed device (a sound server that restarted, a
    // device unplugged) is opened again every RetryInterval until it answers; commands
    // are still served meanwhile.
    static constexpr auto RetryInterval = std::chrono::milliseconds(500);
    // Started changes only on the worker, so it is read here without the lock.
    void Recover(std::unique_lock<std::mutex>& Held) {
        Held.unlock();
        std::unique_ptr<IWaveStream> fresh;
        MMRESULT r = Backend->Open(Direction, DeviceFormat, fresh);
        if (r == MMSYSERR_NOERROR && Direction == TWaveDirection::Capture && Started) r = fresh->Start(StartBlockFrames);
        Held.lock();
        if (r != MMSYSERR_NOERROR) return;
        FormerXruns += Stream->Xruns();
        std::swap(Stream, fresh);
        Failed = false;
        // The dead stream is closed without the lock: closing may wait on a server.
        Held.unlock();
        fresh.reset();
        Held.lock();
    }

    // Waits until there is work, or a retry of a failed device is due.
    template <class Ready>
    void WaitForWork(std::unique_lock<std::mutex>& Held, Ready IsReady) {
        while (!(Command != TCommand::None || (!Failed && IsReady()))) {
            if (Failed) {
                if (!Changed.wait_for(Held, RetryInterval, [&] { return Command != TCommand::None; })) Recover(Held);
            } else {
                Changed.wait(Held);
            }
        }
    }

    // With Lock held by Held, on the worker. Every completion is posted before the GUI
    // thread's call returns.
    bool DoCommand(std::unique_lock<std::mutex>& Held) {
        TCommand c = Command;
        CommandResult = MMSYSERR_NOERROR;
        switch (c) {
            case TCommand::None: return true;
            case TCommand::Start:
                if (Started) break;
                StartBlockFrames = HeadBlockFrames();
                // A failed device records from Start once it is back (Recover starts it).
                if (!Failed) CommandResult = Stream->Start(StartBlockFrames);
                Started = CommandResult == MMSYSERR_NOERROR;
                break;
            case TCommand::Stop:
                // Recording stops; a buffer that got bytes comes back, the rest stay queued.
                if (Started) Stream->Drop();
                Started = false;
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
                // What playback still holds is heard before the device closes.
                if (!Failed) Stream->Drain();
                break;
        }
        PostDone(Held);
        Command = TCommand::None;
        Changed.notify_all();
        return c != TCommand::Quit;
    }

    void CaptureLoop() {
        std::unique_lock lock(Lock);
        while (true) {
            PostDone(lock);
            WaitForWork(lock, [&] { return Started && !Queue.empty(); });
            if (Command != TCommand::None) {
                if (!DoCommand(lock)) return;
                continue;
            }
            if (Codec) CaptureEncoded(lock);
            else CapturePcm(lock);
        }
    }

    // With Lock held by Held, which is let go while the stream blocks.
    void CapturePcm(std::unique_lock<std::mutex>& Held) {
        WAVEHDR* h = Queue.front();
        std::size_t room = (h->dwBufferLength - h->dwBytesRecorded) / BlockAlign;
        char* dst = h->lpData + h->dwBytesRecorded;
        Held.unlock();
        TStreamResult r = Stream->Read(dst, room);
        Held.lock();
        if (r.Error) {
            Failed = true;
            return;
        }
        if (r.Frames <= 0) return;
        h->dwBytesRecorded += DWORD(std::size_t(r.Frames) * BlockAlign);
        if (std::size_t(r.Frames) == room) {
            Queue.pop_front();
            Complete(h);
        }
    }

    // Gathers one block of PCM, then encodes it into the head buffer; a buffer comes back
    // when no further whole block fits.
    void CaptureEncoded(std::unique_lock<std::mutex>& Held) {
        std::size_t frames = (PcmBlock.size() - PcmFill) / FrameBytes;
        std::uint8_t* dst = PcmBlock.data() + PcmFill;
        Held.unlock();
        TStreamResult r = Stream->Read(dst, frames);
        Held.lock();
        if (r.Error) {
            Failed = true;
            return;
        }
        if (r.Frames <= 0 || Queue.empty()) return;
        PcmFill += std::size_t(r.Frames) * FrameBytes;
        if (PcmFill < PcmBlock.size()) return;
        PcmFill = 0;
        // Only the worker takes headers off the queue, so the head stays put while the
        // codec runs without the lock.
        WAVEHDR* h = Queue.front();
        auto* out = reinterpret_cast<std::uint8_t*>(h->lpData + h->dwBytesRecorded);
        Held.unlock();
        Codec->Encode(PcmBlock.data(), out);
        Held.lock();
        h->dwBytesRecorded += BlockAlign;
        if (h->dwBufferLength - h->dwBytesRecorded < BlockAlign) {
            Queue.pop_front();
            Complete(h);
        }
    }

    void PlaybackLoop() {
        std::unique_lock lock(Lock);
        while (true) {
            PostDone(lock);
            WaitForWork(lock, [&] { return !Queue.empty() || PcmFill < PcmSize; });
            if (Command != TCommand::None) {
                if (!DoCommand(lock)) return;
                continue;
            }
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
                Complete(h);
                continue;
            }
            const char* src = h->lpData + HeadOffset;
            lock.unlock();
            TStreamResult r = Stream->Write(src, frames);
            lock.lock();
            if (r.Error) {
                Failed = true;
                continue;
            }
            if (r.Frames <= 0) continue;
            HeadOffset += std::size_t(r.Frames) * BlockAlign;
        }
    }

    // With Lock held: writes decoded PCM while there is some, else takes the head
    // buffer's bytes into the next encoded block and decodes it once it is whole.
    void PlayEncoded(std::unique_lock<std::mutex>& Held) {
        if (PcmFill < PcmSize) {
            const std::uint8_t* src = PcmBlock.data() + PcmFill;
            std::size_t frames = (PcmSize - PcmFill) / FrameBytes;
            Held.unlock();
            TStreamResult r = Stream->Write(src, frames);
            Held.lock();
            if (r.Error) Failed = true;
            else if (r.Frames > 0) PcmFill += std::size_t(r.Frames) * FrameBytes;
            return;
        }
        // The head stays put without the lock: only the worker takes headers off the queue.
        WAVEHDR* h = Queue.front();
        std::size_t n = std::min<std::size_t>(h->dwBufferLength - HeadOffset, EncBlock.size() - EncFill);
        const char* src = h->lpData + HeadOffset;
        Held.unlock();
        std::copy(src, src + n, EncBlock.begin() + std::ptrdiff_t(EncFill));
        bool whole = EncFill + n == EncBlock.size();
        if (whole) Codec->Decode(EncBlock.data(), PcmBlock.data());
        Held.lock();
        HeadOffset += n;
        EncFill += n;
        if (whole) {
            EncFill = 0;
            PcmFill = 0;
            PcmSize = PcmBlock.size();
        }
        if (HeadOffset == h->dwBufferLength) {
            Queue.pop_front();
            HeadOffset = 0;
            Complete(h);
        }
    }
};

struct TDeviceTable {
    std::mutex Lock;
    std::map<std::uint32_t, std::shared_ptr<TDevice>> Devices;
    std::uint32_t Next = 1;
};

TDeviceTable& Devices() {
    static auto* t = new TDeviceTable;  // outlives every device, even at exit
    return *t;
}

std::shared_ptr<TDevice> Find(std::uint32_t Handle, TWaveDirection Direction) {
    TDeviceTable& t = Devices();
    std::lock_guard lock(t.Lock);
    auto it = t.Devices.find(Handle);
    if (it == t.Devices.end() || it->second->Direction != Direction) return nullptr;
    return it->second;
}

MMRESULT Injected(TWaveCall Call) { return CurrentWaveBackend()->InjectedFailure(Call); }

// The wave mapper: the device format for a caller's format. PCM goes to the device as it
// is; a compressed format is opened as its PCM form and converted by its codec.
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
#ifdef TOLVANE_PCM_ONLY
    return WAVERR_BADFORMAT;
#else
    if (MMRESULT r = AcmOpenCodec(Pwfx, Cb, Codec)) return r;
#endif
    Device = Codec->Pcm();
    BlockAlign = unsigned(Codec->EncodedBlockBytes());
    return MMSYSERR_NOERROR;
}

MMRESULT Open(TWaveDirection Dir, std::uint32_t* Out, UINT DeviceId, const void* Pwfx, std::size_t Cb,
              DWORD_PTR Callback, DWORD Flags) {
    if (MMRESULT f = Injected(Dir == TWaveDirection::Capture ? TWaveCall::InOpen : TWaveCall::OutOpen)) return f;
    bool query = Flags & WAVE_FORMAT_QUERY;
    if (!Out && !query) return MMSYSERR_INVALPARAM;
    if (DeviceId != WAVE_MAPPER && DeviceId != 0) return MMSYSERR_BADDEVICEID;
    DWORD callbackType = Flags & 0x70000;
    if (callbackType != CALLBACK_NULL && callbackType != CALLBACK_WINDOW) return MMSYSERR_INVALFLAG;
    if (Flags & ~(0x70000u | WAVE_FORMAT_QUERY)) return MMSYSERR_INVALFLAG;
    if (callbackType == CALLBACK_WINDOW && !IsWindow(HWND(Callback))) return MMSYSERR_INVALPARAM;
    TPcmFormat pcm;
    unsigned align = 1;
    std::unique_ptr<IAcmCodec> codec;
    if (MMRESULT r = MapFormat(Pwfx, Cb, pcm, align, codec)) return r;
    if (query) return MMSYSERR_NOERROR;

    auto dev = std::make_shared<TDevice>();
    dev->Direction = Dir;
    dev->Window = callbackType == CALLBACK_WINDOW ? HWND(Callback) : 0;
    dev->Backend = CurrentWaveBackend();
    dev->BlockAlign = align;
    dev->FrameBytes = pcm.FrameBytes();
    dev->DeviceFormat = pcm;
    if (codec) {
        dev->PcmBlock.resize(codec->PcmBlockBytes());
        dev->EncBlock.resize(codec->EncodedBlockBytes());
        dev->Codec = std::move(codec);
    }
    dev->Done.reserve(16);
    dev->Posting.reserve(16);
    if (MMRESULT r = dev->Backend->Open(Dir, pcm, dev->Stream)) return r;
    TDeviceTable& t = Devices();
    {
        std::lock_guard lock(t.Lock);
        dev->Handle = t.Next++;  // a handle of a failed open is never given out again
    }
    // The worker exists before the device is in the table, so that every handle found
    // there has a worker to serve it.
    TDevice* raw = dev.get();
    try {
        if (WaveWorkerStartFails.exchange(false)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        dev->Worker = std::thread([raw] {
            if (raw->Direction == TWaveDirection::Capture) raw->CaptureLoop();
            else raw->PlaybackLoop();
        });
    } catch (const std::system_error&) {
        return MMSYSERR_NOMEM;
    }
    {
        std::lock_guard lock(t.Lock);
        t.Devices.emplace(dev->Handle, dev);
    }
    *Out = dev->Handle;
    dev->Post(Dir == TWaveDirection::Capture ? MM_WIM_OPEN : MM_WOM_OPEN, nullptr);
    return MMSYSERR_NOERROR;
}

MMRESULT CheckHeader(WAVEHDR* H, UINT Cb) {
    if (!H || Cb != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

MMRESULT Prepare(TWaveDirection Dir, std::uint32_t Handle, WAVEHDR* H, UINT Cb, TWaveCall Call) {
    if (MMRESULT f = Injected(Call)) return f;
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    if (MMRESULT r = CheckHeader(H, Cb)) return r;
    if (!H->lpData && H->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
    std::lock_guard lock(dev->Lock);
    H->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(TWaveDirection Dir, std::uint32_t Handle, WAVEHDR* H, UINT Cb, TWaveCall Call) {
    if (MMRESULT f = Injected(Call)) return f;
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    if (MMRESULT r = CheckHeader(H, Cb)) return r;
    std::lock_guard lock(dev->Lock);
    if (H->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    H->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT Enqueue(TWaveDirection Dir, std::uint32_t Handle, WAVEHDR* H, UINT Cb, TWaveCall Call) {
    if (MMRESULT f = Injected(Call)) return f;
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    if (MMRESULT r = CheckHeader(H, Cb)) return r;
    std::lock_guard lock(dev->Lock);
    if (!(H->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (H->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // A capture buffer must hold at least one whole block, or it would come back empty
    // at once, over and over.
    if (Dir == TWaveDirection::Capture && H->dwBufferLength < dev->BlockAlign) return MMSYSERR_INVALPARAM;
    H->dwFlags = (H->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    if (Dir == TWaveDirection::Capture) H->dwBytesRecorded = 0;
    dev->Queue.push_back(H);
    dev->Changed.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT Command(TWaveDirection Dir, std::uint32_t Handle, TCommand C, TWaveCall Call) {
    if (MMRESULT f = Injected(Call)) return f;
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    return dev->Run(C);
}

MMRESULT Close(TWaveDirection Dir, std::uint32_t Handle, TWaveCall Call) {
    if (MMRESULT f = Injected(Call)) return f;
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard lock(dev->Lock);
        if (!dev->Queue.empty()) return WAVERR_STILLPLAYING;
    }
    dev->Run(TCommand::Quit);
    dev->Worker.join();
    dev->Stream.reset();
    {
        TDeviceTable& t = Devices();
        std::lock_guard lock(t.Lock);
        t.Devices.erase(Handle);
    }
    dev->Post(Dir == TWaveDirection::Capture ? MM_WIM_CLOSE : MM_WOM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
}

}  // namespace

std::shared_ptr<IWaveBackend> CurrentWaveBackend() {
    std::lock_guard lock(BackendLock);
    auto& b = InstalledBackend();
    if (!b) b = MakeAlsaBackend("default");
    return b;
}

void SetWaveBackend(std::shared_ptr<IWaveBackend> Backend) {
    std::lock_guard lock(BackendLock);
    InstalledBackend() = std::move(Backend);
}

MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const void* pwfx, std::size_t cbwfx, DWORD_PTR dwCallback,
                    DWORD_PTR, DWORD fdwOpen) {
    return Open(TWaveDirection::Capture, phwi, uDeviceID, pwfx, cbwfx, dwCallback, fdwOpen);
}
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Prepare(TWaveDirection::Capture, hwi, pwh, cbwh, TWaveCall::InPrepare);
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Unprepare(TWaveDirection::Capture, hwi, pwh, cbwh, TWaveCall::InUnprepare);
}
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Enqueue(TWaveDirection::Capture, hwi, pwh, cbwh, TWaveCall::InAddBuffer);
}
MMRESULT waveInStart(HWAVEIN hwi) { return Command(TWaveDirection::Capture, hwi, TCommand::Start, TWaveCall::InStart); }
MMRESULT waveInStop(HWAVEIN hwi) { return Command(TWaveDirection::Capture, hwi, TCommand::Stop, TWaveCall::InStop); }
MMRESULT waveInReset(HWAVEIN hwi) { return Command(TWaveDirection::Capture, hwi, TCommand::Reset, TWaveCall::InReset); }
MMRESULT waveInClose(HWAVEIN hwi) { return Close(TWaveDirection::Capture, hwi, TWaveCall::InClose); }

MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const void* pwfx, std::size_t cbwfx, DWORD_PTR dwCallback,
                     DWORD_PTR, DWORD fdwOpen) {
    return Open(TWaveDirection::Playback, phwo, uDeviceID, pwfx, cbwfx, dwCallback, fdwOpen);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Prepare(TWaveDirection::Playback, hwo, pwh, cbwh, TWaveCall::OutPrepare);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Unprepare(TWaveDirection::Playback, hwo, pwh, cbwh, TWaveCall::OutUnprepare);
}
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Enqueue(TWaveDirection::Playback, hwo, pwh, cbwh, TWaveCall::OutWrite);
}
MMRESULT waveOutReset(HWAVEOUT hwo) {
    return Command(TWaveDirection::Playback, hwo, TCommand::Reset, TWaveCall::OutReset);
}
MMRESULT waveOutClose(HWAVEOUT hwo) { return Close(TWaveDirection::Playback, hwo, TWaveCall::OutClose); }

namespace {
MMRESULT GetXruns(TWaveDirection Dir, std::uint32_t Handle, std::uint64_t* Count) {
    if (!Count) return MMSYSERR_INVALPARAM;
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    std::lock_guard lock(dev->Lock);
    *Count = dev->Xruns();
    return MMSYSERR_NOERROR;
}
}  // namespace

MMRESULT tolvaneWaveInGetXruns(HWAVEIN hwi, std::uint64_t* pcXruns) {
    return GetXruns(TWaveDirection::Capture, hwi, pcXruns);
}
MMRESULT tolvaneWaveOutGetXruns(HWAVEOUT hwo, std::uint64_t* pcXruns) {
    return GetXruns(TWaveDirection::Playback, hwo, pcXruns);
}
