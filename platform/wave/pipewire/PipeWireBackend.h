// The PipeWire backend: streams that are nodes of the PipeWire graph themselves. PipeWire's
// ALSA plugin wakes the program every period and ends or restarts a stream that runs dry;
// here each stream keeps its own queue, filled and emptied by the graph's real-time cycle,
// and the device's worker wakes only for a block (capture) or when room is needed
// (playback), while the stream reports its delay and underruns to the services' policy.
#pragma once

#include <memory>
#include <string>

#include "WaveBackend.h"

// Streams on the PipeWire server of the environment (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR),
// linked to the node named PlaybackNode or CaptureNode (empty or "-1": the session's default
// sink or source). Name is what the user called the device, for messages; a failure is one
// line (WaveDeviceError) and a service code.
std::shared_ptr<IWaveBackend> MakePipeWireBackend(const std::string& Name, const std::string& PlaybackNode = "",
                                                  const std::string& CaptureNode = "");
