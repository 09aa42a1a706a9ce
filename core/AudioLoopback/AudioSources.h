#pragma once
// Gives the audio engine its platform sources: the sound of other programs (through
// LoopbackCapture) and, when the user asked for it, the voice-capture DSP path. Install
// before the engine starts; remove after it stopped.
#include <memory>
#include <string>

#include "core/AudioLoopback/LoopbackCapture.h"
#include "platform/LoopbackSource.h"
#include "platform/VoiceDsp.h"

namespace loopback {

// PulseAudio for both; the DSP path only with TANDRO_VOICE_DSP=1.
void InstallAudioSources();
// Explicit sources (tests, other servers); a null dsp leaves the engine on its devices.
void InstallAudioSources(std::unique_ptr<platform::LoopbackSource> source,
                         std::unique_ptr<platform::VoiceDsp> dsp);
void RemoveAudioSources();

// The installed capture (null when none), for diagnostics.
LoopbackCapture* InstalledLoopbackCapture();

}  // namespace loopback
