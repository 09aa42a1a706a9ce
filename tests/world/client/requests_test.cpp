// Every request of the session families against peers that read what the client sends: the
// connection state each needs, the message it builds (type and fields in order), and the
// refusal of a text that no string field can carry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/SessionKit.h"
#include "world/client/HandlerTable.h"

namespace {

using Strings = std::vector<std::string>;

struct RequestCase {
    const char* name;
    std::function<int32_t(ClientInstance&)> call;
    Need need;
    int32_t connection;  // where it is sent
    std::string sent;    // as testsupport::Describe writes it
};

class Requests : public testsupport::WiredSessionTest {
protected:
    // What the client sent on both connections, the universe's first.
    Strings Sent() {
        Strings all = SentOnUniverse();
        for (std::string& s : SentOnWorld())
            all.push_back("world " + s);
        return all;
    }
};

TEST_F(Requests, EachNeedsItsConnectionStateAndSendsItsFields) {
    const std::string longText(STRING_FIELD_TEXT_LIMIT, 't');
    const RequestCase cases[] = {
        {"away", [](ClientInstance& i) { return i.SendAwayState(1); }, Need::UniverseSession,
         CONNECTION_UNIVERSE, "152 261:1"},
        {"add contact", [](ClientInstance& i) { return i.AddContact("Bob", -1); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "31 75:Bob 77:-1"},
        {"change contact", [](ClientInstance& i) { return i.ChangeContact(0, 8197); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "32 76:0 77:8197"},
        {"confirm contact", [](ClientInstance& i) { return i.ConfirmContact(1234, -1); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "163 76:1234 77:-1"},
        {"delete contact", [](ClientInstance& i) { return i.DeleteContact(9); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "33 76:9"},
        {"query contacts", [](ClientInstance& i) { return i.QueryContacts(77); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "34 76:77"},
        {"next telegram", [](ClientInstance& i) { return i.RequestNextTelegram(); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "76"},
        {"journal", [](ClientInstance& i) { return i.QueryTelegramJournal(100, 200); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "221 400:100 401:200"},
        {"telegram", [](ClientInstance& i) { return i.SendTelegram("Ann", "hello"); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "78 145:Ann 142:hello"},
        {"telegram of the longest text",
         [&](ClientInstance& i) { return i.SendTelegram("Ann", longText.c_str()); },
         Need::UniverseSession, CONNECTION_UNIVERSE, "78 145:Ann 142:" + longText},
        {"world list", [](ClientInstance& i) { return i.QueryWorldList(); }, Need::UniverseSession,
         CONNECTION_UNIVERSE, "96 196:0"},
        {"chat", [](ClientInstance& i) { return i.SendChat("hi", 0); }, Need::WorldSession,
         CONNECTION_WORLD, "48 102:hi 376:1 394:0"},
        {"type mask", [](ClientInstance& i) { return i.SendChatTypeMask(0xFFFF); }, Need::WorldLink,
         CONNECTION_WORLD, "211 376:499"},
        {"avatar state", [](ClientInstance& i) { return i.SendAvatarState(); }, Need::WorldSession,
         CONNECTION_WORLD, "74"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sent = (c.connection == CONNECTION_WORLD ? "world " : "") + c.sent;

        // Every state but the one it needs; the world link needs a connected world socket.
        LogIn(c.need != Need::UniverseSession, c.need != Need::WorldSession);
        if (c.need == Need::WorldLink) {
            ClientInstance unlinked(1938);
            testsupport::SecureWithoutSocket(unlinked.m_world);
            unlinked.m_universe.m_sessionAccepted = true;
            unlinked.m_world.m_sessionAccepted = true;
            EXPECT_EQ(c.call(unlinked), RC_NOT_CONNECTED);
        } else {
            EXPECT_EQ(c.call(instance), RC_NOT_CONNECTED);
        }
        EXPECT_EQ(Sent(), Strings{});

        // Only the one it needs (the world link is there all along).
        LogIn(c.need == Need::UniverseSession, c.need == Need::WorldSession);
        EXPECT_EQ(c.call(instance), 0);
        EXPECT_EQ(Sent(), Strings{sent});
    }
}

TEST_F(Requests, TheWorldLinkNeedsTheWorldSendCipher) {
    LogIn(true, true);
    instance.m_world.sendCipher().Reset();
    EXPECT_EQ(instance.SendChatTypeMask(0), RC_NOT_CONNECTED);
    EXPECT_EQ(Sent(), Strings{});
}

TEST_F(Requests, ATextNoStringFieldCarriesIsRefused) {
    LogIn(true, true);
    const std::string tooLong(STRING_FIELD_TEXT_LIMIT + 1, 't');
    EXPECT_EQ(instance.SendTelegram("Ann", tooLong.c_str()), RC_TOO_LONG);
    EXPECT_EQ(instance.SendTelegram(tooLong.c_str(), "hi"), RC_TOO_LONG);
    EXPECT_EQ(instance.AddContact(tooLong.c_str(), 0), RC_TOO_LONG);
    EXPECT_EQ(instance.SendChat(tooLong.c_str(), 1), RC_TOO_LONG);
    EXPECT_EQ(Sent(), Strings{});
    // A missing text is sent as the empty text.
    EXPECT_EQ(instance.AddContact(nullptr, 3), 0);
    EXPECT_EQ(Sent(), Strings{"31 75: 77:3"});
}

TEST_F(Requests, TheJournalQueryChecksItsRangeAfterTheConnection) {
    struct Case {
        uint32_t start, end;
        bool loggedIn;
        int32_t result;
    };
    const Case cases[] = {
        {100, 100, true, 0},
        {0, 100, true, RC_INVALID_ARGUMENT},
        {100, 0, true, RC_INVALID_ARGUMENT},
        {200, 100, true, RC_INVALID_ARGUMENT},
        {0, 0, false, RC_NOT_CONNECTED},
        {0xF0000000u, 0xF0000001u, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        LogIn(c.loggedIn, false);
        EXPECT_EQ(instance.QueryTelegramJournal(c.start, c.end), c.result);
        const Strings expected =
            c.result ? Strings{}
                     : Strings{"221 400:" + std::to_string(static_cast<int32_t>(c.start)) +
                               " 401:" + std::to_string(static_cast<int32_t>(c.end))};
        EXPECT_EQ(Sent(), expected);
    }
}

}  // namespace
