// tolvane-monitor: the program's loop-through without a window. Every block the capture
// component records is written to the playback component, as the window's handler does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "AcmCodec.h"
#include "QuavelIO.h"
#include "ToolSupport.h"
#include "WaveResolver.h"

using namespace tool;

namespace {

const char* const Help =
    "Usage: tolvane-monitor [OPTION]...\n"
    "Plays what the input device records straight back on the output device until\n"
    "interrupted (Ctrl-C, SIGTERM), and prints a status line once a second: the peak\n"
    "level, the loop delay, dropouts (the output ran dry) and the input's overruns.\n"
    "Playback starts a block behind recording, so that a block up to a block time late\n"
    "is not heard as a gap.\n"
    "\n"
    "  --input NAME       ALSA input device (default: default), e.g. pulse, hw:1,0, plughw:1\n"
    "  --output NAME      ALSA output device (default: default)\n"
    "  --format NAME      pcm (default), gsm, ima-adpcm, ms-adpcm, alaw or mulaw\n"
    "  --rate HZ          sample rate (default: 8000)\n"
    "  --channels N       1 or 2 (default: 1)\n"
    "  --bits N           PCM sample size, 8 or 16 (default: 16)\n"
    "  --buffer-time S    seconds of audio in each block (default: 0.2)\n"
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

// As the program's window: six blocks in the capture ring.
constexpr TBufferRange LoopBuffers = 6;

int Monitor(const TArgs& Args) {
    if (!Args.Operands().empty()) throw EUsage("unexpected operand \"" + Args.Operands()[0] + "\"");
    const std::vector<std::uint8_t> format = ChooseFormat(Args);
    const double bufferTime = Args.GetNumber("buffer-time", 0.2, 0.01, 10);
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
    // sanitizer build) is not heard as a gap. The loop's delay grows by that block.
    const std::vector<char> margin = SilentBlocks(format, bufferTime);
    bool started = false;
    in->OnData = [&](TObject*, char* Data, int Size) {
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
    out->OnDone = [&](TObject*) { --queued; };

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
        // The loop delay this program can know: a block is handed over once full (one
        // block time), plays behind the block of silence that started playback (one
        // more), and waits behind the blocks still queued for the output. The device's
        // own margin and the sound server's latency come on top and are not seen here.
        double delayMs = 1000 * bufferTime * (2 + (queued > 0 ? queued : 0));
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
    return ExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    return Main("tolvane-monitor", Help, argc, argv,
                {"input", "output", "format", "rate", "channels", "bits", "buffer-time"}, {}, Monitor);
}
