// The services' lines on standard error, each begun with the prefix the program set
// (SetWaveLogPrefix). Inside platform/wave only.
#pragma once

// printf-style; one whole line per call, never interleaved with another thread's. Takes
// nothing from the heap.
void WaveLog(const char* Format, ...) __attribute__((format(printf, 1, 2)));
