#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "tests/app/FakeApp.h"

namespace {

namespace fs = std::filesystem;
using apptest::FakeApp;
using apptest::RecordingLinks;

// A started application over the dummy video driver, whose events the test feeds by hand.
class UiGlue : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tandro-glue-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        apptest::UseDummyVideoAndSettings(m_dir);
        char program[] = "tandro";
        char* argv[] = {program, nullptr};
        m_app = std::make_unique<FakeApp>(&m_links);
        ASSERT_TRUE(m_app->Init(1, argv));
        Pump();  // what showing the window queued
    }
    void TearDown() override {
        m_app.reset();
        fs::remove_all(m_dir);
    }

    // Hands the queued SDL events to the glue as the main loop does, until the poll ends or
    // `stopAfter` were taken; returns how many the UI took, and the types polled in `polled`.
    int Pump(int stopAfter = 1 << 30, std::vector<Uint32>* polled = nullptr) {
        SDL_Event event;
        int taken = 0;
        while (taken < stopAfter && SdlUiBackend::PollEvent(&event)) {
            if (polled) polled->push_back(event.type);
            taken += SdlUiBackend::ProcessEvent(&event) ? 1 : 0;
        }
        SDL_FlushEvent(SDL_POLLSENTINEL);
        return taken;
    }
    void Frame() {
        SdlUiBackend::NewFrame(m_app->m_ui.m_window);
        ImGui::NewFrame();
        ImGui::EndFrame();
    }

    std::string m_dir;
    RecordingLinks m_links;
    std::unique_ptr<FakeApp> m_app;
};

TEST_F(UiGlue, TheFirstFrameStepsOneThirtiethOfASecond) {
    SdlUiBackend::NewFrame(m_app->m_ui.m_window);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 30.0f);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, 1200);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.y, 680);
    ImGui::NewFrame();
    ImGui::EndFrame();
    SdlUiBackend::NewFrame(m_app->m_ui.m_window);
    EXPECT_GT(ImGui::GetIO().DeltaTime, 0.0f);
    ImGui::NewFrame();
    ImGui::EndFrame();
}

SDL_Event Button(Uint32 type, Uint8 button, int x, int y) {
    SDL_Event event{};
    event.type = type;
    event.button.button = button;
    event.button.x = x;
    event.button.y = y;
    return event;
}

TEST_F(UiGlue, AClickBetweenTwoFramesIsDownForExactlyOneFrame) {
    SdlUiBackend::AssumeInputFocus(true);
    SDL_WarpMouseInWindow(m_app->m_ui.m_window, 40, 30);
    Pump();
    Frame();  // the pointer is shown where the click comes
    SDL_Event press = Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 40, 30);
    SDL_Event release = Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 40, 30);
    SDL_PushEvent(&press);
    SDL_PushEvent(&release);
    EXPECT_EQ(Pump(1), 1);
    Frame();
    EXPECT_TRUE(ImGui::GetIO().MouseDown[1]);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    EXPECT_EQ(Pump(), 0);  // the release is not taken
    Frame();
    EXPECT_FALSE(ImGui::GetIO().MouseDown[1]);
    SdlUiBackend::AssumeInputFocus(false);
}

// After a click the UI has seen pressed, its release and then the pointer's next input are
// queued: input that the UI would read together with the release waits for the next poll and
// comes first there, even when no frame was drawn between (a minimised pass draws none), ahead
// of what is queued behind it. Typed text does not wait: it goes to the frame of the release.
TEST_F(UiGlue, InputThatWouldMergeWithAnUnseenReleaseComesFirstAtTheNextPoll) {
    SdlUiBackend::AssumeInputFocus(true);
    SDL_Event leave{};
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 90;
    motion.motion.y = 30;
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    std::strcpy(text.text.text, "z");
    const struct {
        const char* what;
        SDL_Event next;
        bool waits;
    } cases[] = {
        {"a second press", Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 40, 30), true},
        {"a move away", motion, true},
        {"leaving the window", leave, true},
        {"the wheel", wheel, true},
        {"typed text", text, false},
    };
    SDL_WarpMouseInWindow(m_app->m_ui.m_window, 40, 30);
    Pump();
    Frame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SDL_Event press = Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 40, 30);
        SDL_PushEvent(&press);
        EXPECT_EQ(Pump(1), 1);
        Frame();
        ASSERT_TRUE(ImGui::GetIO().MouseDown[0]);

        SDL_Event release = Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 40, 30);
        SDL_Event next = c.next;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&release);
        SDL_PushEvent(&next);
        SDL_PushEvent(&quit);
        std::vector<Uint32> first, second;
        Pump(1 << 30, &first);
        Pump(1 << 30, &second);
        const std::vector<Uint32> justTheRelease = {SDL_MOUSEBUTTONUP};
        const std::vector<Uint32> rest = {c.next.type, SDL_QUIT};
        const std::vector<Uint32> all = {SDL_MOUSEBUTTONUP, c.next.type, SDL_QUIT};
        EXPECT_EQ(first, c.waits ? justTheRelease : all);
        EXPECT_EQ(second, c.waits ? rest : std::vector<Uint32>{});

        // Back to the pointer at (40, 30) with no button down, for the next case.
        SDL_Event up = Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 40, 30);
        SDL_PushEvent(&up);
        for (int i = 0; i < 3; ++i) {
            Pump();
            Frame();
        }
        ASSERT_FALSE(ImGui::GetIO().MouseDown[0]);
        ASSERT_EQ(ImGui::GetIO().MousePos.x, 40);
    }
    SdlUiBackend::AssumeInputFocus(false);
}

// A press where the UI has not seen the pointer yet: a frame shows the pointer there first,
// then the press; the release waits for the press's frame.
TEST_F(UiGlue, APressAtANewPlaceComesAFrameAfterThePointer) {
    SdlUiBackend::AssumeInputFocus(true);
    ImGuiIO& io = ImGui::GetIO();
    SDL_Event press = Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 300, 200);
    SDL_Event release = Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 300, 200);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    std::strcpy(text.text.text, "z");
    SDL_PushEvent(&press);
    SDL_PushEvent(&release);
    SDL_PushEvent(&text);
    EXPECT_EQ(Pump(1), 1);
    Frame();
    EXPECT_EQ(io.MousePos.x, 300);
    EXPECT_EQ(io.MousePos.y, 200);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_EQ(Pump(1), 1);  // the release ends the pass: the text is for the frame after
    EXPECT_EQ(io.InputQueueCharacters.Size, 0);
    Frame();
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(Pump(1), 1);
    EXPECT_EQ(io.InputQueueCharacters.Size, 1);
    Frame();
    EXPECT_FALSE(io.MouseDown[0]);
    SdlUiBackend::AssumeInputFocus(false);
}

// The pointer is read in the window's coordinates wherever the window stands on the screen.
TEST_F(UiGlue, ThePointerIsInWindowCoordinatesAfterTheWindowMoved) {
    SdlUiBackend::AssumeInputFocus(true);
    SDL_SetWindowPosition(m_app->m_ui.m_window, 300, 200);
    SDL_WarpMouseInWindow(m_app->m_ui.m_window, 40, 30);
    Pump();
    Frame();
    EXPECT_EQ(ImGui::GetIO().MousePos.x, 40);
    EXPECT_EQ(ImGui::GetIO().MousePos.y, 30);
    SdlUiBackend::AssumeInputFocus(false);
}

TEST_F(UiGlue, TextKeysAndWheelReachTheUi) {
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    std::strcpy(text.text.text, "a\xC3\xA9\xE2\x82\xAC");  // a, e acute, euro sign
    SDL_PushEvent(&text);
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.keysym.scancode = SDL_SCANCODE_BACKSPACE;
    SDL_PushEvent(&key);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = -3;
    wheel.wheel.x = 2;
    SDL_PushEvent(&wheel);
    EXPECT_EQ(Pump(), 3);

    ImGuiIO& io = ImGui::GetIO();
    ASSERT_EQ(io.InputQueueCharacters.Size, 3);
    EXPECT_EQ(io.InputQueueCharacters[0], 'a');
    EXPECT_EQ(io.InputQueueCharacters[1], 0xE9);
    EXPECT_EQ(io.InputQueueCharacters[2], 0x20AC);
    EXPECT_TRUE(io.KeysDown[SDL_SCANCODE_BACKSPACE]);
    EXPECT_EQ(io.KeyMap[ImGuiKey_Backspace], SDL_SCANCODE_BACKSPACE);
    EXPECT_EQ(io.KeyMap[ImGuiKey_KeyPadEnter], 88);
    EXPECT_EQ(io.KeyMap[ImGuiKey_V], 25);
    EXPECT_FALSE(io.KeySuper);
    EXPECT_FLOAT_EQ(io.MouseWheel, -1);  // one step whatever the amount
    EXPECT_FLOAT_EQ(io.MouseWheelH, 1);
    Frame();

    key.type = SDL_KEYUP;
    SDL_PushEvent(&key);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    SDL_PushEvent(&motion);
    EXPECT_EQ(Pump(), 1);  // the key-up, not the motion
    EXPECT_FALSE(ImGui::GetIO().KeysDown[SDL_SCANCODE_BACKSPACE]);
    EXPECT_STREQ(io.BackendPlatformName, "imgui_impl_sdl");
}

TEST(UiGlueDisplay, AMinimisedWindowHasNoDisplaySize) {
    float w = -1, h = -1;
    SdlUiBackend::DisplaySizeFor(SDL_WINDOW_SHOWN | SDL_WINDOW_MINIMIZED, 1200, 680, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    SdlUiBackend::DisplaySizeFor(SDL_WINDOW_SHOWN, 1200, 680, &w, &h);
    EXPECT_EQ(w, 1200);
    EXPECT_EQ(h, 680);
}

}  // namespace
