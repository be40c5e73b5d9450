/*
 * A child is started with its own numbered pair of output files, and FPid stays positive only
 * until that child is reaped. Signal, Wait and the destructor test it before touching the process.
 * Out and Err reread their file at each call, so they also show what a running child has written
 * so far.
 */
#include "ToolProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "../live/LiveSupport.h"

namespace {
std::string ReadAll(const std::filesystem::path& File) {
    std::ifstream in(File, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Shared by all instances, so processes run in the same Dir, even at once, do not overwrite each
// other's files.
std::atomic<int> Serial{0};
}  // namespace

TToolProcess::TToolProcess(const std::vector<std::string>& Argv, const std::filesystem::path& Dir) {
    int n = Serial++;
    FOut = Dir / ("out" + std::to_string(n) + ".txt");
    FErr = Dir / ("err" + std::to_string(n) + ".txt");
    FPid = SpawnChild(Argv, FOut.string(), FErr.string());
}

TToolProcess::~TToolProcess() {
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
}

void TToolProcess::Signal(int Number) {
    // kill with -1 would signal every process the user may signal.
    if (FPid > 0) kill(FPid, Number);
}

int TToolProcess::Wait(double TimeoutSeconds) {
    if (FPid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeoutSeconds);
    int status = 0;
    while (waitpid(FPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
            FPid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The reaped pid may be reused, so the destructor must not kill it.
    FPid = -1;
    // A child killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TToolProcess::Out() const {
    return ReadAll(FOut);
}
std::string TToolProcess::Err() const {
    return ReadAll(FErr);
}

TToolRun RunTool(const std::vector<std::string>& Argv, const std::filesystem::path& Dir, double TimeoutSeconds) {
    TToolProcess p(Argv, Dir);
    int status = p.Wait(TimeoutSeconds);
    return {status, p.Out(), p.Err()};
}
