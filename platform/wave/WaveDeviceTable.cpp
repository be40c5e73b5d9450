// The table of open devices, which the service calls look their handles up in.
#include "WaveDeviceTable.h"

namespace wave {

TDeviceTable& Devices() {
    static auto* t = new TDeviceTable;  // outlives every device, even at exit
    return *t;
}

std::shared_ptr<TDevice> Find(std::uint32_t Handle, TWaveDirection Direction) {
    TDeviceTable& t = Devices();
    std::lock_guard lock(t.Lock);
    auto it = t.Devices.find(Handle);
    if (it == t.Devices.end() || it->second->Direction != Direction) return nullptr;
    return it->second;
}

}  // namespace wave
