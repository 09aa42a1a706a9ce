/*
 * Exercises the login window on its own and against a running session with the local service. Pure
 * checks cover the result-to-message tables of the new-password and new-account pages. The alone
 * fixture sets the session state by hand and checks which controls each state shows, the status
 * line's blink, password visibility and the byte limit of the fields. The session tests drive real
 * sign-in and request traffic, then read back what the universe received through Received and
 * FieldText. LoginView captures the drawn text by routing the UI log into a string, and ColoursIn
 * reads vertex colours from the window's draw list.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "app/LoginPanel.h"
#include "state/AppState.h"
#include "tests/support/platform/ClockFake.h"
#include "tests/app/PanelHarness.h"
#include "tests/app/PanelSession.h"
#include "world/session/SessionGlobals.h"
#include "world/session/WorldSession.h"

namespace {

using localservice::kUniverse;
using testsupport::FieldText;

// Message and field numbers the tests look up in what the universe received; they must match what
// the session sends, or the request checks below find nothing.
constexpr uint16_t kNewAccountMessage = 155;
constexpr uint16_t kCitizenNameField = 58;
constexpr uint16_t kCitizenEmailField = 53;
constexpr uint16_t kLoginNameField = 96;

// The login window drawn alone, with the text it drew captured (field contents included,
// hidden passwords left out) so tests can read what the user sees.
class LoginView {
public:
    // Installs Draw as the harness's panel, so every frame the harness draws afterwards goes
    // through this view and refreshes m_text.
    explicit LoginView(apptest::PanelApp& panels) : m_panels(panels) {
        m_panels.SetPanel([this] { Draw(); });
    }
    // The panel lambda captures this, so it is cleared before the view dies; a later frame would
    // otherwise call into a destroyed object.
    ~LoginView() { m_panels.SetPanel(nullptr); }

    // Searches only the text of the most recent frame, so callers draw a frame after any change
    // before asking.
    bool Shows(const std::string& text) const { return m_text.find(text) != std::string::npos; }
    const std::string& text() const { return m_text; }
    // DrawLogin's return value from the last frame drawn.
    bool ready() const { return m_ready; }

private:
    // The UI library hands a finished log to its clipboard setter, here taken over: the window's
    // end finishes the log.
    void Draw() {
        // Stamps the frame with the platform clock, which the fixtures fake, before the login page
        // reads it.
        UiState& ui = m_panels.ui();
        ui.m_lastFrameMs = platform::MonotonicMs();
        ImGuiIO& io = ImGui::GetIO();
        // The current clipboard setter and its user data are saved here and put back after
        // drawing, so the redirect lasts for this one draw only.
        const auto setter = io.SetClipboardTextFn;
        void* const userData = io.ClipboardUserData;
        io.ClipboardUserData = &m_text;
        // A captureless lambda, so it converts to the plain function pointer the UI expects; a
        // null text is stored as empty.
        io.SetClipboardTextFn = [](void* target, const char* text) {
            *static_cast<std::string*>(target) = text ? text : "";
        };
        // Cleared first so text from an earlier frame cannot satisfy Shows.
        m_text.clear();
        // From here until the log finishes, every text item the window draws is collected and
        // passed to the setter above.
        ImGui::LogToClipboard();
        m_ready = ui.DrawLogin(&m_panels.app().m_loginState, ui.m_name, sizeof ui.m_name,
                               ui.m_password, sizeof ui.m_password);
        // The log is finished here only if the window's end has not already done so.
        if (GImGui->LogEnabled) ImGui::LogFinish();
        io.SetClipboardTextFn = setter;
        io.ClipboardUserData = userData;
    }

    apptest::PanelApp& m_panels;
    std::string m_text;
    bool m_ready = false;
};

// The colours of the vertices the login window drew inside an item's rectangle.
std::set<ImU32> ColoursIn(const ui_probe::ItemRect& rect) {
    std::set<ImU32> colours;
    // Looks the login window up by its title; the title must match the one DrawLogin uses.
    ImGuiWindow* window = ImGui::FindWindowByName("Sorvane Login");
    // Without the window the set is empty, so a test expecting one colour fails instead of
    // crashing.
    if (!window) return colours;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        // The rectangle's edges are inclusive; vertices on the border count.
        if (v.pos.x < rect.x0 || v.pos.x > rect.x1 || v.pos.y < rect.y0 || v.pos.y > rect.y1)
            continue;
        // Fills and frames sample the font atlas's white pixel, so skipping them leaves only glyph
        // vertices, whose colour is the text colour.
        if (v.uv.x == white.x && v.uv.y == white.y) continue;  // not a glyph
        colours.insert(v.col);
    }
    return colours;
}

// ---------------------------------------------------------------------------------------------
// Messages of the two request pages.

TEST(LoginMessages, EveryResultHasItsPageMessage) {
    // One result code with the message expected on each page; the same code can differ per page,
    // as 32 does.
    struct Row {
        int32_t result;
        const char* newPassword;
        const char* newAccount;
    };
    // Fallbacks for codes a page has no message for; 99, 113 and -1 show that unknown and negative
    // codes reach them.
    const char* kPasswordOther = "Verification of account name and email failed.";
    const char* kAccountOther = "Creating a new account failed.";
    const Row rows[] = {
        {0, "Sent a new password to your email address.",
         "Congratulation! Check your email for your password."},
        {3, "No such account.", kAccountOther},
        {32, "Not authorized.", "Not authorized - the account might be logged in."},
        {41, "This email address does not match.", kAccountOther},
        {53, kPasswordOther, "Sorry, creating new accounts is currently not available."},
        {99, kPasswordOther, kAccountOther},
        {100, kPasswordOther, "This email address is not valid."},
        {102, kPasswordOther, "This email address is not valid."},
        {104, kPasswordOther, "This email address is not valid."},
        {105, kPasswordOther, "This email address is too long."},
        {106, kPasswordOther, "This email address is too short."},
        {107, kPasswordOther, "This name is not available."},
        {108, kPasswordOther, kAccountOther},
        {439, "No connection.", "No connection."},
        {474, "Feature not available.", "Feature not available."},
        {527, kPasswordOther, "This email address is in use already."},
        {528, kPasswordOther, "This email address not allowed."},
        {530, "This email address is not valid.", kAccountOther},
        {-1, kPasswordOther, kAccountOther},
        {113, kPasswordOther, kAccountOther},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(login_panel::NewPasswordMessage(row.result), row.newPassword) << row.result;
        EXPECT_STREQ(login_panel::NewAccountMessage(row.result), row.newAccount) << row.result;
    }
}

// ---------------------------------------------------------------------------------------------
// The login page alone (no session thread: the page rests in its first state).

class LoginPanelAlone : public ::testing::Test {
protected:
    void SetUp() override {
        // Session globals are reset so a state left by an earlier test does not decide which page
        // is drawn.
        WorldSession::ResetForTesting();
        AppState::SetWorldName("VXWelcome");
        ASSERT_TRUE(panels.Started());
    }

    // 1000000 is 400 x 2500, so offsets from the start line up with the blink's period. Declared
    // before panels, it is built first and destroyed last, so the panels only ever see the fake
    // clock.
    platform::ScopedFakeClock clock{1000000};  // a whole number of 2500 ms periods
    apptest::PanelApp panels;
};

TEST_F(LoginPanelAlone, OnlyRestingAndFailedStatesTakeCredentials) {
    struct Row {
        int32_t state;
        bool editable;
    };
    // Only idle, the three failed states and stopped take credentials; every other state shows the
    // heading instead of the buttons and the eye.
    const Row rows[] = {
        {WS_IDLE, true},           {WS_CONNECTING, false},     {WS_CONNECTED, false},
        {WS_CONNECT_FAILED, true}, {WS_LOGGING_IN, false},     {WS_LOGGED_IN, false},
        {WS_LOGIN_FAILED, true},   {WS_HEADING_TO_ROOM, false}, {WS_ROOM_ENTERED, false},
        {WS_ENTER_FAILED, true},   {WS_ENTERING, false},       {WS_IN_ROOM, false},
        {WS_RECONNECTING, false},  {WS_REENTERING, false},     {WS_STOPPED, true},
    };
    for (const Row& row : rows) {
        // No session thread runs, so the state is written straight into the global and two frames
        // are drawn after the change.
        WorldSession::g_sessionState = row.state;
        panels.Frames(2);
        EXPECT_TRUE(panels.Has("Login/Name")) << row.state;
        EXPECT_EQ(panels.Has("Login/Login"), row.editable) << row.state;
        EXPECT_EQ(panels.Has("Login/Forgot"), row.editable) << row.state;
        EXPECT_EQ(panels.Has("Login/Eye"), row.editable) << row.state;
        // The heading and the editing controls never show together.
        EXPECT_EQ(panels.Has("Login/Heading"), !row.editable) << row.state;
    }
    // Voice ready: the login window is gone and the main panels take the frame.
    WorldSession::g_sessionState = WS_VOICE_READY;
    panels.Frames(2);
    EXPECT_FALSE(panels.Has("Login/Name"));
    EXPECT_FALSE(panels.Has("Login/Status"));
    // Reset again so voice ready, which hides the login window, does not carry into later tests.
    WorldSession::ResetForTesting();
}

TEST_F(LoginPanelAlone, StatusLineBlinksRedInTheSecondHalfOfEvery2500Ms) {
    panels.Frames(2);
    ASSERT_TRUE(panels.Has("Login/Status"));
    const ImU32 white = ImGui::ColorConvertFloat4ToU32(ImVec4(1, 1, 1, 1));
    const ImU32 red = ImGui::ColorConvertFloat4ToU32(ImVec4(1, 0, 0, 1));
    // Within each 2500 ms period the text is white up to 1250 ms and red from 1251 ms; 3760 is
    // 2500 + 1260, red again, and 5000 starts a third period, white.
    const std::pair<uint64_t, ImU32> steps[] = {
        {0, white}, {1250, white}, {1251, red}, {2000, red}, {2499, red},
        {2500, white}, {3749, white}, {3760, red}, {5000, white},
    };
    const uint64_t start = clock.MonotonicMs();
    for (const auto& [offset, colour] : steps) {
        // Advances by the difference to the target, so each step lands exactly at its offset; the
        // offsets rise, so the difference is never negative.
        clock.AdvanceMs(start + offset - clock.MonotonicMs());
        panels.Frame();
        // The set must hold exactly that one colour, so any white glyph left during the red half
        // fails.
        EXPECT_EQ(ColoursIn(panels.Rect("Login/Status")), std::set<ImU32>{colour}) << offset;
    }
}

TEST_F(LoginPanelAlone, EyeShowsThePasswordAndForgotPasswordHidesItAndEmptiesTheEmail) {
    LoginView view(panels);
    panels.Frames(3);
    panels.Click("Login/Password");
    panels.Type("wonderland");
    EXPECT_STREQ(panels.ui().m_password, "wonderland");
    // The masked password is left out of the captured text, so its absence means it is hidden.
    EXPECT_FALSE(view.Shows("wonderland"));

    panels.Click("Login/Eye");
    EXPECT_TRUE(view.Shows("wonderland"));
    panels.Click("Login/Eye");
    EXPECT_FALSE(view.Shows("wonderland"));
    panels.Click("Login/Eye");
    ASSERT_TRUE(view.Shows("wonderland"));

    // The forgot page is left with the password visible, to show that coming back hides it again.
    panels.Click("Login/Forgot");
    panels.Frames(3);
    ASSERT_TRUE(view.Shows("Send new Password"));
    panels.Click("Login/Email");
    panels.Type("alice@example.org");
    EXPECT_TRUE(view.Shows("alice@example.org"));
    panels.Click("Login/Back");
    panels.Frames(3);  // the window fits its width to the page
    EXPECT_FALSE(view.Shows("wonderland"));  // hidden again
    panels.Click("Login/Forgot");
    panels.Frames(3);
    EXPECT_TRUE(view.Shows("Send new Password"));
    EXPECT_FALSE(view.Shows("alice@example.org"));
    panels.Click("Login/Back");
}

TEST_F(LoginPanelAlone, FieldsTakeAtMost62BytesCutBetweenCharacters) {
    struct Case {
        std::string typed;
        std::string kept;
    };
    // 25 euros make 75 bytes; 20 make 60, and a 21st would reach 63, over the 62 limit.
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    std::string euros, twentyEuros;
    for (int i = 0; i < 25; ++i) euros += euro;
    for (int i = 0; i < 20; ++i) twentyEuros += euro;
    const Case cases[] = {
        {std::string(70, 'a'), std::string(62, 'a')},
        {euros, twentyEuros},                                            // 60 bytes
        // The two-byte character does not fit; the one-byte one after it does.
        {std::string(61, 'b') + "\xC3\xA9" + "c", std::string(61, 'b') + "c"},
    };
    panels.Frames(3);
    for (const Case& c : cases) {
        // Each case starts from an empty buffer, with a frame drawn so the field shows it before
        // the click.
        std::memset(panels.ui().m_name, 0, sizeof panels.ui().m_name);
        panels.Frame();
        panels.Click("Login/Name");
        panels.Type(c.typed);
        EXPECT_EQ(std::string(panels.ui().m_name), c.kept) << c.typed;
        // Leaving the field ends the edit, so the next case's click starts a fresh one.
        panels.Key(SDLK_RETURN);  // leaves the field
    }
    panels.ClickAt(5, 5);  // nothing active

    // A name from the settings file or the command line may hold 63 bytes: it is cut too.
    const std::string stored = std::string(61, 'd') + "\xC3\xA9";
    // Zeroed so that a terminator follows the 63 copied bytes.
    std::memset(panels.ui().m_password, 0, sizeof panels.ui().m_password);
    std::memcpy(panels.ui().m_name, stored.data(), stored.size());
    std::memcpy(panels.ui().m_password, stored.data(), stored.size());
    panels.Frame();
    EXPECT_EQ(std::string(panels.ui().m_name), std::string(61, 'd'));
    EXPECT_EQ(std::string(panels.ui().m_password), std::string(61, 'd'));
}

// ---------------------------------------------------------------------------------------------
// Against the session and the local service.

using LoginPanelSession = apptest::PanelSessionFixture;

TEST_F(LoginPanelSession, NameEnterPasswordEnterSignsInAndThePageGoesAtVoiceReady) {
    ASSERT_EQ(WorldSession::Start(true), 0);
    panels->Frames(2);
    panels->Click("Login/Name");
    panels->Type(localservice::kDefaultCitizen);
    panels->Key(SDLK_RETURN);
    panels->Type(localservice::kDefaultPassword);  // the focus moved to the password
    EXPECT_STREQ(panels->ui().m_name, localservice::kDefaultCitizen);
    EXPECT_STREQ(panels->ui().m_password, localservice::kDefaultPassword);
    panels->Key(SDLK_RETURN);

    // Busy until voice ready: the heading, read-only fields and no buttons.
    bool sawBusyPage = false;
    // Draws frames until voice ready; on each busy frame, whether connecting, logging in or
    // heading to the room, it checks that the name is still shown but the login button and the eye
    // are not.
    ASSERT_TRUE(FramesUntil([&] {
        const int32_t state = panels->app().m_loginState;
        if (state == WS_CONNECTING || state == WS_LOGGING_IN || state == WS_HEADING_TO_ROOM) {
            if (panels->Has("Login/Heading") && panels->Has("Login/Name")) {
                EXPECT_FALSE(panels->Has("Login/Login"));
                EXPECT_FALSE(panels->Has("Login/Eye"));
                sawBusyPage = true;
            }
        }
        return state == WS_VOICE_READY;
    })) << Describe();
    EXPECT_TRUE(sawBusyPage);
    // One more frame after voice ready is needed before the login window is gone.
    panels->Frame();
    EXPECT_FALSE(panels->Has("Login/Name"));
    EXPECT_FALSE(panels->Has("Login/Status"));

    // Exactly one login reached the universe, carrying the name typed into the field.
    const auto logins = Received(kUniverse, testsupport::kLoginMessage);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(FieldText(logins[0], kLoginNameField), localservice::kDefaultCitizen);
}

TEST_F(LoginPanelSession, WhileBusyThePageHeadsToTheRoomAndTakesNoTyping) {
    // With logins left unanswered the session stays in logging in, so the busy page can be
    // examined as long as needed.
    world.scripted().Edit([](localservice::Script& s) { s.universe.answerLogin = false; });
    ASSERT_EQ(WorldSession::Start(true), 0);
    std::strcpy(panels->ui().m_name, "Alice");
    std::strcpy(panels->ui().m_password, "wonderland");
    LoginView view(*panels);
    panels->Frames(2);
    panels->Click("Login/Login");
    ASSERT_TRUE(FramesUntil([&] { return panels->app().m_loginState == WS_LOGGING_IN; }))
        << Describe();
    panels->Frame();
    EXPECT_TRUE(view.Shows("Heading to VXWelcome")) << view.text();
    EXPECT_TRUE(view.Shows("Logging in ...")) << view.text();
    EXPECT_FALSE(view.Shows("wonderland"));
    EXPECT_FALSE(panels->Has("Login/Forgot"));
    // The name field is read-only while busy: typing and backspace leave "Alice" as set.
    panels->Click("Login/Name");
    panels->Type("xyz");
    panels->Key(SDLK_BACKSPACE);
    EXPECT_STREQ(panels->ui().m_name, "Alice");
}

TEST_F(LoginPanelSession, NewPasswordFailureClearsAfterSevenSecondsAndSuccessStays) {
    // The service answers the reset with 439, which the new-password page shows as "No
    // connection.".
    world.scripted().Edit([](localservice::Script& s) { s.universe.passwordResetReason = 439; });
    ASSERT_EQ(WorldSession::Start(true), 0);
    LoginView view(*panels);
    panels->Frames(2);
    panels->Click("Login/Forgot");
    panels->Frames(3);
    ASSERT_TRUE(view.Shows("Send new Password"));
    panels->Click("Login/Name");
    // Typed with spaces and a tab around it; the request fields checked below arrive trimmed.
    panels->Type("  Alice\t");
    panels->Click("Login/Email");
    panels->Type(" alice@example.org ");
    panels->Click("Login/Request");
    panels->Frame();
    EXPECT_TRUE(view.Shows("No connection.")) << view.text();
    auto requests = Received(kUniverse, testsupport::kPasswordResetMessage);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(FieldText(requests[0], kCitizenNameField), "Alice");
    EXPECT_EQ(FieldText(requests[0], kCitizenEmailField), "alice@example.org");

    // The message holds the fields and the button for 7 s, then goes.
    panels->Click("Login/Request");
    panels->Click("Login/Name");
    panels->Type("x");
    EXPECT_EQ(Received(kUniverse, testsupport::kPasswordResetMessage).size(), 1u);
    EXPECT_STREQ(panels->ui().m_name, "Alice");
    // At 4 s the failure still shows; 8 s is past the 7 s hold, and the two frames let the page
    // clear it.
    clock.AdvanceMs(4000);
    panels->Frame();
    EXPECT_TRUE(view.Shows("No connection."));
    clock.AdvanceMs(4000);
    panels->Frame();
    panels->Frame();
    EXPECT_FALSE(view.Shows("No connection.")) << view.text();

    // Reason 0 is success; its message stays even 20 s later and keeps the request button hidden.
    world.scripted().Edit([](localservice::Script& s) { s.universe.passwordResetReason = 0; });
    panels->Click("Login/Request");
    panels->Frame();
    EXPECT_TRUE(view.Shows("Sent a new password to your email address.")) << view.text();
    EXPECT_EQ(Received(kUniverse, testsupport::kPasswordResetMessage).size(), 2u);
    clock.AdvanceMs(20000);
    panels->Frames(2);
    EXPECT_TRUE(view.Shows("Sent a new password to your email address."));
    EXPECT_FALSE(panels->Has("Login/Request"));
    panels->Click("Login/Back");
}

TEST_F(LoginPanelSession, NewAccountRefusesReservedNamesAndDropsLeadingDigits) {
    // The service would answer 107; the refused names below never reach it.
    world.scripted().Edit([](localservice::Script& s) { s.universe.newAccountReason = 107; });
    ASSERT_EQ(WorldSession::Start(true), 0);
    LoginView view(*panels);
    panels->Frames(2);
    panels->Click("Login/NewAccount");
    panels->Frames(3);
    ASSERT_TRUE(view.Shows("Create a new account"));
    panels->Click("Login/Email");
    panels->Type("carol@example.org");

    // Each of these names is refused by the page itself, with "Name not allowed." and no request
    // sent.
    const char* refused[] = {"vXmaster", "VXWelcome", "Gatekeeper", "KEEPERS", "42vxa"};
    for (const char* name : refused) {
        std::memset(panels->ui().m_name, 0, sizeof panels->ui().m_name);
        panels->Frame();
        panels->Click("Login/Name");
        panels->Type(name);
        panels->Click("Login/Request");
        panels->Frame();
        EXPECT_TRUE(view.Shows("Name not allowed.")) << name;
        // 8000 ms passes the 7 s hold, so the message is gone before the next name is tried.
        clock.AdvanceMs(8000);
        panels->Frames(2);
        EXPECT_FALSE(view.Shows("Name not allowed.")) << name;
    }
    EXPECT_EQ(Received(kUniverse, kNewAccountMessage).size(), 0u);

    std::memset(panels->ui().m_name, 0, sizeof panels->ui().m_name);
    panels->Frame();
    panels->Click("Login/Name");
    panels->Type("12Carol");
    panels->Key(SDLK_RETURN);  // on to the e-mail; the name, left, loses its digits
    panels->Frames(2);
    EXPECT_STREQ(panels->ui().m_name, "Carol");
    panels->Click("Login/Request");
    panels->Frame();
    // The service's 107 appears as this message on the new-account page, and the request carries
    // the name without its digits.
    EXPECT_TRUE(view.Shows("This name is not available.")) << view.text();
    const auto requests = Received(kUniverse, kNewAccountMessage);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(FieldText(requests[0], kCitizenNameField), "Carol");
    EXPECT_EQ(FieldText(requests[0], kCitizenEmailField), "carol@example.org");
    panels->Click("Login/Back");
}

}  // namespace
