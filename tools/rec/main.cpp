// tolvane-rec: records from the input device into a WAV file, in any standard format of the
// codec layer, through the capture component.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "QuavelIO.h"
#include "ToolSupport.h"
#include "WavFile.h"
#include "WaveResolver.h"

using namespace tool;

namespace {

const char* const Help =
    "Usage: tolvane-rec [OPTION]... FILE.wav\n"
    "       tolvane-rec --list-formats\n"
    "Records from the input device into FILE.wav until interrupted (Ctrl-C, SIGTERM)\n"
    "or for --seconds; the file is complete either way.\n"
    "\n"
    "  --device NAME      ALSA input device (default: default), e.g. pulse, hw:1,0, plughw:1\n"
    "  --format NAME      pcm (default), gsm, ima-adpcm, ms-adpcm, alaw or mulaw\n"
    "  --rate HZ          sample rate (default: 8000)\n"
    "  --channels N       1 or 2 (default: 1)\n"
    "  --bits N           PCM sample size, 8 or 16 (default: 16)\n"
    "  --seconds S        stop after S seconds of audio (default: until interrupted)\n"
    "  --buffer-time S    seconds of audio in each recorded block (default: 0.2)\n"
    "  --list-formats     print the formats there are: name, rate, bits, channels, bytes/s\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "On a terminal a status line shows the time, the bytes, the peak level, dropped blocks\n"
    "and the device's overruns. Exit status: 0 done, 1 a device or file failed, 2 usage.\n";

constexpr TBufferRange RecordBuffers = 6;  // as the program's window records

std::string Clock(double Seconds) {
    char text[32];
    long tenths = std::lround(Seconds * 10);
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

int Record(const TArgs& Args) {
    if (Args.Has("list-formats")) {
        if (!Args.Operands().empty()) throw EUsage("--list-formats takes no file");
        ListFormats();
        return ExitSuccess;
    }
    if (Args.Operands().size() != 1) throw EUsage(Args.Operands().empty() ? "no file to record into" : "one file only");
    const std::string path = Args.Operands()[0];
    const std::vector<std::uint8_t> format = ChooseFormat(Args);
    const double seconds = Args.GetNumber("seconds", 0, 0.001, 1e7);
    const double bufferTime = Args.GetNumber("buffer-time", 0.2, 0.01, 10);
    const std::string device = Args.Get("device", "default");
    SetWaveDevices(device, "default");

    TWaveFormat f;
    ReadWaveFormat(format.data(), format.size(), f);
    const unsigned align = f.BlockAlign;
    // A buffer holds whole blocks: what one that came back full holds.
    const std::uint64_t fullBuffer = std::uint64_t(std::trunc(f.AvgBytesPerSec * bufferTime)) / align * align;
    if (fullBuffer == 0) throw EUsage("--buffer-time is too short for one block of " + FormatNameOf(f.FormatTag));
    // --seconds as whole blocks of the format, at least one.
    const std::uint64_t most = WavMaxDataBytes(format);
    const double wanted = seconds > 0 ? std::ceil(seconds * f.AvgBytesPerSec / align) * align : 0;
    const bool timed = wanted > 0 && wanted <= double(most);
    const std::uint64_t limit = timed ? std::uint64_t(wanted) : most;

    // Before any device: a path that cannot be written fails first.
    TWavWriter wav;
    wav.Create(path, format);

    TToolHost host(nullptr);
    auto* in = new TQuavelIN(&host);  // owned by host
    in->WaveFormat()->SetSize(std::int32_t(format.size()));
    std::memcpy(in->WaveFormat()->FormatData, format.data(), format.size());
    in->SetBuffers(RecordBuffers);
    in->SetABufferTime(bufferTime);

    TLevelMeter level(format);
    bool stopping = false, full = false;
    std::uint64_t dropped = 0;
    in->OnData = [&](TObject*, char* Data, int Size) {
        if (full || Size < 0) return;
        // A block that came back short while recording went on lost audio on the way.
        if (!stopping && std::uint64_t(Size) < fullBuffer) ++dropped;
        std::size_t take = std::size_t(std::min<std::uint64_t>(std::uint64_t(Size), limit - wav.DataBytes()));
        wav.Append(Data, take);
        level.Add(Data, int(take));
        if (wav.DataBytes() >= limit) full = true;
    };

    try {
        in->Open();
    } catch (const Exception& e) {
        // Nothing was recorded: no empty file is left behind.
        wav.Abandon();
        ThrowOpenError("input", device, e);
    }
    const auto start = std::chrono::steady_clock::now();
    TStatusLine status(false);
    auto show = [&] {
        if (!status.Shown()) return;
        std::uint64_t xruns = 0;
        tolvaneWaveInGetXruns(HWAVEIN(in->WaveInHandle()), &xruns);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char text[160];
        std::snprintf(text, sizeof text, "%s  %llu bytes  %s  dropped %llu  xruns %llu", Clock(elapsed).c_str(),
                      static_cast<unsigned long long>(wav.DataBytes()), FormatDb(level.TakePeakDb()).c_str(),
                      static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(xruns));
        status.Show(text);
    };
    RunLoop([&] { return full; }, std::chrono::milliseconds(250), show);

    // The recorder hands back the buffer it was filling, with what it holds (all but a
    // partial codec block), before it closes: stop, take that buffer, then close.
    stopping = true;
    waveInStop(HWAVEIN(in->WaveInHandle()));
    Drain();
    in->Close();
    show();
    status.Finish();
    wav.Finish();
    if (full && !timed) throw EFailure(path + ": full: a WAV file holds 4 GB at most");
    return ExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    return Main("tolvane-rec", Help, argc, argv,
                {"device", "format", "rate", "channels", "bits", "seconds", "buffer-time"}, {"list-formats"}, Record);
}
