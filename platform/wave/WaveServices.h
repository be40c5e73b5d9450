// Waveform-audio services: opening, feeding, resetting and closing the default input and
// output devices, with notifications posted to a window.
//
// Every call runs on the GUI thread and returns MMSYSERR_NOERROR (0) or an error code;
// waveInGetErrorTextA / waveOutGetErrorTextA give each code's text. Each open device has a
// worker thread that moves audio between the device and the queued headers; it reaches the
// GUI thread only by posting MM_WIM_* / MM_WOM_* messages to the window given at open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Messages.h"
#include "MmTypes.h"
#include "WaveFormat.h"
#include "WaveHeader.h"

using HWAVEIN = std::uint32_t;
using HWAVEOUT = std::uint32_t;

constexpr UINT WAVE_MAPPER = UINT(-1);

// fdwOpen flags.
constexpr DWORD CALLBACK_NULL = 0x00000;
constexpr DWORD CALLBACK_WINDOW = 0x10000;
constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;

// Notifications; wParam is the device handle, lParam the WAVEHDR* for the DATA/DONE ones.
constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_OPEN = 0x3BE;
constexpr UINT MM_WIM_CLOSE = 0x3BF;
constexpr UINT MM_WIM_DATA = 0x3C0;

// The format is a WAVEFORMATEX block of cbwfx bytes (its extra bytes included); it is
// validated before use and never read past cbwfx. dwCallback is the window for
// CALLBACK_WINDOW.
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const void* pwfx, std::size_t cbwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInStop(HWAVEIN hwi);
// Stops recording and gives every queued header back before it returns: each is marked
// done (a partly filled one with the bytes it got) and its MM_WIM_DATA posted, in order.
MMRESULT waveInReset(HWAVEIN hwi);
MMRESULT waveInClose(HWAVEIN hwi);
MMRESULT waveInGetErrorTextA(MMRESULT mmrError, char* pszText, UINT cchText);

MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const void* pwfx, std::size_t cbwfx, DWORD_PTR dwCallback,
                     DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
// Stops playback and gives every queued header back before it returns, each marked done
// with its MM_WOM_DONE posted, in order.
MMRESULT waveOutReset(HWAVEOUT hwo);
MMRESULT waveOutClose(HWAVEOUT hwo);
MMRESULT waveOutGetErrorTextA(MMRESULT mmrError, char* pszText, UINT cchText);

// Tolvane's own calls, beyond the standard set: the overruns (capture) or underruns
// (playback) that the device recovered from since the device was opened, across reopens
// of a device that failed. For status lines; any thread.
MMRESULT tolvaneWaveInGetXruns(HWAVEIN hwi, std::uint64_t* pcXruns);
MMRESULT tolvaneWaveOutGetXruns(HWAVEOUT hwo, std::uint64_t* pcXruns);
// What played ahead of the first frame of the last block written, in microseconds, as the
// output device read it when the block began (the margin of silence where the device gives
// no reading), less what was dropped of the block's start; -1 before the first block, and
// always where the device asks for no margin (the virtual device). For status lines; any
// thread.
MMRESULT tolvaneWaveOutGetDelay(HWAVEOUT hwo, std::int64_t* pMicroseconds);
// What the services' lines on standard error begin with: the program gives its name at
// start-up ("name: "); until then it is the running executable's name and ": ". Any
// thread.
void SetWaveLogPrefix(std::string Prefix);
// Why the calling thread's last device open failed at the device: one line that names the
// device and gives the sound library's reason, such as
// `ALSA device "hw:9": snd_pcm_open: Cannot get card index for 9`; empty when that open got
// its device. For programs that report a failed waveInOpen / waveOutOpen in a line of their
// own.
std::string tolvaneWaveGetOpenError();
// With Log false, a device that fails to open on the calling thread is not written to
// standard error: the caller reports it (tolvaneWaveGetOpenError). True by default; the
// workers' own lines (a device lost and opened again) are not affected.
void tolvaneWaveSetOpenErrorLog(bool Log);
// Where the services' lines go instead of standard error, while set: Handler gets each
// whole line, without the prefix and the newline, on the thread that says it (a device's
// worker, for a device lost while it runs), so it must not block. Null: standard error
// again. For a program that ends on a lost device, in a line of its own. Any thread.
void tolvaneWaveSetLogHandler(void (*Handler)(const char* Line));
