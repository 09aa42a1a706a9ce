#pragma once
// An application over SDL's dummy video driver: a real SDL window and UI context, no graphics
// device; and links that record what the main loop asks of the voice client, the session and
// the screen sharing.
#include <SDL.h>
#include <imgui.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/SdlUiBackend.h"
#include "platform/Clock.h"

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
    // A texture cache without a device: each texture is a numbered handle with a copy of its
    // pixels, so tests see what was uploaded, when, and whether a texture was made anew. While
    // uploadsFail is set every upload fails and leaves the texture as it was, as a device that
    // could not write it would.
    bool UpdateTexture(const std::string& name, const uint8_t* pixels, int32_t width,
                       int32_t height) override {
        if (!pixels || width < 1 || height < 1) return false;
        if (onUpload) onUpload(name, width, height);
        if (uploadsFail) return false;
        ++uploads;
        auto found = m_textures.find(name);
        if (found != m_textures.end() &&
            (found->second.width != width || found->second.height != height)) {
            RemoveTexture(name);
            found = m_textures.end();
        }
        if (found == m_textures.end()) {
            void* handle = reinterpret_cast<void*>(++m_lastHandle);
            found = m_textures.emplace(name, TextureEntry{handle, width, height, 0}).first;
        }
        found->second.updated = platform::WallSeconds();
        texturePixels[name].assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
        return true;
    }
    void* FindTexture(const std::string& name, int32_t* width, int32_t* height) override {
        const auto found = m_textures.find(name);
        if (found == m_textures.end()) return nullptr;
        if (width) *width = found->second.width;
        if (height) *height = found->second.height;
        return found->second.handle;
    }
    void RemoveTexture(const std::string& name) override {
        m_textures.erase(name);
        texturePixels.erase(name);
    }

    int frames = 0;
    int uploads = 0;  // the uploads that were written
    bool uploadsFail = false;
    std::map<std::string, std::vector<uint8_t>> texturePixels;
    // Called at the start of every upload (name, width, height).
    std::function<void(const std::string&, int32_t, int32_t)> onUpload;
    int resizes = 0;
    bool released = false;

private:
    int32_t m_createError;
    uintptr_t m_lastHandle = 0;
};

// SDL's dummy video driver and a private settings folder for one test program.
inline void UseDummyVideoAndSettings(const std::string& folder) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
}

}  // namespace apptest
