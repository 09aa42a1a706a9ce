#pragma once
// The application with its panels, in process: SDL's dummy video driver, the real frame (the
// UI glue, the panels, the item record on), fed synthetic mouse, key and text events. Items are
// found by the names the panels note in the item record (app/UiProbe.h).
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/SdlUiBackend.h"
#include "app/UiProbe.h"
#include "tests/app/FakeApp.h"

namespace apptest {

class PanelApp {
public:
    // A private settings folder and the dummy drivers; the window is 1200 x 680 unless resized.
    // With an X display named, SDL's X11 driver shows the window there and the X server's own
    // focus and input count (for tests that drive it with xdotool).
    explicit PanelApp(AppLinks* links = nullptr, const std::string& xDisplay = "") {
        char pattern[] = "/tmp/tandro-panels-XXXXXX";
        if (mkdtemp(pattern)) m_dir = pattern;
        UseDummyVideoAndSettings(m_dir);
        if (!xDisplay.empty()) {
            setenv("SDL_VIDEODRIVER", "x11", 1);
            setenv("DISPLAY", xDisplay.c_str(), 1);
        }
        m_app = std::make_unique<FakeApp>(links ? links : &m_links);
        char program[] = "tandro";
        char* argv[] = {program, nullptr};
        m_started = m_app->Init(1, argv);
        ui_probe::Enable(true);
        m_assumeFocus = xDisplay.empty();
        SdlUiBackend::AssumeInputFocus(m_assumeFocus);
        if (m_started && !m_assumeFocus) SDL_ShowWindow(m_app->m_ui.m_window);
    }
    ~PanelApp() {
        ui_probe::Enable(false);
        SdlUiBackend::AssumeInputFocus(false);
        m_app.reset();
        if (!m_assumeFocus) {  // the process's next SDL user picks its own driver
            unsetenv("DISPLAY");
            unsetenv("SDL_VIDEODRIVER");
        }
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    PanelApp(const PanelApp&) = delete;
    PanelApp& operator=(const PanelApp&) = delete;

    bool Started() const { return m_started; }
    FakeApp& app() { return *m_app; }
    UiState& ui() { return m_app->m_ui; }
    RecordingLinks& links() { return m_links; }
    const std::string& folder() const { return m_dir; }

    // One pass of the main loop (which handles the queued events, one that the UI takes per
    // pass); or, while a panel is set, one frame that draws only that panel. A button held by
    // HoldAt is let go first.
    void Frame() {
        LetGo();
        Pass();
    }
    // From now on frames draw only `draw`, inside a plain window over the whole display (for a
    // panel that its container would draw); an empty function goes back to the whole frame.
    // The style and scale are those the whole frame set up.
    void SetPanel(std::function<void()> draw) {
        if (draw && !m_draw) m_app->Frame();
        m_draw = std::move(draw);
    }
    void Frames(int count) {
        for (int i = 0; i < count; ++i) Frame();
    }
    // Runs frames until `done` holds, at most `limit` of them; whether it held.
    bool FramesUntil(const std::function<bool()>& done, int limit = 600) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            Frame();
        }
        return done();
    }

    // The item of that name in the last frame.
    bool Has(const std::string& name) { return ui_probe::Find(name); }
    ui_probe::ItemRect Rect(const std::string& name) {
        ui_probe::ItemRect rect;
        EXPECT_TRUE(ui_probe::Find(name, &rect)) << "no item " << name;
        return rect;
    }

    void MoveTo(float x, float y) {
        SDL_WarpMouseInWindow(m_app->m_ui.m_window, static_cast<int>(x), static_cast<int>(y));
        Frame();
    }
    // A left click on the item's centre: the move, the press and the release each get a frame.
    void Click(const std::string& name) {
        const ui_probe::ItemRect rect = Rect(name);
        ClickAt(rect.CentreX(), rect.CentreY());
    }
    void ClickAt(float x, float y, Uint8 button = SDL_BUTTON_LEFT) {
        MoveTo(x, y);
        PushButton(SDL_MOUSEBUTTONDOWN, x, y, button);
        Frame();
        PushButton(SDL_MOUSEBUTTONUP, x, y, button);
        Frame();
    }
    // A click as a busy program gets it from the window system: the pointer's move, the press
    // and the release all queued before the next pass; then frames until the queue is empty.
    void QuickClick(const std::string& name) {
        const ui_probe::ItemRect rect = Rect(name);
        QueueClickAt(rect.CentreX(), rect.CentreY());
        Frames(4);
    }
    // Queues the pointer's move, the press and the release at (x, y), without a frame.
    void QueueClickAt(float x, float y) {
        SDL_WarpMouseInWindow(m_app->m_ui.m_window, static_cast<int>(x), static_cast<int>(y));
        PushButton(SDL_MOUSEBUTTONDOWN, x, y, SDL_BUTTON_LEFT);
        PushButton(SDL_MOUSEBUTTONUP, x, y, SDL_BUTTON_LEFT);
    }
    // A drag, one frame at a time: the pointer moved to (x, y) with the left button held down
    // during that frame (the first call moves there and presses, a frame each). A frame without
    // it lets go.
    void HoldAt(float x, float y) {
        SDL_WarpMouseInWindow(m_app->m_ui.m_window, static_cast<int>(x), static_cast<int>(y));
        if (!m_holding) {
            Pass();
            PushButton(SDL_MOUSEBUTTONDOWN, x, y, SDL_BUTTON_LEFT);
            m_holding = true;
        }
        m_heldAt[0] = x;
        m_heldAt[1] = y;
        Pass();
    }
    // Text as the keyboard gives it: pieces that end on whole characters.
    void Type(const std::string& text) {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = std::min(text.size(), at + sizeof(SDL_TextInputEvent::text) - 1);
            while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                --end;
            SDL_Event event{};
            event.type = SDL_TEXTINPUT;
            text.copy(event.text.text, end - at, at);
            SDL_PushEvent(&event);
            Frame();
            at = end;
        }
        Frame();
    }
    // A key pressed and released, with modifiers held meanwhile.
    void Key(SDL_Keycode key, SDL_Keymod mods = KMOD_NONE) {
        SDL_SetModState(mods);
        PushKey(SDL_KEYDOWN, key, mods);
        Frame();
        // The modifiers go up with the key: the UI reads them at each key event.
        SDL_SetModState(KMOD_NONE);
        PushKey(SDL_KEYUP, key, KMOD_NONE);
        Frame();
        Frame();
    }
    // Queues a key event as SDL gives it, `mods` being the modifiers held at that event, without
    // a frame. SDL's own modifier state is left as it is: with more events queued behind, it is
    // already that of the last one.
    static void PushKey(Uint32 type, SDL_Keycode key, SDL_Keymod mods) {
        SDL_Event event{};
        event.type = type;
        event.key.keysym.sym = key;
        event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
        event.key.keysym.mod = static_cast<Uint16>(mods);
        SDL_PushEvent(&event);
    }
    // A new window size; the frames after it lay the panels out again.
    void Resize(int width, int height) {
        SDL_SetWindowSize(m_app->m_ui.m_window, width, height);
        Frames(3);
    }

private:
    static void PushButton(Uint32 type, float x, float y, Uint8 button) {
        SDL_Event event{};
        event.type = type;
        event.button.button = button;
        event.button.x = static_cast<int>(x);
        event.button.y = static_cast<int>(y);
        SDL_PushEvent(&event);
    }
    void Pass() {
        if (m_draw) return DrawOnly();
        EXPECT_TRUE(m_app->Frame());
    }
    void LetGo() {
        if (!m_holding) return;
        m_holding = false;
        PushButton(SDL_MOUSEBUTTONUP, m_heldAt[0], m_heldAt[1], SDL_BUTTON_LEFT);
    }
    // Polls as the main loop does: up to an event the UI takes, or one the glue keeps back.
    void DrawOnly() {
        SDL_Event event;
        while (SdlUiBackend::PollEvent(&event))
            if (SdlUiBackend::ProcessEvent(&event)) break;
        SDL_FlushEvent(SDL_POLLSENTINEL);
        SdlUiBackend::NewFrame(m_app->m_ui.m_window);
        ImGui::NewFrame();
        ui_probe::BeginFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("PanelUnderTest", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        m_draw();
        ImGui::End();
        ImGui::EndFrame();
        ImGui::Render();
        ui_probe::EndFrame();
    }

    std::function<void()> m_draw;
    bool m_holding = false;
    float m_heldAt[2] = {0, 0};
    std::string m_dir;
    RecordingLinks m_links;
    std::unique_ptr<FakeApp> m_app;
    bool m_started = false;
    bool m_assumeFocus = true;
};

}  // namespace apptest
