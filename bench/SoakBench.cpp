// Soak: an hour (by default) of 8 kHz mono 16-bit audio through a TQuavelIN whose OnData
// writes every block to a TQuavelOut, on the virtual device with its clock run as fast as
// the components keep up. Prints the process's memory after the first simulated minute and
// at the end; exits 1 if it grew by more than 1 MiB.
//   soak_bench [simulated seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Forms.h"
#include "QuavelIO.h"
#include "VirtualDevice.h"
#include "WaveFormat.h"
#include "WaveResolver.h"

namespace {

long StatusKb(const char* Field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(Field, 0) == 0) return std::atol(line.c_str() + std::string(Field).size());
    return -1;
}

class THost : public TWinControl {
public:
    THost() : TWinControl(nullptr) {}
};

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const long seconds = argc > 1 ? std::atol(argv[1]) : 3600;
    auto device = TVirtualWaveDevice::Create(1600);
    device->SetKeepPlayed(false);
    SetWaveBackend(device);

    THost host;
    auto* in = new TQuavelIN(&host);
    auto* out = new TQuavelOut(&host);
    auto format = MakePcmFormat(8000, 1, 16);
    in->WaveFormat()->SetSize(std::int32_t(format.size()));
    std::copy(format.begin(), format.end(), in->WaveFormat()->FormatData);
    out->WaveFormat()->CopyFrom(in->WaveFormat());
    in->SetBuffers(6);
    in->SetABufferTime(0.2);
    std::uint64_t blocks = 0, done = 0;
    out->OnDone = [&](TObject*) { ++done; };
    in->OnData = [&](TObject*, char* Data, int Size) {
        ++blocks;
        out->Write(Data, Size);
    };
    in->Open();
    out->Open();

    auto wall = std::chrono::steady_clock::now();
    long startRss = 0, startHwm = 0;
    const long steps = seconds * 5;  // 200 ms each
    for (long step = 1; step <= steps; ++step) {
        device->Advance(200ms);
        // Each step yields one captured block; wait for it to be handed on.
        while (blocks < std::uint64_t(step)) {
            if (Application->WaitForMessage(1000))
                Application->ProcessMessages();
            else {
                std::fprintf(stderr, "soak: no block after step %ld\n", step);
                return 2;
            }
        }
        // And for playback to take what it can before the clock moves on: the device's
        // buffer full, or nothing left to give it.
        auto deadline = std::chrono::steady_clock::now() + 1s;
        while (device->PlaybackBuffered() < 1600 && done + 1 < blocks) {
            Application->ProcessMessages();
            std::this_thread::sleep_for(20us);
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "soak: playback stalled at step %ld\n", step);
                return 2;
            }
        }
        if (step == 60 * 5) {
            startRss = StatusKb("VmRSS:");
            startHwm = StatusKb("VmHWM:");
        }
    }
    // Let the last blocks play out.
    for (int i = 0; i < 20; ++i) {
        device->Advance(200ms);
        Application->ProcessMessages();
    }
    long endRss = StatusKb("VmRSS:"), endHwm = StatusKb("VmHWM:");
    double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    in->Close();
    out->Close();
    Application->ProcessMessages();

    std::printf("soak: %ld s of 8 kHz audio in %.1f s (%.0fx real time), %llu blocks, %llu bytes played\n", seconds,
                wallSeconds, double(seconds) / wallSeconds, (unsigned long long)blocks,
                (unsigned long long)device->PlayedBytes());
    std::printf("soak: memory after 1 min: RSS %ld kB, peak %ld kB\n", startRss, startHwm);
    std::printf("soak: memory at the end:  RSS %ld kB, peak %ld kB\n", endRss, endHwm);
    bool grew = endHwm - startHwm > 1024 || endRss - startRss > 1024;
    std::printf("soak: %s\n", grew ? "MEMORY GREW" : "memory steady");
    SetWaveBackend(nullptr);
    return grew ? 1 : 0;
}
