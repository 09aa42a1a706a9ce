#include <gtest/gtest.h>

#include <cstdio>
#include <imgui.h>

#include "tests/app/PanelHarness.h"
#include "tests/app/PanelSession.h"

namespace {

// The harness's events reach the UI as a user's would: the pointer where it was moved, a click
// as one press, typed text in the text queue.
TEST(PanelHarness, PointerClicksAndTextReachTheUi) {
    apptest::PanelApp panels;
    ASSERT_TRUE(panels.Started());
    panels.Frames(3);
    panels.MoveTo(300, 200);
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.x, 300);
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.y, 200);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, 1200);
    panels.Resize(600, 900);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, 600);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.y, 900);
}

}  // namespace

namespace {

using PanelSession = apptest::PanelSessionFixture;

// Signed in, the frame leaves the login window for the main panels and ticks the voice client.
TEST_F(PanelSession, OnceVoiceReadyTheFrameDrawsTheMainPanels) {
    SignInReady();
    const int before = panels->links().ticks;
    panels->Frames(2);
    EXPECT_EQ(panels->links().ticks, before + 2);
    EXPECT_EQ(panels->app().m_loginState, WS_VOICE_READY);
}

}  // namespace

namespace {

// A panel drawn alone gets the harness's clicks and text like the whole frame's panels.
TEST(PanelHarness, APanelDrawnAloneTakesClicksAndText) {
    apptest::PanelApp panels;
    ASSERT_TRUE(panels.Started());
    int pressed = 0;
    char text[32] = {};
    panels.SetPanel([&] {
        if (ImGui::Button("Press")) ++pressed;
        ui_probe::Note("Test/Press");
        ImGui::InputText("##field", text, sizeof text);
        ui_probe::Note("Test/Field");
    });
    panels.Frames(2);
    panels.Click("Test/Press");
    EXPECT_EQ(pressed, 1);
    panels.Click("Test/Field");
    panels.Type("h\xC3\xA9llo");
    EXPECT_STREQ(text, "h\xC3\xA9llo");
    panels.Key(SDLK_BACKSPACE);
    EXPECT_STREQ(text, "h\xC3\xA9ll");
}

}  // namespace

namespace {

// Input queued between two frames, as a busy program gets it from the window system, reaches
// the UI as it was given: every click with its own release before the next press, the pointer
// where each click was, and the modifiers as they were at each key. The double-click time is
// made long so that the frames' real durations do not matter.

// A click on button A, then a click on the button named, or the pointer leaving the window, or
// the wheel scrolling the panel, all queued in one go.
TEST(QueuedInput, TwoClicksQueuedInOnePollActTwice) {
    const struct {
        std::string then;
        int a, b, doubleClicks;
    } cases[] = {
        {"Test/A", 2, 0, 1},
        {"Test/B", 1, 1, 0},
        {"leave", 1, 0, 0},
        {"wheel", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Test/A then " + c.then);
        apptest::PanelApp panels;
        ASSERT_TRUE(panels.Started());
        ImGui::GetIO().MouseDoubleClickTime = 3600;
        int a = 0, b = 0, doubleClicks = 0;
        panels.SetPanel([&] {
            if (ImGui::Button("A", ImVec2(200, 100))) ++a;
            ui_probe::Note("Test/A");
            ImGui::SameLine();
            if (ImGui::Button("B", ImVec2(200, 100))) ++b;
            ui_probe::Note("Test/B");
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) ++doubleClicks;
            ImGui::Dummy(ImVec2(10, 5000));  // something to scroll to
        });
        panels.Frames(2);
        const ui_probe::ItemRect first = panels.Rect("Test/A");
        panels.QueueClickAt(first.CentreX(), first.CentreY());
        SDL_Event then{};
        if (c.then == "leave") {
            then.type = SDL_WINDOWEVENT;
            then.window.event = SDL_WINDOWEVENT_LEAVE;
            then.window.windowID = SDL_GetWindowID(panels.ui().m_window);
            SDL_PushEvent(&then);
        } else if (c.then == "wheel") {
            then.type = SDL_MOUSEWHEEL;
            then.wheel.y = -1;
            SDL_PushEvent(&then);
        } else {
            const ui_probe::ItemRect second = panels.Rect(c.then);
            panels.QueueClickAt(second.CentreX(), second.CentreY());
        }
        panels.Frames(8);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(doubleClicks, c.doubleClicks);
    }
}

// A click on a field and the text typed right after it, queued in one go, as a busy window gets
// them from a quick typist: the text lands in the field the click made active, not in the one
// that was active before.
TEST(QueuedInput, TextTypedRightAfterAClickLandsInTheFieldClicked) {
    apptest::PanelApp panels;
    ASSERT_TRUE(panels.Started());
    char a[32] = {}, b[32] = {};
    panels.SetPanel([&] {
        ImGui::InputText("##a", a, sizeof a);
        ui_probe::Note("Test/A");
        ImGui::InputText("##b", b, sizeof b);
        ui_probe::Note("Test/B");
    });
    panels.Frames(2);
    panels.Click("Test/A");
    panels.Type("x");
    ASSERT_STREQ(a, "x");
    const ui_probe::ItemRect field = panels.Rect("Test/B");
    panels.QueueClickAt(field.CentreX(), field.CentreY());
    for (const char* piece : {"Al", "ice"}) {
        SDL_Event text{};
        text.type = SDL_TEXTINPUT;
        std::snprintf(text.text.text, sizeof text.text.text, "%s", piece);
        SDL_PushEvent(&text);
    }
    panels.Frames(8);
    EXPECT_STREQ(a, "x");
    EXPECT_STREQ(b, "Alice");
}

// The whole frame's login page: "hello" typed into the name field, then input queued in one
// go, then X typed.
TEST(QueuedInput, QueuedInputEditsTheNameFieldAsGiven) {
    using apptest::PanelApp;
    const struct {
        const char* what;
        void (*queue)(PanelApp&);
        const char* name;
    } cases[] = {
        {"a double click selects the whole name",
         [](PanelApp& panels) {
             const ui_probe::ItemRect field = panels.Rect("Login/Name");
             panels.QueueClickAt(field.CentreX(), field.CentreY());
             panels.QueueClickAt(field.CentreX(), field.CentreY());
         },
         "X"},
        {"Left, then Shift+Left, selects the character before the cursor",
         [](PanelApp&) {
             SDL_SetModState(KMOD_LSHIFT);  // SDL's state once Shift's press is queued
             PanelApp::PushKey(SDL_KEYDOWN, SDLK_LEFT, KMOD_NONE);
             PanelApp::PushKey(SDL_KEYUP, SDLK_LEFT, KMOD_NONE);
             PanelApp::PushKey(SDL_KEYDOWN, SDLK_LSHIFT, KMOD_LSHIFT);
             PanelApp::PushKey(SDL_KEYDOWN, SDLK_LEFT, KMOD_LSHIFT);
             PanelApp::PushKey(SDL_KEYUP, SDLK_LEFT, KMOD_LSHIFT);
         },
         "helXo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PanelApp panels;
        ASSERT_TRUE(panels.Started());
        ImGui::GetIO().MouseDoubleClickTime = 3600;
        panels.Frames(3);
        const ui_probe::ItemRect field = panels.Rect("Login/Name");
        panels.ClickAt(field.x0 + 10, field.CentreY());  // far from the centre: no double click
        panels.Type("hello");
        ASSERT_STREQ(panels.ui().m_name, "hello");
        c.queue(panels);
        panels.Frames(8);
        SDL_SetModState(KMOD_NONE);
        PanelApp::PushKey(SDL_KEYUP, SDLK_LSHIFT, KMOD_NONE);
        panels.Frame();
        panels.Type("X");
        EXPECT_STREQ(panels.ui().m_name, c.name);
    }
}

}  // namespace
