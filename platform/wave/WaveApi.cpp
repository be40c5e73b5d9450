// The waveIn* and waveOut* calls: their checks, the device table, and the commands they
// have a device's worker run. Each open device gets a worker thread of its own.
#include <system_error>
#include <thread>

#include "WaveDevice.h"
#include "WaveDeviceTable.h"
#include "WaveMapper.h"
#include "WaveResolver.h"

using namespace wave;

namespace {

// The bits of fdwOpen that say which kind of callback dwCallback is (CALLBACK_NULL,
// CALLBACK_WINDOW, and kinds these services do not take).
constexpr DWORD CallbackTypeMask = 0x70000;

// Every check comes before the device is made, so a refused call has nothing to undo. *Out is
// written only once the device is in the table, and on any failure it keeps what the caller had
// there.
MMRESULT Open(TWaveDirection Dir, std::uint32_t* Out, UINT DeviceId, const void* Pwfx, std::size_t Cb,
              DWORD_PTR Callback, DWORD Flags) {
    bool query = Flags & WAVE_FORMAT_QUERY;
    // A query gives back no handle, so it alone may come without a place for one.
    if (!Out && !query) return MMSYSERR_INVALPARAM;
    // There is one device to choose: the mapper and number 0 lead to the same backend, and any
    // other number is refused.
    if (DeviceId != WAVE_MAPPER && DeviceId != 0) return MMSYSERR_BADDEVICEID;
    DWORD callbackType = Flags & CallbackTypeMask;
    if (callbackType != CALLBACK_NULL && callbackType != CALLBACK_WINDOW) return MMSYSERR_INVALFLAG;
    // The callback bits pass here because the line above has already narrowed them to two kinds;
    // any other bit but WAVE_FORMAT_QUERY fails the open instead of being ignored.
    if (Flags & ~(CallbackTypeMask | WAVE_FORMAT_QUERY)) return MMSYSERR_INVALFLAG;
    if (callbackType == CALLBACK_WINDOW && !IsWindow(HWND(Callback))) return MMSYSERR_INVALPARAM;
    TPcmFormat pcm;
    unsigned align = 1;
    std::unique_ptr<IAcmCodec> codec;
    if (MMRESULT r = MapFormat(Pwfx, Cb, pcm, align, codec)) return r;
    // A query ends once the format is known to map: no worker starts, no handle is used up and no
    // message is posted.
    if (query) return MMSYSERR_NOERROR;

    // Shared, because the table holds one reference and each running call its own; a device taken
    // out of the table lives until the last of them lets go.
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
        // The move comes after both resizes, as codec is null from here on.
        dev->Codec = std::move(codec);
    }
    // Room for 16 finished headers at once; only more than that makes the lists grow.
    dev->Done.reserve(16);
    dev->Posting.reserve(16);
    // The worker opens the device, as what waits on a server is the worker's; it exists
    // before the device is in the table, so that every handle found there has a worker.
    try {
        // A failed launch returns before a handle number is taken, so the table never shows a
        // device that did not open.
        if (MMRESULT r = dev->Launch(dev)) return r;
    } catch (const std::system_error&) {
        return MMSYSERR_NOMEM;
    }
    TDeviceTable& t = Devices();
    {
        // Number and entry are made under one lock, so two opens at once cannot share a number.
        // Enqueue finds devices through the table, so no header can be queued while Handle is
        // still unset.
        std::lock_guard lock(t.Lock);
        dev->Handle = t.Next++;
        t.Devices.emplace(dev->Handle, dev);
    }
    *Out = dev->Handle;
    // Posted after *Out is set, so a window that handles the message at once finds the handle
    // stored.
    dev->Post(Dir == TWaveDirection::Capture ? MM_WIM_OPEN : MM_WOM_OPEN, nullptr);
    return MMSYSERR_NOERROR;
}

MMRESULT CheckHeader(WAVEHDR* H, UINT Cb) {
    // The size tells whether the caller was built with the same header layout; it is checked
    // before any field is read.
    if (!H || Cb != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

// Only marks the header, so preparing it twice changes nothing. The flags are changed under the
// device's lock because the worker changes them too.
MMRESULT Prepare(TWaveDirection Dir, std::uint32_t Handle, WAVEHDR* H, UINT Cb) {
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    if (MMRESULT r = CheckHeader(H, Cb)) return r;
    // A null buffer is accepted only with a length of zero.
    if (!H->lpData && H->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
    std::lock_guard lock(dev->Lock);
    H->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(TWaveDirection Dir, std::uint32_t Handle, WAVEHDR* H, UINT Cb) {
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    if (MMRESULT r = CheckHeader(H, Cb)) return r;
    std::lock_guard lock(dev->Lock);
    // A queued header is still the worker's, so it cannot be released yet. One that was never
    // prepared passes and stays as it is.
    if (H->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    H->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// The queue holds the caller's own pointer, so the header and its data must stay in place until
// the header comes back as done.
MMRESULT Enqueue(TWaveDirection Dir, std::uint32_t Handle, WAVEHDR* H, UINT Cb) {
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    if (MMRESULT r = CheckHeader(H, Cb)) return r;
    std::lock_guard lock(dev->Lock);
    if (!(H->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (H->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // A capture buffer must hold at least one whole block, or it would come back empty
    // at once, over and over.
    if (Dir == TWaveDirection::Capture && H->dwBufferLength < dev->BlockAlign) return MMSYSERR_INVALPARAM;
    // A header coming round again goes from prepared and done to prepared and queued.
    // WHDR_PREPARED stays set, so a buffer can be reused without preparing it again.
    H->dwFlags = (H->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    // Recorded bytes add up from here, so a reused buffer must start at zero or new audio would
    // land behind the old count.
    if (Dir == TWaveDirection::Capture) H->dwBytesRecorded = 0;
    dev->Queue.push_back(H);
    dev->Wake();
    return MMSYSERR_NOERROR;
}

MMRESULT Command(TWaveDirection Dir, std::uint32_t Handle, TCommand C) {
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    return dev->Run(C);
}

MMRESULT Close(TWaveDirection Dir, std::uint32_t Handle) {
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    // A refused close returns here with the device still in the table, so its handle goes on
    // working.
    if (MMRESULT r = dev->Close()) return r;
    {
        TDeviceTable& t = Devices();
        std::lock_guard lock(t.Lock);
        t.Devices.erase(Handle);
    }
    // The handle is already out of the table when this is posted; the local reference keeps the
    // device alive for the call.
    dev->Post(Dir == TWaveDirection::Capture ? MM_WIM_CLOSE : MM_WOM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const void* pwfx, std::size_t cbwfx, DWORD_PTR dwCallback, DWORD_PTR,
                    DWORD fdwOpen) {
    return Open(TWaveDirection::Capture, phwi, uDeviceID, pwfx, cbwfx, dwCallback, fdwOpen);
}
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Prepare(TWaveDirection::Capture, hwi, pwh, cbwh);
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Unprepare(TWaveDirection::Capture, hwi, pwh, cbwh);
}
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Enqueue(TWaveDirection::Capture, hwi, pwh, cbwh);
}
MMRESULT waveInStart(HWAVEIN hwi) {
    return Command(TWaveDirection::Capture, hwi, TCommand::Start);
}
MMRESULT waveInStop(HWAVEIN hwi) {
    return Command(TWaveDirection::Capture, hwi, TCommand::Stop);
}
MMRESULT waveInReset(HWAVEIN hwi) {
    return Command(TWaveDirection::Capture, hwi, TCommand::Reset);
}
MMRESULT waveInClose(HWAVEIN hwi) {
    return Close(TWaveDirection::Capture, hwi);
}

MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const void* pwfx, std::size_t cbwfx, DWORD_PTR dwCallback,
                     DWORD_PTR, DWORD fdwOpen) {
    return Open(TWaveDirection::Playback, phwo, uDeviceID, pwfx, cbwfx, dwCallback, fdwOpen);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Prepare(TWaveDirection::Playback, hwo, pwh, cbwh);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Unprepare(TWaveDirection::Playback, hwo, pwh, cbwh);
}
// Playback has no start call: queueing a header is what sets it going, whereas capture also needs
// waveInStart.
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Enqueue(TWaveDirection::Playback, hwo, pwh, cbwh);
}
MMRESULT waveOutReset(HWAVEOUT hwo) {
    return Command(TWaveDirection::Playback, hwo, TCommand::Reset);
}
MMRESULT waveOutClose(HWAVEOUT hwo) {
    return Close(TWaveDirection::Playback, hwo);
}

namespace {
MMRESULT GetXruns(TWaveDirection Dir, std::uint32_t Handle, std::uint64_t* Count) {
    if (!Count) return MMSYSERR_INVALPARAM;
    auto dev = Find(Handle, Dir);
    if (!dev) return MMSYSERR_INVALHANDLE;
    // The count is read under the device's lock, as the worker may be changing what it is made of.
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
// Hands out the value last stored in the device and does not ask the stream, so between blocks it
// does not change. On an error *pMicroseconds is left alone.
MMRESULT tolvaneWaveOutGetDelay(HWAVEOUT hwo, std::int64_t* pMicroseconds) {
    if (!pMicroseconds) return MMSYSERR_INVALPARAM;
    auto dev = Find(hwo, TWaveDirection::Playback);
    if (!dev) return MMSYSERR_INVALHANDLE;
    std::lock_guard lock(dev->Lock);
    *pMicroseconds = dev->AheadOfLastBlock;
    return MMSYSERR_NOERROR;
}
