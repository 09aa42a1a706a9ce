#pragma once
// The one application object: the window, the graphics device, the UI context and the texture
// cache; start-up, one pass of the main loop per Frame, and shutdown. Main thread only, except
// Instance and BackendKind, which the screen-sharing threads call.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/AppLinks.h"
#include "app/FrameRules.h"
#include "app/TextureCache.h"
#include "app/UiState.h"
#include "video_process/ColourConvert.h"

// Pixel byte orders of the two back ends, as BackendKind reports them: the kinds screen sharing
// converts its pictures to.
constexpr int32_t kBackendRgba = video::kBackendRgba;  // OpenGL 3: bytes R, G, B, A
constexpr int32_t kBackendBgra = video::kBackendBgra;  // SDL_Renderer: bytes B, G, R, A

// The command line as given, less the password.
extern std::vector<std::string> g_commandLine;

class App : public TextureCache {
public:
    explicit App(AppLinks* links = nullptr);
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The application object, or null before it is made and after it is gone.
    static App* Instance();

    // Start-up; true when everything is up. The password in argv is wiped once copied.
    bool Init(int argc, char** argv);
    // One pass of the main loop; false ends the program.
    bool Frame();
    // Tears everything down in order; 0. A second call does nothing.
    int32_t Shutdown();
    // The UI library's context, fonts and style.
    bool init_common_ui();

    // ---- the graphics back end ----
    virtual void CreateWindowAndDevice(int32_t* error, int argc, char** argv) = 0;
    virtual void OnResize() = 0;
    virtual void frame_begin(int32_t* error) = 0;
    virtual void frame_end(int32_t* error) = 0;
    virtual void ReleaseDevice() = 0;
    virtual int32_t BackendKind() const = 0;
    virtual bool UpdateTexture(const std::string& name, const uint8_t* pixels, int32_t width,
                               int32_t height) = 0;
    virtual void* FindTexture(const std::string& name, int32_t* width, int32_t* height) = 0;
    virtual void RemoveTexture(const std::string& name) = 0;
    bool TouchTexture(const std::string& name, int32_t width, int32_t height) override;

    int32_t m_loginState = 0;
    bool m_layoutDirty = true;
    bool m_activity = false;
    uint32_t m_frameCount = 0;
    UiState m_ui;

protected:
    AppLinks& Links() { return *m_links; }

private:
    // The steps of Frame, in its order.
    void FollowSharing(uint64_t now, bool talking);
    void ReleaseHeldBackspace();
    void StepAwayState(uint64_t now, bool talking);
    void ClearPassedTooltip(uint64_t now);
    bool OutOfSight() const;
    void IdleOutOfSight();
    bool Render(uint64_t now);
    void ForgetTouchAfterRelease(uint64_t now);
    void FollowTextInput();
    void DrawPanels();
    void SaveOwnNameOnce();

    void ApplyScaleAndStyle();
    bool PollEvents(bool* hidden);

    AppLinks* m_links;
    bool m_voiceStarted = false;
    frame_rules::SharingControl m_sharing;
    frame_rules::AwayState m_awayState;
    uint64_t m_busyUntil = 0;
    bool m_backspaceReleasePending = false;
    bool m_audioDevicesChanged = false;
    uint32_t m_lastHoveredId = 0;
    double m_touchReleaseTime = 0;
};
