#pragma once
// The voice client's world side as the application runs it: the world-client API and the
// world session.
#include "voice/VoicePorts.h"

namespace VoiceClient {

// The process's one world port over wc_* and WorldSession.
WorldPort& RealWorldPort();

}  // namespace VoiceClient
