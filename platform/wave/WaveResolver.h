// Which backend serves a device: the one place that maps the names users give ("default",
// "pulse", "hw:1,0", "plughw:1") to a backend, and the backend the services open devices on.
#pragma once

#include <memory>
#include <string>

#include "WaveBackend.h"

// The backend that serves Name best. Where ALSA's definition of the name is a sound
// server's plugin and this build speaks that server's protocol, that server's backend on
// the server and devices the definition names: type pulse, the PulseAudio backend; type
// pipewire, the PipeWire backend. Any other name, ALSA's own stream on that PCM.
// The name is only tried when a device opens.
std::shared_ptr<IWaveBackend> ResolveWaveBackend(const std::string& Name);

// The backend the services use: the one "default" resolves to unless a test installed
// another or the program chose a device for each direction. The services keep a shared
// reference for each open device, so a backend replaced while devices are open lives until
// they close.
std::shared_ptr<IWaveBackend> CurrentWaveBackend();
void SetWaveBackend(std::shared_ptr<IWaveBackend> Backend);  // nullptr: back to "default"
// A backend for each direction: capture opens on Capture, playback on Playback.
// SetWaveBackend installs one for both. nullptr and nullptr: back to "default".
void SetWaveBackends(std::shared_ptr<IWaveBackend> Capture, std::shared_ptr<IWaveBackend> Playback);
// The named device for each direction, as the program's and the tools' --input and
// --output give them. "default" for both is the services' own default.
void SetWaveDevices(const std::string& Input, const std::string& Output);
