/*
 * Generates and measures test tones, runs helper programs as child processes, and manages a second
 * sound server and the environment that points to it. MakeTone encodes samples that PlayIntoIn
 * writes to a file for a pacat child; recorded bytes come back through Channel as doubles for
 * MeasureTone, Rms and LoudBlocks. Children start in SpawnChild, which passes on the current
 * environment, so variables set by TPrivateServer::Use must be in place before a child is started.
 * Objects undo their work on destruction: children are ended, folders removed, variables restored
 * and the server stopped.
 */
#include "LiveSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace {
constexpr double Pi = 3.14159265358979323846;
}

double DecodeSample(const std::uint8_t* P, unsigned Bits) {
    switch (Bits) {
        case 8:
            return (int(P[0]) - 128) / 128.0;
        case 16:
            return std::int16_t(P[0] | (P[1] << 8)) / 32768.0;
        case 24: {
            // The three bytes go into the top of the word so that their sign bit lands in bit 31;
            // the shift back by 8 then spreads the sign. FF FF FF becomes 0xFFFFFF00 and then -1.
            std::int32_t v =
                std::int32_t(std::uint32_t(P[0]) << 8 | std::uint32_t(P[1]) << 16 | std::uint32_t(P[2]) << 24) >> 8;
            return v / 8388608.0;
        }
        case 32:
            // The bytes are widened to unsigned first, because a promoted int shifted left by 24
            // could run into its sign bit.
            return std::int32_t(std::uint32_t(P[0]) | std::uint32_t(P[1]) << 8 | std::uint32_t(P[2]) << 16 |
                                std::uint32_t(P[3]) << 24) /
                   2147483648.0;
        default:
            throw std::invalid_argument("no such sample size");
    }
}

void EncodeSample(double V, unsigned Bits, std::uint8_t* P) {
    // fmin and fmax prefer the operand that is a number, so a NaN comes out as 1.0 and is encoded
    // as positive full scale.
    V = std::fmax(-1.0, std::fmin(V, 1.0));
    switch (Bits) {
        case 8:
            // V = 1.0 would give 256, which wraps to 0 in a byte, hence the cap at 255. Silence
            // gives 128.
            P[0] = std::uint8_t(std::lround(std::fmin(V * 128.0 + 128.0, 255.0)));
            return;
        case 16:
        case 24:
        case 32: {
            double scale = std::ldexp(1.0, int(Bits) - 1);
            // Positive full scale is one step short of the scale: at 16 bits 1.0 gives 32768 and
            // is capped to 32767, while -1.0 keeps -32768.
            std::int64_t v = std::llround(std::fmin(V * scale, scale - 1));
            for (unsigned i = 0; i < Bits / 8; ++i) P[i] = std::uint8_t(std::uint64_t(v) >> (8 * i));
            return;
        }
        default:
            throw std::invalid_argument("no such sample size");
    }
}

// The phase comes from the absolute index First + i, so a call whose First is the previous First +
// Frames continues the sine without a jump, and no rounding error builds up. At 1000 Hz and 48000
// frames a second, frame 12 is a quarter cycle and holds the peak.
std::vector<std::uint8_t> MakeTone(double Frequency, double Amplitude, unsigned Rate, unsigned Channels, unsigned Bits,
                                   std::size_t Frames, std::size_t First) {
    std::size_t sampleBytes = Bits / 8;
    std::vector<std::uint8_t> out(Frames * Channels * sampleBytes);
    std::uint8_t* p = out.data();
    for (std::size_t i = 0; i < Frames; ++i) {
        double v = Amplitude * std::sin(2 * Pi * Frequency * double(First + i) / Rate);
        for (unsigned c = 0; c < Channels; ++c, p += sampleBytes) EncodeSample(v, Bits, p);
    }
    return out;
}

// Nothing is checked against the buffer: Data must hold Frames * Channels * Bits / 8 bytes and
// Index must be below Channels. For 16-bit stereo, frame 3 of channel 1 starts at byte (3 * 2 + 1)
// * 2 = 14.
std::vector<double> Channel(const std::uint8_t* Data, std::size_t Frames, unsigned Channels, unsigned Bits,
                            unsigned Index) {
    std::vector<double> out(Frames);
    std::size_t sampleBytes = Bits / 8;
    for (std::size_t i = 0; i < Frames; ++i) out[i] = DecodeSample(Data + (i * Channels + Index) * sampleBytes, Bits);
    return out;
}

TTone MeasureTone(const std::vector<double>& Samples, unsigned Rate, double Expected) {
    TTone t;
    std::size_t n = Samples.size();
    // With fewer than two samples every figure stays 0.
    if (n < 2) return t;
    // The mean is taken out of all that follows; otherwise a constant offset would move the zero
    // crossings and count as power.
    for (double s : Samples) t.Mean += s;
    t.Mean /= double(n);
    double power = 0;
    for (double s : Samples) power += (s - t.Mean) * (s - t.Mean);
    power /= double(n);
    t.Rms = std::sqrt(power);

    // Rising zero crossings, placed between samples by linear interpolation.
    double first = -1, last = -1;
    long crossings = 0;
    for (std::size_t i = 1; i < n; ++i) {
        double a = Samples[i - 1] - t.Mean, b = Samples[i] - t.Mean;
        // Only one side includes zero, so a sample exactly on the mean is counted once, and b - a
        // cannot be 0 in the division. With a = -1 and b = 3 at i = 5, the crossing lies at 4.25.
        if (a < 0 && b >= 0) {
            double at = double(i - 1) + (-a) / (b - a);
            if (crossings == 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // N crossings enclose N - 1 cycles: 11 crossings spread over 480 samples at 48000 give 10 *
    // 48000 / 480 = 1000 Hz. A single crossing gives no period, so Frequency stays 0.
    if (crossings >= 2) t.Frequency = double(crossings - 1) * Rate / (last - first);

    // The Goertzel recurrence yields the squared magnitude of one Fourier term, at Expected,
    // without a full transform.
    double coeff = 2 * std::cos(2 * Pi * Expected / Rate);
    double s1 = 0, s2 = 0;
    for (double s : Samples) {
        double s0 = (s - t.Mean) + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double magnitude2 = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A over whole cycles has a magnitude of A * n / 2, so this scaling gives
    // A * A / 2, the sine's own power, and a Purity of 1.
    double tonePower = 2 * magnitude2 / (double(n) * double(n));
    t.Purity = power > 0 ? tonePower / power : 0;
    return t;
}

// Unlike TTone's Rms, this keeps the mean, so a constant offset counts as level. From + Count must
// not exceed the size of Samples; a Count of 0 gives 0.
double Rms(const std::vector<double>& Samples, std::size_t From, std::size_t Count) {
    double sum = 0;
    for (std::size_t i = From; i < From + Count; ++i) sum += Samples[i] * Samples[i];
    return Count ? std::sqrt(sum / double(Count)) : 0;
}

double StreamPace(const std::vector<double>& Audio, const std::vector<std::chrono::steady_clock::time_point>& At) {
    const std::size_t n = std::min(Audio.size(), At.size());
    if (n < 2) return 0;
    // At least one entry, so that with n of 2 or 3 neither search range is empty. The two ranges
    // never overlap, which keeps a below b.
    const std::size_t quarter = std::max<std::size_t>(1, n / 4);
    // The part that came earliest against the schedule among [From, To).
    auto earliest = [&](std::size_t From, std::size_t To) {
        std::size_t best = From;
        auto ahead = [&](std::size_t I) {
            return std::chrono::duration<double>(At[I].time_since_epoch()).count() - Audio[I];
        };
        for (std::size_t i = From + 1; i < To; ++i)
            if (ahead(i) < ahead(best)) best = i;
        return best;
    };
    const std::size_t a = earliest(0, quarter), b = earliest(n - quarter, n);
    const double wall = std::chrono::duration<double>(At[b] - At[a]).count();
    // 9.6 seconds of audio between parts that came 10 seconds apart give 0.96. Without any time
    // between them the result is 0 instead of a division by zero.
    return wall > 0 ? (Audio[b] - Audio[a]) / wall : 0;
}

// Block i counts as complete at At[i], hence i + 1. StreamPace uses only differences, so a
// constant offset in the audio times would not change the pace.
double BlockPace(const std::vector<std::chrono::steady_clock::time_point>& At, double BlockSeconds) {
    std::vector<double> audio(At.size());
    for (std::size_t i = 0; i < At.size(); ++i) audio[i] = double(i + 1) * BlockSeconds;
    return StreamPace(audio, At);
}

// The error_code overload does not throw, and any failure, not just a missing file, reads as 0.
std::uintmax_t FileSize(const std::filesystem::path& File) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(File, ec);
    return ec ? 0 : size;
}

bool WaitForRecorded(const std::filesystem::path& File, double Seconds, std::chrono::milliseconds Limit) {
    // Cut to whole samples before the two bytes each are applied: 0.5 seconds is 24000 samples, or
    // 48000 bytes.
    const std::uintmax_t target = FileSize(File) + std::uintmax_t(Seconds * 48000) * 2;
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    // The size is tested before the deadline, so audio that arrived during the last sleep still
    // counts.
    while (FileSize(File) < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Argv must hold at least the program name. Its strings are only lent to posix_spawnp, which needs
// a null-terminated array of char pointers.
pid_t SpawnChild(const std::vector<std::string>& Argv, const std::string& Stdout, const std::string& Stderr) {
    std::vector<char*> argv;
    for (const auto& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, Stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!Stderr.empty())
        posix_spawn_file_actions_addopen(&actions, 2, Stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The file actions are destroyed
    // before the throw, so both outcomes release them.
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + Argv[0]);
    return pid;
}

TChild::TChild(const std::vector<std::string>& Argv, const std::string& Stdout, const std::string& Stderr)
    : FPid(SpawnChild(Argv, Stdout, Stderr)) {}

TChild::~TChild() {
    Stop();
}

// FPid is -1 once the child has been reaped, so a second call, such as the destructor's after an
// explicit Stop, does nothing and returns false.
bool TChild::Stop() {
    if (FPid < 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 only while the child runs. One that has already exited is
    // reaped right here, so no signal is sent to it.
    bool running = waitpid(FPid, &status, WNOHANG) == 0;
    if (running) {
        kill(FPid, SIGINT);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (waitpid(FPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                // SIGKILL cannot be caught, so the wait that follows may block; it also reaps the
                // child.
                kill(FPid, SIGKILL);
                waitpid(FPid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // After reaping, the system may give the number to another process, so it must not be
    // signalled again.
    FPid = -1;
    return running;
}

TProbeChild::TProbeChild(const std::vector<std::string>& Argv, const std::string& Stdout, std::filesystem::path Log,
                         std::string Role)
    : TChild(Argv, Stdout, Log.string()), FLog(std::move(Log)), FRole(std::move(Role)) {}

namespace {
// How often the probe said What, up to the end of its file where a player says it ran out.
int Said(const std::filesystem::path& Log, const char* What) {
    // A log that cannot be opened reads as empty and counts 0. Without an end-of-file message,
    // find returns npos and substr keeps the whole text.
    std::ifstream in(Log, std::ios::binary);
    const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A player runs out once its file has ended ("Got EOF."), as it drains: no dropout.
    const std::string upTo = said.substr(0, said.find("Got EOF."));
    int n = 0;
    for (std::size_t at = upTo.find(What); at != std::string::npos; at = upTo.find(What, at + 1)) ++n;
    return n;
}
}  // namespace

int TProbeChild::Dropouts() const {
    return Said(FLog, "Stream underrun.") + Said(FLog, "Stream overrun.");
}

std::string TProbeChild::Trouble() const {
    // Two underruns and one overrun give "ran dry 2 time(s) and overran 1 time(s)".
    const int dry = Said(FLog, "Stream underrun."), over = Said(FLog, "Stream overrun.");
    if (dry + over == 0) return "";
    std::string what = dry ? "ran dry " + std::to_string(dry) + " time(s)" : "";
    if (over) what += (dry ? " and " : "") + std::string("overran ") + std::to_string(over) + " time(s)";
    return "the test's " + FRole + " " + what +
           " (the machine did not run it in time): what the test heard then is not the code's";
}

// The file names are fixed, so a second player needs its own Folder; the Folder must also outlast
// the player that reads from it and logs to it.
std::unique_ptr<TProbeChild> PlayIntoIn(const std::filesystem::path& Folder, double Frequency, double Amplitude,
                                        double Length) {
    auto file = Folder / "tone.raw";
    auto tone = MakeTone(Frequency, Amplitude, 48000, 1, 16, std::size_t(Length * 48000));
    // The temporary stream closes at the end of this statement, so the file is complete before
    // pacat opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()), std::streamsize(tone.size()));
    return std::make_unique<TProbeChild>(
        std::vector<std::string>{"pacat", "--verbose", "--playback", "--device=in", "--raw", "--format=s16le",
                                 "--rate=48000", "--channels=1", "--latency-msec=1000", file.string()},
        "/dev/null", Folder / "tone.log", "tone player");
}

TTempDir::TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-live.XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern then holds the real folder
    // name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    FPath = pattern;
}

TTempDir::~TTempDir() {
    // A destructor must not throw, so a folder that cannot be removed is left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

// A tail shorter than 480 samples is ignored: 1000 samples give blocks at 0 and 480. FirstLoud is
// left untouched if no block is loud.
std::size_t LoudBlocks(const std::vector<double>& Samples, double Level, std::size_t* FirstLoud) {
    std::size_t loud = 0;
    for (std::size_t at = 0; at + 480 <= Samples.size(); at += 480)
        if (Rms(Samples, at, 480) > Level) {
            if (loud++ == 0 && FirstLoud) *FirstLoud = at;
        }
    return loud;
}

std::string LiveDevice() {
    const char* d = std::getenv("TOLVANE_LIVE_DEVICE");
    // A variable set to an empty string counts as unset.
    return d && *d ? d : "default";
}

TPrivateServer::TPrivateServer() {
    const char* kind = std::getenv("TOLVANE_SOUND_SERVER_KIND");
    FScript = kind && std::string(kind) == "pipewire" ? TOLVANE_PIPEWIRE_SERVER_SCRIPT : TOLVANE_SOUND_SERVER_SCRIPT;
    std::string command = "bash '" + FScript + "' start";
    FILE* out = popen(command.c_str(), "r");
    if (!out) throw std::runtime_error("cannot run the sound-server script");
    char line[4096];
    while (std::fgets(line, sizeof line, out)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const std::string prefix = "export ";
        auto eq = s.find('=');
        // Only lines of the form "export NAME=value" are taken; other output of the script is
        // skipped.
        if (s.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
        std::string value = s.substr(eq + 1);
        // Values are stored as they stand, without shell unquoting, so one that would need it is
        // refused. This also keeps single quotes out of the commands built later from FEnv.
        if (value.find_first_of("'\"\\$ ") != std::string::npos)
            throw std::runtime_error("a quoted value from the sound-server script: " + s);
        FEnv[s.substr(prefix.size(), eq - prefix.size())] = value;
    }
    int status = pclose(out);
    // The other methods depend on these two: Kill and Revive look up the first, and clients under
    // Use need the second.
    if (status != 0 || !FEnv.count("TOLVANE_SOUND_SERVER") || !FEnv.count("PULSE_SERVER"))
        throw std::runtime_error("the sound-server script could not start a second server");
}

TPrivateServer::~TPrivateServer() {
    // The assignment before bash applies to this one command, so the script acts on this server
    // whatever the process environment names.
    std::string command = "TOLVANE_SOUND_SERVER='" + FEnv["TOLVANE_SOUND_SERVER"] + "' bash '" + FScript + "' stop";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not stop the second sound server\n");
}

// The caller must hold the result: dropping it restores the old variables at once.
// PIPEWIRE_RUNTIME_DIR is passed over if the script did not export it.
std::vector<std::unique_ptr<TScopedEnv>> TPrivateServer::Use() const {
    std::vector<std::unique_ptr<TScopedEnv>> scoped;
    for (const char* name : {"PULSE_SERVER", "PIPEWIRE_RUNTIME_DIR"})
        if (FEnv.count(name)) scoped.push_back(std::make_unique<TScopedEnv>(name, FEnv.at(name)));
    return scoped;
}

void TPrivateServer::Kill() {
    // PulseAudio's one process, or PipeWire's three servers.
    const std::filesystem::path dir = FEnv.at("TOLVANE_SOUND_SERVER");
    int killed = 0;
    for (const char* name : {"pid", "pipewire.pid", "wireplumber.pid", "pipewire-pulse.pid"}) {
        std::ifstream pidFile(dir / name);
        pid_t pid = 0;
        // The pid must be positive, since kill treats 0 and negative numbers as process groups.
        // Absent pid files are skipped, as one kind of server does not write them all.
        if (pidFile >> pid && pid > 0 && kill(pid, SIGKILL) == 0) ++killed;
    }
    if (killed == 0) throw std::runtime_error("the second server left no pid");
}

void TPrivateServer::Revive() {
    // The killed server may not have been reaped yet: revive waits for that itself.
    std::string command =
        "TOLVANE_SOUND_SERVER='" + FEnv.at("TOLVANE_SOUND_SERVER") + "' bash '" + FScript + "' revive";
    // The script's output is not read into FEnv, so the addresses from the first start remain in
    // use.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the second server did not start again");
}

// The old value is copied before setenv, which may invalidate the pointer from getenv. FHad tells
// a variable that was empty from one that was not set. Nested scopes on one name must end in
// reverse order to restore the first value.
TScopedEnv::TScopedEnv(const char* Name, const std::string& Value) : FName(Name) {
    if (const char* old = std::getenv(Name)) {
        FHad = true;
        FOld = old;
    }
    setenv(Name, Value.c_str(), 1);
}

TScopedEnv::~TScopedEnv() {
    if (FHad)
        setenv(FName.c_str(), FOld.c_str(), 1);
    else
        unsetenv(FName.c_str());
}
