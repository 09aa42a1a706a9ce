#pragma once
// The concrete application over SDL: OpenGL 3 when it can be had, SDL_Renderer otherwise (or
// when TANDRO_RENDERER=sdl).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/App.h"

class WindowApp : public App {
public:
    explicit WindowApp(AppLinks* links = nullptr);
    ~WindowApp() override;

    void CreateWindowAndDevice(int32_t* error, int argc, char** argv) override;
    void OnResize() override;
    void frame_begin(int32_t* error) override;
    void frame_end(int32_t* error) override;
    void ReleaseDevice() override;
    int32_t BackendKind() const override;
    bool UpdateTexture(const std::string& name, const uint8_t* pixels, int32_t width,
                       int32_t height) override;
    void* FindTexture(const std::string& name, int32_t* width, int32_t* height) override;
    void RemoveTexture(const std::string& name) override;

    // Keeps the next rendered frame's pixels (rows top first, bytes R, G, B, A) in *out; for
    // screenshots and checks of what was drawn.
    void CaptureNextFrame(std::vector<uint8_t>* out, int* width, int* height);

protected:
    // The UI library's set-up inside CreateWindowAndDevice (init_common_ui); tests make it fail.
    virtual bool SetUpUi();

private:
    void PaintBackground();
    void ReadBack();
    void ReleaseTexture(TextureEntry& entry);

    void* m_glContext = nullptr;
    struct SDL_Renderer* m_renderer = nullptr;
    bool m_rendererStarted = false;  // the UI library's renderer back end is set up
    std::atomic<int32_t> m_kind{0};
    std::vector<uint8_t>* m_capture = nullptr;
    int* m_captureWidth = nullptr;
    int* m_captureHeight = nullptr;
};
