// The open devices by handle. Handles are never given out twice in a process. Inside
// platform/wave only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "WaveDevice.h"

namespace wave {

struct TDeviceTable {
    std::mutex Lock;
    std::map<std::uint32_t, std::shared_ptr<TDevice>> Devices;
    std::uint32_t Next = 1;
};

TDeviceTable& Devices();

// The open device of that handle and direction, or nullptr. Any thread.
std::shared_ptr<TDevice> Find(std::uint32_t Handle, TWaveDirection Direction);

}  // namespace wave
