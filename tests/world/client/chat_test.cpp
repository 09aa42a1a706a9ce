// Chat: the refusals and the fixed rate window of SendChat on an injected clock, the chat
// types and where each goes, the type mask, and which received lines fire the chat event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/SessionKit.h"
#include "world/client/HandlerTable.h"

namespace {

using Strings = std::vector<std::string>;
using testsupport::WireField;

class Chat : public testsupport::WiredSessionTest {
protected:
    void SetUp() override {
        WiredSessionTest::SetUp();
        LogIn(true, true);
    }
};

// One call of SendChat after moving the clock.
struct Step {
    uint64_t advanceMs;
    int repeat;  // the same call this many times
    const char* text;
    int32_t type;
    int32_t result;
    uint16_t countAfter;
};

TEST_F(Chat, RefusalsComeInOrderAndTheWindowIsFixed) {
    const Step steps[] = {
        // Text checks come before the window and do not use it.
        {0, 1, "", 1, RC_EMPTY_TEXT, 0},
        {0, 1, nullptr, 1, RC_EMPTY_TEXT, 0},
        // The first line opens a window; 100 lines fit in it.
        {0, 100, "hi", 1, 0, 100},
        {0, 1, "hi", 1, RC_TOO_MANY_CHATS, 100},
        // A refused line keeps the window full: the type is not even looked at.
        {500, 1, "hi", 4, RC_TOO_MANY_CHATS, 100},
        // 1000 ms after the start is still the same window ...
        {500, 1, "hi", 1, RC_TOO_MANY_CHATS, 100},
        // ... 1001 ms after it a new one starts.
        {1, 1, "hi", 1, 0, 1},
        // A type that is not allowed uses its place in the window.
        {0, 1, "hi", 4, RC_INVALID_ARGUMENT, 2},
        {0, 1, "hi", 0x1000000, RC_INVALID_ARGUMENT, 3},
        {0, 97, "hi", 2, 0, 100},
        {0, 1, "hi", 16, RC_TOO_MANY_CHATS, 100},
        {1001, 1, "hi", 256, 0, 1},
    };
    uint64_t sent = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.type) + " after " + std::to_string(s.advanceMs) + " ms");
        clock.AdvanceMs(s.advanceMs);
        for (int i = 0; i < s.repeat; ++i)
            ASSERT_EQ(instance.SendChat(s.text, s.type), s.result);
        EXPECT_EQ(instance.m_chatCount, s.countAfter);
        if (s.result == 0) sent += static_cast<uint64_t>(s.repeat);
    }
    EXPECT_EQ(worldPeer.Receive().size(), sent);
    EXPECT_EQ(SentOnUniverse(), Strings{});
}

TEST_F(Chat, TheNotConnectedRefusalComesFirst) {
    LogIn(true, false);
    EXPECT_EQ(instance.SendChat("", 4), RC_NOT_CONNECTED);
    EXPECT_EQ(instance.SendChat(nullptr, 0x1000000), RC_NOT_CONNECTED);
    EXPECT_EQ(instance.m_chatCount, 0);
    EXPECT_EQ(SentOnWorld(), Strings{});
}

TEST_F(Chat, AClockSetBackStartsANewWindow) {
    clock.SetWallMs(1700000000000ull);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(instance.SendChat("a", 1), 0);
    clock.SetWallMs(1700000000000ull - 1);
    EXPECT_EQ(instance.SendChat("a", 1), 0);
    EXPECT_EQ(instance.m_chatCount, 1);
    EXPECT_EQ(instance.m_chatWindowStart, 1700000000000ull - 1);
}

TEST_F(Chat, EachTypeGoesWhereItBelongs) {
    attributes().SetInt(VX_CHAT_TARGET_TYPES, 0x12);
    attributes().SetInt(VX_CHAT_TARGET_SESSION, 4321);
    EXPECT_EQ(instance.SendChat("said", 0), 0);
    EXPECT_EQ(instance.SendChat("whispered", 2), 0);
    EXPECT_EQ(instance.SendChat("channel", 128), 0);
    EXPECT_EQ(SentOnWorld(), (Strings{"48 102:said 376:1 394:18", "48 102:whispered 376:2 394:18",
                                      "48 102:channel 376:128 394:18"}));
    EXPECT_EQ(SentOnUniverse(), Strings{});
    EXPECT_EQ(attributes().Int(VX_CHAT_TARGET_SESSION), 4321);

    // Universe-wide lines need privilege 1; each consumes the target session.
    instance.m_universe.m_privilegeNumber = 1;
    EXPECT_EQ(instance.SendChat("everyone", 0x1000000), 0);
    EXPECT_EQ(attributes().Int(VX_CHAT_TARGET_SESSION), 0);
    EXPECT_EQ(instance.SendChat("again", 0x1000000), 0);
    EXPECT_EQ(SentOnUniverse(), (Strings{"48 102:everyone 376:16777216 394:18 395:4321",
                                         "48 102:again 376:16777216 394:18 395:0"}));
    EXPECT_EQ(SentOnWorld(), Strings{});
}

TEST_F(Chat, TheLongestLineAStringFieldCarriesIsSent) {
    const std::string longest(STRING_FIELD_TEXT_LIMIT, 'x');
    EXPECT_EQ(instance.SendChat(longest.c_str(), 1), 0);
    EXPECT_EQ(SentOnWorld(), Strings{"48 102:" + longest + " 376:1 394:0"});
    const std::string tooLong(STRING_FIELD_TEXT_LIMIT + 1, 'x');
    EXPECT_EQ(instance.SendChat(tooLong.c_str(), 1), RC_TOO_LONG);
    EXPECT_EQ(instance.m_chatCount, 1);
    EXPECT_EQ(SentOnWorld(), Strings{});
}

TEST_F(Chat, TheTypeMaskKeepsOnlyTheChatTypeBits) {
    struct Case {
        uint32_t mask;
        int32_t sent;
    };
    const Case cases[] = {{0xFFFF, 0x1F3},     {0, 1},     {0x2, 3},      {0x1, 1},
                          {0xFFFFFFFF, 0x1F3}, {0x200, 1}, {0x100, 0x101}};
    for (const Case& c : cases) {
        EXPECT_EQ(instance.SendChatTypeMask(c.mask), 0);
        EXPECT_EQ(SentOnWorld(), Strings{"211 376:" + std::to_string(c.sent)});
    }
}

// ---- received chat ----

struct Received {
    int32_t connection;
    std::vector<WireField> fields;
    bool fires;
    int32_t channel;
};

TEST_F(Chat, ReceivedLinesAreStoredAndOnlySomeFire) {
    const auto type = [](int32_t t) { return WireField::Int(103, t); };
    const auto channel = [](int32_t c) { return WireField::Int(376, c); };
    const Received cases[] = {
        {CONNECTION_WORLD, {}, true, 1},
        {CONNECTION_WORLD, {type(1), channel(4)}, false, 4},
        {CONNECTION_WORLD, {type(2), channel(4)}, true, 4},
        {CONNECTION_WORLD, {type(1), channel(0)}, true, 0},
        {CONNECTION_WORLD, {type(1), channel(256)}, true, 256},
        {CONNECTION_WORLD, {type(1), channel(512)}, false, 512},
        {CONNECTION_WORLD, {type(1), channel(0x1000000)}, false, 0x1000000},
        {CONNECTION_UNIVERSE, {}, false, 1},
        {CONNECTION_UNIVERSE, {type(2), channel(1)}, false, 1},
        {CONNECTION_UNIVERSE, {channel(0x1000000)}, true, 0x1000000},
    };
    for (const Received& c : cases) {
        SCOPED_TRACE(std::to_string(c.connection) + " channel " + std::to_string(c.channel));
        record.Clear();
        std::vector<WireField> fields = c.fields;
        fields.push_back(WireField::Text(102, "hello"));
        fields.push_back(WireField::Text(29, "Ann"));
        fields.push_back(WireField::Int(32, 17));
        fields.push_back(WireField::Int(27, 1234));
        attributes().SetString(VX_CHAT_MESSAGE, "old");
        Dispatch(c.connection, 48, fields);
        // Stored whether or not the line fires.
        EXPECT_STREQ(attributes().String(VX_CHAT_MESSAGE), "hello");
        EXPECT_STREQ(attributes().String(VX_AVATAR_NAME), "Ann");
        EXPECT_EQ(attributes().Int(VX_CHAT_SESSION), 17);
        EXPECT_EQ(attributes().Int(VX_CHAT_CITIZEN), 1234);
        EXPECT_EQ(attributes().Int(VX_CHAT_CHANNEL), c.channel);
        EXPECT_EQ(record.EventCount(WC_EV_CHAT_RECEIVED), c.fires ? 1 : 0);
    }
}

TEST_F(Chat, ANameCannotPoseAsTheClientsOwnNotice) {
    // The session writes a line as the name, a colon, a tab and the text; a name that begins
    // with a carriage return would make it look like one of the client's own notices.
    Dispatch(CONNECTION_WORLD, 48,
             {WireField::Text(29, "\r\rCannot send"), WireField::Text(102, "\tx")});
    EXPECT_STREQ(attributes().String(VX_AVATAR_NAME), "Cannot send");
    EXPECT_STREQ(attributes().String(VX_CHAT_MESSAGE), "x");
    Dispatch(CONNECTION_WORLD, 30, {WireField::Text(102, "\rnotice"), WireField::Int(73, 255)});
    EXPECT_STREQ(attributes().String(VX_CONSOLE_MESSAGE), "notice");
    EXPECT_EQ(attributes().Int(VX_CONSOLE_RED), 255);
    EXPECT_EQ(record.EventCount(WC_EV_CONSOLE_MESSAGE), 1);
}

}  // namespace
