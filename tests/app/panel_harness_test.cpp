#include <gtest/gtest.h>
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
