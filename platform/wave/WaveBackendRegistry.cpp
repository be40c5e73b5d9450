// The backend the services open devices on: ALSA's, unless a test installed another or the
// program chose a device for each direction.
#include <mutex>
#include <utility>

#include "WaveBackend.h"

namespace {

// Guards the installed pointer only: calls on the backend itself run outside it.
std::mutex BackendLock;
std::shared_ptr<IWaveBackend>& InstalledBackend() {
    static std::shared_ptr<IWaveBackend> b;
    return b;
}

// Relies on the order of TWaveCall: the capture calls come first and InClose is the last of them,
// so InReset gives true and OutOpen false.
bool IsCaptureCall(TWaveCall Call) {
    return Call <= TWaveCall::InClose;
}

// Capture on one backend, playback on another: the services see a single backend.
class TSplitBackend final : public IWaveBackend {
public:
    // Neither may be null, as the calls below go through them unchecked; SetWaveBackends fills in
    // a missing one.
    TSplitBackend(std::shared_ptr<IWaveBackend> Capture, std::shared_ptr<IWaveBackend> Playback)
        : FCapture(std::move(Capture)), FPlayback(std::move(Playback)) {}

    MMRESULT Open(TWaveDirection Direction, const TPcmFormat& Format, std::unique_ptr<IWaveStream>& Out) override {
        return (Direction == TWaveDirection::Capture ? FCapture : FPlayback)->Open(Direction, Format, Out);
    }
    MMRESULT InjectedFailure(TWaveCall Call) override {
        return (IsCaptureCall(Call) ? FCapture : FPlayback)->InjectedFailure(Call);
    }

private:
    std::shared_ptr<IWaveBackend> FCapture, FPlayback;
};

}  // namespace

std::shared_ptr<IWaveBackend> CurrentWaveBackend() {
    std::lock_guard lock(BackendLock);
    auto& b = InstalledBackend();
    // Made on first use and kept, so later calls share one backend until another is installed.
    if (!b) b = MakeAlsaBackend("default");
    return b;
}

void SetWaveBackend(std::shared_ptr<IWaveBackend> Backend) {
    std::lock_guard lock(BackendLock);
    // If this drops the last reference, the old backend is destroyed under the lock, so its
    // destructor must not call back here.
    InstalledBackend() = std::move(Backend);
}

void SetWaveBackends(std::shared_ptr<IWaveBackend> Capture, std::shared_ptr<IWaveBackend> Playback) {
    // Two nulls also end here, which clears the installed backend.
    if (Capture == Playback) return SetWaveBackend(std::move(Capture));
    if (!Capture) Capture = MakeAlsaBackend("default");
    if (!Playback) Playback = MakeAlsaBackend("default");
    SetWaveBackend(std::make_shared<TSplitBackend>(std::move(Capture), std::move(Playback)));
}

void SetWaveDevices(const std::string& Input, const std::string& Output) {
    if (Input == "default" && Output == "default") return SetWaveBackend(nullptr);
    SetWaveBackends(MakeAlsaBackend(Input.c_str()), MakeAlsaBackend(Output.c_str()));
}
