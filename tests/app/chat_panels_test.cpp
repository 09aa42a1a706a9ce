// The chat and telegram tabs: the text rules on their own, then the panels drawn alone against
// the real session and the local service's session world.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app/PanelText.h"
#include "tests/app/DrawnText.h"
#include "tests/app/PanelSession.h"

namespace {

using apptest::Rgba;
using localservice::kUniverse;
using localservice::kWorld;
using testsupport::kChatMessage;
using testsupport::kTelegramSendMessage;

// Colours as the library packs them (each channel x 255, rounded).
constexpr ImU32 kBlack = Rgba(0, 0, 0, 255);  // the light scheme's text
// The expected colour of a whisper line, checked on "whisper from Ann" further down.
constexpr ImU32 kWhisper = Rgba(128, 128, 255, 255);
constexpr ImU32 kGreen = Rgba(0, 168, 0, 255);
constexpr ImU32 kRed = Rgba(255, 0, 0, 255);
// The expected colour of a received telegram's header line in the journal.
constexpr ImU32 kReceivedHeader = Rgba(204, 0, 0, 255);
// The colour of the "Loading..." text that the telegram tab draws before sign-in.
constexpr ImU32 kLoading = Rgba(168, 0, 0, 255);
// Send-button fills, found with FillColours: the ready one appears once a recipient is chosen and
// text is typed, the idle one before that.
constexpr ImU32 kSendReady = Rgba(0, 191, 0, 85);
constexpr ImU32 kSendIdle = Rgba(0, 0, 0, 38);

// The expected time strings come from gmtime, so TZ must be UTC; tzset makes the C library read
// the new TZ before LocalTimeText converts a time.
void UseUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// The chat rule trims and turns each control character into a space ("a\r\n\tb" gives three
// spaces). The telegram rule keeps inner line breaks and tabs. Per these cases it drops leading
// blanks, keeps a trailing space and drops a trailing tab and newline.
TEST(ChatText, TypedTextAsItIsSent) {
    const struct {
        std::string typed, chat, telegram;
    } cases[] = {
        {"  hello ", "hello", "hello "},
        {"one\ntwo", "one two", "one\ntwo"},
        {"a\r\n\tb", "a   b", "a\r\n\tb"},
        {"   \t", "", ""},
        {"\n\t hi\t\n", "hi", "hi"},
        // Bytes of UTF-8 characters are not control characters.
        {"\xD0\x9F\xD1\x80\xD0\xB8 \xD1\x82", "\xD0\x9F\xD1\x80\xD0\xB8 \xD1\x82",
         "\xD0\x9F\xD1\x80\xD0\xB8 \xD1\x82"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"%s%n ##x", "%s%n ##x", "%s%n ##x"},
    };
    for (const auto& c : cases) {
        // The typed text is streamed on failure so the failing case can be identified.
        EXPECT_EQ(panel_text::ChatLineToSend(c.typed), c.chat) << c.typed;
        EXPECT_EQ(panel_text::TelegramToSend(c.typed), c.telegram) << c.typed;
    }
}

// The cut never splits a character. 999 x plus the 3-byte euro would end at byte 1002, so 999 are
// kept. 998 x plus the euro would end at 1001, so 998 are kept. 997 x plus the euro ends exactly
// at 1000, so the euro is kept and only the "y" goes.
TEST(ChatText, TelegramsKeepAtMost1000BytesOfWholeCharacters) {
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        std::string typed;
        size_t kept;
    } cases[] = {
        {std::string(1004, 'x'), 1000},
        {std::string(1000, 'x'), 1000},
        {std::string(999, 'x') + euro, 999},
        {std::string(998, 'x') + euro + "y", 998},
        {std::string(997, 'x') + euro + "y", 1000},
    };
    for (const auto& c : cases) {
        const std::string sent = panel_text::TelegramToSend(c.typed);
        EXPECT_EQ(sent.size(), c.kept);
        // The sent text is always a prefix of the typed text, so nothing is replaced, only cut.
        EXPECT_EQ(sent, c.typed.substr(0, c.kept));
    }
}

// In single-line mode both \n and \r go and \t stays. In multi-line mode only \n is kept. Other
// control bytes (0x01, 0x7F, 0x1B) are dropped either way, and multi-byte UTF-8 is untouched.
TEST(ChatText, ReceivedTextLosesControlCharactersOnly) {
    const struct {
        std::string text;
        std::string single, multi;  // without and with line breaks kept
    } cases[] = {
        {"plain", "plain", "plain"},
        {"a\x01" "b\x7F" "c\x1B", "abc", "abc"},
        {"name:\ttext\nmore\r", "name:\ttextmore", "name:\ttext\nmore"},
        {"\xD0\x9F\xD1\x80\xC3\xA9\xF0\x9F\x98\x80", "\xD0\x9F\xD1\x80\xC3\xA9\xF0\x9F\x98\x80",
         "\xD0\x9F\xD1\x80\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        // One scratch buffer serves both calls, so the second result must not depend on what the
        // first left in it.
        std::string scratch;
        EXPECT_EQ(panel_text::Displayable(c.text, false, scratch), c.single);
        EXPECT_EQ(panel_text::Displayable(c.text, true, scratch), c.multi);
    }
}

TEST(ChatText, TelegramTimesInLocalTime) {
    UseUtc();
    // Times from Python: time.strftime("%y-%m-%d %H:%M:%S", time.gmtime(t)).
    EXPECT_EQ(panel_text::LocalTimeText(1706691903), "24-01-31 09:05:03");
    EXPECT_EQ(panel_text::LocalTimeText(1699568000), "23-11-09 22:13:20");
    EXPECT_EQ(panel_text::LocalTimeText(0), "70-01-01 00:00:00");
    // Beyond the calendar: a mark, not a crash.
    EXPECT_EQ(panel_text::LocalTimeText(std::numeric_limits<int64_t>::max()), "?");
    EXPECT_EQ(panel_text::LocalTimeText(std::numeric_limits<int64_t>::min()), "?");
}

class ChatPanelTest : public apptest::PanelSessionFixture {
protected:
    void SetUp() override {
        // UTC is set before the session starts, so the times it formats match the expected
        // strings.
        UseUtc();
        PanelSessionFixture::SetUp();
    }
    // Draws one of the tabs alone, keeping what it drew.
    void Show(void (UiState::*tab)()) {
        panels->SetPanel([this, tab] {
            apptest::CaptureText([this, tab] { (panels->ui().*tab)(); }, &drawn);
        });
        panels->Frames(2);
    }
    bool Drawn(const std::string& text) const { return drawn.find(text) != std::string::npos; }
    bool FramesUntilDrawn(const std::string& text) {
        return FramesUntil([&] { return Drawn(text); });
    }
    // The colours of the glyphs of the chat log's line holding `text`.
    std::set<ImU32> LineColours(const std::string& text) {
        const std::vector<std::string> log = WorldSession::GetChatLog();
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i] == text) return apptest::GlyphColours(panels->Rect("Chat/Line/" + std::to_string(i)));
        ADD_FAILURE() << "no line " << text;
        return {};
    }
    // Returns the given field's text from each message of that kind and type the service received,
    // in the order received.
    std::vector<std::string> SentTexts(int32_t kind, uint16_t type, uint16_t field) {
        std::vector<std::string> texts;
        for (const auto& message : Received(kind, type))
            texts.push_back(testsupport::FieldText(message, field));
        return texts;
    }

    std::string drawn;
};

// Format specifiers and "##" must come back from sending, the echo and drawing exactly as typed.
const std::string kHostile = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 %s%n ##x";  // Привет

TEST_F(ChatPanelTest, EnterSendsCtrlEnterBreaksTheLineBlanksSendNothing) {
    SignInReady();
    Show(&UiState::DrawChatScrollingRegion);
    panels->Click("Chat/Input");
    panels->Type("  hello");
    // "  hello" goes out trimmed as "hello".
    panels->Key(SDLK_RETURN);
    ASSERT_TRUE(WaitCount(kWorld, kChatMessage, 1));
    // The input keeps the keyboard after Enter: the next line is typed without a click.
    panels->Type("one");
    // Ctrl+Enter inserts a line break instead of sending; the chat rule then turns it into a
    // space, giving "one two".
    panels->Key(SDLK_RETURN, KMOD_CTRL);
    panels->Type("two");
    panels->Key(SDLK_RETURN);
    ASSERT_TRUE(WaitCount(kWorld, kChatMessage, 2));
    // A blank line must send nothing, so the count reaches only 3, with the hostile line.
    panels->Type("   ");
    panels->Key(SDLK_RETURN);
    panels->Type(kHostile);
    panels->Key(SDLK_RETURN);
    ASSERT_TRUE(WaitCount(kWorld, kChatMessage, 3));
    // Waiting lets any stray send arrive, so the exact list below would catch a blank line that
    // went out.
    RunFor(200);
    EXPECT_EQ(SentTexts(kWorld, kChatMessage, 102),
              (std::vector<std::string>{"hello", "one two", kHostile}));

    // Back from the service unchanged: the own line and the echo citizen's.
    ASSERT_TRUE(FramesUntilDrawn("Echo:\t" + kHostile));
    EXPECT_TRUE(Drawn("Alice:\t" + kHostile));
    // Another frame before the line's rectangle is read for glyph colours.
    panels->Frame();
    EXPECT_EQ(LineColours("Echo:\t" + kHostile), std::set<ImU32>{kBlack});
}

TEST_F(ChatPanelTest, LinesFromTheServiceInTheColourOfTheirFirstCharacter) {
    world.Edit([](localservice::SessionScenario& s) {
        s.contactPage = 10;
        s.ownOptions = 8197;  // contact requests wait for confirmation
    });
    SignInReady();
    // Waits until the session has the privacy setting that asks before a request is accepted, so
    // the request telegram below shows up as a chat line.
    ASSERT_TRUE(WaitFor([] {
        bool hideStatus, hideRoom, confirm = false;
        return WorldSession::GetPrivacy(&hideStatus, &hideRoom, &confirm) && confirm;
    }));
    Show(&UiState::DrawChatScrollingRegion);
    world.SendChat("Ann", "psst", 2, 4);
    world.SendChat("Bob", kHostile, 1, 1);
    world.SendChat("Cy", "everyone", 1, 0x1000000);
    // A contact-request telegram; the session turns it into the "\r…requested adding to contacts."
    // log line.
    world.SendTelegram({"Joe", std::string("\x0A\x01(1234)Joe Smith"), 1700000100, 0}, false);
    ASSERT_TRUE(FramesUntil([] {
        return testsupport::ChatLogHas("\rJoe Smith requested adding to contacts.") &&
               testsupport::ChatLogHas("\teveryone") && testsupport::ChatLogHas("Bob:\t" + kHostile) &&
               testsupport::ChatLogHas("whisper from Ann:\tpsst");
    })) << ::testing::PrintToString(WorldSession::GetChatLog());
    panels->Frames(2);
    EXPECT_TRUE(Drawn("whisper from Ann:\tpsst"));
    EXPECT_TRUE(Drawn("Bob:\t" + kHostile));
    // The markers are not drawn.
    EXPECT_TRUE(Drawn("Joe Smith requested adding to contacts."));
    // The leading \r and \t are markers that pick the colour (red, green) and are not drawn; plain
    // lines are black and whispers take kWhisper.
    EXPECT_FALSE(Drawn("\rJoe"));
    EXPECT_FALSE(Drawn("\teveryone"));
    EXPECT_EQ(LineColours("whisper from Ann:\tpsst"), std::set<ImU32>{kWhisper});
    EXPECT_EQ(LineColours("Bob:\t" + kHostile), std::set<ImU32>{kBlack});
    EXPECT_EQ(LineColours("\teveryone"), std::set<ImU32>{kGreen});
    EXPECT_EQ(LineColours("\rJoe Smith requested adding to contacts."), std::set<ImU32>{kRed});
}

TEST_F(ChatPanelTest, JournalLoadsThenShowsHeadersAndFetchesTheWaitingTelegram) {
    Show(&UiState::DrawGramsScrollingRegion);
    // Before sign-in the tab shows only the loading text, with no text box.
    EXPECT_TRUE(Drawn("Loading..."));
    EXPECT_EQ(apptest::GlyphColours(panels->Rect("Grams/Loading")), std::set<ImU32>{kLoading});
    EXPECT_FALSE(panels->Has("Grams/Text"));

    SignInReady();
    // The unread marker, as the tab container keeps it.
    panels->SetPanel([this] {
        // The panel wrapper copies the waiting flag each frame as the tab container does. The test
        // expects exactly one fetch of the waiting telegram.
        panels->ui().m_unreadMarker = WorldSession::IsTelegramWaiting();
        apptest::CaptureText([this] { panels->ui().DrawGramsScrollingRegion(); }, &drawn);
    });
    // The first entry is 1699568000, 23-11-09 22:13:20. Five days later is 1700000000, 22:13:20 on
    // the 14th, and 30 s before that is 22:12:50.
    ASSERT_TRUE(FramesUntilDrawn("Bob @ 23-11-14 22:12:50"));  // the waiting one, now - 30 s
    EXPECT_EQ(Count(kUniverse, testsupport::kTelegramNextMessage), 1);
    // The journal, oldest first (times from Python, UTC).
    const size_t first = drawn.find("Bob @ 23-11-09 22:13:20");
    const size_t second = drawn.find("Carol @ 23-11-10 22:13:20");
    const size_t last = drawn.find("Bob @ 23-11-14 22:12:50");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    // Order is checked by where each header falls in the captured text.
    EXPECT_LT(first, second);
    EXPECT_LT(second, last);
    EXPECT_TRUE(Drawn("Journal note 1"));
    EXPECT_TRUE(Drawn("Are you there?"));
    // Entry 0 is the oldest one.
    EXPECT_EQ(apptest::GlyphColours(panels->Rect("Grams/Entry/0/Header")),
              std::set<ImU32>{kReceivedHeader});
    EXPECT_EQ(apptest::GlyphColours(panels->Rect("Grams/Entry/0/Text")), std::set<ImU32>{kBlack});
}

TEST_F(ChatPanelTest, SendingToAContactWithinTheLimit) {
    world.Edit([](localservice::SessionScenario& s) {
        s.contactPage = 10;
        s.contacts.push_back({"Eve", 1005, 1, "", 0x8000, 0});  // blocked
        s.contacts.push_back({"Finn", 1006, 1, "", 0x2000, 0});  // pending
    });
    SignInReady();
    Show(&UiState::DrawGramsScrollingRegion);
    ASSERT_TRUE(FramesUntil([this] { return panels->Has("Grams/Send"); }));
    // Five contacts: the three of the default world plus Eve and Finn. Only after they arrive is
    // the recipient list complete.
    ASSERT_TRUE(FramesUntil([] { return WorldSession::CopyContacts().size() == 5; }));
    panels->Frame();
    EXPECT_TRUE(apptest::FillColours(panels->Rect("Grams/Send")).count(kSendIdle));
    // Nothing chosen, nothing typed: the session refuses and nothing goes out.
    panels->Click("Grams/Send");

    panels->Frames(2);  // the box takes the keyboard back
    panels->Click("Grams/Recipient");
    panels->Frame();
    for (const char* name : {"Bob", "Carol", "Dave"})
        EXPECT_TRUE(panels->Has(std::string("Grams/Recipient/") + name)) << name;
    // Blocked and pending contacts are not offered as recipients.
    EXPECT_FALSE(panels->Has("Grams/Recipient/Eve"));
    EXPECT_FALSE(panels->Has("Grams/Recipient/Finn"));
    panels->Click("Grams/Recipient/Bob");

    // Typed past the limit: the box keeps 1000 bytes, whole characters, while it is edited.
    panels->Click("Grams/Text");
    // 997 x plus one euro fills exactly 1000 bytes; the second euro would reach 1003, so it and
    // "yz" are dropped while typing.
    panels->Type(std::string(997, 'x') + "\xE2\x82\xAC" + "\xE2\x82\xAC" + "yz");
    panels->Frame();
    EXPECT_TRUE(Drawn("{ " + std::string(997, 'x') + "\xE2\x82\xAC }"));  // the box, as drawn
    EXPECT_TRUE(apptest::FillColours(panels->Rect("Grams/Send")).count(kSendReady));
    panels->Click("Grams/Send");
    ASSERT_TRUE(WaitCount(kUniverse, kTelegramSendMessage, 1));
    auto sent = Received(kUniverse, kTelegramSendMessage);
    // Field 145 carries the recipient and field 142 the text.
    EXPECT_EQ(testsupport::FieldText(sent[0], 145), "Bob");
    EXPECT_EQ(testsupport::FieldText(sent[0], 142), std::string(997, 'x') + "\xE2\x82\xAC");
    ASSERT_TRUE(FramesUntilDrawn("Sent to Bob @ "));

    // The box was emptied and has the keyboard again; the recipient stays.
    Advance(4000);
    panels->Frames(2);
    // Typed without clicking the box, which shows the box regained the keyboard after the send.
    panels->Type("again");
    panels->Click("Grams/Send");
    ASSERT_TRUE(WaitCount(kUniverse, kTelegramSendMessage, 2));
    sent = Received(kUniverse, kTelegramSendMessage);
    // The recipient chosen earlier is still Bob.
    EXPECT_EQ(testsupport::FieldText(sent[1], 145), "Bob");
    EXPECT_EQ(testsupport::FieldText(sent[1], 142), "again");
}

// In the whole frame the tab container draws the tabs: each one's panel takes its clicks.
TEST_F(ChatPanelTest, TheContainersTabsDrawThePanelsInTheWholeFrame) {
    SignInReady();
    // The whole frame is drawn here, so the test waits until the rooms tab is shown before
    // clicking other tabs.
    ASSERT_TRUE(FramesUntil([this] { return panels->Has("Tab/Shown/Rooms"); }));
    panels->Frames(3);
    panels->Click("Tab/Chat");
    ASSERT_TRUE(FramesUntil([this] { return panels->Has("Chat/Input"); }));
    panels->Click("Chat/Input");
    panels->Frames(2);
    panels->Type("from the tab");
    panels->Key(SDLK_RETURN);
    ASSERT_TRUE(WaitCount(kWorld, kChatMessage, 1));
    // Chat typed inside the container's tab reaches the service like the panel drawn alone.
    EXPECT_EQ(SentTexts(kWorld, kChatMessage, 102), std::vector<std::string>{"from the tab"});

    panels->Click("Tab/Messages");
    ASSERT_TRUE(FramesUntil([this] { return panels->Has("Grams/Text"); }));
    panels->Click("Tab/Contacts");
    // Each tab, once selected, draws its own panel's items: the text box for messages and Bob's
    // row for contacts.
    EXPECT_TRUE(FramesUntil([this] { return panels->Has("Contacts/Row/Bob"); }));
}

}  // namespace
