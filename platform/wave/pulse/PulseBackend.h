// The PulseAudio-protocol backend: streams that speak the sound server's own protocol.
// ALSA's plugin for the server asks for data every period and makes the sink's latency one
// period, so a loop-through that wants a low delay pays with a server request every 20 ms,
// on a thread of the plugin's own, and it ends or restarts the stream when the buffer runs
// dry. Here each stream asks for what the services need, and the device's worker runs the
// stream's main loop itself, so no other thread is woken.
#pragma once

#include <memory>
#include <string>

#include "WaveBackend.h"

// Streams on Server (empty: the client configuration's, PULSE_SERVER) and its sink or
// source Device (empty: the server's default). Name is what the user called the device,
// for messages; a failure is one line (WaveDeviceError) and a service code.
std::shared_ptr<IWaveBackend> MakePulseBackend(const std::string& Name, const std::string& Server = "",
                                               const std::string& Device = "");
