// Runs the tools as a user does: a child process with its standard output and error in
// files, signalled and waited for, its exit status and lines read back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

class TToolProcess {
public:
    // Starts Argv with standard input from /dev/null; output and error go to files in Dir.
    TToolProcess(const std::vector<std::string>& Argv, const std::filesystem::path& Dir);
    ~TToolProcess();
    TToolProcess(const TToolProcess&) = delete;
    TToolProcess& operator=(const TToolProcess&) = delete;

    void Signal(int Number);
    // The exit status (128 + the signal for one that killed it); -1 if it did not end
    // within TimeoutSeconds, when it is killed.
    int Wait(double TimeoutSeconds = 30);
    std::string Out() const;
    std::string Err() const;

private:
    pid_t FPid = -1;
    std::filesystem::path FOut, FErr;
};

struct TToolRun {
    int Status;
    std::string Out, Err;
};
TToolRun RunTool(const std::vector<std::string>& Argv, const std::filesystem::path& Dir, double TimeoutSeconds = 30);
