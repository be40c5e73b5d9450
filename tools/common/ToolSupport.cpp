/*
 * Carries a command-line tool from its arguments to its exit status. Main parses the command line
 * into a TArgs, sets up the wave services and stop signals, and runs the tool's body, turning
 * exceptions derived from std::exception into one line on standard error. The body picks a format
 * with ChooseFormat, dispatches messages in RunLoop, and can measure blocks with TLevelMeter and
 * show progress with TStatusLine. The program name and the stop flag are shared state: Main sets
 * the name before anything can report an error, and a signal handler raises the flag that ends
 * RunLoop.
 */
#include "ToolSupport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AcmCodec.h"
#include "Forms.h"
#include "WaveCodecs.h"
#include "WaveFormat.h"
#include "WaveServices.h"

#ifndef TOLVANE_VERSION
// A build that defines TOLVANE_VERSION wins; this is what --version prints otherwise.
#define TOLVANE_VERSION "unknown"
#endif

VCL_DEFINE_CLASS(tool::TToolHost, (void)b)

namespace tool {

namespace {

// A static inside a function is built on first use, so the name can be read before Main has set it
// and is then "tolvane".
std::string& Name() {
    static std::string name = "tolvane";
    return name;
}

// Written by the signal handler and read by the loop, hence volatile sig_atomic_t. Nothing here
// sets it back to 0, so after one stop signal a later RunLoop returns without dispatching.
volatile sig_atomic_t StopSignal = 0;

// Stores a flag and does no more, because a handler may interrupt code such as malloc or stdio
// that must not be entered again.
void OnStopSignal(int) {
    StopSignal = 1;
}

void InstallStopSignals() {
    struct sigaction a {};
    a.sa_handler = OnStopSignal;
    sigemptyset(&a.sa_mask);
    // No SA_RESTART: a wait in progress returns, and the loop looks at the flag. A closed
    // terminal (SIGHUP) ends the program as Ctrl-C does, so a take is finished too.
    sigaction(SIGINT, &a, nullptr);
    sigaction(SIGTERM, &a, nullptr);
    sigaction(SIGHUP, &a, nullptr);
    // A file past the size limit fails its write (EFBIG), which the tool reports and
    // survives, instead of ending the program with the file unfinished.
    signal(SIGXFSZ, SIG_IGN);
}

// Drops final full stops and newlines, so that a message can stand inside a longer line: "No
// device.\n" becomes "No device".
std::string Trimmed(std::string Text) {
    while (!Text.empty() && (Text.back() == '.' || Text.back() == '\n')) Text.pop_back();
    return Text;
}

// %g keeps limits short in error messages: 0.3 stays "0.3", where std::to_string would give
// "0.300000".
std::string Number(double V) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", V);
    return text;
}

}  // namespace

const std::string& ProgramName() {
    return Name();
}

TArgs::TArgs(int Argc, char** Argv, const std::vector<std::string>& ValueOptions,
             const std::vector<std::string>& Switches) {
    auto known = [](const std::vector<std::string>& List, const std::string& N) {
        return std::find(List.begin(), List.end(), N) != List.end();
    };
    bool options = true;
    for (int i = 1; i < Argc; ++i) {
        std::string a = Argv[i];
        // After "--" everything is an operand. Before it, a lone "-" and an empty argument are
        // operands too, being shorter than two characters.
        if (!options || a.size() < 2 || a[0] != '-') {
            FOperands.push_back(a);
            continue;
        }
        if (a == "--") {
            options = false;
            continue;
        }
        if (a.rfind("--", 0) != 0) throw EUsage("unknown option " + a);
        std::string name = a.substr(2), value;
        bool inlineValue = false;
        // Splits at the first '=', so a value may itself contain one: "--name=a=b" gives "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        // A switch may be repeated without harm, while a value option given twice is refused
        // below, since one of its values would be lost.
        if (name == "help" || name == "version" || known(Switches, name)) {
            if (inlineValue) throw EUsage("--" + name + " takes no value");
            FValues[name] = "";
        } else if (known(ValueOptions, name)) {
            if (!inlineValue) {
                if (i + 1 >= Argc) throw EUsage("--" + name + " needs a value");
                // The next argument is taken as the value whatever it looks like: "--rate --help"
                // stores "--help" under rate, and GetUnsigned rejects it later.
                value = Argv[++i];
            }
            // Catches both "--name=" and an empty argument after the name, so a stored value
            // option is never empty.
            if (value.empty()) throw EUsage("--" + name + " needs a value");
            if (FValues.count(name)) throw EUsage("--" + name + " given twice");
            FValues[name] = value;
        } else {
            throw EUsage("unknown option --" + name);
        }
    }
}

std::string TArgs::Get(const std::string& N, const std::string& Default) const {
    auto it = FValues.find(N);
    return it == FValues.end() ? Default : it->second;
}

// Default is returned as it is, without a check against Min and Max.
double TArgs::GetNumber(const std::string& N, double Default, double Min, double Max) const {
    auto it = FValues.find(N);
    if (it == FValues.end()) return Default;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    double v = std::strtod(it->second.c_str(), &end);
    // An unmoved end means no number was found, and *end catches trailing text such as "0.2s". The
    // isfinite test is needed for NaN, which passes both range comparisons.
    if (errno || end == it->second.c_str() || *end || !std::isfinite(v) || v < Min || v > Max)
        throw EUsage("--" + N + " must be a number from " + Number(Min) + " to " + Number(Max) + ", not \"" +
                     it->second + "\"");
    return v;
}

unsigned TArgs::GetUnsigned(const std::string& N, unsigned Default, unsigned Min, unsigned Max) const {
    auto it = FValues.find(N);
    if (it == FValues.end()) return Default;
    const std::string& s = it->second;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &end, 10);
    // The first character must be a digit because strtoul accepts a sign and wraps: "-1" would
    // become the largest unsigned long. The range is checked at that width, before the narrowing
    // to unsigned.
    if (errno || s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])) || *end || v < Min || v > Max)
        throw EUsage("--" + N + " must be a whole number from " + std::to_string(Min) + " to " + std::to_string(Max) +
                     ", not \"" + s + "\"");
    return unsigned(v);
}

int Main(const char* ProgramName, const std::string& Help, int Argc, char** Argv,
         const std::vector<std::string>& ValueOptions, const std::vector<std::string>& Switches,
         const std::function<int(const TArgs&)>& Body) {
    // Set ahead of the try block, because even a parse error is reported with this prefix.
    Name() = ProgramName;
    const std::string prefix = Name() + ": ";
    try {
        TArgs args(Argc, Argv, ValueOptions, Switches);
        // Answered after the whole line has parsed, so an unknown option beside --help is still a
        // usage error. Help and version return before any service or signal handler is set up.
        if (args.Has("help")) {
            std::fputs(Help.c_str(), stdout);
            return ExitSuccess;
        }
        if (args.Has("version")) {
            std::printf("%s %s\n", ProgramName, TOLVANE_VERSION);
            return ExitSuccess;
        }
        Application->SetTitle(Name());
        SetWaveLogPrefix(prefix);
        // The wave mapper records and plays compressed formats through these codecs.
        SetWaveCodecs(AcmOpenCodec);
        // A device that cannot open is reported in the tool's own line.
        tolvaneWaveSetOpenErrorLog(false);
        // A message box of the components (none is expected) is a line of its own.
        SetMessageBoxPresenter([prefix](TMessageBoxKind, const std::string&, const std::string& Text) {
            std::fprintf(stderr, "%s%s\n", prefix.c_str(), Trimmed(Text).c_str());
        });
        InstallStopSignals();
        return Body(args);
    } catch (const EUsage& e) {
        std::fprintf(stderr, "%s%s (see %s --help)\n", prefix.c_str(), e.what(), ProgramName);
        return ExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), Trimmed(e.what()).c_str());
        return ExitFailure;
    }
}

bool StopRequested() {
    return StopSignal != 0;
}

void RunLoop(const std::function<bool()>& Done, std::chrono::milliseconds Tick, const std::function<void()>& OnTick) {
    std::exception_ptr failure;
    // Kept so that the caller's handler can be put back after the loop; the temporary one refers
    // to the local failure.
    auto oldHandler = Application->OnException;
    // A handler's exception (a block that could not be written) ends the loop.
    Application->OnException = [&](TObject*, const std::exception&) {
        // The first failure is the one reported. Holding it as an exception_ptr keeps its real
        // type, so the rethrow still reaches the matching catch clause in Main.
        if (!failure) failure = std::current_exception();
    };
    auto next = std::chrono::steady_clock::now() + Tick;
    while (!failure && !StopRequested() && !(Done && Done())) {
        // Negative once a tick is overdue; the clamp makes that a wait of 0. With 120 ms left the
        // wait is 50 ms, and the loop conditions are tested again before the next one.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        // The stop flag is looked at every 50 ms at the latest.
        int wait = int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 50));
        if (Application->WaitForMessage(wait)) Application->ProcessMessages();
        if (std::chrono::steady_clock::now() >= next) {
            // Steps from the planned time, not from now, so ticks do not drift. Late ticks are
            // made up one a pass: with a Tick of 200 ms and a handler that returns at 700 ms,
            // OnTick runs three times in quick succession.
            next += Tick;
            if (OnTick) OnTick();
        }
    }
    Application->OnException = oldHandler;
    if (failure) std::rethrow_exception(failure);
}

// Unlike RunLoop, this leaves Application->OnException in place and does not look at the stop
// flag.
void Drain() {
    Application->ProcessMessages();
}

void ThrowOpenError(const std::string& Direction, const std::string& Device, const std::exception& E) {
    // The services' reason names the device itself.
    std::string reason = tolvaneWaveGetOpenError();
    if (!reason.empty()) throw EFailure("cannot open the " + Direction + ": " + reason);
    throw EFailure("cannot open the " + Direction + " device \"" + Device + "\": " + Trimmed(E.what()));
}

// With a Max of 0.3, "--buffer-time 0.5" is a usage error that names the range 0.01 to 0.3.
double BufferTime(const TArgs& Args, double Max) {
    return Args.GetNumber("buffer-time", 0.2, MinBufferTime, Max);
}

// Built once and never changed, so ChooseFormat can keep a pointer to an entry.
const std::vector<TFormatName>& FormatNames() {
    static const std::vector<TFormatName> names = {
        {"pcm", WAVE_FORMAT_PCM},     {"ms-adpcm", WAVE_FORMAT_ADPCM},      {"alaw", WAVE_FORMAT_ALAW},
        {"mulaw", WAVE_FORMAT_MULAW}, {"ima-adpcm", WAVE_FORMAT_IMA_ADPCM}, {"gsm", WAVE_FORMAT_GSM610},
    };
    return names;
}

std::string FormatNameOf(WORD Tag) {
    for (const auto& n : FormatNames())
        if (n.Tag == Tag) return n.Name;
    return "tag " + std::to_string(Tag);
}

namespace {

struct TFormatFields {
    unsigned Rate, Bits, Channels, AvgBytes;
};
// Reads the fixed offsets of a little-endian WAVEFORMATEX: channels at 2, rate at 4, bytes per
// second at 8, bits at 14. The block must hold at least 16 bytes; no size is checked here. The
// values follow the order of TFormatFields, not that of the block.
TFormatFields FieldsOf(const std::vector<std::uint8_t>& F) {
    return {ReadLE32(F.data() + 4), ReadLE16(F.data() + 14), ReadLE16(F.data() + 2), ReadLE32(F.data() + 8)};
}

std::string Join(const std::vector<unsigned>& Values) {
    std::string s;
    for (unsigned v : Values) s += (s.empty() ? "" : ", ") + std::to_string(v);
    return s;
}

}  // namespace

// Looks for an exact match of rate, channels and bits among the standard formats of the chosen
// tag, and returns that format block whole. Without a match, the values gathered on the way tell
// which option to blame.
std::vector<std::uint8_t> ChooseFormat(const TArgs& Args) {
    const std::string name = Args.Get("format", "pcm");
    const TFormatName* chosen = nullptr;
    for (const auto& n : FormatNames())
        if (name == n.Name) chosen = &n;
    if (!chosen) {
        std::string all;
        for (const auto& n : FormatNames()) all += (all.empty() ? "" : ", ") + std::string(n.Name);
        throw EUsage("unknown format \"" + name + "\" (there are " + all + ")");
    }
    auto formats = AcmStandardFormats(chosen->Tag);
    // The defaults are those of the program's stored form: 8 kHz mono, 16 bits for PCM.
    const unsigned rate = Args.GetUnsigned("rate", 8000, 1, 1000000);
    const unsigned channels = Args.GetUnsigned("channels", 1, 1, 64);
    // A compressed format takes its default from its first standard format, so --bits can be left
    // out for it.
    const unsigned bits =
        Args.GetUnsigned("bits", chosen->Tag == WAVE_FORMAT_PCM ? 16 : FieldsOf(formats[0]).Bits, 0, 64);
    std::vector<unsigned> rates, channelCounts, bitCounts;
    auto add = [](std::vector<unsigned>& V, unsigned X) {
        if (std::find(V.begin(), V.end(), X) == V.end()) V.push_back(X);
    };
    for (const auto& f : formats) {
        TFormatFields x = FieldsOf(f);
        add(rates, x.Rate);
        add(channelCounts, x.Channels);
        add(bitCounts, x.Bits);
        if (x.Rate == rate && x.Channels == channels && x.Bits == bits) return f;
    }
    // The lists are complete here, as the search ended without a return. Rate is tested first,
    // then channels, then bits, so one error is reported at a time.
    if (std::find(rates.begin(), rates.end(), rate) == rates.end())
        throw EUsage(name + " is offered at " + Join(rates) + " Hz, not " + std::to_string(rate));
    if (std::find(channelCounts.begin(), channelCounts.end(), channels) == channelCounts.end())
        throw EUsage(name + " is offered with " + Join(channelCounts) + " channel(s), not " + std::to_string(channels));
    if (bitCounts == std::vector<unsigned>{0})
        throw EUsage(name + " has no sample size: --bits is for pcm (8 or 16), not " + std::to_string(bits));
    throw EUsage(name + " is offered at " + Join(bitCounts) + " bits, not " + std::to_string(bits));
}

void ListFormats() {
    for (const auto& tag : AcmFormatTags())
        for (const auto& f : AcmStandardFormats(tag.Tag)) {
            TFormatFields x = FieldsOf(f);
            // GSM 6.10 codes frames of 160 samples, with no size of a sample: its bits are
            // what a sample takes on average, marked as such.
            char bits[16];
            // For example, GSM blocks of 65 bytes for 320 samples at 8000 Hz make 1625 bytes/s,
            // and 1625 * 8 / 8000 = 1.625 is shown as "~1.6".
            if (x.Bits > 0)
                std::snprintf(bits, sizeof bits, "%u", x.Bits);
            else
                std::snprintf(bits, sizeof bits, "~%.1f", x.AvgBytes * 8.0 / (double(x.Rate) * x.Channels));
            std::printf("%-9s %5u Hz %4s bits %u channel(s) %6u bytes/s\n", FormatNameOf(tag.Tag).c_str(), x.Rate, bits,
                        x.Channels, x.AvgBytes);
        }
}

// PCM needs just its sample size and leaves FCodec empty, which is how Add tells the two paths
// apart. For a compressed format FPcm is sized once for a decoded block and reused.
TLevelMeter::TLevelMeter(const std::vector<std::uint8_t>& Format) {
    TWaveFormat f;
    if (!ReadWaveFormat(Format.data(), Format.size(), f)) return;
    if (f.FormatTag == WAVE_FORMAT_PCM) {
        FBits = f.BitsPerSample;
        return;
    }
    if (AcmOpenCodec(Format.data(), Format.size(), FCodec) == MMSYSERR_NOERROR && FCodec)
        FPcm.resize(FCodec->PcmBlockBytes());
}

TLevelMeter::~TLevelMeter() = default;

void TLevelMeter::AddPcm(const std::uint8_t* Data, std::size_t Size, unsigned Bits) {
    const std::size_t step = Bits / 8;
    // Fewer than 8 bits would give a step of 0, and the loop below would never advance.
    if (step == 0) return;
    for (std::size_t i = 0; i + step <= Size; i += step) {
        double v;
        // 8-bit PCM is unsigned with silence at 128, so 0 maps to -1.0 and 255 to about 0.99.
        // Wider samples are signed; of a 24-bit one, bytes 1 and 2 are read and the lowest is
        // ignored.
        if (Bits == 8)
            v = (int(Data[i]) - 128) / 128.0;
        else  // the top two bytes of a little-endian sample
            v = std::int16_t(Data[i + step - 2] | (Data[i + step - 1] << 8)) / 32768.0;
        FPeak = std::max(FPeak, std::fabs(v));
    }
}

void TLevelMeter::Add(const char* Data, int Size) {
    if (Size <= 0) return;
    auto* p = reinterpret_cast<const std::uint8_t*>(Data);
    if (!FCodec) return AddPcm(p, std::size_t(Size), FBits);
    const std::size_t block = FCodec->EncodedBlockBytes();
    // Decodes whole blocks and skips a partial one at the end: 200 bytes in blocks of 65 give
    // three blocks, and 5 bytes go unmeasured.
    for (std::size_t at = 0; at + block <= std::size_t(Size); at += block) {
        FCodec->Decode(p + at, FPcm.data());
        AddPcm(FPcm.data(), FPcm.size(), 16);
    }
}

// Full scale is 0 dBFS, and a peak of 0.5 gives about -6.0. Reading clears the peak, so each call
// covers the blocks added since the one before.
double TLevelMeter::TakePeakDb() {
    double peak = FPeak;
    FPeak = 0;
    return peak > 0 ? 20 * std::log10(peak) : -INFINITY;
}

std::string FormatDb(double Db) {
    if (!std::isfinite(Db)) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", Db);
    return text;
}

TStatusLine::TStatusLine(bool EveryLine) : FTerminal(isatty(STDERR_FILENO) == 1), FEveryLine(EveryLine) {}

TStatusLine::~TStatusLine() {
    Finish();
}

void TStatusLine::Show(const std::string& Text) {
    if (FTerminal) {
        // Spaces over what a longer line before left behind.
        std::string line = Text;
        // After "recording" (9 characters), "done" is padded with 5 spaces. FWidth then takes the
        // unpadded length, 4, since the spaces leave nothing visible to cover.
        if (line.size() < FWidth) line.append(FWidth - line.size(), ' ');
        FWidth = Text.size();
        std::fprintf(stderr, "\r%s", line.c_str());
        std::fflush(stderr);
    } else if (FEveryLine) {
        std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(), Text.c_str());
    }
}

// Clearing the width makes a second call harmless: the destructor adds no blank line after an
// explicit Finish.
void TStatusLine::Finish() {
    if (FTerminal && FWidth > 0) std::fputc('\n', stderr);
    FWidth = 0;
}

}  // namespace tool
