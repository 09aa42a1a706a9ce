#pragma once
// The voice client's engine side as the application runs it: the process's AudioEngine.
#include <cstdint>

#include "voice/VoicePorts.h"

namespace VoiceClient {

// The process's one engine port over AudioEngine; it also registers the voice client's gate
// for received voice datagrams.
EnginePort& RealEnginePort();

}  // namespace VoiceClient
