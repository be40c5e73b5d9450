// Streams that speak the sound server's own protocol, for an ALSA name that stands for the
// server's plugin (its definition has type pulse). Inside platform/wave only.
#pragma once

#include <memory>
#include <string>

#include "WaveBackend.h"

// Where the definition sends the plugin: its "server" and "device" fields, empty for the
// server's own default (PULSE_SERVER, the client configuration) and its default sink or
// source.
struct TPulseTarget {
    std::string Server;
    std::string Device;
};

// Name is the ALSA name the caller gave, for messages. Fails with a service code, its
// reason logged as one line (WaveDeviceError).
MMRESULT OpenPulseStream(const std::string& Name, const TPulseTarget& Target, TWaveDirection Direction,
                         const TPcmFormat& Format, std::unique_ptr<IWaveStream>& Out);
