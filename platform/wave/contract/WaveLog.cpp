// The prefix of the services' log lines, the lines themselves, and each thread's last
// device failure at open.
#include "WaveLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "WaveServices.h"

namespace {

std::mutex PrefixLock;
std::string& Prefix() {
    // Until the program says otherwise, the running executable's own name.
    static std::string p = std::string(program_invocation_short_name) + ": ";
    return p;
}

}  // namespace

void SetWaveLogPrefix(std::string Value) {
    std::lock_guard lock(PrefixLock);
    Prefix() = std::move(Value);
}

void WaveLog(const char* Format, ...) {
    std::lock_guard lock(PrefixLock);
    flockfile(stderr);
    std::fputs(Prefix().c_str(), stderr);
    va_list args;
    va_start(args, Format);
    std::vfprintf(stderr, Format, args);
    va_end(args);
    funlockfile(stderr);
}

namespace {
// Per thread: opens on the GUI thread are the caller's to report; a worker's reopen is not.
thread_local std::string LastOpenError;
thread_local bool LogOpenErrors = true;
}  // namespace

void WaveDeviceError(const char* Line) {
    // Only the first reason of an open: what follows it (the stream closing) adds nothing.
    if (LastOpenError.empty()) LastOpenError = Line;
    if (LogOpenErrors) WaveLog("%s\n", Line);
}

void WaveClearOpenError() {
    LastOpenError.clear();
}

std::string tolvaneWaveGetOpenError() {
    return LastOpenError;
}

void tolvaneWaveSetOpenErrorLog(bool Log) {
    LogOpenErrors = Log;
}
