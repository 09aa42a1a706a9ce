#pragma once
// An application over SDL's dummy video driver: a real SDL window and UI context, no graphics
// device; and links that record what the main loop asks of the voice client, the session and
// the screen sharing.
#include <SDL.h>
#include <imgui.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/SdlUiBackend.h"

namespace apptest {

class RecordingLinks : public AppLinks {
public:
    int32_t VoiceInit(void*, void*) override { return Note("VoiceInit"), 0; }
    void VoiceTick(void*) override { ++ticks; }
    void VoiceShutdown(void*) override { Note("VoiceShutdown"); }
    bool IsTalking(void*) override { return talking; }
    void RefreshDevices(void*) override { Note("RefreshDevices"); }
    bool Login(const char* name, const char* password) override {
        Note(std::string("Login ") + name + " " + password);
        return true;
    }
    void SetAway(bool away) override { Note(away ? "SetAway 1" : "SetAway 0"); }
    void ReadSharingAttributes(int32_t* width, int32_t* fps) override {
        *width = roomWidth;
        *fps = roomFps;
    }
    bool CaptureRunning() override { return running; }
    void StopCapture() override {
        if (running) Note("StopCapture");
        running = false;
        stopCalls++;
    }
    void StartCapture(int32_t mode, void* window, int32_t w, int32_t h, int32_t fps) override {
        Note("StartCapture " + std::to_string(mode) + " " + (window ? "window" : "auto") + " " +
             std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps));
        running = true;
    }
    bool WindowExists(void*) override { return windowExists; }
    void DropReceivers() override { Note("DropReceivers"); }

    void Note(const std::string& line) { calls.push_back(line); }

    std::vector<std::string> calls;
    bool talking = false;
    bool running = false;
    bool windowExists = true;
    int32_t roomWidth = 0, roomFps = 0;
    int ticks = 0;
    int stopCalls = 0;
};

class FakeApp : public App {
public:
    explicit FakeApp(AppLinks* links, int32_t createError = 0)
        : App(links), m_createError(createError) {}
    ~FakeApp() override { Shutdown(); }

    void CreateWindowAndDevice(int32_t* error, int, char**) override {
        *error = m_createError;
        if (m_createError) return;
        m_ui.m_window = SDL_CreateWindow("Sorvane::Tandro", 0, 0, 1200, 680, SDL_WINDOW_HIDDEN);
        if (!m_ui.m_window) {
            *error = -1;
            return;
        }
        if (!init_common_ui()) {
            *error = -96;
            return;
        }
        SdlUiBackend::Init(m_ui.m_window);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void OnResize() override { ++resizes; }
    void frame_begin(int32_t* error) override { *error = 0; }
    void frame_end(int32_t* error) override {
        *error = 0;
        ++frames;
    }
    void ReleaseDevice() override { released = true; }
    int32_t BackendKind() const override { return 0; }
    void UpdateTexture(const std::string&, const uint8_t*, int32_t, int32_t) override {}
    void* FindTexture(const std::string&, int32_t*, int32_t*) override { return nullptr; }
    void RemoveTexture(const std::string&) override {}

    int frames = 0;
    int resizes = 0;
    bool released = false;

private:
    int32_t m_createError;
};

// SDL's dummy video driver and a private settings folder for one test program.
inline void UseDummyVideoAndSettings(const std::string& folder) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
}

}  // namespace apptest
