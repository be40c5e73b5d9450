// tolvane-rec: records from the input device into a WAV file, in any standard format of the
// codec layer, through the capture component.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "QuavelIO.h"
#include "ToolSupport.h"
#include "WavFile.h"
#include "WaveResolver.h"
#include "WaveServices.h"

using namespace tool;

namespace {

const char* const Help =
    "Usage: tolvane-rec [OPTION]... FILE.wav\n"
    "       tolvane-rec --list-formats\n"
    "Records from the input device into FILE.wav until interrupted (Ctrl-C, SIGTERM,\n"
    "SIGHUP) or for --seconds; the file is complete either way. FILE.wav is made once the\n"
    "device records: a file of that name is left as it was when the device does not open.\n"
    "\n"
    "  --device NAME      ALSA input device (default: default), e.g. pulse, hw:1,0, plughw:1\n"
    "  --format NAME      pcm (default), gsm, ima-adpcm, ms-adpcm, alaw or mulaw\n"
    "  --rate HZ          sample rate (default: 8000)\n"
    "  --channels N       1 or 2 (default: 1)\n"
    "  --bits N           PCM sample size, 8 or 16 (default: 16)\n"
    "  --seconds S        stop after S seconds (default: until interrupted)\n"
    "  --buffer-time S    seconds of audio in each recorded block, 0.01 to 1 (default: 0.2)\n"
    "  --list-formats     print the formats there are: name, rate, bits, channels, bytes/s\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "On a terminal a status line shows the time, the bytes, the peak level, dropped blocks\n"
    "and the device's overruns. An input lost while recording (a sound server that goes\n"
    "away) ends the take there, with exit status 1: the file holds what came before. A disk\n"
    "that fills does the same, the file holding the whole blocks it took.\n"
    "Exit status: 0 done, 1 a device or file failed, 2 usage.\n";

constexpr TBufferRange RecordBuffers = 6;  // as the program's window records

std::string Clock(double Seconds) {
    char text[32];
    long tenths = std::lround(Seconds * 10);
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

std::string Seconds(double S) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", S);
    return text;
}

[[noreturn]] void FailOn(const std::string& Path, const char* What, int Error) {
    throw EFailure(Path + ": " + What + ": " + std::strerror(Error));
}

// Whether Path can be written, found without changing what is there: an existing file is
// opened for writing and closed untouched, a new one is made and removed again. So a path
// that cannot be written fails before any device, and a take that never begins (a device
// misspelt, a server gone) leaves the file that was there as it was.
void CheckWritable(const std::string& Path) {
    int fd = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != ENOENT) FailOn(Path, "cannot create", errno);
    fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) FailOn(Path, "cannot create", errno);
    ::close(fd);
    ::unlink(Path.c_str());
}

// The take's WAV file, created once the device records. Its sizes are written last and are
// always those of the whole blocks the file holds: a write that fails (a full disk, a
// size limit) cuts the file back to them, and the take ends there with its reason.
class TTakeFile {
public:
    TTakeFile(std::string Path, std::vector<std::uint8_t> Format)
        : FPath(std::move(Path)), FFormat(std::move(Format)), FHeaderBytes(WavHeader(FFormat, 0).size()) {
        TWaveFormat f;
        ReadWaveFormat(FFormat.data(), FFormat.size(), f);
        FAlign = std::max<unsigned>(1, f.BlockAlign);
    }
    // A take that ends by an error of another kind still gets its sizes.
    ~TTakeFile() {
        try {
            Finish();
        } catch (const std::exception&) {
        }
    }
    TTakeFile(const TTakeFile&) = delete;
    TTakeFile& operator=(const TTakeFile&) = delete;

    void Create() {
        FFd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (FFd < 0) FailOn(FPath, "cannot create", errno);
        const auto header = WavHeader(FFormat, 0);
        if (!WriteAll(header.data(), header.size())) {
            const int e = errno;
            // An empty file of its own is not left behind; a device or a pipe is no file to remove.
            struct stat st {};
            const bool regular = ::fstat(FFd, &st) == 0 && S_ISREG(st.st_mode);
            ::close(FFd);
            FFd = -1;
            if (regular) ::unlink(FPath.c_str());
            FailOn(FPath, "cannot write", e);
        }
    }
    // Whole blocks; false once the file took less than all of them (WriteError says why).
    bool Append(const char* Data, std::size_t Size) {
        if (FWriteError || Size == 0) return !FWriteError;
        std::size_t written = 0;
        const bool ok = WriteAll(Data, Size, &written);
        FDataBytes += written;
        if (ok) return true;
        FWriteError = errno;
        // What went of a block cut short is not a frame: the file ends at the last whole one.
        FDataBytes -= FDataBytes % FAlign;
        if (::ftruncate(FFd, off_t(FHeaderBytes + FDataBytes)) != 0) FDataBytes = FWrittenData();
        return false;
    }
    void Finish() {
        if (FFd < 0) return;
        // The pad byte after odd data; where the disk takes not even that, the last block
        // goes (an odd size is of a one-byte block).
        if ((FDataBytes & 1) && !WriteAll("", 1)) {
            if (!FWriteError) FWriteError = errno;
            FDataBytes -= FAlign;
            if (::ftruncate(FFd, off_t(FHeaderBytes + FDataBytes)) != 0 && !FWriteError) FWriteError = errno;
        }
        const auto header = WavHeader(FFormat, FDataBytes);
        const bool ok = ::pwrite(FFd, header.data(), header.size(), 0) == ssize_t(header.size());
        const int e = errno;
        const bool closed = ::close(FFd) == 0;
        FFd = -1;
        if (!ok) FailOn(FPath, "cannot write its sizes", e);
        if (!closed && !FWriteError) FailOn(FPath, "cannot write", errno);
    }
    std::uint64_t DataBytes() const { return FDataBytes; }
    int WriteError() const { return FWriteError; }

private:
    // False with errno where the file took fewer than Size bytes; Written says how many.
    bool WriteAll(const void* Data, std::size_t Size, std::size_t* Written = nullptr) {
        auto* p = static_cast<const char*>(Data);
        std::size_t done = 0;
        bool ok = true;
        while (done < Size) {
            ssize_t n = ::write(FFd, p + done, Size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = ENOSPC;
                ok = false;
                break;
            }
            done += std::size_t(n);
        }
        if (Written) *Written = done;
        return ok;
    }
    // The audio bytes on disk by the file's own size, where cutting it back failed.
    std::uint64_t FWrittenData() const {
        struct stat st {};
        if (::fstat(FFd, &st) != 0 || std::uint64_t(st.st_size) < FHeaderBytes) return 0;
        std::uint64_t d = std::uint64_t(st.st_size) - FHeaderBytes;
        return d - d % FAlign;
    }

    std::string FPath;
    std::vector<std::uint8_t> FFormat;
    std::size_t FHeaderBytes;
    unsigned FAlign = 1;
    int FFd = -1;
    std::uint64_t FDataBytes = 0;
    int FWriteError = 0;
};

// A device lost while recording: the services' line on the worker, kept for the tool's own.
std::atomic<bool> InputLost{false};
char LostLine[512];

void OnServicesLine(const char* Line) {
    if (InputLost.load()) return;
    std::snprintf(LostLine, sizeof LostLine, "%s", Line);
    InputLost.store(true);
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
    const double bufferTime = BufferTime(Args, MaxRecordBufferTime);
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
    // A timed take ends by the clock once its audio has been recorded: the buffer being
    // filled comes back at the stop with what it holds, so the take lasts --seconds
    // whatever the block size. The slack covers the source's own latency and a codec
    // block that is still being gathered.
    const double takeSeconds = double(limit) / f.AvgBytesPerSec;
    const double slack = std::max(0.25, 2.0 * align / f.AvgBytesPerSec);

    // Before any device: a path that cannot be written fails first, touching nothing.
    CheckWritable(path);

    TToolHost host(nullptr);
    auto* in = new TQuavelIN(&host);  // owned by host
    in->WaveFormat()->SetSize(std::int32_t(format.size()));
    std::memcpy(in->WaveFormat()->FormatData, format.data(), format.size());
    in->SetBuffers(RecordBuffers);
    in->SetABufferTime(bufferTime);

    TTakeFile wav(path, format);
    TLevelMeter level(format);
    bool stopping = false, full = false, cut = false;
    std::uint64_t dropped = 0;
    in->OnData = [&](TObject*, char* Data, int Size) {
        if (full || cut || Size < 0) return;
        // A block that came back short while recording went on lost audio on the way.
        if (!stopping && std::uint64_t(Size) < fullBuffer) ++dropped;
        std::size_t take = std::size_t(std::min<std::uint64_t>(std::uint64_t(Size), limit - wav.DataBytes()));
        if (!wav.Append(Data, take)) {
            cut = true;
            return;
        }
        level.Add(Data, int(take));
        if (wav.DataBytes() >= limit) full = true;
    };

    // A line of the services is the device's worker losing the input (an open that fails
    // here is the tool's to report, and not logged).
    tolvaneWaveSetLogHandler(OnServicesLine);
    try {
        in->Open();
    } catch (const Exception& e) {
        ThrowOpenError("input", device, e);
    }
    // Recording has begun: only now is the file made, over what was there.
    wav.Create();
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    TStatusLine status(false);
    auto show = [&] {
        if (!status.Shown()) return;
        std::uint64_t xruns = 0;
        tolvaneWaveInGetXruns(HWAVEIN(in->WaveInHandle()), &xruns);
        char text[160];
        std::snprintf(text, sizeof text, "%s  %llu bytes  %s  dropped %llu  xruns %llu", Clock(elapsed()).c_str(),
                      static_cast<unsigned long long>(wav.DataBytes()), FormatDb(level.TakePeakDb()).c_str(),
                      static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(xruns));
        status.Show(text);
    };
    RunLoop([&] { return full || cut || InputLost.load() || (timed && elapsed() >= takeSeconds + slack); },
            std::chrono::milliseconds(250), show);

    // The recorder hands back the buffer it was filling, with what it holds (all but a
    // partial codec block), before it closes: stop, take that buffer, then close.
    stopping = true;
    waveInStop(HWAVEIN(in->WaveInHandle()));
    Drain();
    in->Close();
    tolvaneWaveSetLogHandler(nullptr);
    show();
    status.Finish();
    wav.Finish();
    const std::string kept = path + " keeps the " + Seconds(double(wav.DataBytes()) / f.AvgBytesPerSec) + " recorded";
    // The disk took less than the take (its last block, or the pad byte after it).
    if (wav.WriteError())
        throw EFailure(path + ": cannot write: " + std::strerror(wav.WriteError()) + "; the take ends there, and " +
                       kept);
    // The take ends where the input was lost, rather than go on with a gap nothing marks.
    if (InputLost.load()) throw EFailure("the input was lost (" + std::string(LostLine) + "); " + kept);
    if (full && !timed) throw EFailure(path + ": full: a WAV file holds 4 GB at most");
    // A timed take ended by the clock with less than it asked: the input fell behind.
    if (timed && !full && !StopRequested())
        throw EFailure("the input gave " + Seconds(double(wav.DataBytes()) / f.AvgBytesPerSec) + " of the " +
                       Seconds(takeSeconds) + " asked in " + Seconds(elapsed()) + "; " + kept);
    return ExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    return Main("tolvane-rec", Help, argc, argv,
                {"device", "format", "rate", "channels", "bits", "seconds", "buffer-time"}, {"list-formats"}, Record);
}
