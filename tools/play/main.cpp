// tolvane-play: plays WAV files on the output device through the playback component, in
// every format the codec layer decodes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    "Usage: tolvane-play [OPTION]... FILE.wav...\n"
    "Plays each WAV file on the output device, one after the other, and returns once the\n"
    "last one has been heard. Formats: PCM 8 and 16 bits (and 24, 32), GSM 6.10, IMA ADPCM,\n"
    "MS ADPCM, A-law, mu-law.\n"
    "\n"
    "  --device NAME      ALSA output device (default: default), e.g. pulse, hw:1,0, plughw:1\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "On a terminal a progress line shows the file and the time played. Exit status: 0 done\n"
    "or interrupted, 1 a device or file failed, 2 usage.\n";

// A file mapped for reading, whole.
class TMappedFile {
public:
    explicit TMappedFile(const std::string& Path) {
        int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw EFailure(Path + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            int err = errno;
            ::close(fd);
            throw EFailure(Path + ": " +
                           (S_ISDIR(st.st_mode) ? "is a folder"
                            : err               ? std::strerror(err)
                                                : "not a file"));
        }
        FSize = std::size_t(st.st_size);
        if (FSize > 0) {
            void* p = ::mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, fd, 0);
            int err = errno;
            ::close(fd);
            if (p == MAP_FAILED) throw EFailure(Path + ": " + std::strerror(err));
            FData = static_cast<const std::uint8_t*>(p);
        } else {
            ::close(fd);
        }
    }
    ~TMappedFile() {
        if (FData) ::munmap(const_cast<std::uint8_t*>(FData), FSize);
    }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;
    const std::uint8_t* Data() const { return FData; }
    std::size_t Size() const { return FSize; }

private:
    const std::uint8_t* FData = nullptr;
    std::size_t FSize = 0;
};

struct TTrack {
    std::string Path;
    std::unique_ptr<TMappedFile> File;
    TWavInfo Info;
};

std::string Clock(double Seconds) {
    char text[32];
    long tenths = std::lround(Seconds * 10);
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

// Plays one track to the end; false when a stop was asked for.
bool PlayTrack(const TTrack& T, const std::string& Device, TStatusLine& Status) {
    const TWavInfo& info = T.Info;
    TToolHost host(nullptr);
    auto* out = new TQuavelOut(&host);  // owned by host
    out->WaveFormat()->SetSize(std::int32_t(info.Format.size()));
    std::memcpy(out->WaveFormat()->FormatData, info.Format.data(), info.Format.size());

    // Blocks of about a tenth of a second, whole blocks of the format; at most a second
    // of them queued, so a long file is never copied whole.
    const std::size_t align = info.Fields.BlockAlign;
    const std::size_t chunk = std::max<std::size_t>(1, info.Fields.AvgBytesPerSec / 10 / align) * align;
    constexpr int MostQueued = 10;
    std::size_t written = 0;
    int queued = 0;
    out->OnDone = [&](TObject*) { --queued; };
    try {
        out->Open();
    } catch (const Exception& e) {
        ThrowOpenError("output", Device, e);
    }
    auto feed = [&] {
        while (queued < MostQueued && written < info.DataSize) {
            std::size_t n = std::min(chunk, info.DataSize - written);
            out->Write(reinterpret_cast<const char*>(T.File->Data() + info.DataOffset + written), int(n));
            written += n;
            ++queued;
        }
    };
    const double total = double(info.DataSize) / info.Fields.AvgBytesPerSec;
    // The device takes up to a second ahead of what it plays, so what has been heard is
    // the time since playback began.
    const auto start = std::chrono::steady_clock::now();
    auto show = [&] {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double played = std::min(elapsed, total);
        Status.Show(T.Path + "  " + Clock(played) + " / " + Clock(total));
    };
    feed();
    RunLoop(
        [&] {
            feed();
            return written == info.DataSize && queued == 0;
        },
        std::chrono::milliseconds(250), show);
    if (StopRequested()) {
        out->Close();  // what is queued is dropped
        return false;
    }
    // Every block has reached the device. A close without a reset plays out what the
    // device holds (the last block's decoded sound too) before it returns; the
    // component's own Close resets, which would cut the last second. The component finds its device gone when it is
    // freed.
    waveOutClose(HWAVEOUT(out->WaveOutHandle()));
    Drain();
    if (Status.Shown()) Status.Show(T.Path + "  " + Clock(total) + " / " + Clock(total));
    return true;
}

int Play(const TArgs& Args) {
    if (Args.Operands().empty()) throw EUsage("no file to play");
    const std::string device = Args.Get("device", "default");
    SetWaveDevices("default", device);
    // Every file is read and checked before the first is played.
    std::vector<TTrack> tracks;
    for (const auto& path : Args.Operands()) {
        TTrack t;
        t.Path = path;
        t.File = std::make_unique<TMappedFile>(path);
        std::string error;
        if (!ParseWav(t.File->Data(), t.File->Size(), t.Info, error)) throw EFailure(path + ": " + error);
        tracks.push_back(std::move(t));
    }
    TStatusLine status(false);
    for (const auto& t : tracks) {
        if (!PlayTrack(t, device, status)) break;
        status.Finish();
    }
    return ExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    return Main("tolvane-play", Help, argc, argv, {"device"}, {}, Play);
}
