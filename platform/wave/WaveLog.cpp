// The prefix of the services' log lines, and the lines themselves.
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
