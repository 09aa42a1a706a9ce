#include "app/AppLinks.h"

#include "world/client/AttributeTable.h"
#include "world/session/SystemInfo.h"
#include "world/session/WorldSession.h"

namespace {

class SessionLinks : public AppLinks {
public:
    int32_t VoiceInit(void*, void*) override {
        // The computer's description is read here, on the main thread: SDL's queries keep
        // per-thread state.
        const WorldSession::SystemInfoValues info = WorldSession::QuerySystemInfo();
        WorldSession::SetSystemInfoSource([info] { return info; });
        WorldSession::Stop();
        return WorldSession::Start(true);
    }
    void VoiceTick(void*) override {}
    void VoiceShutdown(void*) override { WorldSession::Stop(); }
    bool IsTalking(void*) override { return false; }
    void RefreshDevices(void*) override {}

    bool Login(const char* name, const char* password) override {
        return WorldSession::Login(name, password);
    }
    void SetAway(bool away) override { WorldSession::SetAway(away ? 1 : 0); }
    void ReadSharingAttributes(int32_t* width, int32_t* fps) override {
        *width = WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_DIMENSION);
        *fps = WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_FPS);
    }

    bool CaptureRunning() override { return false; }
    void StopCapture() override {}
    void StartCapture(int32_t, void*, int32_t, int32_t, int32_t) override {}
    bool WindowExists(void* window) override { return window != nullptr; }
    void DropReceivers() override {}
};

}  // namespace

AppLinks& DefaultAppLinks() {
    static SessionLinks links;
    return links;
}
