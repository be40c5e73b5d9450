// The prefix of the services' log lines, the lines themselves, and each thread's last
// device failure at open.
#include "WaveLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

std::atomic<void (*)(const char*)> Handler{nullptr};

}  // namespace

void SetWaveLogPrefix(std::string Value) {
    std::lock_guard lock(PrefixLock);
    Prefix() = std::move(Value);
}

void tolvaneWaveSetLogHandler(void (*H)(const char* Line)) {
    Handler.store(H);
}

void WaveLog(const char* Format, ...) {
    char line[1024];
    va_list args;
    va_start(args, Format);
    std::vsnprintf(line, sizeof line, Format, args);
    va_end(args);
    if (auto* handler = Handler.load()) {
        std::size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        handler(line);
        return;
    }
    std::lock_guard lock(PrefixLock);
    flockfile(stderr);
    std::fputs(Prefix().c_str(), stderr);
    std::fputs(line, stderr);
    funlockfile(stderr);
}

namespace {
// Per thread: opens on the GUI thread are the caller's to report; a worker's reopen is not.
thread_local std::string LastOpenError;
thread_local bool LogOpenErrors = true;

using TLogClock = std::chrono::steady_clock;

// A device that fails again while it is being opened again (a worker retries twice a
// second while a server is gone) says nothing new: its first line is said, and the lines
// about that device are held back while its failures go on, that is until a quiet time has
// passed without one. Ten seconds, as one attempt at a server that does not answer takes
// three. The device is the name a line begins with, so the input and the output of one
// server, lost together, say it once.
constexpr auto QuietTime = std::chrono::seconds(10);

// The device a line is about: what comes before its first ": " (`ALSA device "x"`).
std::size_t DevicePartLength(const char* Line) {
    const char* end = std::strstr(Line, ": ");
    return end ? std::size_t(end - Line) : std::strlen(Line);
}

// The devices lines were about, and when the last line about each came (said or held
// back); a few at once, the oldest making room.
struct TDeviceSaid {
    char Device[256];
    TLogClock::time_point At;
};
std::mutex SaidLock;
TDeviceSaid Said[8];

bool HeldBack(const char* Line) {
    const auto now = TLogClock::now();
    const std::size_t device = std::min(DevicePartLength(Line), sizeof Said[0].Device - 1);
    std::lock_guard lock(SaidLock);
    TDeviceSaid* slot = &Said[0];
    for (TDeviceSaid& d : Said) {
        if (d.Device[0] && std::strlen(d.Device) == device && std::strncmp(d.Device, Line, device) == 0) {
            const bool held = now - d.At < QuietTime;
            d.At = now;
            return held;
        }
        if (d.At < slot->At) slot = &d;
    }
    std::memcpy(slot->Device, Line, device);
    slot->Device[device] = '\0';
    slot->At = now;
    return false;
}
}  // namespace

void WaveDeviceError(const char* Line) {
    // Only the first reason of an open: what follows it (the stream closing) adds nothing.
    if (LastOpenError.empty()) LastOpenError = Line;
    if (LogOpenErrors && !HeldBack(Line)) WaveLog("%s\n", Line);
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
