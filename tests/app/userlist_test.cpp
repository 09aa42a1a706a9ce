// The user list: tile order and sizes, the greeting, names as text, the contact popup and the
// mute toggle, and the shared screens: frames into textures, their expiry on the test clock, and
// the presentations window. Voice users come from the voice client's own tables, fed with
// control messages through recording ports; contacts from the local service's session world.
#include "app/UserList.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "state/AppState.h"
#include "state/FrameStore.h"
#include "tests/app/DrawnItems.h"
#include "tests/app/PanelHarness.h"
#include "tests/app/PanelSession.h"
#include "tests/voice/VoiceClientFakes.h"
#include "voice/VoiceClient.h"
#include "world/session/SessionData.h"
#include "world/session/SessionGlobals.h"

namespace {

using apptest::PanelApp;
using ui_probe::ItemRect;

constexpr int32_t kAlice = 5;  // the own session
constexpr int32_t kBob = 6;
constexpr int32_t kChannel = 7;

// The voice client on recording ports, joined to the room "Garden" as Alice.
class VoiceRig {
public:
    VoiceRig() {
        VoiceClient::SetPorts(&world, &engine);
        AppState::SetOwnName("Alice");
        AppState::SetWorldName("Garden");
        VoiceClient::Init(VoiceClient::GetVoiceClient(), nullptr);
        Deliver(6, 0x1F, -kChannel, kAlice);  // identity
        Deliver(17, 1, 0x1F, 0);              // joined
        Deliver(241, 0, 0, 0, "7=2|5|0~Garden;");
        world.TakeSent();
    }
    ~VoiceRig() {
        VoiceClient::Shutdown(VoiceClient::GetVoiceClient());
        VoiceClient::SetPorts(nullptr, nullptr);
    }
    void Deliver(uint8_t type, int32_t code, int32_t from, int32_t to,
                 const std::string& payload = "") {
        voicetest::Deliver(type, code, from, to, payload);
    }
    // A full user list: "session=flags~name;" entries (flags 16 may talk, 18 talking, 20 muted,
    // 0 no voice).
    void Users(const std::string& list) { Deliver(244, 0, 0, 0, list); }
    // Changed entries only.
    void Update(const std::string& list) { Deliver(243, 0, 0, 0, list); }

    voicetest::FakeWorld world;
    voicetest::FakeEngine engine;
};

std::vector<uint8_t> Pixels(int w, int h, uint8_t value) {
    return std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, value);
}

void Store(int32_t session, int w, int h, uint8_t value) {
    const std::vector<uint8_t> pixels = Pixels(w, h, value);
    StoreDecodedFrame(session, w, h, pixels.data());
}

// The one glyph drawn in an item (code point 0 when there is not exactly one) and its colour.
struct Icon {
    ImWchar glyph = 0;
    ImU32 colour = 0;
    bool operator==(const Icon&) const = default;
};
void PrintTo(const Icon& icon, std::ostream* os) {
    *os << "U+" << std::hex << icon.glyph << " colour " << icon.colour << std::dec;
}
Icon IconIn(const ItemRect& rect) {
    // A glyph drawn larger than the line (the presentation marker) reaches further above it.
    const std::vector<apptest::DrawnGlyph> glyphs =
        apptest::GlyphsIn(ItemRect{rect.x0, rect.y0 - 3, rect.x1, rect.y1});
    if (glyphs.size() != 1) return {};
    return {glyphs[0].codePoint, glyphs[0].colour};
}
// The expected icon: a glyph of the text font in a colour given as 0..1 values.
Icon Expected(ImWchar codePoint, float r, float g, float b) {
    return {apptest::DrawnAs(ImGui::GetIO().Fonts->Fonts[0], codePoint),
            apptest::Packed(r, g, b, 1)};
}
// The text drawn in one colour in an item.
std::string TextInColour(const ItemRect& rect, ImU32 colour) {
    std::string text;
    for (const apptest::DrawnGlyph& glyph : apptest::GlyphsIn(rect)) {
        if (glyph.colour != colour) continue;
        char utf8[5] = {};
        ImTextCharToUtf8(utf8, glyph.codePoint);
        text += utf8;
    }
    return text;
}

constexpr ImWchar kUserGlyph = 0xF007;
constexpr ImWchar kMicGlyph = 0xF130;
constexpr ImWchar kMicOffGlyph = 0xF131;
constexpr ImWchar kPresentationGlyph = 0xF1E7;

// The rectangles drawn with a texture in the last frame.
std::vector<ItemRect> ImageRects(void* texture) {
    std::vector<ItemRect> rects;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.TextureId != texture || cmd.ElemCount == 0) continue;
            ItemRect r{1e9f, 1e9f, -1e9f, -1e9f};
            for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
                const ImDrawVert& v = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[i]];
                r.x0 = std::min(r.x0, v.pos.x);
                r.y0 = std::min(r.y0, v.pos.y);
                r.x1 = std::max(r.x1, v.pos.x);
                r.y1 = std::max(r.y1, v.pos.y);
            }
            rects.push_back(r);
        }
    }
    return rects;
}

// Names of the tiles drawn, in reading order (rows top to bottom, left to right).
std::vector<std::string> TileOrder() {
    std::vector<std::pair<ItemRect, std::string>> tiles;
    const std::string prefix = "Users/Tile/";
    for (const auto& [name, rect] : ui_probe::Items())
        if (name.rfind(prefix, 0) == 0) tiles.emplace_back(rect, name.substr(prefix.size()));
    std::sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) {
        return a.first.y0 != b.first.y0 ? a.first.y0 < b.first.y0 : a.first.x0 < b.first.x0;
    });
    std::vector<std::string> names;
    for (const auto& tile : tiles)
        names.push_back(tile.second);
    return names;
}

class UserList : public ::testing::Test {
protected:
    void SetUp() override {
        DrainDecodedFrames(nullptr);
        WorldSession::ResetForTesting();  // no contacts left from a session test before
        ASSERT_TRUE(panels.Started());
        panels.ui().m_tabRatio = 1;  // landscape, tab container collapsed
        DrawAlone();
    }
    void TearDown() override { DrainDecodedFrames(nullptr); }

    void DrawAlone() {
        panels.SetPanel([this] { panels.ui().DrawUserlist(dirty); });
    }
    // A new display size, laid out by whole frames, then the user list alone again.
    void Resize(int w, int h) {
        panels.SetPanel(nullptr);
        panels.Resize(w, h);
        DrawAlone();
        dirty = true;
        panels.Frames(2);
        dirty = false;
    }
    // A click where nothing is: closes an open popup.
    void Dismiss() { panels.ClickAt(2, 2); }
    apptest::FakeApp& app() { return panels.app(); }
    void* Texture(const std::string& name, int32_t* w = nullptr, int32_t* h = nullptr) {
        return app().FindTexture(name, w, h);
    }
    bool PresentationsShown() {
        ImGuiWindow* window = ImGui::FindWindowByName("Presentations");
        return window && window->WasActive;
    }

    platform::ScopedFakeClock clock;
    VoiceRig voice;
    PanelApp panels;
    bool dirty = false;
};

TEST(UserlistOrder, LessComparesClassThenNameWithoutOneStar) {
    struct Row {
        UserlistEntry a, b;
        bool less;
    };
    const Row rows[] = {
        {{"Zed", 2, 0}, {"Amy", 3, 1}, true},  // class first
        {{"Amy", 2, 1}, {"Zed", 3, 0}, false},
        {{"Amy", 2, 1}, {"Bob", 3, 1}, true},    // then the name
        {{"*Bob", 2, 1}, {"Amy", 3, 1}, false},  // "*" ignored
        {{"*Amy", 2, 1}, {"Bob", 3, 1}, true},
        {{"**Amy", 2, 1}, {"*Bob", 3, 1}, true},  // only one "*": "*Amy" < "Bob"
        {{"Ann", 2, 1}, {"Anna", 3, 1}, true},    // a common prefix: shorter first
        {{"Anna", 2, 1}, {"Ann", 3, 1}, false},
        {{"zed", 2, 1}, {"\xC3\xA9mile", 3, 1}, true},  // bytewise: 'z' (0x7A) < 0xC3
        {{"Zed", 2, 1}, {"amy", 3, 1}, true},           // 'Z' (0x5A) < 'a' (0x61)
        {{"Amy", 2, 1}, {"*Amy", 3, 1}, false},         // equal names: neither first
        {{"*Amy", 2, 1}, {"Amy", 3, 1}, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(UserlistLess(row.a, row.b), row.less) << row.a.name << " " << row.b.name;
}

// Talking users first, then by icon (idle, no voice, muted), users without an icon last; the
// relay's session 1 and bracketed names are not tiled; four tiles of 293 x 165 to a row at
// 1200 x 680.
TEST_F(UserList, TilesInSortOrderFourToARowAtTheReferenceSize) {
    voice.Users(
        "5=16~Alice;6=16~Bob;8=18~Zed;9=0~Ann;10=20~Carl;11=16~*Aaron;12=18~[Bot];1=18~Relay;"
        "13=16~Dora;");
    VoiceClient::SetUserName(14, "Eve");  // in voice without an icon
    panels.Frames(2);
    const std::vector<std::string> expected = {"Zed",  "*Aaron", "Alice", "Bob",
                                               "Dora", "Ann",    "Carl",  "Eve"};
    EXPECT_EQ(TileOrder(), expected);

    const ItemRect first = panels.Rect("Users/Tile/Zed");
    const ItemRect second = panels.Rect("Users/Tile/*Aaron");
    const ItemRect fifth = panels.Rect("Users/Tile/Dora");
    EXPECT_FLOAT_EQ(first.x1 - first.x0, 293);
    EXPECT_FLOAT_EQ(first.y1 - first.y0, 165);
    EXPECT_FLOAT_EQ(second.x0, first.x1 + 3);  // 3 pixels between tiles
    EXPECT_FLOAT_EQ(second.y0, first.y0);
    EXPECT_FLOAT_EQ(fifth.x0, first.x0);  // a new row
    EXPECT_GT(fifth.y0, first.y1);

    // The greeting: the room and the own name, drawn as one text.
    const ItemRect welcome = panels.Rect("Users/Welcome");
    EXPECT_EQ(apptest::NoBlanks(apptest::TextIn(welcome)), "WelcometoGarden,Alice");
}

// Tile size and columns for other displays and split lines (values worked out apart from the
// code: t = max(240 s, (W - scrollbar) / 4), tiles t x 9/16 t rounded, columns in W x ratio).
TEST_F(UserList, TileSizeAndColumnsFollowTheDisplay) {
    voice.Users("5=16~Alice;6=16~Bob;8=16~Carol;9=16~Dave;10=16~Erin;");
    struct Row {
        int w, h;
        float ratio;
        float tileW, tileH, gap;
        int columns;
    };
    const Row rows[] = {
        {1200, 680, 0.5f, 293, 165, 3, 2},
        {680, 1200, 0.0f, 240, 135, 3, 2},
        {1600, 900, 1.0f, 391, 220, 3, 4},  // 3 x 1.331, on whole pixels
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
        Resize(row.w, row.h);
        panels.ui().m_tabRatio = row.ratio;
        panels.Frames(2);
        const std::vector<std::string> order = TileOrder();
        ASSERT_EQ(order.size(), 5u);
        std::vector<ItemRect> tiles;
        for (const std::string& name : order)
            tiles.push_back(panels.Rect("Users/Tile/" + name));
        EXPECT_FLOAT_EQ(tiles[0].x1 - tiles[0].x0, row.tileW);
        EXPECT_FLOAT_EQ(tiles[0].y1 - tiles[0].y0, row.tileH);
        EXPECT_NEAR(tiles[1].x0 - tiles[0].x1, row.gap, 0.01);
        for (int i = 1; i < 5; ++i) {
            const bool newRow = i % row.columns == 0;
            EXPECT_EQ(tiles[i].y0 > tiles[i - 1].y0, newRow) << i;
        }
    }
}

// The microphone shows the user's icon and toggles this user's mute of them; the own tile has
// no toggle.
TEST_F(UserList, MicrophoneShowsTheIconAndTogglesMute) {
    voice.Users("5=16~Alice;6=18~Bob;8=16~Carol;");
    panels.Frames(2);
    EXPECT_EQ(IconIn(panels.Rect("Users/Mic/Bob")), Expected(kMicGlyph, 0, 1, 0));
    EXPECT_EQ(IconIn(panels.Rect("Users/Mic/Carol")), Expected(kMicGlyph, 0.5f, 0.5f, 0.5f));

    struct Step {
        std::string click;
        voicetest::Sent sent;  // type 16, code 128 mute / 129 unmute, from us to them
        int32_t icon;
        Icon shown;
    };
    const Step steps[] = {
        {"Carol",
         {16, 128, kAlice, 8, ""},
         VoiceClient::USER_ICON_MUTED,
         Expected(kMicOffGlyph, 1, 0, 0)},
        {"Carol",
         {16, 129, kAlice, 8, ""},
         VoiceClient::USER_ICON_IDLE,
         Expected(kMicGlyph, 0.5f, 0.5f, 0.5f)},
        {"Bob",
         {16, 128, kAlice, kBob, ""},
         VoiceClient::USER_ICON_MUTED,
         Expected(kMicOffGlyph, 1, 0, 0)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.click);
        panels.Click("Users/Mic/" + step.click);
        panels.Frame();
        EXPECT_EQ(voice.world.TakeSent(), std::vector<voicetest::Sent>{step.sent});
        const int32_t session = step.click == "Bob" ? kBob : 8;
        EXPECT_EQ(VoiceClient::GetUserState(session), step.icon);
        EXPECT_EQ(IconIn(panels.Rect("Users/Mic/" + step.click)), step.shown);
    }
    // The own microphone is only a glyph: a click there opens the tile's popup, mutes nobody.
    panels.Click("Users/Mic/Alice");
    EXPECT_TRUE(voice.world.TakeSent().empty());
    EXPECT_TRUE(panels.Has("Users/Popup/Alice"));
}

// Names are text: "##", "###" and "%" in a name are shown whole and never change which tile or
// popup is which.
TEST_F(UserList, NamesAreShownWholeAndTilesKeyedBySession) {
    const std::string odd = "A##b%s%n";
    voice.Users("5=16~Alice;6=16~" + odd + ";8=16~Kim###same;9=16~Lee###same;");
    panels.Frames(2);
    // White over a dark grey shadow, both whole.
    const ItemRect name = panels.Rect("Users/Name/" + odd);
    EXPECT_EQ(TextInColour(name, apptest::Packed(1, 1, 1, 1)), odd);
    EXPECT_EQ(TextInColour(name, IM_COL32(0x44, 0x44, 0x44, 0xFF)), odd);
    EXPECT_EQ(TileOrder().size(), 4u);

    panels.Click("Users/Tile/Lee###same");
    EXPECT_TRUE(panels.Has("Users/Popup/Lee###same"));
    EXPECT_FALSE(panels.Has("Users/Popup/Kim###same"));
    Dismiss();
    panels.Click("Users/Tile/" + odd);
    EXPECT_TRUE(panels.Has("Users/Popup/" + odd));
}

// Others' names (and the world's) are drawn as text wherever they show: control characters
// left out, "##" and what follows kept, on the tiles, in the popup, the greeting and the
// presenters' tabs.
TEST_F(UserList, HostileNamesAreDrawnAsTextEverywhere) {
    const std::string eve = "Eve\x1b[2J\r\nX##y%s";
    AppState::SetWorldName("Gar\x07" "den");
    voice.Users("5=16~Alice;6=18~Pat##1\x7f;8=18~Pat##2;9=16~" + eve + ";");
    panels.Frames(2);
    AppState::SetWorldName("Garden");
    EXPECT_EQ(apptest::TextIn(panels.Rect("Users/Welcome")), "WelcometoGarden,Alice");
    const ItemRect name = panels.Rect("Users/Name/" + eve);
    EXPECT_EQ(TextInColour(name, apptest::Packed(1, 1, 1, 1)), "Eve[2JX##y%s");
    EXPECT_EQ(TextInColour(name, IM_COL32(0x44, 0x44, 0x44, 0xFF)), "Eve[2JX##y%s");
    panels.Click("Users/Tile/" + eve);
    panels.Frame();
    ASSERT_TRUE(panels.Has("Users/Popup/" + eve));
    EXPECT_EQ(apptest::TextIn(panels.Rect("Users/Popup/" + eve), apptest::TopPopupDrawList()),
              "Eve[2JX##y%s");
    Dismiss();

    // Two presenters whose names differ only after "##".
    Store(kBob, 1280, 720, 1);
    Store(8, 1280, 720, 1);
    panels.Frames(3);
    ASSERT_TRUE(PresentationsShown());
    const ImDrawList* presentations = ImGui::FindWindowByName("Presentations")->DrawList;
    const ItemRect first = panels.Rect("Presentations/Tab/Pat##1\x7f");
    const ItemRect second = panels.Rect("Presentations/Tab/Pat##2");
    EXPECT_EQ(apptest::TextIn(first, presentations), "Pat##1");
    EXPECT_EQ(apptest::TextIn(second, presentations), "Pat##2");
    EXPECT_GT(second.x0, first.x1 - 1);  // two tabs, side by side
    // Each tab is as wide as its name, give or take a blank.
    const float width = ImGui::CalcTextSize("Pat##2", nullptr, false).x +
                        2 * ImGui::GetStyle().FramePadding.x;
    EXPECT_NEAR(second.x1 - second.x0, width, ImGui::CalcTextSize(" ").x + 1);
}

// The own tile carries the presentation marker while sharing as a presentation: grey while
// silent, red while talking (the screen goes out).
TEST_F(UserList, OwnTileMarksAPresentationShare) {
    voice.Users("5=16~Alice;6=16~Bob;");
    panels.Frames(2);
    EXPECT_FALSE(panels.Has("Users/Presenting/Alice"));
    panels.ui().m_captureMode = 1;
    panels.Frame();
    EXPECT_EQ(IconIn(panels.Rect("Users/Presenting/Alice")),
              Expected(kPresentationGlyph, 0.5f, 0.5f, 0.5f));
    ASSERT_EQ(VoiceClient::StartTalk(VoiceClient::GetVoiceClient()), 0);
    panels.Frame();
    EXPECT_EQ(IconIn(panels.Rect("Users/Presenting/Alice")), Expected(kPresentationGlyph, 1, 0, 0));
    EXPECT_FALSE(panels.Has("Users/Presenting/Bob"));
}

// A popup is open for one tile at a time; a user who leaves with the popup open does not keep
// the other tiles from opening theirs.
TEST_F(UserList, OnePopupAtATime) {
    voice.Users("5=16~Alice;6=16~Bob;8=16~Carol;");
    panels.Frames(2);
    panels.Click("Users/Tile/Bob");
    ASSERT_TRUE(panels.Has("Users/Popup/Bob"));
    EXPECT_TRUE(panels.Has("Users/Menu/Add to Contacts"));
    EXPECT_TRUE(panels.Has("Users/Menu/Block Contact"));
    // A click on another tile only closes the open popup.
    panels.Click("Users/Tile/Carol");
    panels.Frame();
    EXPECT_FALSE(panels.Has("Users/Popup/Carol"));
    EXPECT_FALSE(panels.Has("Users/Popup/Bob"));
    panels.Click("Users/Tile/Carol");
    ASSERT_TRUE(panels.Has("Users/Popup/Carol"));

    // Carol leaves voice while her popup is open.
    voice.Deliver(242, 0, 0, 0, "8=0;");
    panels.Frames(2);
    EXPECT_FALSE(panels.Has("Users/Tile/Carol"));
    panels.Click("Users/Tile/Bob");
    EXPECT_TRUE(panels.Has("Users/Popup/Bob"));

    // The own tile, not a contact: the privacy window and adding oneself.
    Dismiss();
    panels.Click("Users/Tile/Alice");
    ASSERT_TRUE(panels.Has("Users/Popup/Alice"));
    EXPECT_TRUE(panels.Has("Users/Menu/Add to Contacts"));
    panels.Click("Users/Menu/My Privacy");
    EXPECT_TRUE(panels.ui().m_privacyOpen);
    panels.Frame();
    EXPECT_FALSE(panels.Has("Users/Popup/Alice"));
}

// Frames of voice users become textures under the user's name; only the newest of a session
// between two UI frames is uploaded, a new size makes a new texture, a session not in voice is
// dropped, and the store's lock is free while a texture is written.
TEST_F(UserList, NewestFrameOfEachVoiceUserBecomesItsTexture) {
    voice.Users("5=16~Alice;6=18~Bob;");
    panels.Frames(2);
    bool storeLockedDuringUpload = false;
    app().onUpload = [&](const std::string&, int32_t, int32_t) {
        if (!DecodedFrameStoreUnlocked()) storeLockedDuringUpload = true;
    };

    Store(kBob, 352, 198, 1);
    Store(kBob, 352, 198, 2);
    Store(77, 352, 198, 3);  // nobody in voice
    panels.Frame();
    EXPECT_EQ(app().uploads, 1);
    int32_t w = 0, h = 0;
    void* first = Texture("Bob", &w, &h);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 198);
    EXPECT_EQ(app().texturePixels["Bob"], Pixels(352, 198, 2));
    EXPECT_EQ(app().m_textures.size(), 1u);
    EXPECT_EQ(WaitingDecodedFrames(), 0u);
    EXPECT_FALSE(storeLockedDuringUpload);

    // The same size rewrites the texture; another size replaces it.
    Store(kBob, 352, 198, 4);
    panels.Frame();
    EXPECT_EQ(Texture("Bob"), first);
    EXPECT_EQ(app().texturePixels["Bob"], Pixels(352, 198, 4));
    Store(kBob, 320, 180, 5);
    panels.Frame();
    void* second = Texture("Bob", &w, &h);
    EXPECT_NE(second, first);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    EXPECT_EQ(app().uploads, 3);

    // The tile shows the picture over the whole tile width (16:9 in a 293 x 165 tile).
    const std::vector<ItemRect> drawn = ImageRects(second);
    ASSERT_EQ(drawn.size(), 1u);
    const ItemRect tile = panels.Rect("Users/Tile/Bob");
    EXPECT_NEAR(drawn[0].x0, tile.x0, 0.01);
    EXPECT_NEAR(drawn[0].x1, tile.x1, 0.01);
    EXPECT_NEAR((drawn[0].y0 + drawn[0].y1) / 2, (tile.y0 + tile.y1) / 2, 0.01);
}

// A remote user's picture lives while the user talks and frames keep coming: it stays through
// the next second and is gone the one after; a user who stops talking loses it at once. The
// own preview lives while this user talks with sharing on.
TEST_F(UserList, TexturesExpireWithoutUpdatesOrTalk) {
    voice.Users("5=16~Alice;6=18~Bob;8=18~Carol;");
    ASSERT_EQ(VoiceClient::StartTalk(VoiceClient::GetVoiceClient()), 0);
    panels.ui().m_captureEnabled = true;
    clock.AdvanceMs(1000 - clock.WallMs() % 1000);  // the start of a second
    Store(kBob, 352, 198, 1);
    Store(8, 352, 198, 1);
    Store(kAlice, 352, 198, 1);
    panels.Frame();
    ASSERT_NE(Texture("Bob"), nullptr);
    ASSERT_NE(Texture("Alice"), nullptr);

    clock.AdvanceMs(1999);  // still within the second after the last frame
    panels.Frame();
    EXPECT_NE(Texture("Bob"), nullptr);
    voice.Update("8=16~Carol;");  // Carol stops talking
    panels.Frame();
    EXPECT_EQ(Texture("Carol"), nullptr);
    EXPECT_NE(Texture("Alice"), nullptr);
    panels.ui().m_captureEnabled = false;
    panels.Frame();
    EXPECT_EQ(Texture("Alice"), nullptr);

    clock.AdvanceMs(1);  // two seconds on: the stream has stopped
    panels.Frame();
    EXPECT_EQ(Texture("Bob"), nullptr);
    EXPECT_TRUE(app().m_textures.empty());
}

// A still screen is uploaded once: frames with the same bytes keep the texture fed (it outlives
// the one-second expiry) without another upload; a frame that differs is uploaded, and so is one
// whose texture went meanwhile.
TEST_F(UserList, AFrameThatDidNotChangeIsNotUploadedAgain) {
    voice.Users("5=16~Alice;6=18~Bob;");
    panels.Frames(2);
    Store(kBob, 352, 198, 1);
    panels.Frame();
    ASSERT_EQ(app().uploads, 1);
    void* texture = Texture("Bob");
    ASSERT_NE(texture, nullptr);

    for (int second = 0; second < 4; ++second) {
        clock.AdvanceMs(1000);
        Store(kBob, 352, 198, 1);
        panels.Frame();
        panels.Frame();  // a UI frame without a new picture
    }
    EXPECT_EQ(app().uploads, 1);
    EXPECT_EQ(Texture("Bob"), texture);

    Store(kBob, 352, 198, 2);
    panels.Frame();
    EXPECT_EQ(app().uploads, 2);
    EXPECT_EQ(app().texturePixels["Bob"], Pixels(352, 198, 2));

    app().RemoveTexture("Bob");
    Store(kBob, 352, 198, 2);
    panels.Frame();
    EXPECT_EQ(app().uploads, 3);
    EXPECT_EQ(app().texturePixels["Bob"], Pixels(352, 198, 2));
}

// A frame that did not reach the texture is not taken for what the texture shows: when the
// screen then stays still, the same picture is uploaded instead of the older one only being kept
// fed. A frame misses when its upload fails, or when its session is not in the voice table yet
// (the presenter came back under a new session while the old picture is still up).
TEST_F(UserList, AStillScreenAfterAMissedUploadIsUploaded) {
    struct Case {
        const char* miss;
        int32_t session;  // of the frames after the first picture
    };
    for (const Case& c : {Case{"the upload fails", kBob}, Case{"not in voice yet", 9}}) {
        SCOPED_TRACE(c.miss);
        voice.Users("5=16~Alice;6=18~Bob;");
        panels.Frames(2);
        Store(kBob, 352, 198, 1);
        panels.Frame();
        ASSERT_EQ(app().texturePixels["Bob"], Pixels(352, 198, 1));
        const int uploads = app().uploads;

        app().uploadsFail = c.session == kBob;
        Store(c.session, 352, 198, 2);
        panels.Frame();
        ASSERT_EQ(app().texturePixels["Bob"], Pixels(352, 198, 1));  // the older picture stays
        app().uploadsFail = false;
        if (c.session != kBob) voice.Users("5=16~Alice;9=18~Bob;");

        Store(c.session, 352, 198, 2);
        panels.Frame();
        EXPECT_EQ(app().texturePixels["Bob"], Pixels(352, 198, 2));
        EXPECT_EQ(app().uploads, uploads + 1);
        Store(c.session, 352, 198, 2);  // now it is shown: fed without another upload
        panels.Frame();
        EXPECT_EQ(app().uploads, uploads + 1);
        app().RemoveTexture("Bob");
    }
}

// A presenter's large frame opens "Presentations" with a tab for the presenter, at the size the
// display gives; a thumbnail does not. A muted presenter's tab and picture go.
TEST_F(UserList, LargeFramesOpenThePresentationsWindow) {
    voice.Users("5=16~Alice;6=18~Bob;8=18~Carol;");
    panels.Frames(2);
    Store(8, 352, 198, 1);
    panels.Frames(2);
    EXPECT_NE(Texture("Carol"), nullptr);
    EXPECT_FALSE(PresentationsShown());
    EXPECT_FALSE(panels.Has("Users/Presenting/Carol"));

    Store(kBob, 1280, 720, 1);
    dirty = true;
    panels.Frame();
    dirty = false;
    panels.Frame();
    ASSERT_TRUE(PresentationsShown());
    EXPECT_TRUE(panels.Has("Presentations/Tab/Bob"));
    EXPECT_FALSE(panels.Has("Presentations/Tab/Carol"));
    EXPECT_EQ(IconIn(panels.Rect("Users/Presenting/Bob")), Expected(kPresentationGlyph, 0, 1, 0));
    // Landscape 1200 x 680: above the footer (1.75 lines of 8 + 25 + 8 + 6 = 47 and two
    // spacings of 6: 585.75 high), 16:10 of that (937.2), on whole pixels.
    ImGuiWindow* window = ImGui::FindWindowByName("Presentations");
    EXPECT_FLOAT_EQ(window->Pos.x, 8);
    EXPECT_FLOAT_EQ(window->Pos.y, 8);
    EXPECT_FLOAT_EQ(window->Size.x, 937);
    EXPECT_FLOAT_EQ(window->Size.y, 585);

    // Muted by this user (the window lies over the tiles' microphones).
    VoiceClient::MuteUser(VoiceClient::GetVoiceClient(), kBob);
    panels.Frames(2);
    EXPECT_EQ(Texture("Bob"), nullptr);
    EXPECT_FALSE(PresentationsShown());
    EXPECT_NE(Texture("Carol"), nullptr);
}

// The picture keeps its shape centred in the tab; zoomed it is larger than the window, panned by
// the scrollbars, and its corners are numbers even before there is anything to scroll. The
// collapse button folds the window to its title bar, whose arrow opens it again.
TEST_F(UserList, PresentationZoomAndCollapse) {
    voice.Users("5=16~Alice;6=18~Bob;");
    Store(kBob, 1280, 720, 1);
    panels.Frames(3);
    ASSERT_TRUE(PresentationsShown());
    void* texture = Texture("Bob");
    auto picture = [&] {
        ItemRect largest;
        for (const ItemRect& r : ImageRects(texture))
            if (r.x1 - r.x0 > largest.x1 - largest.x0) largest = r;
        return largest;
    };
    ImGuiWindow* window = ImGui::FindWindowByName("Presentations");
    ItemRect fitted = picture();
    EXPECT_NEAR((fitted.x1 - fitted.x0) / (fitted.y1 - fitted.y0), 1280.0 / 720.0, 0.01);
    EXPECT_GE(fitted.x0, window->Pos.x);
    EXPECT_LE(fitted.x1, window->Pos.x + window->Size.x);

    panels.Click("Presentations/Zoom");
    EXPECT_TRUE(panels.ui().m_presentationZoom);
    for (int i = 0; i < 3; ++i) {
        panels.Frame();
        const ItemRect zoomed = picture();
        for (float v : {zoomed.x0, zoomed.y0, zoomed.x1, zoomed.y1})
            EXPECT_TRUE(std::isfinite(v));
        EXPECT_GT(zoomed.x1 - zoomed.x0, window->Size.x);
    }
    panels.Click("Presentations/Zoom");
    EXPECT_FALSE(panels.ui().m_presentationZoom);

    panels.Click("Presentations/Collapse");
    panels.Frame();
    EXPECT_TRUE(window->Collapsed);
    EXPECT_FALSE(panels.Has("Presentations/Tab/Bob"));
    // The arrow at the left of the title bar.
    const ImGuiStyle& style = ImGui::GetStyle();
    panels.ClickAt(window->Pos.x + style.FramePadding.x + ImGui::GetFontSize() / 2,
                   window->Pos.y + style.FramePadding.y + ImGui::GetFontSize() / 2);
    panels.Frames(2);
    EXPECT_FALSE(window->Collapsed);
    EXPECT_TRUE(panels.Has("Presentations/Tab/Bob"));
}

// Against the session world: the contact glyph tells the contact's state, and the popup's
// entries reach the service.
class UserListSession : public apptest::PanelSessionFixture {
protected:
    void SetUp() override {
        world.Edit([](localservice::SessionScenario& scenario) {
            auto& contacts = scenario.contacts;
            contacts.push_back({"Gus", 1007, 3, "VXWelcome", 0, 0});
            contacts.push_back({"Erin", 1005, 1, "", WorldSession::PrivacyOptions(0, 0, 0, 1), 0});
            contacts.push_back({"Fay", 1006, 1, "", WorldSession::BlockOptions(0, 1), 0});
            scenario.citizens.push_back({"Hal", "hal-pass", 1008});
            scenario.citizens.push_back({"Ivy", "ivy-pass", 1009});
        });
        PanelSessionFixture::SetUp();
    }
    void TearDown() override {
        voice.reset();
        PanelSessionFixture::TearDown();
    }
    // Signs in, then joins voice with these users and draws the user list alone.
    void Ready() {
        SignInReady();
        ASSERT_TRUE(WaitFor([] { return WorldSession::CopyContacts().size() >= 6; }));
        voice = std::make_unique<VoiceRig>();
        voice->Users(
            "5=16~Alice;6=16~Bob;8=16~Carol;9=16~*Erin;10=16~Fay;11=16~Gus;12=16~Hal;"
            "13=16~Ivy;");
        panels->SetPanel([this] { panels->ui().DrawUserlist(false); });
        panels->ui().m_tabRatio = 1;  // after the whole frame, whose tab container sets it
        panels->Frames(2);
    }
    std::unique_ptr<VoiceRig> voice;
};

TEST_F(UserListSession, ContactGlyphsAndPopupEntries) {
    Ready();
    struct Row {
        std::string name;
        Icon glyph;
        std::vector<std::string> menu;
    };
    const Icon plain = Expected(kUserGlyph, 0.67f, 0.67f, 0.67f);
    const Row rows[] = {
        {"Bob", Expected(kUserGlyph, 0, 0.67f, 0), {"Block Contact"}},      // online
        {"Carol", plain, {"Block Contact"}},                                // offline
        {"*Erin", Expected(kUserGlyph, 1, 1, 1), {"Block Contact"}},        // pending
        {"Fay", Expected(kUserGlyph, 0.5f, 0, 0), {"Unblock Contact"}},     // blocked
        {"Gus", Expected(kUserGlyph, 0.82f, 0.82f, 0), {"Block Contact"}},  // state 3
        {"Hal", plain, {"Add to Contacts", "Block Contact"}},               // not a contact
        {"Alice", plain, {"Add to Contacts", "My Privacy"}},                // the own tile
    };
    const std::vector<std::string> entries = {"Add to Contacts", "Block Contact", "Unblock Contact",
                                              "My Privacy"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IconIn(panels->Rect("Users/Contact/" + row.name)), row.glyph);
        panels->Click("Users/Tile/" + row.name);
        ASSERT_TRUE(panels->Has("Users/Popup/" + row.name));
        std::vector<std::string> shown;
        for (const std::string& entry : entries)
            if (panels->Has("Users/Menu/" + entry)) shown.push_back(entry);
        EXPECT_EQ(shown, row.menu);
        panels->ClickAt(2, 2);  // closes the popup
    }
    // The own name in its own colour over a dark shadow; others in white.
    const ItemRect own = panels->Rect("Users/Name/Alice");
    EXPECT_EQ(TextInColour(own, apptest::Packed(0.5f, 0.5f, 1, 1)), "Alice");
    EXPECT_EQ(TextInColour(own, IM_COL32(0x44, 0x44, 0x44, 0xFF)), "Alice");
    EXPECT_EQ(TextInColour(panels->Rect("Users/Name/Bob"), apptest::Packed(1, 1, 1, 1)), "Bob");
}

TEST_F(UserListSession, PopupEntriesChangeTheContacts) {
    Ready();
    auto choose = [&](const std::string& tile, const std::string& entry) {
        panels->Click("Users/Tile/" + tile);
        panels->Click("Users/Menu/" + entry);
        panels->Frame();
    };
    auto contact = [](const std::string& name, bool* blocked) {
        const WorldSession::ContactMap contacts = WorldSession::CopyContacts();
        const auto found = contacts.find(name);
        if (found == contacts.end()) return false;
        *blocked = WorldSession::IsContactBlocked(found->second.options);
        return true;
    };
    bool blocked = false;
    choose("Hal", "Add to Contacts");
    EXPECT_TRUE(WaitFor([&] { return contact("Hal", &blocked) && !blocked; }));
    // Blocking someone who is not a contact adds them blocked.
    choose("Ivy", "Block Contact");
    EXPECT_TRUE(WaitFor([&] { return contact("Ivy", &blocked) && blocked; }));
    choose("Bob", "Block Contact");
    EXPECT_TRUE(WaitFor([&] { return contact("Bob", &blocked) && blocked; }));
    choose("Fay", "Unblock Contact");
    EXPECT_TRUE(WaitFor([&] { return !contact("Fay", &blocked); }));

    panels->Frame();
    const Icon plain = Expected(kUserGlyph, 0.67f, 0.67f, 0.67f);
    const Icon dark = Expected(kUserGlyph, 0.5f, 0, 0);
    EXPECT_EQ(IconIn(panels->Rect("Users/Contact/Hal")), plain);
    EXPECT_EQ(IconIn(panels->Rect("Users/Contact/Ivy")), dark);
    EXPECT_EQ(IconIn(panels->Rect("Users/Contact/Bob")), dark);
    EXPECT_EQ(IconIn(panels->Rect("Users/Contact/Fay")), plain);
}

}  // namespace
