// The services' lines on standard error, each begun with the prefix the program set
// (SetWaveLogPrefix), or handed to the program's handler (tolvaneWaveSetLogHandler).
// Inside platform/wave only.
#pragma once

// printf-style; one whole line per call, never interleaved with another thread's. Takes
// nothing from the heap.
void WaveLog(const char* Format, ...) __attribute__((format(printf, 1, 2)));

// A device that failed, as one line without its newline: kept as the calling thread's last
// open error (tolvaneWaveGetOpenError) and logged, unless the thread reports open errors
// itself (tolvaneWaveSetOpenErrorLog). A device that keeps failing says so once: a line
// about the device the last line was about (the name it begins with, from any thread) is
// held back until ten seconds have passed without one (a worker reopening a device while
// its server is gone, the input and the output of one server).
void WaveDeviceError(const char* Line);
// At the start of every device open: the thread's last open error is cleared.
void WaveClearOpenError();
