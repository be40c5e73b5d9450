// What the live tests need besides the backend: samples in the wave formats, measuring a
// tone, and the sound server's own tools (pacat, parec, scripts/sound-server) as children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One sample at full scale -1..1: 8-bit is unsigned around 0x80; 16, 24 (three bytes) and
// 32-bit are signed little-endian.
double DecodeSample(const std::uint8_t* P, unsigned Bits);
void EncodeSample(double V, unsigned Bits, std::uint8_t* P);

// Interleaved frames of a sine of that amplitude on every channel, from sample First on.
std::vector<std::uint8_t> MakeTone(double Frequency, double Amplitude, unsigned Rate, unsigned Channels, unsigned Bits,
                                   std::size_t Frames, std::size_t First = 0);
// One channel of interleaved frames, decoded.
std::vector<double> Channel(const std::uint8_t* Data, std::size_t Frames, unsigned Channels, unsigned Bits,
                            unsigned Index);

struct TTone {
    double Frequency = 0;  // from zero crossings
    double Rms = 0;        // around the mean
    double Mean = 0;
    double Purity = 0;  // share of the power at the expected frequency (Goertzel)
};
// Measures Samples at Rate, looking for a tone at Expected Hz. For a clean Purity the
// samples hold a whole number of its cycles.
TTone MeasureTone(const std::vector<double>& Samples, unsigned Rate, double Expected);

// Root mean square of Samples[From, From + Count).
double Rms(const std::vector<double>& Samples, std::size_t From, std::size_t Count);

// 10-ms blocks of 48 kHz Samples louder (by RMS) than Level; FirstLoud, when given, is set
// to the first one's sample.
std::size_t LoudBlocks(const std::vector<double>& Samples, double Level, std::size_t* FirstLoud = nullptr);

// The pace of a stream (1: real time) from when its audio came: Audio[i] seconds of it had
// come by At[i]. It is the audio between the parts that came earliest against that schedule
// in the first and in the last quarter, over the time between them. A loaded machine only
// ever makes a part come late, never early, so one held back (a wakeup 100 ms late) does
// not bend the figure, which is then true to a server's period (10 ms) over the run.
double StreamPace(const std::vector<double>& Audio, const std::vector<std::chrono::steady_clock::time_point>& At);
// The same for blocks of BlockSeconds each, one handed over at each of At.
double BlockPace(const std::vector<std::chrono::steady_clock::time_point>& At, double BlockSeconds);

// Bytes in File so far; 0 while it does not exist.
std::uintmax_t FileSize(const std::filesystem::path& File);
// Waits until File, which a recorder of 48 kHz 16-bit mono (parec) is writing, has grown by
// Seconds of audio beyond what it held on the call; false if it has not within Limit. The
// recorder delivers in order, so once it has, the file holds all that reached the sink
// before the call, as long as the recorder's latency is below Seconds.
bool WaitForRecorded(const std::filesystem::path& File, double Seconds, std::chrono::milliseconds Limit);

// A child process with stdin and stdout on files (or /dev/null); stderr is the test's.
// Ended with SIGINT, then SIGKILL if it does not go, when destroyed.
// Starts Argv (found on PATH) with standard input from /dev/null and standard output to
// the file Stdout; standard error goes to the file Stderr, or stays the test's if empty.
// Throws std::runtime_error if it cannot start.
pid_t SpawnChild(const std::vector<std::string>& Argv, const std::string& Stdout, const std::string& Stderr = "");

class TChild {
public:
    explicit TChild(const std::vector<std::string>& Argv, const std::string& Stdout = "/dev/null",
                    const std::string& Stderr = "");
    virtual ~TChild();
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;
    pid_t Pid() const { return FPid; }
    // Ends it and waits; true if it was still running (it had not failed on its own).
    bool Stop();

private:
    pid_t FPid = -1;
};

// A temporary folder, removed with everything in it.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

// The test's own player (pacat) or recorder (parec) on the server, run verbose with its
// standard error kept in Log, where it says each time it ran dry (a player the machine did
// not run in time) or overran (a recorder that did not read in time). A test asks before it
// judges what it heard, so that the probe's own dropout fails it as the probe's, never as a
// gap of the code under test.
class TProbeChild : public TChild {
public:
    // Role names the probe in the message ("tone player", "recorder of out.monitor").
    TProbeChild(const std::vector<std::string>& Argv, const std::string& Stdout, std::filesystem::path Log,
                std::string Role);
    // How often it ran dry (a player, until the end of its file, where running out is no
    // dropout) or overran (a recorder), as it has said so far.
    int Dropouts() const;
    // Empty while it has had none; otherwise the failure message, which says whose it was.
    std::string Trouble() const;

private:
    std::filesystem::path FLog;
    std::string FRole;
};

// pacat plays Length seconds of a tone into sink "in" (48 kHz, 16-bit mono) from a file it
// writes in Folder. It asks for a second of latency, which leaves it half a second (on
// PulseAudio; 0.8 s on PipeWire) of its own buffer beyond what the sink holds: at 20 ms it ran
// dry now and then while the code under test started, at 100 ms once on two loaded cores,
// and the gap it left in the tone was recorded as if that code had lost it. The buffer
// delays nothing: pacat fills it from its file at once, and the sink plays from its start.
std::unique_ptr<TProbeChild> PlayIntoIn(const std::filesystem::path& Folder, double Frequency, double Amplitude,
                                        double Length);

// The device the live tests open: TOLVANE_LIVE_DEVICE, or "default". scripts/test runs them
// on "default" of each rig (PulseAudio, PipeWire) and on "plugserver", the generic ALSA
// stream over the server.
std::string LiveDevice();

class TScopedEnv;

// A second private sound server of its own, of the rig's kind (TOLVANE_SOUND_SERVER_KIND:
// PulseAudio, or PipeWire), for a test that makes it vanish.
class TPrivateServer {
public:
    TPrivateServer();  // throws std::runtime_error when it cannot start
    ~TPrivateServer();
    const std::string& Env(const std::string& Name) const { return FEnv.at(Name); }
    // Clients of this process reach this server, not the rig's, for the scope.
    std::vector<std::unique_ptr<TScopedEnv>> Use() const;
    void Kill();  // SIGKILL: gone without a goodbye, as a crashed server
    // Starts the killed server again on the same socket; throws std::runtime_error if it
    // does not come up.
    void Revive();

private:
    std::string FScript;
    std::map<std::string, std::string> FEnv;
};

// Sets an environment variable for the scope and restores it.
class TScopedEnv {
public:
    TScopedEnv(const char* Name, const std::string& Value);
    ~TScopedEnv();

private:
    std::string FName;
    bool FHad = false;
    std::string FOld;
};
