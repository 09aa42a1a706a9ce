/*
 * Installs the platform's loopback source and, when given, a voice DSP into file-scope globals,
 * then registers plain functions as engine hooks that reach those globals. The engine calls the
 * loopback hooks to start and stop capture of other programs' sound, which flows to
 * OnLoopbackAudio and ends in OnLoopbackEnded. The DMO hooks open, start, pause and stop a capture
 * path whose samples go to OnDmoCaptureAudio. Installing first removes whatever was installed, and
 * removal clears the hooks before destroying the objects they use.
 */
#include "core/AudioLoopback/AudioSources.h"

#include <unistd.h>

#include "voice/AudioEngine.h"
#include "voice/DmoCapture.h"

namespace loopback {
namespace {

namespace AE = voice::AudioEngine;

// Set while installed; the engine reaches them through plain function hooks.
std::unique_ptr<LoopbackCapture> g_capture;
// Shared because the DMO capture path holds it too.
std::shared_ptr<platform::VoiceDsp> g_dsp;
std::unique_ptr<voice::DmoCapturePath> g_dmo;

// Returns 0 if already capturing or started now, and -1 if nothing is installed or the start
// fails.
int StartLoopback() {
    if (!g_capture) return -1;
    const LoopbackState state = g_capture->State();
    if (state == LOOPBACK_CAPTURING) return 0;
    // Start accepts only an idle state, and Stop moves an errored capture to stopped so the start
    // below is accepted.
    if (state == LOOPBACK_ERROR) g_capture->Stop();  // a source that ended: start afresh
    // The buffer duration is in 100 ns units, so 600000 is 60 ms; at mono 16-bit 48000 Hz that
    // asks for 2 * 2880 = 5760 bytes per packet.
    const int32_t r = g_capture->Start(
        getpid(), false, 1, 48000, 16, 600000,
        [](const uint8_t* data, uint32_t bytes) {
            AE::OnLoopbackAudio(data, static_cast<int>(bytes));
        },
        [](int32_t) { AE::OnLoopbackEnded(); });
    return r == platform::kLoopbackOk ? 0 : -1;
}

void StopLoopback() {
    if (g_capture) g_capture->Stop();
}

bool CaptureOn() {
    return (voice::g_engineFlags & voice::ENGINE_CAPTURE_ACTIVE) != 0;
}

// These DMO helpers use g_dmo unchecked, which relies on their hooks being registered only after
// g_dmo exists and cleared before it is reset.
int OpenDmo() {
    return g_dmo->Open(AE::SelectedCaptureDevice(), AE::SelectedPlaybackDevice(), CaptureOn());
}

void StopDmo() {
    g_dmo->Stop();
}

void StartDmo() {
    g_dmo->Thread().SignalStart();
}

void PauseDmo() {
    g_dmo->Thread().SignalPause();
}

bool DmoRunning() {
    const voice::DmoCaptureThread& t = g_dmo->Thread();
    // Running means the thread runs, has not ended and has no stop signalled.
    return t.Running() && !t.Ended() && !t.StopSignalled();
}

void DmoDevicesChanged() {
    g_dmo->CheckDevicePair(AE::SelectedCaptureDevice(), AE::SelectedPlaybackDevice(), CaptureOn());
}

}  // namespace

void InstallAudioSources() {
    InstallAudioSources(platform::CreatePulseLoopbackSource(),
                        platform::VoiceDspWanted() ? platform::CreatePulseVoiceDsp() : nullptr);
}

void InstallAudioSources(std::unique_ptr<platform::LoopbackSource> source,
                         std::unique_ptr<platform::VoiceDsp> dsp) {
    // Removing first makes a second install replace the first rather than leave old hooks or
    // objects behind.
    RemoveAudioSources();
    if (source) {
        g_capture = std::make_unique<LoopbackCapture>(std::move(source));
        voice::LoopbackHooks hooks;
        hooks.start = &StartLoopback;
        hooks.stop = &StopLoopback;
        AE::SetLoopbackHooks(hooks);
    }
    if (dsp) {
        g_dsp = std::move(dsp);
        g_dmo = std::make_unique<voice::DmoCapturePath>(
            g_dsp, [](const int16_t* samples, int bytes) { AE::OnDmoCaptureAudio(samples, bytes); });
        // If the path is not allowed, g_dmo still exists but the engine gets no DMO hooks.
        if (g_dmo->Allowed()) {
            voice::DmoPath hooks;
            hooks.open = &OpenDmo;
            hooks.stop = &StopDmo;
            hooks.start = &StartDmo;
            hooks.pause = &PauseDmo;
            hooks.running = &DmoRunning;
            hooks.devicesChanged = &DmoDevicesChanged;
            AE::SetDmoPath(hooks);
        }
    }
}

void RemoveAudioSources() {
    // Hooks are cleared before the objects go, so the engine cannot call into objects being
    // destroyed.
    AE::SetLoopbackHooks({});
    AE::SetDmoPath({});
    // The DMO path is stopped before it and the DSP it shares are released.
    if (g_dmo) g_dmo->Stop();
    g_dmo.reset();
    g_dsp.reset();
    g_capture.reset();
}

LoopbackCapture* InstalledLoopbackCapture() {
    return g_capture.get();
}

}  // namespace loopback
