// The backend the services open devices on: ALSA's, unless a test installed another.
#include <mutex>
#include <utility>

#include "WaveBackend.h"

namespace {

std::mutex BackendLock;
std::shared_ptr<IWaveBackend>& InstalledBackend() {
    static std::shared_ptr<IWaveBackend> b;
    return b;
}

}  // namespace

std::shared_ptr<IWaveBackend> CurrentWaveBackend() {
    std::lock_guard lock(BackendLock);
    auto& b = InstalledBackend();
    if (!b) b = MakeAlsaBackend("default");
    return b;
}

void SetWaveBackend(std::shared_ptr<IWaveBackend> Backend) {
    std::lock_guard lock(BackendLock);
    InstalledBackend() = std::move(Backend);
}
