// Capture-to-playback through the waveform-audio services alone (no window, no
// components): every recorded buffer is written to the output device and queued again
// once played. Prints the process's CPU seconds per second of audio.
//   loop_bench SECONDS RATE CHANNELS BITS BUFFER_MS BUFFERS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Controls.h"
#include "Forms.h"
#include "WaveFormat.h"
#include "WaveServices.h"

namespace {

// User and system time of the whole process, so work on threads other than the caller's counts
// too.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Hands each recorded buffer to playback, and each played one back to recording.
class TLoop : public TWinControl {
public:
    TLoop() : TWinControl(nullptr) {}
    HWAVEIN In = 0;
    HWAVEOUT Out = 0;
    long Blocks = 0;
    // Messages other than these two are dropped, not passed on to TWinControl. LParam is used as a
    // header only once the message number says it is one.
    void WndProc(TMessage& M) override {
        auto* h = reinterpret_cast<WAVEHDR*>(M.LParam);
        if (M.Msg == MM_WIM_DATA && h) {
            ++Blocks;
            WAVEHDR* out = reinterpret_cast<WAVEHDR*>(h->dwUser);
            // A partly filled buffer plays only what was recorded.
            out->dwBufferLength = h->dwBytesRecorded;
            // A refused write brings no MM_WOM_DONE, so the buffer goes back to recording here;
            // otherwise it would drop out of the loop.
            if (waveOutWrite(Out, out, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) waveInAddBuffer(In, h, sizeof(WAVEHDR));
        } else if (M.Msg == MM_WOM_DONE && h) {
            auto* in = reinterpret_cast<WAVEHDR*>(h->dwUser);
            if (!Stopping) waveInAddBuffer(In, in, sizeof(WAVEHDR));
        }
    }
    bool Stopping = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: loop_bench SECONDS RATE CHANNELS BITS BUFFER_MS BUFFERS\n");
        return 2;
    }
    double seconds = std::atof(argv[1]);
    unsigned rate = unsigned(std::atoi(argv[2])), channels = unsigned(std::atoi(argv[3])),
             bits = unsigned(std::atoi(argv[4])), bufferMs = unsigned(std::atoi(argv[5])),
             buffers = unsigned(std::atoi(argv[6]));
    auto format = MakePcmFormat(rate, channels, bits);
    // Whole frames are counted before bytes, so that a block ends on a frame: 44100 Hz and 5 ms
    // give 220 frames, 880 bytes in 16-bit stereo.
    std::size_t bytes = std::size_t(rate) * bufferMs / 1000 * channels * bits / 8;

    TLoop loop;
    // Both devices report to the loop's window, so WndProc runs from ProcessMessages on this
    // thread and shares its fields without a lock.
    if (MMRESULT r =
            waveInOpen(&loop.In, WAVE_MAPPER, format.data(), format.size(), loop.Handle(), 0, CALLBACK_WINDOW)) {
        std::fprintf(stderr, "waveInOpen: %u\n", r);
        return 1;
    }
    if (MMRESULT r =
            waveOutOpen(&loop.Out, WAVE_MAPPER, format.data(), format.size(), loop.Handle(), 0, CALLBACK_WINDOW)) {
        std::fprintf(stderr, "waveOutOpen: %u\n", r);
        return 1;
    }
    // Each capture buffer shares its block with a playback header; they point at each other.
    std::vector<std::vector<char>> blocks(buffers, std::vector<char>(bytes));
    // Sized once: the dwUser links and the queued headers hold addresses into these vectors, which
    // must not grow afterwards.
    std::vector<WAVEHDR> in(buffers), out(buffers);
    for (unsigned i = 0; i < buffers; ++i) {
        in[i].lpData = out[i].lpData = blocks[i].data();
        in[i].dwBufferLength = out[i].dwBufferLength = DWORD(bytes);
        in[i].dwUser = DWORD_PTR(&out[i]);
        out[i].dwUser = DWORD_PTR(&in[i]);
        waveInPrepareHeader(loop.In, &in[i], sizeof(WAVEHDR));
        waveOutPrepareHeader(loop.Out, &out[i], sizeof(WAVEHDR));
        waveInAddBuffer(loop.In, &in[i], sizeof(WAVEHDR));
    }
    // Read after set-up, and again before teardown, so neither is charged to the audio.
    double cpu0 = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    waveInStart(loop.In);
    // The wait has a limit so that the time is checked even when no message arrives.
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds)
        if (Application->WaitForMessage(100)) Application->ProcessMessages();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = CpuSeconds() - cpu0;
    // Set before the resets, so that a playback header they hand back is not queued for recording
    // again.
    loop.Stopping = true;
    waveInReset(loop.In);
    waveOutReset(loop.Out);
    Application->ProcessMessages();
    for (unsigned i = 0; i < buffers; ++i) {
        waveInUnprepareHeader(loop.In, &in[i], sizeof(WAVEHDR));
        waveOutUnprepareHeader(loop.Out, &out[i], sizeof(WAVEHDR));
    }
    waveInClose(loop.In);
    waveOutClose(loop.Out);
    // 500 blocks of 20 ms make 10 s. With no block at all, the cost is printed as 0 instead of
    // dividing by zero.
    double audio = double(loop.Blocks) * bufferMs / 1000;
    std::printf("loop_bench: %.1f s wall, %.2f s of audio in %ld blocks, %.4f CPU s, %.5f CPU s per audio s\n", wall,
                audio, loop.Blocks, cpu, audio > 0 ? cpu / audio : 0.0);
    return 0;
}
