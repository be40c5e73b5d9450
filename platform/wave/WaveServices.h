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

#include "Messages.h"

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = std::uint32_t;
using HWAVEIN = std::uint32_t;
using HWAVEOUT = std::uint32_t;

constexpr UINT WAVE_MAPPER = UINT(-1);

// fdwOpen flags.
constexpr DWORD CALLBACK_NULL = 0x00000;
constexpr DWORD CALLBACK_WINDOW = 0x10000;
constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;
constexpr MMRESULT MMSYSERR_NODRIVERCB = 20;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;
constexpr MMRESULT WAVERR_SYNC = 35;

// Notifications; wParam is the device handle, lParam the WAVEHDR* for the DATA/DONE ones.
constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_OPEN = 0x3BE;
constexpr UINT MM_WIM_CLOSE = 0x3BF;
constexpr UINT MM_WIM_DATA = 0x3C0;

constexpr DWORD WHDR_DONE = 0x01;
constexpr DWORD WHDR_PREPARED = 0x02;
constexpr DWORD WHDR_BEGINLOOP = 0x04;
constexpr DWORD WHDR_ENDLOOP = 0x08;
constexpr DWORD WHDR_INQUEUE = 0x10;

constexpr WORD WAVE_FORMAT_PCM = 0x0001;

// A buffer header. The caller owns it and its block; from prepare to unprepare the service
// holds its address, and while WHDR_INQUEUE is set the device's worker writes (capture) or
// reads (playback) the block. Pass sizeof(WAVEHDR) as its size.
struct WAVEHDR {
    char* lpData = nullptr;
    DWORD dwBufferLength = 0;
    DWORD dwBytesRecorded = 0;
    DWORD_PTR dwUser = 0;
    DWORD dwFlags = 0;
    DWORD dwLoops = 0;
    WAVEHDR* lpNext = nullptr;
    DWORD_PTR reserved = 0;
};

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
