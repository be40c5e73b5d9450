// tolvane-play: plays WAV files on the output device through the playback component, in
// every format the codec layer decodes.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuavelIO.h"
#include "ToolSupport.h"
#include "WavFile.h"
#include "WaveResolver.h"
#include "WaveServices.h"

using namespace tool;

namespace {

const char* const Help =
    "Usage: tolvane-play [OPTION]... FILE.wav...\n"
    "Plays each WAV file on the output device, one after the other, and returns once the\n"
    "last one has been heard; FILE - is standard input. Formats: PCM 8 to 32 bits, 32- and\n"
    "64-bit floating point, GSM 6.10, IMA ADPCM, MS ADPCM, A-law, mu-law; RF64 and streamed\n"
    "files too. A file cut short plays as far as it goes, and says so.\n"
    "\n"
    "  --device NAME      ALSA output device (default: default), e.g. pulse, hw:1,0, plughw:1\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "On a terminal a progress line shows the file and the time played. Exit status: 0 done\n"
    "or interrupted, 1 a device or file failed, 2 usage.\n";

// How much of a stream is read for its header at the most before the audio must begin.
constexpr std::size_t MostHeaderBytes = 16 << 20;

// One file to play and where its bytes come from: a regular file is mapped whole and
// checked whole; a stream (standard input as "-", a pipe, a process substitution, a
// device) is read as far as its audio before anything plays, and the audio as it plays.
class TTrack {
public:
    // Opens and checks Path; false when a stop was asked for while its header was read.
    bool Open(const std::string& Path) {
        FName = Path == "-" ? "standard input" : Path;
        if (Path == "-") {
            FFd = STDIN_FILENO;
        } else {
            FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
            if (FFd < 0) Fail(std::strerror(errno));
            FOwnFd = true;
        }
        struct stat st {};
        if (::fstat(FFd, &st) != 0) Fail(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) Fail("is a folder");
        // Standard input that is a file read from its start is mapped as any file; one
        // that has been read into, as a stream from where it stands.
        if (S_ISREG(st.st_mode) && (FFd != STDIN_FILENO || ::lseek(FFd, 0, SEEK_CUR) == 0)) {
            FSize = std::size_t(st.st_size);
            if (FSize > 0) {
                void* p = ::mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, FFd, 0);
                if (p == MAP_FAILED) Fail(std::strerror(errno));
                FMap = static_cast<const std::uint8_t*>(p);
            }
            std::string error;
            if (!ParseWav(FMap, FSize, FInfo, error)) Fail(error);
            return true;
        }
        FStream = true;
        return ReadHeader();
    }

    ~TTrack() {
        if (FMap) ::munmap(const_cast<std::uint8_t*>(FMap), FSize);
        if (FOwnFd) ::close(FFd);
    }

    const std::string& Name() const { return FName; }
    const TWavInfo& Info() const { return FInfo; }
    bool Stream() const { return FStream; }
    const std::uint8_t* Mapped() const { return FMap; }

    // A stream: the audio read so far and not yet taken, and whether the audio has ended
    // (the end of the stream, or of what the data chunk says). Reads what has come without
    // waiting for more, up to Want bytes held.
    std::vector<std::uint8_t>& Pending() { return FPending; }
    bool Ended() const { return FEnded; }
    std::uint64_t AudioRead() const { return FAudioRead; }
    void ReadAvailable(std::size_t Want) {
        while (!FEnded && FPending.size() < Want) {
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;  // nothing has come yet (or a signal)
            std::size_t room = Want - FPending.size();
            if (FInfo.SizeKnown) room = std::size_t(std::min<std::uint64_t>(room, FInfo.DeclaredSize - FAudioRead));
            const std::size_t had = FPending.size();
            FPending.resize(had + room);
            const ssize_t n = ::read(FFd, FPending.data() + had, room);
            FPending.resize(had + std::size_t(std::max<ssize_t>(n, 0)));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) return;
                Fail(std::strerror(errno));
            }
            FAudioRead += std::uint64_t(n);
            if (n == 0 || (FInfo.SizeKnown && FAudioRead >= FInfo.DeclaredSize)) FEnded = true;
        }
    }

    [[noreturn]] void Fail(const std::string& Why) const { throw EFailure(FName + ": " + Why); }

private:
    // Reads until the header has been checked and the audio has begun (or the stream ended).
    bool ReadHeader() {
        std::vector<std::uint8_t> head;
        std::string error;
        bool eof = false;
        while (true) {
            const std::size_t had = head.size();
            head.resize(had + 65536);
            const ssize_t n = ::read(FFd, head.data() + had, 65536);
            head.resize(had + std::size_t(std::max<ssize_t>(n, 0)));
            if (n < 0) {
                if (errno != EINTR) Fail(std::strerror(errno));
                if (StopRequested()) return false;
                continue;
            }
            eof = n == 0;
            // What is wrong stays wrong; what is only short may yet come.
            bool more = false;
            const bool parsed = ParseWav(head.data(), head.size(), FInfo, error, &more);
            if (parsed && (head.size() > FInfo.DataOffset || eof)) break;
            if (!parsed && (eof || !more)) Fail(error);
            if (head.size() > MostHeaderBytes)
                Fail(error + " (in the first " + std::to_string(MostHeaderBytes >> 20) + " MB)");
        }
        // The audio read with the header is the first of it; what the parser made of the
        // rest of the stream so far is not yet known to be all there is.
        std::size_t audio = head.size() - FInfo.DataOffset;
        if (FInfo.SizeKnown) audio = std::size_t(std::min<std::uint64_t>(audio, FInfo.DeclaredSize));
        FPending.assign(head.begin() + std::ptrdiff_t(FInfo.DataOffset),
                        head.begin() + std::ptrdiff_t(FInfo.DataOffset + audio));
        FAudioRead = audio;
        FEnded = eof || (FInfo.SizeKnown && FAudioRead >= FInfo.DeclaredSize);
        return true;
    }

    std::string FName;
    int FFd = -1;
    bool FOwnFd = false;
    bool FStream = false;
    const std::uint8_t* FMap = nullptr;
    std::size_t FSize = 0;
    TWavInfo FInfo;
    std::vector<std::uint8_t> FPending;
    std::uint64_t FAudioRead = 0;
    bool FEnded = false;
};

std::string Clock(double Seconds) {
    char text[32];
    long tenths = std::lround(Seconds * 10);
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

// A device failed while a file played (the services' line, kept here): playing ends there
// with a line that says so and exit status 1, rather than wait on a server that may never
// come back.
std::atomic<bool> DeviceFailed{false};
std::mutex LostLock;
std::string LostLine;  // the first line; the device's worker writes it

void OnServicesLine(const char* Line) {
    std::lock_guard lock(LostLock);
    if (LostLine.empty()) LostLine = Line;
    DeviceFailed = true;
}

// A line about a file that is not an error: it is played all the same.
void Note(TStatusLine& Status, const std::string& Line) {
    Status.Finish();
    std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(), Line.c_str());
}

// Plays one track to the end; false when a stop was asked for. A device lost on the way
// throws.
bool PlayTrack(TTrack& T, const std::string& Device, TStatusLine& Status) {
    const TWavInfo& info = T.Info();
    if (!T.Stream() && info.CutShort) Note(Status, T.Name() + ": " + WavCutShortNote(info, info.DataSize));
    TToolHost host(nullptr);
    auto* out = new TQuavelOut(&host);  // owned by host
    out->WaveFormat()->SetSize(std::int32_t(info.Format.size()));
    std::memcpy(out->WaveFormat()->FormatData, info.Format.data(), info.Format.size());

    // Blocks of about a tenth of a second, whole blocks of the format; at most a second
    // of them queued, so a long file is never copied whole. Sizes are of the file's bytes,
    // which a conversion (floating point) turns into the device's.
    const std::size_t align = info.FileBlockAlign;
    const double fileBytesPerSec = double(info.Fields.AvgBytesPerSec) * align / info.Fields.BlockAlign;
    const std::size_t chunk = std::max<std::size_t>(1, std::size_t(fileBytesPerSec / 10) / align) * align;
    constexpr int MostQueued = 10;
    std::vector<std::uint8_t> converted(chunk / align * info.Fields.BlockAlign);
    std::uint64_t written = 0;  // file bytes
    int queued = 0;
    out->OnDone = [&](TObject*) { --queued; };
    try {
        out->Open();
    } catch (const Exception& e) {
        ThrowOpenError("output", Device, e);
    }
    auto write = [&](const std::uint8_t* Data, std::size_t Size) {
        if (info.Samples == TWavSamples::AsIs) {
            out->Write(reinterpret_cast<const char*>(Data), int(Size));
        } else {
            const std::size_t n = WavConvert(info, Data, Size, converted.data());
            out->Write(reinterpret_cast<const char*>(converted.data()), int(n));
        }
        written += Size;
        ++queued;
    };
    // Whether every block has been handed to the device.
    std::function<bool()> feed;
    if (!T.Stream()) {
        feed = [&] {
            while (queued < MostQueued && written < info.DataSize) {
                std::size_t n = std::size_t(std::min<std::uint64_t>(chunk, info.DataSize - written));
                write(T.Mapped() + info.DataOffset + written, n);
            }
            return written == info.DataSize;
        };
    } else {
        feed = [&] {
            auto& pending = T.Pending();
            while (queued < MostQueued) {
                T.ReadAvailable(chunk);
                const std::size_t whole = std::min(chunk, pending.size() - pending.size() % align);
                if (whole == 0 || (whole < chunk && !T.Ended())) break;
                write(pending.data(), whole);
                pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(whole));
            }
            return T.Ended() && pending.size() < align;
        };
    }
    const bool totalKnown = !T.Stream() || info.SizeKnown;
    const double total = double(T.Stream() ? info.DeclaredSize : info.DataSize) / fileBytesPerSec;
    // The device takes up to a second ahead of what it plays, so what has been heard is
    // the time since playback began.
    const auto start = std::chrono::steady_clock::now();
    auto heard = [&] {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return std::min(elapsed, double(written) / fileBytesPerSec);
    };
    auto show = [&] { Status.Show(T.Name() + "  " + Clock(heard()) + (totalKnown ? " / " + Clock(total) : "")); };
    bool fed = feed();
    RunLoop(
        [&] {
            fed = fed || feed();
            return (fed && queued == 0) || DeviceFailed;
        },
        std::chrono::milliseconds(250), show);
    if (DeviceFailed) {
        const double at = heard();
        out->Close();
        Status.Finish();
        std::lock_guard lock(LostLock);
        throw EFailure("the output was lost (" + LostLine + "); " + T.Name() + " stopped at " + Clock(at));
    }
    if (StopRequested()) {
        out->Close();  // what is queued is dropped
        return false;
    }
    // Every block has reached the device. A close without a reset plays out what the
    // device holds (the last block's decoded sound too) before it returns; the
    // component's own Close resets, which would cut the last second. The component finds
    // its device gone when it is freed.
    waveOutClose(HWAVEOUT(out->WaveOutHandle()));
    Drain();
    const double played = double(written) / fileBytesPerSec;
    if (Status.Shown()) Status.Show(T.Name() + "  " + Clock(played) + " / " + Clock(played));
    if (T.Stream() && info.SizeKnown && T.AudioRead() + align <= info.DeclaredSize)
        Note(Status, T.Name() + ": " + WavCutShortNote(info, T.AudioRead()));
    return true;
}

int Play(const TArgs& Args) {
    if (Args.Operands().empty()) throw EUsage("no file to play");
    if (std::count(Args.Operands().begin(), Args.Operands().end(), "-") > 1)
        throw EUsage("standard input (-) can be played once only");
    const std::string device = Args.Get("device", "default");
    SetWaveDevices("default", device);
    // Every file is checked before the first is played (a stream as far as its audio).
    std::vector<std::unique_ptr<TTrack>> tracks;
    for (const auto& path : Args.Operands()) {
        tracks.push_back(std::make_unique<TTrack>());
        if (!tracks.back()->Open(path)) return ExitSuccess;  // interrupted
    }
    TStatusLine status(false);
    tolvaneWaveSetLogHandler(OnServicesLine);
    struct TRestore {
        ~TRestore() { tolvaneWaveSetLogHandler(nullptr); }
    } restore;
    for (const auto& t : tracks) {
        if (!PlayTrack(*t, device, status)) break;
        status.Finish();
    }
    return ExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    return Main("tolvane-play", Help, argc, argv, {"device"}, {}, Play);
}
