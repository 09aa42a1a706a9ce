#include "app/AppLinks.h"

#include "platform/WindowSystem.h"
#include "video_process/VideoProcess.h"
#include "voice/VoiceClient.h"
#include "voice/VoiceEngine.h"
#include "voice/VoiceWorld.h"
#include "core/AudioLoopback/AudioSources.h"
#include "world/client/AttributeTable.h"
#include "world/session/SystemInfo.h"
#include "world/session/WorldSession.h"

namespace {

// The voice client on the process's audio engine; it starts and stops the world session.
// Screen sharing runs through the process's one sender and the receivers fed by the voice
// client.
class VoiceLinks : public AppLinks {
public:
    int32_t VoiceInit(void*, void* mainWindow) override {
        // The computer's description is read here, on the main thread: SDL's queries keep
        // per-thread state.
        const WorldSession::SystemInfoValues info = WorldSession::QuerySystemInfo();
        WorldSession::SetSystemInfoSource([info] { return info; });
        // Other programs' sound and the voice-capture DSP path feed the engine once it runs.
        loopback::InstallAudioSources();
        VoiceClient::SetPorts(&VoiceClient::RealWorldPort(), &VoiceClient::RealEnginePort());
        video::InstallVideoReceivers();
        VoiceClient::Init(VoiceClient::GetVoiceClient(), mainWindow);
        return VoiceClient::IsInitialized() ? 0 : -1;
    }
    void VoiceTick(void*) override { VoiceClient::Tick(VoiceClient::GetVoiceClient()); }
    void VoiceShutdown(void*) override {
        VoiceClient::Shutdown(VoiceClient::GetVoiceClient());
        video::InstallVideoReceivers(false);
    }
    bool IsTalking(void*) override { return VoiceClient::IsTalking(VoiceClient::GetVoiceClient()); }
    void RefreshDevices(void*) override {
        VoiceClient::RefreshDevices(VoiceClient::GetVoiceClient());
    }

    bool Login(const char* name, const char* password) override {
        return WorldSession::Login(name, password);
    }
    void SetAway(bool away) override { WorldSession::SetAway(away ? 1 : 0); }
    void ReadSharingAttributes(int32_t* width, int32_t* fps) override {
        *width = WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_DIMENSION);
        *fps = WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_FPS);
    }

    bool CaptureRunning() override { return video::ProcessSender().Running(); }
    void StopCapture() override { video::ProcessSender().Stop(); }
    void StartCapture(int32_t mode, void* window, int32_t width, int32_t height,
                      int32_t) override {
        video::ProcessSender().Start(mode, static_cast<video::WindowId>(
                                               reinterpret_cast<uintptr_t>(window)),
                                     width, height);
    }
    bool WindowExists(void* window) override {
        // Asks the window system: a closed window keeps its handle but is no window any more.
        return window != nullptr && platform::CurrentWindowSystem().IsWindow(static_cast<platform::WindowHandle>(
                                        reinterpret_cast<uintptr_t>(window)));
    }
    void DropReceivers() override { video::DropAllReceivers(); }
};

}  // namespace

AppLinks& DefaultAppLinks() {
    static VoiceLinks links;
    return links;
}
