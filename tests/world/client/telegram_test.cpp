// Telegrams, contacts and the two lists: the steps that continue a telegram exchange when the
// application handles no event for it, the more flag of a contact list, the list iterators and
// the world-list query that waits for its page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/SessionKit.h"
#include "world/client/HandlerTable.h"

namespace {

using Strings = std::vector<std::string>;
using testsupport::WireField;

class Telegrams : public testsupport::WiredSessionTest {
protected:
    void SetUp() override {
        WiredSessionTest::SetUp();
        LogIn(true, false);
    }
};

TEST_F(Telegrams, MoreWaitingAsksForTheNextUnlessTheApplicationDecides) {
    struct Case {
        bool waitingHandler;
        bool loggedIn;
        std::vector<WireField> more;
        int waitingEvents;
        Strings sent;
    };
    const Case cases[] = {
        {false, true, {WireField::Byte(143, 1)}, 0, {"76"}},
        {true, true, {WireField::Byte(143, 1)}, 1, {}},
        {false, false, {WireField::Byte(143, 1)}, 0, {}},
        // Without the more field, or with it 0, nothing is waiting.
        {false, true, {}, 0, {}},
        {false, true, {WireField::Byte(143, 0)}, 0, {}},
        {false, true, {WireField::Int(143, 1)}, 0, {}},
        {false, true, {WireField::Byte(143, 0x80)}, 0, {"76"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.waitingHandler) + std::to_string(c.loggedIn) +
                     std::to_string(c.more.size()));
        record.Clear();
        instance.SetEvent(
            WC_EV_TELEGRAM_WAITING,
            c.waitingHandler ? testsupport::kEventRecorders[WC_EV_TELEGRAM_WAITING] : nullptr);
        LogIn(c.loggedIn, false);
        std::vector<WireField> fields = c.more;
        fields.push_back(WireField::Text(141, "Ann"));
        fields.push_back(WireField::Text(142, "hello"));
        Dispatch(CONNECTION_UNIVERSE, 75, fields);
        // The telegram's own event comes first.
        ASSERT_FALSE(record.events.empty());
        EXPECT_EQ(record.events.front(), WC_EV_TELEGRAM_RECEIVED);
        EXPECT_EQ(record.EventCount(WC_EV_TELEGRAM_WAITING), c.waitingEvents);
        EXPECT_EQ(SentOnUniverse(), c.sent);
    }
}

TEST_F(Telegrams, ANoticeAsksForTheNextTelegramWhileLoggedIn) {
    instance.SetEvent(WC_EV_TELEGRAM_WAITING, nullptr);
    Dispatch(CONNECTION_UNIVERSE, 77);
    EXPECT_EQ(SentOnUniverse(), Strings{"76"});
    LogIn(false, false);
    Dispatch(CONNECTION_UNIVERSE, 77);
    EXPECT_EQ(SentOnUniverse(), Strings{});
    instance.SetEvent(WC_EV_TELEGRAM_WAITING, testsupport::kEventRecorders[WC_EV_TELEGRAM_WAITING]);
    LogIn(true, false);
    Dispatch(CONNECTION_UNIVERSE, 77);
    EXPECT_EQ(record.EventCount(WC_EV_TELEGRAM_WAITING), 1);
    EXPECT_EQ(SentOnUniverse(), Strings{});
}

TEST_F(Telegrams, AnUnhandledJournalRangeAsksForItselfWhenItHoldsSomething) {
    struct Case {
        std::vector<WireField> fields;
        bool handler;
        bool loggedIn;
        Strings sent;
    };
    const auto start = [](int32_t s) { return WireField::Int(400, s); };
    const auto end = [](int32_t e) { return WireField::Int(401, e); };
    const Case cases[] = {
        {{start(100), end(200)}, false, true, {"221 400:100 401:200"}},
        {{start(100), end(100)}, false, true, {}},
        {{start(200), end(100)}, false, true, {}},
        {{start(0), end(100)}, false, true, {}},
        {{start(100)}, false, true, {}},
        {{start(100), WireField::Byte(401, 120)}, false, true, {}},
        {{start(100), end(200)}, false, false, {}},
        {{start(100), end(200)}, true, true, {}},
        // Times past 2038 compare as unsigned seconds.
        {{start(100), end(-5)}, false, true, {"221 400:100 401:-5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fields.size()) + (c.handler ? " handled" : ""));
        record.Clear();
        instance.SetEvent(
            WC_EV_TELEGRAM_JOURNAL_RANGE,
            c.handler ? testsupport::kEventRecorders[WC_EV_TELEGRAM_JOURNAL_RANGE] : nullptr);
        LogIn(c.loggedIn, false);
        Dispatch(CONNECTION_UNIVERSE, 221, c.fields);
        EXPECT_EQ(record.EventCount(WC_EV_TELEGRAM_JOURNAL_RANGE), c.handler ? 1 : 0);
        EXPECT_EQ(SentOnUniverse(), c.sent);
    }
    // Both ends are stored whatever happens next.
    EXPECT_EQ(attributes().Int(VX_TELEGRAM_JOURNAL_START), 100);
    EXPECT_EQ(attributes().Int(VX_TELEGRAM_JOURNAL_END), -5);
}

TEST_F(Telegrams, ASendResultLeavesTheStoredReasonAlone) {
    instance.m_universe.m_lastReason = 12;
    Dispatch(CONNECTION_UNIVERSE, 78,
             {WireField::Int(FIELD_REASON, 0), WireField::Int(144, 1700000000)});
    EXPECT_EQ(record.Reasons(WC_CB_TELEGRAM_SEND_RESULT), std::vector<int32_t>{0});
    EXPECT_EQ(instance.m_universe.m_lastReason, 12);
    EXPECT_EQ(attributes().Int(VX_TELEGRAM_SENT), 1700000000);
    Dispatch(CONNECTION_UNIVERSE, 223, {WireField::Int(FIELD_REASON, 3)});
    EXPECT_EQ(record.Reasons(WC_CB_TELEGRAM_STATUS), std::vector<int32_t>{3});
    EXPECT_EQ(instance.m_universe.m_lastReason, 12);
}

TEST_F(Telegrams, ATelegramNeverShowsUnderThePreviousSendersName) {
    Dispatch(CONNECTION_UNIVERSE, 75,
             {WireField::Text(141, "Alice"), WireField::Text(142, "first")});
    EXPECT_STREQ(attributes().String(VX_TELEGRAM_FROM), "Alice");
    // A sender's name longer than the attribute holds is cut, not refused.
    const std::string longName = std::string(767, 'M') + "\xC3\xA9" + std::string(300, 'z');
    Dispatch(CONNECTION_UNIVERSE, 75,
             {WireField::Text(141, longName), WireField::Text(142, "second")});
    EXPECT_EQ(std::string(attributes().String(VX_TELEGRAM_FROM)), std::string(767, 'M'));
    EXPECT_STREQ(attributes().String(VX_TELEGRAM_TEXT), "second");
    // A contact request's marker bytes stay at the start of the text.
    Dispatch(CONNECTION_UNIVERSE, 75,
             {WireField::Text(141, "Joe"), WireField::Text(142, "\x0A\x01(1234)Joe Smith")});
    EXPECT_STREQ(attributes().String(VX_TELEGRAM_TEXT), "\x0A\x01(1234)Joe Smith");
    EXPECT_STREQ(attributes().String(VX_TELEGRAM_FROM), "Joe");
}

// ---- contacts ----

TEST_F(Telegrams, OnlyTheOwnRecordCarriesTheMoreFlag) {
    attributes().SetInt(VX_CONTACT_MORE, 1);
    Dispatch(CONNECTION_UNIVERSE, 34,
             {WireField::Int(76, 1234), WireField::Byte(74, 0), WireField::Text(75, "Bob")});
    EXPECT_EQ(attributes().Int(VX_CONTACT_MORE), 1);
    EXPECT_EQ(attributes().Int(VX_CONTACT_LAST_SEEN), 0);
    EXPECT_EQ(record.EventCount(WC_EV_CONTACT_STATE), 1);
    Dispatch(CONNECTION_UNIVERSE, 34, {WireField::Int(76, 0), WireField::Byte(74, 0)});
    EXPECT_EQ(attributes().Int(VX_CONTACT_MORE), 0);
    Dispatch(CONNECTION_UNIVERSE, 34, {WireField::Byte(74, 1)});
    EXPECT_EQ(attributes().Int(VX_CONTACT_MORE), 1);
    Dispatch(CONNECTION_UNIVERSE, 34, {WireField::Int(76, 0)});
    EXPECT_EQ(attributes().Int(VX_CONTACT_MORE), 0);
}

// ---- the lists ----

TEST_F(Telegrams, ListResultsSetTheirIterators) {
    Dispatch(CONNECTION_UNIVERSE, 97, {WireField::Int(196, 5), WireField::Byte(193, 1)});
    EXPECT_EQ(instance.m_worldListIterator, 5);
    EXPECT_EQ(attributes().Int(VX_WORLDLIST_MORE), 1);
    EXPECT_EQ(instance.QueryWorldList(), 0);
    EXPECT_EQ(SentOnUniverse(), Strings{"96 196:5"});
    // A result without an iterator starts the next query from the beginning.
    Dispatch(CONNECTION_UNIVERSE, 97, {WireField::Byte(193, 0)});
    EXPECT_EQ(instance.m_worldListIterator, 0);
    EXPECT_EQ(instance.QueryWorldList(), 0);
    EXPECT_EQ(SentOnUniverse(), Strings{"96 196:0"});

    Dispatch(CONNECTION_UNIVERSE, 93, {WireField::Int(184, 9)});
    EXPECT_EQ(instance.m_userListIterator, 9);
    EXPECT_EQ(record.Reasons(WC_CB_USER_LIST_RESULT), std::vector<int32_t>{0});
    Dispatch(CONNECTION_UNIVERSE, 93, {WireField::Int(FIELD_REASON, 4)});
    EXPECT_EQ(instance.m_userListIterator, 0);
    EXPECT_EQ(instance.m_universe.m_lastReason, 4);
}

TEST_F(Telegrams, WithoutAResultHandlerTheQueryWaitsForItsPage) {
    instance.SetCallback(WC_CB_WORLD_LIST_RESULT, nullptr);
    for (int32_t reason : {0, 3}) {
        SCOPED_TRACE(reason);
        record.Clear();
        // The page the server answers with: two entries and the end.
        for (const char* name : {"VXWelcome", "Garden"}) {
            ProtocolMessage entry;
            ASSERT_TRUE(testsupport::FromWire(
                entry, 96, {WireField::Text(194, name), WireField::Byte(195, 0xFF)}));
            ASSERT_TRUE(universePeer.Send(entry));
        }
        ProtocolMessage end;
        ASSERT_TRUE(testsupport::FromWire(
            end, 97, {WireField::Int(FIELD_REASON, reason), WireField::Int(196, 40)}));
        ASSERT_TRUE(universePeer.Send(end));

        EXPECT_EQ(instance.QueryWorldList(), reason);
        EXPECT_EQ(record.EventCount(WC_EV_WORLD_LIST_ENTRY), 2);
        EXPECT_STREQ(attributes().String(VX_WORLDLIST_NAME), "Garden");
        EXPECT_EQ(attributes().Int(VX_WORLDLIST_RATING), -1);
        EXPECT_EQ(instance.m_worldListIterator, 40);
    }
    EXPECT_EQ(SentOnUniverse(), (Strings{"96 196:0", "96 196:40"}));
}

}  // namespace
