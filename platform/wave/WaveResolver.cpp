// Device names to backends, and the backend the services open devices on.
#include "WaveResolver.h"

#include <mutex>
#include <utility>

#include "AlsaBackend.h"
#ifdef TOLVANE_WITH_PULSE
#include "PulseBackend.h"
#endif
#ifdef TOLVANE_WITH_PIPEWIRE
#include "PipeWireBackend.h"
#endif

namespace {

std::mutex BackendLock;
std::shared_ptr<IWaveBackend>& InstalledBackend() {
    static std::shared_ptr<IWaveBackend> b;
    return b;
}

// Capture on one backend, playback on another: the services see a single backend.
class TSplitBackend final : public IWaveBackend {
public:
    TSplitBackend(std::shared_ptr<IWaveBackend> Capture, std::shared_ptr<IWaveBackend> Playback)
        : FCapture(std::move(Capture)), FPlayback(std::move(Playback)) {}

    MMRESULT OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) override {
        return FCapture->OpenCapture(Format, Out);
    }
    MMRESULT OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) override {
        return FPlayback->OpenPlayback(Format, Out);
    }

private:
    std::shared_ptr<IWaveBackend> FCapture, FPlayback;
};

}  // namespace

std::shared_ptr<IWaveBackend> ResolveWaveBackend(const std::string& Name) {
    const std::string name = Name.empty() ? "default" : Name;
    // A server's ALSA plugin asks for data every period, and ends the stream when it runs
    // dry: the server's own protocol serves the name better, at the server and the devices
    // the definition names.
    [[maybe_unused]] const std::optional<TAlsaPcmDefinition> d = AlsaPcmDefinition(name);
#ifdef TOLVANE_WITH_PULSE
    if (d && d->Type == "pulse") return MakePulseBackend(name, d->Server, d->Device);
#endif
#ifdef TOLVANE_WITH_PIPEWIRE
    if (d && d->Type == "pipewire") return MakePipeWireBackend(name, d->PlaybackNode, d->CaptureNode);
#endif
    return MakeAlsaBackend(name);
}

std::shared_ptr<IWaveBackend> CurrentWaveBackend() {
    std::lock_guard lock(BackendLock);
    auto& b = InstalledBackend();
    if (!b) b = ResolveWaveBackend("default");
    return b;
}

void SetWaveBackend(std::shared_ptr<IWaveBackend> Backend) {
    std::lock_guard lock(BackendLock);
    InstalledBackend() = std::move(Backend);
}

void SetWaveBackends(std::shared_ptr<IWaveBackend> Capture, std::shared_ptr<IWaveBackend> Playback) {
    if (Capture == Playback) return SetWaveBackend(std::move(Capture));
    if (!Capture) Capture = ResolveWaveBackend("default");
    if (!Playback) Playback = ResolveWaveBackend("default");
    SetWaveBackend(std::make_shared<TSplitBackend>(std::move(Capture), std::move(Playback)));
}

void SetWaveDevices(const std::string& Input, const std::string& Output) {
    if (Input == "default" && Output == "default") return SetWaveBackend(nullptr);
    SetWaveBackends(ResolveWaveBackend(Input), ResolveWaveBackend(Output));
}
