/*
 * Moves audio between the system's wave devices and event handlers, starting from a format record
 * that is picked in the chooser or loaded with the form. Capture cycles a fixed ring of buffers
 * from the device to WimData, on to OnData and back to the device until Close. Playback allocates
 * a block for each Write and frees it once WomDone is told the device has finished with it.
 * Finished buffers are announced by window messages, so the thread that owns the windows must keep
 * processing messages. FActive becomes true only at the end of a successful Open, and the setters
 * rely on it.
 */
#include "QuavelIO.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "AcmServices.h"
#include "Filer.h"
#include "Forms.h"
#include "WaveFormat.h"

namespace {

// A WAVEFORMATEX without extra bytes: 16 bytes of common fields and the 2-byte cbSize.
constexpr std::size_t WaveFormatExSize = 18;

TWinControl* WindowedOwner(TComponent* Owner, const char* Who) {
    // The cast also gives null for a null owner, so that case raises the same error.
    auto* w = dynamic_cast<TWinControl*>(Owner);
    if (!w) throw EComponentError(std::string(Who) + " needs a windowed control as its owner");
    return w;
}

}  // namespace

namespace {
// The text a service's error-text call leaves in a 256-character buffer, up to its zero byte.
std::string ErrorText(MMRESULT (*GetText)(MMRESULT, char*, UINT), MMRESULT Code) {
    // Zero-filled, so a lookup that writes nothing yields an empty string.
    char text[256] = {};
    GetText(Code, text, sizeof text);
    return std::string(text, strnlen(text, sizeof text));
}
}  // namespace

std::string WaveInErrorText(MMRESULT Code) {
    return ErrorText(waveInGetErrorTextA, Code);
}
std::string WaveOutErrorText(MMRESULT Code) {
    return ErrorText(waveOutGetErrorTextA, Code);
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TQuavel_Format, (void)b)

TQuavel_Format::~TQuavel_Format() {
    std::free(FormatData);
}

void TQuavel_Format::SetSize(std::int32_t NewSize) {
    if (NewSize < 0) throw ERangeError("A wave format cannot have a negative size (" + std::to_string(NewSize) + ")");
    if (NewSize == 0) {
        // Zero has its own branch because what realloc does with a size of 0 depends on the C
        // library.
        std::free(FormatData);
        FormatData = nullptr;
    } else {
        // The result goes into p first: when realloc fails, the old block is still allocated and
        // FormatData must go on pointing to it. Starting from nullptr, realloc acts as malloc.
        // Bytes gained by growing are not initialised, so callers fill them.
        void* p = std::realloc(FormatData, std::size_t(NewSize));
        if (!p) throw EOutOfMemory();
        FormatData = static_cast<char*>(p);
    }
    FormatSize = NewSize;
}

void TQuavel_Format::CopyFrom(TQuavel_Format* Source) {
    // From here FormatSize equals the source's size. For an empty source both pointers are null,
    // which is why the copy below is skipped.
    SetSize(Source->FormatSize);
    // After the resize, so that a record copied onto itself reads its own new block.
    if (FormatSize > 0) std::memmove(FormatData, Source->FormatData, std::size_t(FormatSize));
}

void TQuavel_Format::Choose() {
    ChooseWaveFormat(*this);
}

void TQuavel_Format::DefineProperties(TFiler* Filer) {
    inherited::DefineProperties(Filer);
    Filer->DefineBinaryProperty(
        "RgnShape", [this](TStream& S) { ReadData(S); }, [this](TStream& S) { WriteData(S); }, true);
}

void TQuavel_Format::ReadData(TStream& Stream) {
    std::int64_t size = Stream.Size();
    // WriteData stores an empty record as no bytes at all, so an empty stream leaves this record
    // as it is.
    if (size == 0) return;
    // SetSize takes 32 bits; without this test the cast below would cut a larger size down to a
    // wrong one.
    if (size > INT32_MAX) throw EReadError("Stored wave format too large");
    SetSize(std::int32_t(size));
    Stream.ReadBuffer(FormatData, size);
}

void TQuavel_Format::WriteData(TStream& Stream) {
    if (FormatData) Stream.WriteBuffer(FormatData, FormatSize);
}

// ---------------------------------------------------------------------------------------

std::int32_t GetMaxFormatSize(std::int32_t FormatTag) {
    ACMFORMATTAGDETAILSA details;
    details.cbStruct = sizeof details;
    details.dwFormatTag = DWORD(FormatTag);
    // Cleared before the query, so a call that succeeds without filling in a size is caught by the
    // zero test below.
    details.cbFormatSize = 0;
    DWORD query =
        FormatTag == WAVE_FORMAT_UNKNOWN ? ACM_FORMATTAGDETAILSF_LARGESTSIZE : ACM_FORMATTAGDETAILSF_FORMATTAG;
    MMRESULT r = acmFormatTagDetailsA(0, &details, query);
    // The size is returned signed and becomes an allocation size in ChooseWaveFormat, so zero and
    // anything above INT32_MAX count as failures.
    if (r != MMSYSERR_NOERROR || details.cbFormatSize == 0 || details.cbFormatSize > INT32_MAX)
        throw EWaveInException("Cannot get wave format size.");
    return std::int32_t(details.cbFormatSize);
}

void ChooseWaveFormat(TQuavel_Format& Format) {
    // The user may pick a format of any tag, so the buffer is sized for the largest one.
    const std::int32_t size = GetMaxFormatSize(WAVE_FORMAT_UNKNOWN);
    // Cleared, so that no stale heap bytes reach the record behind the chosen format.
    std::unique_ptr<void, decltype(&std::free)> buffer(std::calloc(std::size_t(size), 1), &std::free);
    if (!buffer) throw EOutOfMemory();
    ACMFORMATCHOOSEA choose;
    choose.cbStruct = sizeof choose;
    choose.pwfx = buffer.get();
    choose.cbwfx = DWORD(size);
    choose.hwndOwner = Format.OwnerWindow;
    if (Format.FormatData) {
        // Copies no more than the buffer holds: a 50-byte record with a 40-byte maximum gives its
        // first 40 bytes. The style flag then makes the dialog start from these bytes.
        std::memcpy(buffer.get(), Format.FormatData, std::size_t(std::min(Format.FormatSize, size)));
        choose.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
    }
    // The dialog works on the buffer and not on the record, so a cancel or an error leaves the
    // record untouched.
    MMRESULT r = acmFormatChooseA(&choose);
    if (r == MMSYSERR_NOERROR) {
        // Never more than the buffer holds, whatever the dialog put in cbwfx.
        std::int32_t keep = std::int32_t(std::min<DWORD>(choose.cbwfx, DWORD(size)));
        Format.SetSize(keep);
        if (keep > 0) std::memcpy(Format.FormatData, buffer.get(), std::size_t(keep));
    } else if (r == ACMERR_CANCELED) {
        // Cancelling is no error. The message appears only when there is no earlier format to fall
        // back on.
        if (!Format.FormatData) ShowMessage("You Must Select Wave Format !!");
    } else {
        throw EWaveInException("Cannot choose wave format.");
    }
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TDummy_WaveIn_CallBack, b.Message(MM_WIM_OPEN, &TDummy_WaveIn_CallBack::DeviceOpened)
                                             .Message(MM_WIM_CLOSE, &TDummy_WaveIn_CallBack::DeviceClosed)
                                             .Message(MM_WIM_DATA, &TDummy_WaveIn_CallBack::WimData))

void TDummy_WaveIn_CallBack::WimData(TMessage& Message) {
    // LParam carries the header that Open or an earlier pass queued, and WParam the device it
    // comes from. The header is one of the component's Headers slots, so nothing is freed here.
    auto* header = reinterpret_cast<WAVEHDR*>(Message.LParam);
    TQuavelIN* c = OwnerComponent;
    if (!c || !header) return;
    // A buffer handed back by a device closed since (a Stop quickly followed by a Start)
    // must not reach OnData: its header may already be queued on the new device.
    if (HWAVEIN(Message.WParam) != c->FWaveInHandle) return;
    // Close leaves the old value in FWaveInHandle, so messages still waiting after a Close pass
    // the handle test above. FActive keeps them from OnData, because Close has already freed their
    // data. dwBytesRecorded can be less than the buffer length, for instance when a reset cuts a
    // recording short.
    if (c->FActive && c->OnData) c->OnData(c, header->lpData, int(header->dwBytesRecorded));
    waveInUnprepareHeader(c->FWaveInHandle, header, sizeof(WAVEHDR));
    // OnData may have closed the device.
    if (c->FActive) {
        waveInPrepareHeader(c->FWaveInHandle, header, sizeof(WAVEHDR));
        waveInAddBuffer(c->FWaveInHandle, header, sizeof(WAVEHDR));
    }
}

VCL_DEFINE_CLASS(TQuavelIN, b.Property("Active", &TQuavelIN::Active, &TQuavelIN::SetActive)
                                .ObjectProperty("WaveFormat", &TQuavelIN::WaveFormat, &TQuavelIN::SetWaveFormat)
                                .Property("Buffers", &TQuavelIN::Buffers, &TQuavelIN::SetBuffers)
                                .Property("WaveInHandle", &TQuavelIN::WaveInHandle)
                                .Property("ABufferTime", &TQuavelIN::ABufferTime, &TQuavelIN::SetABufferTime)
                                .Event("OnOpen", &TQuavelIN::OnOpen)
                                .Event("OnClose", &TQuavelIN::OnClose)
                                .Event("OnData", &TQuavelIN::OnData))

TQuavelIN::TQuavelIN(TComponent* AOwner) : TComponent(AOwner) {
    // A wrong owner raises here, before the format record or the notification window exists.
    HWND ownerWindow = WindowedOwner(AOwner, "TQuavelIN")->Handle();
    FWaveFormat = std::make_unique<TQuavel_Format>();
    FWaveFormat->OwnerWindow = ownerWindow;
    CallbackWindow.reset(CreateParented<TDummy_WaveIn_CallBack>(ownerWindow));
}

TQuavelIN::~TQuavelIN() {
    if (FActive) {
        try {
            // Close reports failures by raising, and an exception must not leave a destructor, so
            // a failure falls back to ReleaseDevice, which ignores result codes.
            Close();
        } catch (const Exception&) {
            // The device must not outlive the buffers inside this component.
            ReleaseDevice();
        }
    }
    FWaveFormat.reset();
    // The window may go only after the device is closed, since the device posts its notifications
    // to it.
    CallbackWindow.reset();
}

// nAvgBytesPerSec times ABufferTime in extended precision, truncated toward zero.
std::int32_t TQuavelIN::BufferLength() const {
    // nAvgBytesPerSec lies at byte 8 of a WAVEFORMATEX; Open has checked that the record is long
    // enough. It is read as signed, so a rate of 2^31 or more turns negative and fails the range
    // test.
    auto avg = static_cast<std::int32_t>(ReadLE32(reinterpret_cast<const std::uint8_t*>(FWaveFormat->FormatData) + 8));
    long double product = static_cast<long double>(avg) * static_cast<long double>(FABufferTime);
    // Written as a negated comparison so that a NaN time is refused too. For example, 176400 bytes
    // per second times 0.5 seconds gives 88200 bytes, while 8000 times 0.0001 gives 0.8 and
    // raises.
    if (!(product >= 1.0L) || product >= 2147483648.0L)
        throw EWaveInException("The buffer length " + Format("%g", product) +
                               " bytes is out of range (1 byte to 2 GB); check ABufferTime and the format");
    return static_cast<std::int32_t>(std::trunc(product));
}

void TQuavelIN::Open() {
    if (FActive) return;
    if (!FWaveFormat->FormatData) throw EWaveInException("You must select wave format");
    if (FWaveFormat->FormatSize < std::int32_t(WaveFormatExSize))
        throw EWaveInException("The wave format is too short: " + std::to_string(FWaveFormat->FormatSize) +
                               " bytes, a WAVEFORMATEX needs 18");
    // Without buffers no length is needed, so ABufferTime is not checked then. The length is
    // worked out before the device opens, so a bad value leaves nothing to release.
    std::int32_t length = FBuffers > 0 ? BufferLength() : 0;
    // Set before waveInOpen, because the open notification reaches OnOpen through this pointer.
    CallbackWindow->OwnerComponent = this;
    MMRESULT r = waveInOpen(&FWaveInHandle, WAVE_MAPPER, FWaveFormat->FormatData, std::size_t(FWaveFormat->FormatSize),
                            CallbackWindow->Handle(), 0, CALLBACK_WINDOW);
    if (r) throw EWaveInException(WaveInErrorText(r));
    try {
        for (int i = 0; i < FBuffers; ++i) {
            WAVEHDR& h = Headers[i];
            // Wipes what an earlier recording left in the slot, flags included, before the block
            // is allocated. If that allocation fails, ReleaseDevice finds a null lpData, which
            // free accepts.
            h = WAVEHDR();
            h.dwBufferLength = DWORD(length);
            h.lpData = static_cast<char*>(std::malloc(std::size_t(length)));
            if (!h.lpData) throw EOutOfMemory();
            h.dwFlags = 0;
            if ((r = waveInPrepareHeader(FWaveInHandle, &h, sizeof(WAVEHDR))))
                throw EWaveInException(WaveInErrorText(r));
            if ((r = waveInAddBuffer(FWaveInHandle, &h, sizeof(WAVEHDR)))) throw EWaveInException(WaveInErrorText(r));
        }
        // Started only when the whole ring is queued, so the device has somewhere to put its first
        // samples.
        if ((r = waveInStart(FWaveInHandle))) throw EWaveInException(WaveInErrorText(r));
    } catch (...) {
        ReleaseDevice();
        throw;
    }
    FActive = true;
}

void TQuavelIN::ReleaseDevice() {
    // A reset makes the device return its queued buffers, which clears their WHDR_INQUEUE flag. It
    // is tried a second time if the first attempt fails.
    if (waveInReset(FWaveInHandle)) waveInReset(FWaveInHandle);
    for (int i = 0; i < FBuffers; ++i) {
        WAVEHDR& h = Headers[i];
        if (h.dwFlags & WHDR_INQUEUE) continue;  // the device still holds it
        waveInUnprepareHeader(FWaveInHandle, &h, sizeof(WAVEHDR));
        std::free(h.lpData);
        h.lpData = nullptr;
    }
    waveInClose(FWaveInHandle);
    FActive = false;
}

void TQuavelIN::Close() {
    if (!FActive) return;
    // Must come first: a buffer that is still queued cannot be unprepared, and a device with
    // queued buffers cannot be closed. Any failure from here on raises with FActive still true, so
    // Close can be called again.
    MMRESULT r = waveInReset(FWaveInHandle);
    if (r) throw EWaveInException(WaveInErrorText(r));
    for (int i = 0; i < FBuffers; ++i) {
        WAVEHDR& h = Headers[i];
        if ((r = waveInUnprepareHeader(FWaveInHandle, &h, sizeof(WAVEHDR)))) throw EWaveInException(WaveInErrorText(r));
        // Cleared, so that a Close tried again after a later failure never frees it twice.
        std::free(h.lpData);
        h.lpData = nullptr;
    }
    if ((r = waveInClose(FWaveInHandle))) throw EWaveInException(WaveInErrorText(r));
    FActive = false;
}

void TQuavelIN::SetActive(bool Value) {
    if (Value == FActive) return;
    if (Value)
        Open();
    else
        Close();
}

void TQuavelIN::SetWaveFormat(TQuavel_Format* Value) {
    // Assigning the component's own record is a no-op, even while active. Any other record is
    // copied by its bytes, so the caller keeps ownership of Value.
    if (Value == FWaveFormat.get()) return;
    if (FActive) throw EWaveInException("Cannot change wave-format when acive");
    FWaveFormat->CopyFrom(Value);
}

void TQuavelIN::SetBuffers(TBufferRange Value) {
    if (Value == FBuffers) return;
    // Tested before the active check, so a value out of range raises even while recording, whereas
    // a valid one only brings up the message.
    if (Value > MaxBuffers)
        throw ERangeError("Buffers must be from 0 to " + std::to_string(MaxBuffers) + ", not " + std::to_string(Value));
    // Close and ReleaseDevice loop up to FBuffers; a smaller count set during recording would
    // leave the last buffers prepared and unfreed.
    if (FActive) {
        ShowMessage("When active, you cannot change buffer count.");
        return;
    }
    FBuffers = Value;
}

void TQuavelIN::SetABufferTime(double Value) {
    if (Value == FABufferTime) return;
    if (FActive) {
        ShowMessage("When active, you cannot change buffer size.");
        return;
    }
    // The time is stored without a range check; BufferLength judges it together with the format at
    // the next Open.
    FABufferTime = Value;
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TDummy_WaveOut_CallBack, b.Message(MM_WOM_OPEN, &TDummy_WaveOut_CallBack::DeviceOpened)
                                              .Message(MM_WOM_CLOSE, &TDummy_WaveOut_CallBack::DeviceClosed)
                                              .Message(MM_WOM_DONE, &TDummy_WaveOut_CallBack::WomDone))

void TDummy_WaveOut_CallBack::WomDone(TMessage& Message) {
    auto* header = reinterpret_cast<WAVEHDR*>(Message.LParam);
    TQuavelOut* c = OwnerComponent;
    if (!c || !header) return;
    // OnDone gets only the component, not the block. There is no FActive test, so blocks returned
    // by the reset in Close are reported and freed here as well, once their messages are
    // processed.
    if (c->OnDone) c->OnDone(c);
    waveOutUnprepareHeader(c->FWaveOutHandle, header, sizeof(WAVEHDR));
    TQuavelOut::FreeBlock(header);
}

VCL_DEFINE_CLASS(TQuavelOut, b.Property("Active", &TQuavelOut::Active, &TQuavelOut::SetActive)
                                 .ObjectProperty("WaveFormat", &TQuavelOut::WaveFormat, &TQuavelOut::SetWaveFormat)
                                 .Property("WaveOutHandle", &TQuavelOut::WaveOutHandle)
                                 .Event("OnOpen", &TQuavelOut::OnOpen)
                                 .Event("OnClose", &TQuavelOut::OnClose)
                                 .Event("OnDone", &TQuavelOut::OnDone))

TQuavelOut::TQuavelOut(TComponent* AOwner) : TComponent(AOwner) {
    HWND ownerWindow = WindowedOwner(AOwner, "TQuavelOut")->Handle();
    FWaveFormat = std::make_unique<TQuavel_Format>();
    FWaveFormat->OwnerWindow = ownerWindow;
    CallbackWindow.reset(CreateParented<TDummy_WaveOut_CallBack>(ownerWindow));
}

TQuavelOut::~TQuavelOut() {
    if (FActive) {
        try {
            Close();
        } catch (const Exception&) {
            // Blocks the device still holds cannot be freed; make it let go of them.
            waveOutReset(FWaveOutHandle);
            waveOutClose(FWaveOutHandle);
        }
    }
    // The blocks are reachable only through the LParam of their waiting messages, so they are
    // collected before the window goes. If the window was never created, no message can be
    // waiting, and asking for its handle would only create it.
    if (CallbackWindow->HandleAllocated()) FreeReturnedBlocks();
    CallbackWindow.reset();
    FWaveFormat.reset();
}

void TQuavelOut::FreeBlock(WAVEHDR* Header) {
    // The data goes first, because its address is read from the header.
    std::free(Header->lpData);
    std::free(Header);
}

void TQuavelOut::FreeReturnedBlocks() {
    TMessage m;
    while (PeekMessage(m, CallbackWindow->Handle(), MM_WOM_DONE, MM_WOM_DONE))
        if (auto* header = reinterpret_cast<WAVEHDR*>(m.LParam)) FreeBlock(header);
}

void TQuavelOut::Open() {
    if (FActive) return;
    if (!FWaveFormat->FormatData) throw EWaveOutException("You must select wave format");
    // As in capture, this must precede the opening call so that the open notification finds its
    // component.
    CallbackWindow->OwnerComponent = this;
    MMRESULT r = waveOutOpen(&FWaveOutHandle, WAVE_MAPPER, FWaveFormat->FormatData,
                             std::size_t(FWaveFormat->FormatSize), CallbackWindow->Handle(), 0, CALLBACK_WINDOW);
    if (r) throw EWaveOutException("WaveOut Open Error");
    FActive = true;
}

void TQuavelOut::Write(const char* Data, int Size) {
    if (!FActive) return;
    if (Size < 0) throw EWaveOutException("Cannot play a block of " + std::to_string(Size) + " bytes");
    // Zeroed, because the device expects dwFlags to be 0 when a header is prepared.
    auto* header = static_cast<WAVEHDR*>(std::calloc(1, sizeof(WAVEHDR)));
    if (!header) throw EOutOfMemory();
    // Adds one byte when Size is 0, since malloc(0) may return null and would pass for running out
    // of memory. Size 0 allocates 1 byte and size 100 allocates 100.
    header->lpData = static_cast<char*>(std::malloc(std::size_t(Size) + (Size == 0)));
    if (!header->lpData) {
        std::free(header);
        throw EOutOfMemory();
    }
    if (Size > 0) std::memcpy(header->lpData, Data, std::size_t(Size));
    header->dwBufferLength = DWORD(Size);
    MMRESULT r = waveOutPrepareHeader(FWaveOutHandle, header, sizeof(WAVEHDR));
    if (!r) {
        // Once this succeeds the block belongs to the device until its done message arrives, so
        // Write must not touch or free it afterwards.
        r = waveOutWrite(FWaveOutHandle, header, sizeof(WAVEHDR));
        // The device never gives back a block it did not take: release it here.
        if (r) waveOutUnprepareHeader(FWaveOutHandle, header, sizeof(WAVEHDR));
    }
    if (r) {
        FreeBlock(header);
        throw EWaveOutException(WaveOutErrorText(r));
    }
}

void TQuavelOut::Close() {
    if (!FActive) return;
    // Ends playback at once and marks all pending blocks as done; waveOutClose would fail while
    // blocks are still queued. Their memory is freed later, by WomDone or by the destructor.
    MMRESULT r = waveOutReset(FWaveOutHandle);
    if (r) throw EWaveOutException(WaveOutErrorText(r));
    if ((r = waveOutClose(FWaveOutHandle))) throw EWaveOutException(WaveOutErrorText(r));
    FActive = false;
}

void TQuavelOut::SetActive(bool Value) {
    if (Value == FActive) return;
    if (Value)
        Open();
    else
        Close();
}

void TQuavelOut::SetWaveFormat(TQuavel_Format* Value) {
    if (Value == FWaveFormat.get()) return;
    if (FActive) throw EWaveOutException("Cannot change wave-format when acive");
    FWaveFormat->CopyFrom(Value);
}
