#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/app/PanelHarness.h"
#include "tests/app/PanelSession.h"
#include "world/session/SessionGlobals.h"
#include "world/session/WorldSession.h"

namespace {

using localservice::kUniverse;
using testsupport::FieldInt;

ImRect ContainerRect() {
    ImGuiWindow* window = ImGui::FindWindowByName("TabContainer");
    if (!window) return ImRect();
    return window->Rect();
}

// The flags the container gave a tab of its tab bar in the last frame (the dot is the library's
// unsaved-document mark).
ImGuiTabItemFlags TabFlags(const char* label) {
    ImGuiWindow* window = ImGui::FindWindowByName("TabContainer");
    if (!window) return 0;
    ImGuiTabBar* bar = GImGui->TabBars.GetByKey(window->GetID("Tab"));
    if (!bar) return 0;
    for (ImGuiTabItem& tab : bar->Tabs)
        if (std::strcmp(bar->GetTabName(&tab), label) == 0) return tab.Flags;
    return 0;
}
bool MessagesTabHasDot() {
    return (TabFlags("Messages") & ImGuiTabItemFlags_UnsavedDocument) != 0;
}

// A drag with the left button held: the press where the pointer is, moves in steps, the release.
void Drag(apptest::PanelApp& panels, ImVec2 from, ImVec2 to, int steps = 8) {
    for (int i = 0; i <= steps; ++i) {
        const float t = static_cast<float>(i) / steps;
        panels.HoldAt(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
    }
    panels.Frame();  // released
}

// The tab container drawn alone over the whole display (the frame draws it once voice ready).
class TabContainerAlone : public ::testing::Test {
protected:
    void SetUp() override {
        WorldSession::ResetForTesting();
        ASSERT_TRUE(panels.Started());
        panels.SetPanel([this] { panels.ui().DrawTabContainer(false); });
        panels.Frames(3);
    }

    // The layout lives for the process: tests start from the container open to half.
    void OpenToHalf(int width, int height) {
        panels.Resize(width, height);
        if (panels.ui().m_tabExpanded) Collapse();
        ASSERT_TRUE(panels.Has("Tab/Open"));
        panels.Click("Tab/Open");
        panels.Frames(3);
        ASSERT_TRUE(panels.ui().m_tabExpanded);
    }
    // Drags the container's inner edge to 100 pixels from the display's edge.
    void Collapse() {
        const ImRect rect = ContainerRect();
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        if (display.x > display.y)
            Drag(panels, ImVec2(rect.Min.x + 1, rect.GetCenter().y),
                 ImVec2(display.x - 100, rect.GetCenter().y));
        else
            Drag(panels, ImVec2(rect.GetCenter().x, rect.Max.y - 1),
                 ImVec2(rect.GetCenter().x, 100));
        panels.Frames(3);
    }
    float Spacing(int axis) const {
        return axis == 0 ? ImGui::GetStyle().ItemSpacing.x : ImGui::GetStyle().ItemSpacing.y;
    }

    apptest::PanelApp panels;
};

TEST_F(TabContainerAlone, BelowTwoHundredItCollapsesToAButtonThatOpensItToHalf) {
    struct Case {
        int width, height;
        float collapsedRatio;
    };
    const Case cases[] = {{1200, 680, 1.0f}, {680, 1200, 0.0f}};
    for (const Case& c : cases) {
        OpenToHalf(c.width, c.height);
        Collapse();
        EXPECT_FALSE(panels.ui().m_tabExpanded) << c.width;
        EXPECT_FLOAT_EQ(panels.ui().m_tabRatio, c.collapsedRatio);
        ASSERT_TRUE(panels.Has("Tab/Open"));
        EXPECT_FALSE(panels.Has("Tab/Chat"));
        // At the right edge: the window starts 50 s and one item spacing from it.
        EXPECT_NEAR(ContainerRect().Min.x, c.width - 50 * panels.ui().m_uiScale - Spacing(0), 1);

        panels.Click("Tab/Open");
        panels.Frames(2);
        EXPECT_TRUE(panels.ui().m_tabExpanded);
        EXPECT_FLOAT_EQ(panels.ui().m_tabRatio, 0.5f);
        const ImRect rect = ContainerRect();
        if (c.width > c.height) {
            EXPECT_NEAR(rect.Min.x, c.width / 2.0f, 1);
            EXPECT_NEAR(rect.Max.x, c.width - Spacing(0), 1);
        } else {
            EXPECT_NEAR(rect.Min.y, Spacing(1), 1);
            EXPECT_NEAR(rect.GetHeight(), c.height / 2.0f - Spacing(1), 1);
        }
        EXPECT_TRUE(panels.Has("Tab/Chat"));
    }
}

TEST_F(TabContainerAlone, RotationKeepsTheContainersShareOfTheDisplay) {
    OpenToHalf(1200, 680);
    // The split line dragged to 30 % of the width: the container takes 70 %.
    const ImRect half = ContainerRect();
    Drag(panels, ImVec2(half.Min.x + 1, half.GetCenter().y), ImVec2(360, half.GetCenter().y));
    panels.Frames(2);
    ASSERT_NEAR(panels.ui().m_tabRatio, 0.3f, 0.01f);

    panels.Resize(680, 1200);
    EXPECT_NEAR(panels.ui().m_tabRatio, 0.7f, 0.01f);
    EXPECT_NEAR(ContainerRect().GetHeight() / 1200.0f, 0.7f, 0.01f);
    EXPECT_NEAR(ContainerRect().Min.y, Spacing(1), 1);

    panels.Resize(1200, 680);
    EXPECT_NEAR(panels.ui().m_tabRatio, 0.3f, 0.01f);
    EXPECT_NEAR(ContainerRect().Min.x, 360, 12);
    EXPECT_NEAR(ContainerRect().Max.x, 1200 - Spacing(0), 1);
}

TEST_F(TabContainerAlone, ARoomsRequestWhileCollapsedOpensToHalfAndSelectsRoomsOnce) {
    OpenToHalf(1200, 680);
    panels.Click("Tab/Chat");
    panels.Frames(2);
    Collapse();
    ASSERT_FALSE(panels.ui().m_tabExpanded);

    panels.ui().m_selectRoomsTab = true;
    panels.Frames(3);
    EXPECT_TRUE(panels.ui().m_tabExpanded);
    EXPECT_FLOAT_EQ(panels.ui().m_tabRatio, 0.5f);
    EXPECT_TRUE(panels.Has("Tab/Shown/Rooms"));
    EXPECT_FALSE(panels.ui().m_selectRoomsTab);

    // The user's next choice holds.
    panels.Click("Tab/Contacts");
    panels.Frames(4);
    EXPECT_TRUE(panels.Has("Tab/Shown/Contacts"));
    EXPECT_FALSE(panels.Has("Tab/Shown/Rooms"));

    // A request while open selects without resizing.
    panels.ui().m_selectMessagesTab = true;
    panels.Frames(3);
    EXPECT_TRUE(panels.Has("Tab/Shown/Messages"));
    EXPECT_FALSE(panels.ui().m_selectMessagesTab);
    EXPECT_FLOAT_EQ(panels.ui().m_tabRatio, 0.5f);
    panels.Click("Tab/Chat");
    panels.Frames(4);
    EXPECT_TRUE(panels.Has("Tab/Shown/Chat"));
}

// ---------------------------------------------------------------------------------------------
// The background behind every panel.

TEST(Background, TheGlyphChangesEvery510FramesWhenItIsFaintest) {
    apptest::PanelApp panels;
    ASSERT_TRUE(panels.Started());
    panels.SetPanel([&] {
        panels.ui().DrawFullWindow();
        ImGui::End();  // left open for the frame to end
    });
    struct Seen {
        ImVec2 uv;
        ImU32 colour;
    };
    std::vector<Seen> frames;
    for (int i = 0; i < 1100; ++i) {
        panels.Frame();
        ImGuiWindow* window = ImGui::FindWindowByName("FullWindow");
        ASSERT_NE(window, nullptr);
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
        for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
            if (v.uv.x == white.x && v.uv.y == white.y) continue;
            frames.push_back({v.uv, v.col});
            break;
        }
        ASSERT_EQ(frames.size(), static_cast<size_t>(i + 1));
    }
    auto alpha = [](ImU32 colour) { return (colour >> IM_COL32_A_SHIFT) & 0xFF; };
    unsigned faintest = 255;
    for (const Seen& f : frames) faintest = std::min(faintest, alpha(f.colour));
    EXPECT_EQ(faintest, 26u);  // 0.1 of 255, rounded
    std::vector<size_t> changes;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].uv.x == frames[i - 1].uv.x && frames[i].uv.y == frames[i - 1].uv.y)
            continue;
        changes.push_back(i);
        EXPECT_EQ(alpha(frames[i].colour), faintest) << i;
    }
    ASSERT_GE(changes.size(), 2u);
    for (size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(changes[i] - changes[i - 1], 510u);
}

// ---------------------------------------------------------------------------------------------
// Signed in against the local service: the whole frame draws the container.

using TabContainerSession = apptest::PanelSessionFixture;

TEST_F(TabContainerSession, AWaitingTelegramPutsTheDotOnMessages) {
    SignInReady();
    ASSERT_TRUE(FramesUntil([] { return WorldSession::IsTelegramPollArmed(); }));
    // The marker as it stood for the last frames, so the tab bar has laid it out.
    auto settled = [&](bool marker, bool fetch) {
        int frames = 0;
        return FramesUntil([&] {
            if (fetch) WorldSession::FetchWaitingTelegram();
            frames = panels->ui().m_unreadMarker == marker ? frames + 1 : 0;
            return frames >= 5;
        });
    };
    // The service announces its waiting telegram after the login.
    ASSERT_TRUE(settled(true, false));
    EXPECT_TRUE(MessagesTabHasDot());
    EXPECT_FALSE(TabFlags("Chat") & ImGuiTabItemFlags_UnsavedDocument);
    // What the Messages tab does while the dot is on: fetch until nothing waits.
    ASSERT_TRUE(settled(false, true));
    EXPECT_FALSE(MessagesTabHasDot());

    ASSERT_GT(world.NotifyTelegram(), 0);
    ASSERT_TRUE(settled(true, false));
    EXPECT_TRUE(MessagesTabHasDot());
}

// A click as the window system delivers it to a busy program (the pointer's move, the press
// and the release in one go) selects the tab at once, whichever item the pointer left.
TEST_F(TabContainerSession, OneClickSelectsATab) {
    SignInReady();
    ASSERT_TRUE(FramesUntil([&] { return panels->Has("Tab/Shown/Rooms"); }));
    panels->MoveTo(panels->Rect("Tab/Rooms").CentreX(), panels->Rect("Tab/Rooms").CentreY());
    for (const char* tab : {"Chat", "Messages", "Contacts", "Rooms", "Messages"}) {
        panels->QuickClick(std::string("Tab/") + tab);
        EXPECT_TRUE(panels->Has(std::string("Tab/Shown/") + tab)) << tab;
    }
}

TEST_F(TabContainerSession, ThePrivacyBoxesSendTheOwnContactOptions) {
    SignInReady();
    // Once the contact list is in, the session holds the own options the service last gave.
    ASSERT_TRUE(WaitCount(kUniverse, testsupport::kContactChangeMessage, 1));
    ASSERT_TRUE(FramesUntil([] { return WorldSession::CopyContacts().size() == 3; }));
    panels->ui().m_privacyOpen = true;
    panels->Frames(3);
    bool on[3] = {};
    WorldSession::GetPrivacy(&on[0], &on[1], &on[2]);

    // Two-bit fields, 2 on and 1 off: hide status in bits 0-1, hide room in 2-3, confirm
    // contact requests in 12-13.
    auto options = [&on] {
        return (on[0] ? 2 : 1) | ((on[1] ? 2 : 1) << 2) | ((on[2] ? 2 : 1) << 12);
    };
    struct Step {
        const char* box;
        int toggled;  // -1: no privacy option (Auto AFK)
    };
    const Step steps[] = {
        {"Privacy/Hide my status", 0}, {"Privacy/Hide my Room", 1},
        {"Privacy/Confirm Add Contacts", 2}, {"Privacy/Hide my status", 0},
        {"Privacy/Auto AFK", -1},
    };
    size_t count = Received(kUniverse, testsupport::kContactChangeMessage).size();
    for (const Step& step : steps) {
        if (step.toggled >= 0) on[step.toggled] = !on[step.toggled];
        panels->Click(step.box);
        ++count;
        ASSERT_TRUE(WaitCount(kUniverse, testsupport::kContactChangeMessage,
                              static_cast<int>(count)))
            << step.box;
        const auto changes = Received(kUniverse, testsupport::kContactChangeMessage);
        EXPECT_EQ(FieldInt(changes.back(), 76), 0) << step.box;
        EXPECT_EQ(FieldInt(changes.back(), 77), options()) << step.box;
    }
    EXPECT_FALSE(panels->ui().m_autoAway);
    bool now[3] = {};
    WorldSession::GetPrivacy(&now[0], &now[1], &now[2]);
    EXPECT_EQ(now[0], on[0]);
    EXPECT_EQ(now[1], on[1]);
    EXPECT_EQ(now[2], on[2]);
}

}  // namespace
