// Tolvane: records from the default input, draws every block, plays it straight back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "AcmCodec.h"
#include "FormatChooserDialog.h"
#include "Forms.h"
#include "QtApplication.h"
#include "StartUp.h"
#include "WaveCodecs.h"
#include "WaveMain.h"
#include "WaveResolver.h"
#include "WaveServices.h"

#ifndef TOLVANE_VERSION
#define TOLVANE_VERSION "unknown"
#endif

extern const std::uint8_t MainIcon[];
extern const std::size_t MainIconSize;

namespace {

const char* const Help =
    "Usage: tolvane [OPTION]...\n"
    "Records from the input device, draws every block and plays it straight back.\n"
    "\n"
    "  --input NAME    ALSA input device (default: default), e.g. pulse, hw:1,0, plughw:1\n"
    "  --output NAME   ALSA output device (default: default)\n"
    "  --help          print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Exit status: 0 closed, 1 a device failed or there is no display, 2 usage.\n";

struct TOptions {
    std::string Input = "default";
    std::string Output = "default";
    bool Help = false;
    bool Version = false;
};

// False with the reason in Error for a command line that is wrong.
bool ParseOptions(int Argc, char** Argv, TOptions& Out, std::string& Error) {
    for (int i = 1; i < Argc; ++i) {
        std::string a = Argv[i], value;
        if (a == "--help") {
            Out.Help = true;
            continue;
        }
        if (a == "--version") {
            Out.Version = true;
            continue;
        }
        std::string name = a;
        bool inlineValue = false;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        if (name != "--input" && name != "--output") {
            Error = a.rfind("-", 0) == 0 ? "unknown option " + a : "unexpected operand \"" + a + "\"";
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= Argc) {
                Error = name + " needs a value";
                return false;
            }
            value = Argv[++i];
        }
        if (value.empty()) {
            Error = name + " needs a value";
            return false;
        }
        (name == "--input" ? Out.Input : Out.Output) = value;
    }
    return true;
}

// A device named on the command line is opened once at start-up, so that a wrong name ends
// the program at once with exit status 1 rather than with a message box at the first Start.
// Empty when it opens; otherwise why not.
std::string DeviceError(const std::string& Name, TWaveDirection Direction) {
    const auto backend = ResolveWaveBackend(Name);
    const TPcmFormat format{8000, 1, 16};
    std::unique_ptr<ICaptureStream> capture;
    std::unique_ptr<IPlaybackStream> playback;
    tolvaneWaveSetOpenErrorLog(false);
    MMRESULT r = Direction == TWaveDirection::Capture ? backend->OpenCapture(format, capture)
                                                      : backend->OpenPlayback(format, playback);
    tolvaneWaveSetOpenErrorLog(true);
    // A device that opens but not in this format may take the one the user picks.
    if (r == MMSYSERR_NOERROR || r == WAVERR_BADFORMAT) return "";
    std::string reason = tolvaneWaveGetOpenError();
    return std::string("cannot open the ") + (Direction == TWaveDirection::Capture ? "input" : "output") + ": " +
           (reason.empty() ? "device \"" + Name + "\"" : reason);
}

// Whether a local socket answers at Path ('@' first: the abstract namespace); errno when not.
bool SocketAnswers(const std::string& Path) {
    sockaddr_un a{};
    if (Path.size() >= sizeof a.sun_path) return false;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, Path.data(), Path.size());
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + Path.size());
    if (Path[0] == '@')
        a.sun_path[0] = '\0';
    else
        ++length;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0;
    int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

// Why the window has no display to open on, or empty when it has one (or the toolkit is
// told of a platform of another kind, such as offscreen, which it then checks itself).
// The toolkit would end the program on its own with several lines and an abort.
std::string NoDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0 && std::strncmp(platform, "wayland", 7) != 0)
        return "";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (wayland && *wayland) {
        std::string path = wayland[0] == '/' ? wayland : std::string(runtime ? runtime : "") + "/" + wayland;
        if (SocketAnswers(path)) return "";
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return wayland && *wayland ? "no display: the Wayland display does not answer"
                                   : "no display: DISPLAY is not set";
    // A local display, ":0" or ":0.0", is a socket of the X server; another host's is left
    // to the toolkit.
    const std::string d = display;
    if (d[0] != ':' && d.rfind("unix:", 0) != 0) return "";
    const std::string number =
        d.substr(d.find(':') + 1, d.find('.') == std::string::npos ? std::string::npos : d.find('.') - d.find(':') - 1);
    const std::string socket = "/tmp/.X11-unix/X" + number;
    if (SocketAnswers("@" + socket) || SocketAnswers(socket)) return "";
    return "cannot open display " + d + ": " + std::strerror(errno);
}

}  // namespace

int main(int argc, char** argv) {
    TOptions options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "tolvane: %s (see tolvane --help)\n", error.c_str());
        return 2;
    }
    if (options.Help) {
        std::fputs(Help, stdout);
        return 0;
    }
    if (options.Version) {
        std::printf("tolvane %s\n", TOLVANE_VERSION);
        return 0;
    }
    SetWaveLogPrefix("tolvane: ");
    // An error that stops the program here is also shown in a box where there is a display.
    for (const auto& [name, direction] :
         {std::pair{options.Input, TWaveDirection::Capture}, std::pair{options.Output, TWaveDirection::Playback}}) {
        if (name == "default") continue;
        if (std::string why = DeviceError(name, direction); !why.empty()) {
            ReportStartUpError(why, NoDisplay().empty());
            return 1;
        }
    }
    if (std::string why = NoDisplay(); !why.empty()) {
        std::fprintf(stderr, "tolvane: %s\n", why.c_str());
        return 1;
    }
    // "default" and "default" leave the services' own default as it is.
    SetWaveDevices(options.Input, options.Output);

    // The platform has no name of its own for the program: Qt, the message boxes and the
    // sound services' log lines are told this one's, before the first window exists.
    InitializeQt("tolvane");
    Application->SetTitle(AppTitle);
    // The wave mapper records and plays compressed formats through these codecs.
    SetWaveCodecs(AcmOpenCodec);
    Application->Initialize();
    SetApplicationIcon(MainIcon, MainIconSize);
    InstallFormatChooserDialog();
    Application->CreateForm(Form1);
    Application->Run();
    // Freeing the window frees both components, which close what is still open.
    Application->DestroyComponents();
    return 0;
}
