#pragma once
// The calls the main loop makes into the voice client and the screen sharing, behind one small
// interface so the application shell does not depend on how those are built (tests install
// their own). The default links run the voice client on the process's audio engine and the
// process's screen sharing.
#include <cstdint>

class AppLinks {
public:
    virtual ~AppLinks() = default;

    // ---- voice client ----
    // Starts the voice client (and with it the world session); 0 on success.
    virtual int32_t VoiceInit(void* voice, void* mainWindow) = 0;
    virtual void VoiceTick(void* voice) = 0;
    // Stops the voice client and the world session.
    virtual void VoiceShutdown(void* voice) = 0;
    virtual bool IsTalking(void* voice) = 0;
    virtual void RefreshDevices(void* voice) = 0;

    // ---- world session ----
    virtual bool Login(const char* name, const char* password) = 0;
    virtual void SetAway(bool away) = 0;
    // The room's sharing width and frame rate.
    virtual void ReadSharingAttributes(int32_t* width, int32_t* fps) = 0;

    // ---- screen sharing ----
    virtual bool CaptureRunning() = 0;
    // Stops the capture; returns once its thread has ended.
    virtual void StopCapture() = 0;
    virtual void StartCapture(int32_t mode, void* window, int32_t width, int32_t height,
                              int32_t fps) = 0;
    // Whether a chosen capture window still exists, as the window system tells.
    virtual bool WindowExists(void* window) = 0;
    virtual void DropReceivers() = 0;
};

AppLinks& DefaultAppLinks();
