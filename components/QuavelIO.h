// Wave device components: the persistent wave format record, the capture component
// TQuavelIN, the playback component TQuavelOut, and the hidden windows that receive their
// devices' notifications.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Classes.h"
#include "Controls.h"
#include "WaveServices.h"

class TQuavelIN;
class TQuavelOut;

class EWaveInException : public Exception {
    using Exception::Exception;
};
class EWaveOutException : public Exception {
    using Exception::Exception;
};

// The service's text for a wave-input / wave-output result code.
std::string WaveInErrorText(MMRESULT Code);
std::string WaveOutErrorText(MMRESULT Code);

// One audio format: a heap block that begins with a WAVEFORMATEX, as the devices take it.
// The record holds the bytes without interpreting them and stores them with the form as
// the binary property "RgnShape".
class TQuavel_Format : public TPersistent {
    VCL_CLASS(TQuavel_Format, TPersistent)
public:
    TQuavel_Format() = default;
    ~TQuavel_Format() override;
    TQuavel_Format(const TQuavel_Format&) = delete;
    TQuavel_Format& operator=(const TQuavel_Format&) = delete;

    char* FormatData = nullptr;  // owned; nullptr exactly when FormatSize is 0
    std::int32_t FormatSize = 0;
    HWND OwnerWindow = 0;  // owner of the chooser's dialog; neither stored nor copied

    // Resizes the block as a heap reallocation does: the first min(old, new) bytes survive.
    // 0 frees it. A negative count raises ERangeError; out of memory raises
    // EOutOfMemory with the record unchanged.
    void SetSize(std::int32_t NewSize);
    // Takes Source's size and bytes; OwnerWindow stays. Copying a record onto itself
    // changes nothing.
    void CopyFrom(TQuavel_Format* Source);
    // Runs the format chooser on this record.
    void Choose();

protected:
    void DefineProperties(TFiler* Filer) override;

private:
    void ReadData(TStream& Stream);
    void WriteData(TStream& Stream);
};

// The largest format size in bytes of the given tag, or over all tags for 0; raises
// EWaveInException "Cannot get wave format size." when the size cannot be had.
std::int32_t GetMaxFormatSize(std::int32_t FormatTag);
// Runs the format chooser on Format, opening it on Format's present format; a confirmed
// choice replaces the record, a cancel leaves it (and on an empty record says so).
void ChooseWaveFormat(TQuavel_Format& Format);

using TQuavelInDataEvent = TEvent<TObject*, char*, int>;
using TBufferRange = unsigned char;  // 0..9
constexpr TBufferRange MaxBuffers = 9;

// What both notification windows share: the component they report to, whose OnOpen and
// OnClose the device's open and close notifications fire.
template <class TOwnerComponent>
class TDeviceCallBack : public TWinControl {
public:
    using TWinControl::TWinControl;
    TOwnerComponent* OwnerComponent = nullptr;  // not owned; set by every Open

protected:
    void DeviceOpened(TMessage&) {
        if (OwnerComponent && OwnerComponent->OnOpen) OwnerComponent->OnOpen(OwnerComponent);
    }
    void DeviceClosed(TMessage&) {
        if (OwnerComponent && OwnerComponent->OnClose) OwnerComponent->OnClose(OwnerComponent);
    }
};

// Receives the capture device's notifications and hands them to its component.
class TDummy_WaveIn_CallBack : public TDeviceCallBack<TQuavelIN> {
    VCL_CLASS(TDummy_WaveIn_CallBack, TDeviceCallBack<TQuavelIN>)
public:
    using TDeviceCallBack::TDeviceCallBack;

private:
    void WimData(TMessage& Message);
};

// Records from the default wave-input device into a ring of Buffers buffers of
// ABufferTime seconds each, handing every filled buffer to OnData before queuing it again.
class TQuavelIN : public TComponent {
    VCL_CLASS(TQuavelIN, TComponent)
public:
    // AOwner must be a windowed control: its window owns the chooser and parents the
    // notification window.
    explicit TQuavelIN(TComponent* AOwner);
    ~TQuavelIN() override;

    void Open();
    void Close();

    bool Active() const { return FActive; }
    void SetActive(bool Value);
    TQuavel_Format* WaveFormat() const { return FWaveFormat.get(); }
    void SetWaveFormat(TQuavel_Format* Value);
    TBufferRange Buffers() const { return FBuffers; }
    // Values above 9 raise ERangeError; while active a different value is refused.
    void SetBuffers(TBufferRange Value);
    int WaveInHandle() const { return int(FWaveInHandle); }
    double ABufferTime() const { return FABufferTime; }
    void SetABufferTime(double Value);

    TNotifyEvent OnOpen;
    TNotifyEvent OnClose;
    // Data is the component's buffer, valid only until the handler returns.
    TQuavelInDataEvent OnData;

    // Slot i describes buffer i while recording; the device holds their addresses from
    // prepare to unprepare, so the table lives inside the component and never moves.
    WAVEHDR Headers[10] = {};

    // Receives the device's notifications; owned.
    std::unique_ptr<TDummy_WaveIn_CallBack> CallbackWindow;

private:
    friend class TDummy_WaveIn_CallBack;
    // Releases what a failed Open took after the device opened: reset, unprepare, free
    // the blocks, close. Results are not looked at; a block still queued is not freed.
    void ReleaseDevice();
    std::int32_t BufferLength() const;

    HWAVEIN FWaveInHandle = 0;
    std::unique_ptr<TQuavel_Format> FWaveFormat;
    bool FActive = false;
    TBufferRange FBuffers = 3;
    double FABufferTime = 1.0;
};

// Receives the playback device's notifications and hands them to its component.
class TDummy_WaveOut_CallBack : public TDeviceCallBack<TQuavelOut> {
    VCL_CLASS(TDummy_WaveOut_CallBack, TDeviceCallBack<TQuavelOut>)
public:
    using TDeviceCallBack::TDeviceCallBack;

private:
    void WomDone(TMessage& Message);
};

// Plays blocks on the default wave-output device: every Write copies its block into a
// fresh header and block, which the done notification frees when the device gives it back.
class TQuavelOut : public TComponent {
    VCL_CLASS(TQuavelOut, TComponent)
public:
    explicit TQuavelOut(TComponent* AOwner);
    ~TQuavelOut() override;

    void Open();
    // Queues a copy of Size bytes; does nothing while inactive.
    void Write(const char* Data, int Size);
    void Close();

    bool Active() const { return FActive; }
    void SetActive(bool Value);
    TQuavel_Format* WaveFormat() const { return FWaveFormat.get(); }
    void SetWaveFormat(TQuavel_Format* Value);
    int WaveOutHandle() const { return int(FWaveOutHandle); }

    TNotifyEvent OnOpen;
    TNotifyEvent OnClose;
    TNotifyEvent OnDone;

    // Receives the device's notifications; owned.
    std::unique_ptr<TDummy_WaveOut_CallBack> CallbackWindow;

private:
    friend class TDummy_WaveOut_CallBack;
    static void FreeBlock(WAVEHDR* Header);
    // Frees the blocks whose done notifications are still queued for the notification
    // window, without reporting them: used when the component goes.
    void FreeReturnedBlocks();

    HWAVEOUT FWaveOutHandle = 0;
    std::unique_ptr<TQuavel_Format> FWaveFormat;
    bool FActive = false;
};
