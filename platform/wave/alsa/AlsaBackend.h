// The ALSA backend: a stream on any PCM by name, through the library's own plugins.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "WaveBackend.h"

std::shared_ptr<IWaveBackend> MakeAlsaBackend(const std::string& DeviceName = "default");

// What ALSA's configuration defines Name as: its plugin type ("hw", "plug", "pulse",
// "pipewire", ...) and the string fields "server", "device", "playback_node" and
// "capture_node" where it has them (empty otherwise). Nothing where the name has no
// definition.
struct TAlsaPcmDefinition {
    std::string Type;
    std::string Server;
    std::string Device;
    std::string PlaybackNode;
    std::string CaptureNode;
};
std::optional<TAlsaPcmDefinition> AlsaPcmDefinition(const std::string& Name);
