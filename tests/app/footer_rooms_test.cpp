// The footer (talk button, headset/freehand, meters, unread button, blinking status, tooltips)
// over a voice client on recording ports, and the rooms tab, alone and against the local
// service's rooms.
#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "app/UiState.h"
#include "state/AppState.h"
#include "tests/support/platform/ClockFake.h"
#include "tests/app/DrawnItems.h"
#include "tests/app/PanelHarness.h"
#include "tests/app/PanelSession.h"
#include "tests/voice/VoiceClientFakes.h"
#include "voice/AudioEngine.h"
#include "voice/VoiceClient.h"
#include "world/session/WorldSession.h"

namespace {

using apptest::NoBlanks;
using apptest::Packed;
using apptest::TextIn;

constexpr ImWchar kMicrophone = 0xF130;
constexpr ImWchar kMicrophoneOff = 0xF131;
constexpr ImWchar kHeadset = 0xF025;
constexpr ImWchar kLoudspeaker = 0xE977;

// The colours of one glyph drawn in the item.
std::vector<ImU32> ColoursOf(apptest::PanelApp& panels, const std::string& item, ImWchar glyph) {
    std::vector<ImU32> colours;
    const ImWchar drawn = apptest::DrawnAs(panels.ui().m_textFont, glyph);
    for (const apptest::DrawnGlyph& g : apptest::GlyphsIn(panels.Rect(item)))
        if (g.codePoint == drawn) colours.push_back(g.colour);
    return colours;
}

using FooterSession = apptest::PanelSessionFixture;

class FooterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(panels.Started());
        VoiceClient::SetPorts(&world, &engine);
        AppState::SetOwnName("Alice");
        AppState::SetWorldName("Garden");
        VoiceClient::Init(VoiceClient::GetVoiceClient(), nullptr);
        voice::g_freehandMode = false;
        panels.SetPanel([this] {
            panels.ui().m_lastFrameMs = clock.MonotonicMs();
            panels.ui().DrawFooter(false);
        });
        panels.Frames(2);
    }
    void TearDown() override {
        panels.SetPanel(nullptr);
        VoiceClient::Shutdown(VoiceClient::GetVoiceClient());
        VoiceClient::SetPorts(nullptr, nullptr);
    }

    void Deliver(uint8_t type, int32_t code, int32_t from, int32_t to,
                 const std::string& payload = "") {
        voicetest::Deliver(type, code, from, to, payload);
    }
    // Own session 5 in channel 7 with Bob (6); `users` gives each one's flags (16: may talk).
    void Join(int32_t permissions, const std::string& users) {
        Deliver(6, permissions, -7, 5);
        Deliver(17, 1, permissions, 0);
        Deliver(244, 0, 0, 0, users);
        Deliver(241, 0, 0, 0, "7=2|5|0~Garden;");
        world.TakeSent();
        engine.TakeCalls();
    }
    std::string Status() {
        return panels.Has("Footer/Status") ? TextIn(panels.Rect("Footer/Status")) : "";
    }

    platform::ScopedFakeClock clock;  // 1000000 ms: a whole number of blink periods
    voicetest::FakeWorld world;
    voicetest::FakeEngine engine;
    apptest::PanelApp panels;
};

// The talk button's three faces, what a click on each does, and the status each sets.
TEST_F(FooterTest, TalkButtonFollowsTheTalkState) {
    const ImU32 green = Packed(0, 0.9f, 0, 1), red = Packed(0.85f, 0, 0, 1),
                grey = Packed(0.5f, 0.5f, 0.5f, 1);
    struct Case {
        const char* name;
        int32_t permissions;
        const char* users;
        bool talkingAfterClick;
    };
    const Case cases[] = {
        {"allowed", 0x03, "5=16~Alice;6=16~Bob;", true},
        {"moderator", 0x03, "5=8~Alice;6=16~Bob;", true},
        {"moderated", 0x03, "5=0~Alice;6=16~Bob;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Join(c.permissions, c.users);
        panels.Frame();
        const bool allowed = c.talkingAfterClick;
        EXPECT_EQ(ColoursOf(panels, "Footer/Talk", kMicrophoneOff),
                  std::vector<ImU32>{allowed ? red : grey});
        EXPECT_EQ(Status(), NoBlanks(allowed ? "Microfone off" : "Moderated"));

        panels.Click("Footer/Talk");
        EXPECT_EQ(VoiceClient::IsTalking(nullptr), c.talkingAfterClick);
        if (!allowed) {
            EXPECT_TRUE(world.TakeSent().empty()) << "the grey button does nothing";
            continue;
        }
        panels.Frame();
        EXPECT_EQ(ColoursOf(panels, "Footer/Talk", kMicrophone), std::vector<ImU32>{green});
        EXPECT_EQ(Status(), "");
        panels.Click("Footer/Talk");
        EXPECT_FALSE(VoiceClient::IsTalking(nullptr));
    }
}

// The status blinks over 2.5 s: white in the first half, red in the second.
TEST_F(FooterTest, StatusBlinksRedInTheSecondHalfOfEachPeriod) {
    Join(0x03, "5=0~Alice;6=16~Bob;");
    const ImU32 white = Packed(1, 1, 1, 1), red = Packed(1, 0, 0, 1);
    struct Case {
        uint64_t intoPeriod;
        ImU32 colour;
    };
    const Case cases[] = {{0, white},   {1250, white}, {1251, red}, {1400, red},
                          {2499, red},  {2500, white}, {3000, white}, {3800, red}};
    const uint64_t start = clock.MonotonicMs();
    ASSERT_EQ(start % 2500, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intoPeriod);
        clock.AdvanceMs(start + c.intoPeriod - clock.MonotonicMs());
        panels.Frame();
        const auto glyphs = apptest::GlyphsIn(panels.Rect("Footer/Status"));
        ASSERT_FALSE(glyphs.empty());
        for (const auto& g : glyphs) EXPECT_EQ(g.colour, c.colour);
    }
}

// The switch shows the mode it is in; a click changes the engine's mode and says so in that
// frame.
TEST_F(FooterTest, HeadsetFreehandSwitch) {
    Join(0x03, "5=16~Alice;6=16~Bob;");
    panels.Frame();
    EXPECT_FALSE(panels.Has("Footer/Freehand"));
    EXPECT_EQ(ColoursOf(panels, "Footer/Headset", kHeadset).size(), 1u);

    panels.Click("Footer/Headset");
    EXPECT_EQ(Status(), NoBlanks("Switching ..."));
    EXPECT_TRUE(voice::g_freehandMode.load());
    const auto calls = engine.TakeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Reopen"), calls.end());

    panels.Frame();
    EXPECT_EQ(Status(), NoBlanks("Microfone off"));
    EXPECT_EQ(ColoursOf(panels, "Footer/Freehand", kLoudspeaker).size(), 1u);
    panels.Click("Footer/Freehand");
    EXPECT_FALSE(voice::g_freehandMode.load());
}

// The meters: bars from the bottom-right corner, as long as the peak meter, the capture one
// only while talking and only with both readings above 0.
TEST_F(FooterTest, LevelMetersFollowTheEngine) {
    Join(0x03, "5=16~Alice;6=16~Bob;");
    const ImU32 left = Packed(0, 1, 0.3f, 0.2f), right = Packed(1, 1, 0, 0.75f);
    // 1200 x 680 at scale 1: bars start at x 952, capture at y 639.5, playback at 647.5. A peak
    // of 3277 is 20 dB under full scale: 2/3 of 238 pixels.
    struct Case {
        const char* name;
        bool talking;
        int captureRms, capturePeak, playbackRms, playbackPeak;
        std::vector<std::pair<float, float>> bars;  // (y, length)
    };
    const Case cases[] = {
        {"quiet", false, 0, 0, 0, 0, {}},
        {"not talking", false, 3000, 32767, 0, 0, {}},
        {"talking", true, 3000, 32767, 0, 0, {{639.5f, 238}}},
        {"talking, no peak", true, 3000, 0, 0, 0, {}},
        {"talking, no rms", true, 0, 32767, 0, 0, {}},
        {"playback", false, 0, 0, 100, 3277, {{647.5f, 158.67f}}},
        {"both", true, 500, 3277, 100, 32767, {{639.5f, 158.67f}, {647.5f, 238}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.talking != VoiceClient::IsTalking(nullptr)) panels.Click("Footer/Talk");
        ASSERT_EQ(VoiceClient::IsTalking(nullptr), c.talking);
        engine.captureRms = c.captureRms;
        engine.capturePeak = c.capturePeak;
        engine.playbackRms = c.playbackRms;
        engine.playbackPeak = c.playbackPeak;
        panels.Frame();
        const auto bars = apptest::GradientBars(left, right);
        ASSERT_EQ(bars.size(), c.bars.size());
        for (size_t i = 0; i < bars.size(); ++i) {
            EXPECT_FLOAT_EQ(bars[i].x, 952);
            EXPECT_FLOAT_EQ(bars[i].y, c.bars[i].first);
            EXPECT_NEAR(bars[i].length, c.bars[i].second, 0.05);
        }
    }
}

// A hovered button shows its tooltip for 1.5 s of the frame clock from the first hovered frame.
TEST_F(FooterTest, TooltipShowsForOneAndAHalfSeconds) {
    panels.ui().m_tooltipDeadline = 0;
    const uint64_t start = clock.MonotonicMs();
    const auto rect = panels.Rect("Footer/Talk");
    panels.MoveTo(rect.CentreX(), rect.CentreY());
    EXPECT_EQ(panels.ui().m_tooltipDeadline, start + 1500);
    panels.Frame();  // a tooltip's first frame only sizes it
    EXPECT_NE(TextIn().find("Start/StopTalking"), std::string::npos);
    clock.AdvanceMs(1499);
    panels.Frame();
    EXPECT_NE(TextIn().find("Start/StopTalking"), std::string::npos);
    clock.AdvanceMs(1);
    panels.Frame();
    EXPECT_EQ(TextIn().find("Start/StopTalking"), std::string::npos);
    EXPECT_EQ(panels.ui().m_tooltipDeadline, start + 1500) << "the frame clears it, not the footer";
}

// The unread button is there only while telegrams wait unread, and leads to the messages tab.
TEST_F(FooterTest, UnreadButtonSelectsTheMessagesTab) {
    panels.ui().m_unreadMarker = false;
    panels.ui().m_selectMessagesTab = false;
    panels.Frame();
    EXPECT_FALSE(panels.Has("Footer/Unread"));
    panels.ui().m_unreadMarker = true;
    panels.Frame();
    ASSERT_TRUE(panels.Has("Footer/Unread"));
    panels.Click("Footer/Unread");
    EXPECT_TRUE(panels.ui().m_selectMessagesTab);
}

// In the whole frame once voice ready, the footer is the band along the bottom of the window,
// under the full-window background, and its buttons take clicks.
TEST_F(FooterSession, DrawnAtTheBottomOnceVoiceReady) {
    SignInReady();
    ASSERT_TRUE(FramesUntil([this] { return panels->Has("Footer/Talk"); }));
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    for (const char* item : {"Footer/Talk", "Footer/Headset", "Footer/SharingSettings",
                             "Footer/AudioSettings"}) {
        SCOPED_TRACE(item);
        const auto rect = panels->Rect(item);
        EXPECT_GT(rect.y0, display.y * 0.8f);
        EXPECT_LE(rect.y1, display.y);
        EXPECT_FLOAT_EQ(rect.y1 - rect.y0, 60);  // 60 at scale 1
    }
    panels->Click("Footer/AudioSettings");
    EXPECT_TRUE(FramesUntil([this] { return panels->Has("Audio/Background"); }));
}

// ---- rooms ----

class RoomsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(panels.Started());
        WorldSession::ResetForTesting();
        VoiceClient::ClearUserTables();
        panels.SetPanel([this] { panels.ui().DrawGroupList(); });
    }
    void TearDown() override {
        panels.SetPanel(nullptr);
        VoiceClient::ClearUserTables();
        WorldSession::ResetForTesting();
    }
    std::string RowText(const std::string& name) {
        return TextIn(panels.Rect("Rooms/Row/" + name));
    }

    apptest::PanelApp panels;
};

// Room names of the relay's instances "<world> <hex>": instance 0 is listed under its own name
// and joins the world, other instances are hidden; only a whole last word of hex digits is an
// instance number.
TEST_F(RoomsTest, InstanceSuffixes) {
    struct Case {
        const char* room;
        bool listed;
    };
    const Case cases[] = {
        {"Lobby 2a", false},         // 0x2a: a private instance
        {"Lobby 0", true},           // the world Lobby's own room
        {"Hall 00", true},
        {"Den ff", false},
        {"Lobby 2x", true},          // not a number
        {"Lobby 2a3g", true},        // hex digits, then not
        {"Big 123456789", true},     // nine digits: no 32-bit number
        {"Plain", true},
        {"My Cafe", false},          // unknown to the world list: instance 0xCAFE of "My"
        {"Q", false},                // too short
        {"A##B 0", true},            // "##" in a name is text
        {"Bell\a\x1b[2J 0", true},  // control characters are not drawn
    };
    std::string payload;
    int id = 100;
    for (const Case& c : cases) payload += std::to_string(id++) + "=3|0|0~" + c.room + ";";
    VoiceClient::ParseRoomList(payload.c_str(), 241);
    panels.Frames(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        ASSERT_EQ(panels.Has(std::string("Rooms/Row/") + c.room), c.listed);
    }
    EXPECT_EQ(RowText("Lobby 0"), "Lobby0");
    EXPECT_EQ(RowText("A##B 0"), "A##B0");
    EXPECT_EQ(RowText("Bell\a\x1b[2J 0"), "Bell[2J0");
    for (const char* cut : {"Lobby", "Hall", "A##B", "My", "Den"})
        EXPECT_FALSE(panels.Has(std::string("Rooms/Row/") + cut)) << cut;

    // In the world Lobby, its instance 0 is the current room: no popup.
    AppState::SetWorldName("Lobby");
    panels.Click("Rooms/Row/Lobby 0");
    panels.Frame();
    EXPECT_FALSE(panels.Has("Rooms/Join"));

    // From elsewhere, joining it joins the world.
    AppState::SetWorldName("Plain");
    panels.Click("Rooms/Row/Lobby 0");
    panels.Frame();  // a popup's first frame only sizes it
    ASSERT_TRUE(panels.Has("Rooms/Join"));
    EXPECT_EQ(TextIn(panels.Rect("Rooms/Join"), apptest::TopPopupDrawList()), "JoinLobby0");
    panels.Click("Rooms/Join");
    EXPECT_EQ(AppState::WorldName(), "Lobby");
    panels.Frame();
    EXPECT_FALSE(panels.Has("Rooms/Join"));
}

// Each row: the room glyph, the rating label (blank for a room the world list does not know),
// "mod" for a moderated room, the member count; the current room's row opens no popup.
TEST_F(RoomsTest, RowsShowModerationAndMembersAndTheCurrentRoomOpensNothing) {
    VoiceClient::ParseRoomList("1=4|16|0~Stage;2=12|5|0~Cafe;", 241);
    AppState::SetWorldName("Cafe");
    panels.Frames(2);
    const ImU32 grey = Packed(0.5f, 0.5f, 0.5f, 1);
    EXPECT_EQ(TextIn(panels.Rect("Rooms/Mod/Stage")), "mod");
    for (const auto& g : apptest::GlyphsIn(panels.Rect("Rooms/Mod/Stage")))
        EXPECT_EQ(g.colour, grey);
    EXPECT_EQ(TextIn(panels.Rect("Rooms/Mod/Cafe")), "");
    EXPECT_EQ(TextIn(panels.Rect("Rooms/Rating/Stage")), "");
    EXPECT_EQ(TextIn(panels.Rect("Rooms/Count/Stage")), "4");
    EXPECT_EQ(TextIn(panels.Rect("Rooms/Count/Cafe")), "12");

    panels.Click("Rooms/Row/Cafe");
    EXPECT_FALSE(panels.Has("Rooms/Join"));
    panels.Click("Rooms/Row/Stage");
    EXPECT_TRUE(panels.Has("Rooms/Join"));

    VoiceClient::ClearUserTables();
    panels.Frame();
    EXPECT_FALSE(panels.Has("Rooms/Row/Stage")) << "nothing is drawn without rooms";
}

// Against the local service's room list: the status and rating filter, the labels, the status
// colour, a world name ending in hex letters, and a join the service sees.
using RoomsSession = apptest::PanelSessionFixture;

TEST_F(RoomsSession, RoomListFilterLabelsAndJoin) {
    world.Edit([](localservice::SessionScenario& s) {
        localservice::SessionRoom closed;
        closed.name = "Closed";
        closed.status = 4;
        s.rooms.push_back(closed);
        localservice::SessionRoom cafe;
        cafe.name = "My Cafe";
        cafe.rating = 1;
        s.rooms.push_back(cafe);
    });
    VoiceClient::ClearUserTables();
    SignInReady();
    ASSERT_TRUE(FramesUntil([] { return WorldSession::GetWorldRating("My Cafe") == 1; }));
    // The service rates Garden 1, Library 2, Harbour 3, Attic 4, Cellar 5; Silent has status 2.
    VoiceClient::ParseRoomList(
        "1=2|5|0~VXWelcome;2=1|5|0~Garden 0;3=1|21|0~Library;4=1|5|0~Harbour;5=1|5|0~Attic;"
        "6=1|5|0~Cellar;7=1|5|0~Silent;8=1|5|0~Closed;9=1|5|0~My Cafe;10=1|5|0~Nowhere;"
        "11=1|5|0~Garden 3;",
        241);
    panels->SetPanel([this] { panels->ui().DrawGroupList(); });
    panels->Frames(2);

    const ImU32 grey = Packed(0.5f, 0.5f, 0.5f, 1), dark = Packed(0.25f, 0.25f, 0.25f, 1),
                green = Packed(0, 0.66f, 0, 1);
    struct Case {
        const char* room;
        const char* label;  // nullptr: not listed
        ImU32 glyphColour;
    };
    const Case cases[] = {
        {"VXWelcome", "G", green}, {"Garden 0", "PG", green}, {"Library", "13", green},
        {"Harbour", nullptr, 0},   {"Attic", nullptr, 0},   {"Cellar", nullptr, 0},
        {"Silent", "G", grey},     {"Closed", nullptr, 0},  {"My Cafe", "PG", green},
        {"Nowhere", "", grey},
    };
    const ImWchar room = apptest::DrawnAs(panels->ui().m_textFont, 0xF0AC);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        const std::string row = std::string("Rooms/Row/") + c.room;
        ASSERT_EQ(panels->Has(row), c.label != nullptr);
        if (!c.label) continue;
        EXPECT_EQ(TextIn(panels->Rect(std::string("Rooms/Rating/") + c.room)), c.label);
        // The rating label's colour, and the glyph's on the row's line.
        const auto ratingRect = panels->Rect(std::string("Rooms/Rating/") + c.room);
        for (const auto& g : apptest::GlyphsIn(ratingRect))
            EXPECT_EQ(g.colour, *c.label ? grey : dark);
        ui_probe::ItemRect line = ratingRect;
        line.x0 = 0;
        std::vector<ImU32> glyphColours;
        for (const auto& g : apptest::GlyphsIn(line))
            if (g.codePoint == room) glyphColours.push_back(g.colour);
        EXPECT_EQ(glyphColours, std::vector<ImU32>{c.glyphColour});
    }
    EXPECT_EQ(TextIn(panels->Rect("Rooms/Mod/Library")), "mod");

    // Joining "Garden 0" asks the universe for the world Garden and enters it.
    const size_t asked = Received(localservice::kUniverse, testsupport::kWorldAddressMessage).size();
    panels->Click("Rooms/Row/Garden 0");
    panels->Click("Rooms/Join");
    ASSERT_TRUE(FramesUntil([&] {
        return Received(localservice::kUniverse, testsupport::kWorldAddressMessage).size() > asked;
    }));
    const auto requests = Received(localservice::kUniverse, testsupport::kWorldAddressMessage);
    EXPECT_EQ(testsupport::FieldText(requests.back(), 88), "Garden");
    EXPECT_TRUE(FramesUntil([] {
        return WorldSession::State() == WS_VOICE_READY && AppState::WorldName() == "Garden";
    }));
    panels->SetPanel(nullptr);
    VoiceClient::ClearUserTables();
}

}  // namespace
