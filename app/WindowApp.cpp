/*
 * Opens an SDL window backed by either an OpenGL 3 context or, when the environment asks for it or
 * OpenGL fails, an SDL_Renderer, and drives Dear ImGui's matching renderer back end for each
 * frame. CreateWindowAndDevice must run first; frame_begin and frame_end bracket each frame, and
 * ReleaseDevice tears everything down. Whichever of m_glContext and m_renderer is set chooses the
 * path in every drawing and texture method. Textures live in m_textures by name, holding either an
 * OpenGL texture name packed into a pointer or an SDL_Texture pointer. CaptureNextFrame arms a
 * one-shot read of the next finished frame, done inside frame_end.
 */
#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdlrenderer.h>
#include <imgui.h>

#include <cstdlib>
#include <cstring>

#include "app/WindowApp.h"
#include "app/FrameRules.h"
#include "app/SdlUiBackend.h"
#include "state/FrameStore.h"
#include "platform/Clock.h"
#include "platform/WindowSystem.h"
#include "video_process/VideoWorld.h"

namespace {

// Only the exact value "sdl" of TANDRO_RENDERER selects SDL_Renderer; an unset variable or any
// other value tries OpenGL first.
bool WantSdlRenderer() {
    const char* choice = std::getenv("TANDRO_RENDERER");
    return choice && std::strcmp(choice, "sdl") == 0;
}

// Both sides must lie in 1..kMaxDecodedFrameSide, which also bounds width*height*4 in
// UpdateTexture's size arithmetic.
bool ValidTextureSize(int32_t width, int32_t height) {
    return width > 0 && height > 0 && width <= kMaxDecodedFrameSide &&
           height <= kMaxDecodedFrameSide;
}

// OpenGL texture names are kept in TextureEntry's void* handle; this undoes the packing done when
// UpdateTexture stores a new texture.
GLuint GlName(void* handle) {
    return static_cast<GLuint>(reinterpret_cast<uintptr_t>(handle));
}

// The monitor's scale: the X resource Xft.dpi where the desktop sets one, else the display's
// DPI as SDL reports it, else 1.
float MonitorScale() {
    const char* driver = SDL_GetCurrentVideoDriver();
    double dpi = driver && std::strcmp(driver, "x11") == 0 ? platform::ReadXftDpi("") : 0;
    float diagonal = 0;
    // The negated test also catches a negative or NaN value from the X resource; if SDL cannot
    // report display 0's DPI either, dpi stays 0 when passed on.
    if (!(dpi > 0) && SDL_GetDisplayDPI(0, &diagonal, nullptr, nullptr) == 0) dpi = diagonal;
    return frame_rules::ScaleForDpi(dpi);
}

}  // namespace

WindowApp::WindowApp(AppLinks* links) : App(links) {}

WindowApp::~WindowApp() {
    Shutdown();
}

// Sets *error to 0 on success, -1 when no window could be made, 1 when no SDL renderer could be
// made, and -96 when the UI set-up fails. Display 0's size is passed as 0 by 0 when SDL cannot
// report it.
void WindowApp::CreateWindowAndDevice(int32_t* error, int, char**) {
    *error = 0;
    SDL_Rect bounds{};
    const bool haveBounds = SDL_GetDisplayBounds(0, &bounds) == 0;
    const frame_rules::WindowSize size = frame_rules::FitWindow(
        MonitorScale(), haveBounds ? bounds.w : 0, haveBounds ? bounds.h : 0);
    const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    constexpr char kTitle[] = "Sorvane::Tandro";

    // On any OpenGL failure both the context and the window are destroyed, so the fallback below
    // makes a fresh window without SDL_WINDOW_OPENGL.
    if (!WantSdlRenderer()) {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        m_ui.m_window = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                         size.width, size.height, flags | SDL_WINDOW_OPENGL);
        if (m_ui.m_window) {
            m_glContext = SDL_GL_CreateContext(m_ui.m_window);
            if (m_glContext && SDL_GL_MakeCurrent(m_ui.m_window, m_glContext) == 0) {
                // Swap interval 1 ties buffer swaps to vertical sync.
                SDL_GL_SetSwapInterval(1);
                m_kind = kBackendRgba;
            } else {
                SDL_Log("OpenGL 3 is not available: %s\n", SDL_GetError());
                if (m_glContext) SDL_GL_DeleteContext(m_glContext);
                m_glContext = nullptr;
                SDL_DestroyWindow(m_ui.m_window);
                m_ui.m_window = nullptr;
            }
        }
    }
    // Reached when SDL_Renderer was asked for or when the OpenGL path failed.
    if (!m_glContext) {
        m_ui.m_window = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                         size.width, size.height, flags);
        if (!m_ui.m_window) {
            *error = -1;
            return;
        }
        m_renderer = SDL_CreateRenderer(m_ui.m_window, -1,
                                        SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        // A software renderer is the last resort when no accelerated one can be created.
        if (!m_renderer) m_renderer = SDL_CreateRenderer(m_ui.m_window, -1, SDL_RENDERER_SOFTWARE);
        if (!m_renderer) {
            *error = 1;
            return;
        }
        m_kind = kBackendBgra;
    }

    if (!SetUpUi()) {
        *error = -96;
        return;
    }
    SdlUiBackend::Init(m_ui.m_window);
    // m_rendererStarted records whether the ImGui back end started, so ReleaseDevice shuts it down
    // only in that case; "#version 130" is the GLSL version matching OpenGL 3.0.
    if (m_glContext) m_rendererStarted = ImGui_ImplOpenGL3_Init("#version 130");
    else m_rendererStarted = ImGui_ImplSDLRenderer_Init(m_renderer);
    // Screen sharing converts pictures into this byte order from now on.
    video::SetRendererKind(m_kind.load());
    // Presents one frame filled with the background colour before any UI frame has been drawn.
    PaintBackground();
}

void WindowApp::PaintBackground() {
    const float* c = m_ui.m_backgroundColor;
    if (m_glContext) {
        int w = 0, h = 0;
        SDL_GL_GetDrawableSize(m_ui.m_window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(c[0], c[1], c[2], c[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        SDL_GL_SwapWindow(m_ui.m_window);
    } else if (m_renderer) {
        // Colour channels are floats in 0..1 scaled and truncated to bytes: 0.5 gives 127.
        SDL_SetRenderDrawColor(m_renderer, static_cast<Uint8>(c[0] * 255),
                               static_cast<Uint8>(c[1] * 255), static_cast<Uint8>(c[2] * 255),
                               static_cast<Uint8>(c[3] * 255));
        SDL_RenderClear(m_renderer);
        SDL_RenderPresent(m_renderer);
    }
}

void WindowApp::OnResize() {
    // OpenGL and SDL_Renderer follow the window's size by themselves; the viewport is set for
    // every frame.
}

// Only starts the active renderer back end's frame; *error is -1 when there is no window.
void WindowApp::frame_begin(int32_t* error) {
    *error = 0;
    if (!m_ui.m_window) {
        *error = -1;
        return;
    }
    if (m_glContext) ImGui_ImplOpenGL3_NewFrame();
    else if (m_renderer) ImGui_ImplSDLRenderer_NewFrame();
}

// Draws ImGui::GetDrawData, so ImGui::Render must already have run for this frame. The capture is
// read before the swap or present, since the back buffer's contents are not kept after it.
void WindowApp::frame_end(int32_t* error) {
    *error = 0;
    const float* c = m_ui.m_backgroundColor;
    if (m_glContext) {
        const ImGuiIO& io = ImGui::GetIO();
        // The viewport is in framebuffer pixels: an 800 by 600 display at scale 2 gives 1600 by
        // 1200.
        glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                   static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
        glClearColor(c[0], c[1], c[2], c[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        ReadBack();
        SDL_GL_SwapWindow(m_ui.m_window);
    } else if (m_renderer) {
        // The scale is set again for every frame because ReadBack resets it to 1.
        SDL_RenderSetScale(m_renderer, ImGui::GetIO().DisplayFramebufferScale.x,
                           ImGui::GetIO().DisplayFramebufferScale.y);
        SDL_SetRenderDrawColor(m_renderer, static_cast<Uint8>(c[0] * 255),
                               static_cast<Uint8>(c[1] * 255), static_cast<Uint8>(c[2] * 255),
                               static_cast<Uint8>(c[3] * 255));
        SDL_RenderClear(m_renderer);
        ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
        ReadBack();
        SDL_RenderPresent(m_renderer);
    } else {
        *error = -1;
    }
}

// The three pointers must stay valid until the next frame_end, which fills them once and then
// disarms the capture.
void WindowApp::CaptureNextFrame(std::vector<uint8_t>* out, int* width, int* height) {
    m_capture = out;
    m_captureWidth = width;
    m_captureHeight = height;
}

// Fills *m_capture with w*h*4 bytes, top row first, at the output's pixel size; 1600 by 1200 gives
// 7,680,000 bytes.
void WindowApp::ReadBack() {
    if (!m_capture) return;
    int w = 0, h = 0;
    if (m_glContext) SDL_GL_GetDrawableSize(m_ui.m_window, &w, &h);
    else SDL_GetRendererOutputSize(m_renderer, &w, &h);
    std::vector<uint8_t>& out = *m_capture;
    out.assign(static_cast<size_t>(w) * h * 4, 0);
    if (m_glContext) {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        // OpenGL's rows start at the bottom.
        const size_t row = static_cast<size_t>(w) * 4;
        std::vector<uint8_t> swap(row);
        // Swaps row y with row h-1-y; with an odd height the middle row stays in place.
        for (int y = 0; y < h / 2; ++y) {
            uint8_t* a = out.data() + y * row;
            uint8_t* b = out.data() + (h - 1 - y) * row;
            std::memcpy(swap.data(), a, row);
            std::memcpy(a, b, row);
            std::memcpy(b, swap.data(), row);
        }
    } else {
        // Scale 1 makes the read cover the whole output in real pixels.
        SDL_RenderSetScale(m_renderer, 1, 1);
        // ABGR8888 is laid out in memory as R, G, B, A on a little-endian machine, the same byte
        // order as the OpenGL path.
        SDL_RenderReadPixels(m_renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, out.data(), w * 4);
    }
    *m_captureWidth = w;
    *m_captureHeight = h;
    m_capture = nullptr;
}

// Clearing the handle makes a second release of the same entry do nothing.
void WindowApp::ReleaseTexture(TextureEntry& entry) {
    if (!entry.handle) return;
    if (m_glContext) {
        const GLuint name = GlName(entry.handle);
        glDeleteTextures(1, &name);
    } else if (m_renderer) {
        SDL_DestroyTexture(static_cast<SDL_Texture*>(entry.handle));
    }
    entry.handle = nullptr;
}

bool WindowApp::SetUpUi() {
    return init_common_ui();
}

void WindowApp::ReleaseDevice() {
    // Screen sharing stops converting for this renderer before it goes away.
    video::SetRendererKind(0);
    // The renderer back end is shut down only when it was started: a failed UI set-up leaves a
    // device without one (and perhaps without a UI context).
    const bool rendererStarted = m_rendererStarted;
    m_rendererStarted = false;
    if (m_glContext) {
        if (rendererStarted) ImGui_ImplOpenGL3_Shutdown();
        // Textures belong to the context or renderer, so they are released before it is destroyed.
        for (auto& [name, entry] : m_textures) ReleaseTexture(entry);
        m_textures.clear();
        SDL_GL_DeleteContext(m_glContext);
        m_glContext = nullptr;
    }
    if (m_renderer) {
        if (rendererStarted) ImGui_ImplSDLRenderer_Shutdown();
        for (auto& [name, entry] : m_textures) ReleaseTexture(entry);
        m_textures.clear();
        SDL_DestroyRenderer(m_renderer);
        m_renderer = nullptr;
    }
    m_kind = 0;
}

int32_t WindowApp::BackendKind() const {
    return m_kind.load();
}

// Pixels are width*height*4 bytes with tightly packed rows and are copied unchanged, so they must
// already be in this back end's order: RGBA for OpenGL, the texture's ARGB8888 for SDL_Renderer.
// Returns false on bad input, no device, or any upload failure.
bool WindowApp::UpdateTexture(const std::string& name, const uint8_t* pixels, int32_t width,
                              int32_t height) {
    if (!pixels || !ValidTextureSize(width, height) || (!m_glContext && !m_renderer))
        return false;
    const int64_t now = platform::WallSeconds();
    auto found = m_textures.find(name);
    // An entry of a different size or without a handle is dropped and recreated; one of the same
    // size is updated in place.
    if (found != m_textures.end() &&
        (found->second.width != width || found->second.height != height || !found->second.handle)) {
        RemoveTexture(name);
        found = m_textures.end();
    }
    const size_t row = static_cast<size_t>(width) * 4;

    if (m_glContext) {
        if (found != m_textures.end()) {
            glBindTexture(GL_TEXTURE_2D, GlName(found->second.handle));
            // Rows of width*4 bytes always meet a 4-byte alignment, and row length 0 means rows
            // are exactly width pixels long.
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            // Clears earlier OpenGL errors so the check after the upload reports only this call.
            while (glGetError() != GL_NO_ERROR) {}
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                            pixels);
            if (glGetError() != GL_NO_ERROR) return false;
            found->second.updated = now;
            return true;
        }
        GLuint texture = 0;
        glGenTextures(1, &texture);
        if (!texture) return false;
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        while (glGetError() != GL_NO_ERROR) {}
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     pixels);
        if (glGetError() != GL_NO_ERROR) {
            glDeleteTextures(1, &texture);
            return false;
        }
        // updated holds the wall-clock seconds of the latest successful upload.
        m_textures[name] = {reinterpret_cast<void*>(static_cast<uintptr_t>(texture)), width,
                            height, now};
        return true;
    }

    SDL_Texture* texture = nullptr;
    if (found != m_textures.end()) {
        texture = static_cast<SDL_Texture*>(found->second.handle);
    } else {
        texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_ARGB8888,
                                    SDL_TEXTUREACCESS_STREAMING, width, height);
        if (!texture) return false;
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    }
    void* destination = nullptr;
    int pitch = 0;
    // On lock failure a texture created just now is destroyed; an existing one stays in the map.
    if (SDL_LockTexture(texture, nullptr, &destination, &pitch) != 0) {
        if (found == m_textures.end()) SDL_DestroyTexture(texture);
        return false;
    }
    auto* out = static_cast<uint8_t*>(destination);
    // The pitch may exceed the row: width 100 gives a 400-byte row, and with a 512-byte pitch each
    // row is copied on its own.
    if (static_cast<size_t>(pitch) == row) {
        std::memcpy(out, pixels, row * height);
    } else {
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(out + static_cast<size_t>(y) * pitch, pixels + y * row, row);
    }
    SDL_UnlockTexture(texture);
    if (found != m_textures.end()) found->second.updated = now;
    else m_textures[name] = {texture, width, height, now};
    return true;
}

// Returns null for an unknown name; width and height are written only when given.
void* WindowApp::FindTexture(const std::string& name, int32_t* width, int32_t* height) {
    const auto found = m_textures.find(name);
    if (found == m_textures.end()) return nullptr;
    if (width) *width = found->second.width;
    if (height) *height = found->second.height;
    return found->second.handle;
}

// Removing an unknown name does nothing.
void WindowApp::RemoveTexture(const std::string& name) {
    const auto found = m_textures.find(name);
    if (found == m_textures.end()) return;
    ReleaseTexture(found->second);
    m_textures.erase(found);
}
