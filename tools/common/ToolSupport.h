// What the command-line tools share: their options, errors and exit codes, a windowless
// host for the components and its message loop, stop on SIGINT / SIGTERM / SIGHUP, the formats by
// name, the level of a block, and the status line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioCodec.h"
#include "Controls.h"

namespace tool {

constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;  // a device, a file
constexpr int ExitUsage = 2;

// A wrong command line: reported with a hint at --help, exit status 2.
class EUsage : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Anything else that fails (a device, a file): exit status 1.
class EFailure : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command line: options "--name value" or "--name=value", switches "--name", and
// operands. Unknown options and missing values are usage errors.
class TArgs {
public:
    // ValueOptions take a value, Switches do not; --help and --version are always known.
    TArgs(int Argc, char** Argv, const std::vector<std::string>& ValueOptions,
          const std::vector<std::string>& Switches);
    bool Has(const std::string& Name) const { return FValues.count(Name) > 0; }
    std::string Get(const std::string& Name, const std::string& Default) const;
    double GetNumber(const std::string& Name, double Default, double Min, double Max) const;
    unsigned GetUnsigned(const std::string& Name, unsigned Default, unsigned Min, unsigned Max) const;
    const std::vector<std::string>& Operands() const { return FOperands; }

private:
    std::map<std::string, std::string> FValues;  // switches map to ""
    std::vector<std::string> FOperands;
};

// The program's name in every line it writes ("tolvane-rec").
const std::string& ProgramName();

// Runs Body as the program Name: sets up the services (log prefix, codecs for the wave
// mapper, open errors reported by the tool), answers --help with Help and --version, and
// turns exceptions into one line on standard error and the exit status.
int Main(const char* Name, const std::string& Help, int Argc, char** Argv, const std::vector<std::string>& ValueOptions,
         const std::vector<std::string>& Switches, const std::function<int(const TArgs&)>& Body);

// The windowed owner the components need, with no window on screen: its handle parents
// their notification windows. Messages run on the calling thread, which is the GUI thread.
class TToolHost : public TWinControl {
    VCL_CLASS(TToolHost, TWinControl)
public:
    using TWinControl::TWinControl;
};

// SIGINT, SIGTERM and SIGHUP only set a flag, which the loop reads. Installed once by Main,
// which also ignores SIGXFSZ: a file past its size limit fails a write instead.
bool StopRequested();

// Dispatches messages until Done or a stop was requested, waking at least every Tick to
// call OnTick (status lines). An exception from a handler ends the loop and is thrown on.
void RunLoop(const std::function<bool()>& Done, std::chrono::milliseconds Tick, const std::function<void()>& OnTick);
// Dispatches what is queued now (and what that posts), without waiting.
void Drain();

// A device failed to open: the one-line error, with the sound library's reason when there
// is one ("cannot open the input: ALSA device \"hw:9\": snd_pcm_open: ..."). Direction is
// "input" or "output".
[[noreturn]] void ThrowOpenError(const std::string& Direction, const std::string& Device, const std::exception& E);

// --buffer-time, the seconds of audio in a block: 0.2 unless given, and a usage error with
// the range outside MinBufferTime to Max. The sound servers keep two seconds of capture
// for a reader that waits for a whole block, so a block must stay well inside that: a
// recorder's blocks of up to a second run without a gap. A loop's of 0.4 s and more had
// gaps of tens of milliseconds in its first seconds (the output's catch-up to its margin),
// so a loop takes blocks of 0.3 s at most.
constexpr double MinBufferTime = 0.01, MaxRecordBufferTime = 1, MaxLoopBufferTime = 0.3;
double BufferTime(const TArgs& Args, double Max);

// The format names of the command line: pcm, gsm, ima-adpcm, ms-adpcm, alaw, mulaw.
struct TFormatName {
    const char* Name;
    WORD Tag;
};
const std::vector<TFormatName>& FormatNames();
std::string FormatNameOf(WORD Tag);

// The standard format of the codec layer that --format, --rate, --channels and --bits
// pick; a usage error, listing what there is, when there is none.
std::vector<std::uint8_t> ChooseFormat(const TArgs& Args);
// One line per standard format: name, rate, bits, channels, bytes per second.
void ListFormats();

// The peak level of blocks in a format, in dBFS; compressed blocks are decoded with the
// codec layer to measure them.
class TLevelMeter {
public:
    explicit TLevelMeter(const std::vector<std::uint8_t>& Format);
    ~TLevelMeter();
    void Add(const char* Data, int Size);
    // The peak since the last call, in dBFS (-inf for silence), and starts again.
    double TakePeakDb();

private:
    void AddPcm(const std::uint8_t* Data, std::size_t Size, unsigned Bits);

    unsigned FBits = 16;
    std::unique_ptr<IAcmCodec> FCodec;
    std::vector<std::uint8_t> FPcm;
    double FPeak = 0;
};

std::string FormatDb(double Db);

// The status line: on a terminal (standard error is one) it is rewritten in place; else
// each Show is a line of its own when EveryLine, or nothing.
class TStatusLine {
public:
    explicit TStatusLine(bool EveryLine);
    ~TStatusLine();
    bool Shown() const { return FTerminal || FEveryLine; }
    void Show(const std::string& Text);
    // Ends an in-place line, so that what follows starts on a line of its own.
    void Finish();

private:
    bool FTerminal;
    bool FEveryLine;
    std::size_t FWidth = 0;
};

}  // namespace tool
