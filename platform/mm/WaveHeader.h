// The buffer header that carries a block of audio between a program and a wave device.
#pragma once

#include "MmTypes.h"

constexpr DWORD WHDR_DONE = 0x01;
constexpr DWORD WHDR_PREPARED = 0x02;
constexpr DWORD WHDR_BEGINLOOP = 0x04;
constexpr DWORD WHDR_ENDLOOP = 0x08;
constexpr DWORD WHDR_INQUEUE = 0x10;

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
