// tolvane-monitor: the program's loop-through without a window. Every block the capture
// component records is written to the playback component, as the window's handler does.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "AcmCodec.h"
#include "QuavelIO.h"
#include "ToolSupport.h"
#include "WaveResolver.h"
#include "WaveServices.h"

using namespace tool;

namespace {

const char* const Help =
    "Usage: tolvane-monitor [OPTION]...\n"
    "Plays what the input device records straight back on the output device until\n"
    "interrupted (Ctrl-C, SIGTERM, SIGHUP), and prints a status line once a second: the\n"
    "peak level, the loop delay, dropouts (the output ran dry) and the input's overruns.\n"
    "The delay is a block (one is handed over once full), the blocks still waiting for\n"
    "the output, and what the output device plays ahead of the last block, as it reads it.\n"
    "A sound server that goes away is said once, and again when the sound is back.\n"
    "\n"
    "  --input NAME       ALSA input device (default: default), e.g. pulse, hw:1,0, plughw:1\n"
    "  --output NAME      ALSA output device (default: default)\n"
    "  --format NAME      pcm (default), gsm, ima-adpcm, ms-adpcm, alaw or mulaw\n"
    "  --rate HZ          sample rate (default: 8000)\n"
    "  --channels N       1 or 2 (default: 1)\n"
    "  --bits N           PCM sample size, 8 or 16 (default: 16)\n"
    "  --buffer-time S    seconds of audio in each block, 0.01 to 0.3 (default: 0.2)\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Exit status: 0 stopped, 1 a device failed, 2 usage.\n";

// Silence in Format, as many whole codec blocks as fill Seconds.
std::vector<char> SilentBlocks(const std::vector<std::uint8_t>& Format, double Seconds) {
    TWaveFormat f;
    ReadWaveFormat(Format.data(), Format.size(), f);
    const std::size_t blocks = std::max<std::size_t>(1, std::size_t(f.AvgBytesPerSec * Seconds) / f.BlockAlign);
    std::vector<char> out;
    if (f.FormatTag == WAVE_FORMAT_PCM) {
        out.assign(blocks * f.BlockAlign, f.BitsPerSample == 8 ? char(0x80) : 0);
        return out;
    }
    std::unique_ptr<IAcmCodec> codec;
    if (AcmOpenCodec(Format.data(), Format.size(), codec) != MMSYSERR_NOERROR || !codec) return out;
    std::vector<std::uint8_t> pcm(codec->PcmBlockBytes(), 0), encoded(codec->EncodedBlockBytes());
    codec->Encode(pcm.data(), encoded.data());
    for (std::size_t i = 0; i < blocks; ++i) out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

using TClock = std::chrono::steady_clock;

// When a device was lost (a services' line came from its worker), or none.
std::atomic<TClock::time_point> LostAt{TClock::time_point()};

void OnServicesLine(const char* Line) {
    // On a terminal the status line is rewritten in place: this one goes below it.
    std::fprintf(stderr, "%s%s: %s\n", isatty(STDERR_FILENO) ? "\n" : "", ProgramName().c_str(), Line);
    TClock::time_point none;
    LostAt.compare_exchange_strong(none, TClock::now());
}

// As the program's window: six blocks in the capture ring.
constexpr TBufferRange LoopBuffers = 6;

int Monitor(const TArgs& Args) {
    if (!Args.Operands().empty()) throw EUsage("unexpected operand \"" + Args.Operands()[0] + "\"");
    const std::vector<std::uint8_t> format = ChooseFormat(Args);
    const double bufferTime = BufferTime(Args, MaxLoopBufferTime);
    const std::string input = Args.Get("input", "default"), output = Args.Get("output", "default");
    SetWaveDevices(input, output);

    TToolHost host(nullptr);
    auto* in = new TQuavelIN(&host);  // both owned by host
    auto* out = new TQuavelOut(&host);
    in->WaveFormat()->SetSize(std::int32_t(format.size()));
    std::memcpy(in->WaveFormat()->FormatData, format.data(), format.size());
    in->SetBuffers(LoopBuffers);
    in->SetABufferTime(bufferTime);
    out->WaveFormat()->CopyFrom(in->WaveFormat());

    TLevelMeter level(format);
    // Blocks written to the output whose done notification has not come: they wait in the
    // device's queue, each one block time of delay.
    int queued = 0;
    std::uint64_t refused = 0;
    // Playback starts a block behind the first one recorded: a block of silence goes
    // first, so that a block handed over up to a block time late (a busy machine, a
    // sanitizer build) is not heard as a gap while the output starts. It is no delay once
    // the loop runs: the services bring what plays ahead of each block back to the output
    // device's margin within the first seconds.
    const std::vector<char> margin = SilentBlocks(format, bufferTime);
    bool started = false;
    TClock::time_point lastData, lastDone;
    in->OnData = [&](TObject*, char* Data, int Size) {
        lastData = TClock::now();
        level.Add(Data, Size);
        try {
            if (!started) {
                out->Write(margin.data(), int(margin.size()));
                ++queued;
                started = true;
            }
            out->Write(Data, Size);
            ++queued;
        } catch (const EWaveOutException&) {
            ++refused;  // a block the output would not take is a dropout; the loop goes on
        }
    };
    out->OnDone = [&](TObject*) {
        lastDone = TClock::now();
        --queued;
    };

    // A device lost: the services say so once (their line, here), and the status says when
    // the loop carries sound again.
    tolvaneWaveSetLogHandler(OnServicesLine);
    // Opened as the window opens them: recording, then playback.
    try {
        in->Open();
    } catch (const Exception& e) {
        ThrowOpenError("input", input, e);
    }
    try {
        out->Open();
    } catch (const Exception& e) {
        ThrowOpenError("output", output, e);
    }

    TStatusLine status(true);
    auto show = [&] {
        std::uint64_t overruns = 0, underruns = 0;
        tolvaneWaveInGetXruns(HWAVEIN(in->WaveInHandle()), &overruns);
        tolvaneWaveOutGetXruns(HWAVEOUT(out->WaveOutHandle()), &underruns);
        if (const auto lost = LostAt.load(); lost != TClock::time_point() && lastData > lost && lastDone > lost) {
            LostAt.store(TClock::time_point());
            status.Finish();
            std::fprintf(stderr, "%s: the sound is back, after %.1f s\n", ProgramName().c_str(),
                         std::chrono::duration<double>(TClock::now() - lost).count());
        }
        // What is heard a block after it was recorded: a block is handed over once full,
        // the blocks the output has not yet taken wait ahead of it, and the output device
        // plays what it holds ahead of the last one first (its own reading). The block of
        // silence that started playback is in that reading while it plays; the services
        // bring what plays ahead of each block back to the device's margin.
        std::int64_t ahead = 0;
        tolvaneWaveOutGetDelay(HWAVEOUT(out->WaveOutHandle()), &ahead);
        double delayMs =
            1000 * bufferTime * (1 + (queued > 0 ? queued : 0)) + double(std::max<std::int64_t>(ahead, 0)) / 1000;
        char text[160];
        std::snprintf(text, sizeof text, "level %s  delay %.0f ms  dropouts %llu  xruns %llu",
                      FormatDb(level.TakePeakDb()).c_str(), delayMs,
                      static_cast<unsigned long long>(underruns + refused), static_cast<unsigned long long>(overruns));
        status.Show(text);
    };
    RunLoop(nullptr, std::chrono::seconds(1), show);
    status.Finish();
    in->Close();
    out->Close();
    tolvaneWaveSetLogHandler(nullptr);
    return ExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    return Main("tolvane-monitor", Help, argc, argv,
                {"input", "output", "format", "rate", "channels", "bits", "buffer-time"}, {}, Monitor);
}
