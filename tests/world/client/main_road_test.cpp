// The everyday traffic of a signed-in client through its API against the local service: the
// avatar state after placement, chat both ways, the contact list, the world list and telegrams
// with the journal, each list fetched page by page until the server says there is no more.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/WorldClientKit.h"
#include "tools/localservice/MainRoad.h"

namespace {

using localservice::ChatLine;
using localservice::ContactEntry;
using localservice::kUniverse;
using localservice::kWorld;
using localservice::MainRoad;
using localservice::MessageRecord;
using localservice::TelegramEntry;
using localservice::WorldEntry;

// A message's fields as (id, integer) pairs; texts read as -1.
std::vector<std::pair<uint16_t, int32_t>> IntFields(const MessageRecord& record) {
    std::vector<std::pair<uint16_t, int32_t>> fields;
    for (const auto& field : record.fields) {
        int32_t value = -1;
        if (field.type == FIELD_TYPE_INT && field.value.size() == 4)
            std::memcpy(&value, field.value.data(), 4);
        fields.emplace_back(field.id, value);
    }
    return fields;
}

std::string TextOf(const MessageRecord& record, uint16_t id) {
    for (const auto& field : record.fields)
        if (field.id == id && field.type == FIELD_TYPE_STRING) {
            std::string text(field.value.begin(), field.value.end());
            if (!text.empty() && text.back() == '\0') text.pop_back();
            return text;
        }
    return "<absent>";
}

std::string Text(int32_t id) {
    return wc_string(id);
}

class MainRoadTest : public testsupport::WorldClientFixture {
protected:
    // Handlers everywhere; `watch` runs inside the matching event, where the attributes are the
    // ones that event announced.
    void SignIn(bool enter) {
        RegisterHandlers();
        auto attributes = record.onEvent;
        record.onEvent = [this, attributes](int32_t id) {
            attributes(id);
            if (const auto it = watch.find(id); it != watch.end()) it->second();
        };
        Open();
        LogIn();
        if (enter) Enter();
    }

    std::vector<MessageRecord> Got(int32_t kind, uint16_t type) const {
        return service.Received(kind, type);
    }

    std::map<int32_t, std::function<void()>> watch;
    MainRoad road{service};
};

TEST_F(MainRoadTest, AvatarStateGoesToTheWorldOnceThere) {
    SignIn(false);
    // Not placed yet: nothing to send it on.
    EXPECT_EQ(wc_avatar_state_send(), 439);
    Enter();

    const std::vector<std::pair<int32_t, int32_t>> state = {
        {VX_MY_X, 1500}, {VX_MY_Y, -200},    {VX_MY_Z, 0},    {VX_MY_YAW, 900}, {VX_MY_PITCH, 0},
        {VX_MY_TYPE, 7}, {VX_MY_GESTURE, 3}, {VX_MY_ZONE, 0}, {VX_MY_STATE, 2}};
    for (const auto& [attribute, value] : state)
        ASSERT_EQ(wc_int_set(attribute, value), 0);
    ASSERT_EQ(wc_avatar_state_send(), 0);
    ASSERT_TRUE(Pump([&] { return Got(kWorld, localservice::kMsgAvatarState).size() == 1; }));
    // Zero values stay off the wire; the rest go in their fixed order.
    using Fields = std::vector<std::pair<uint16_t, int32_t>>;
    EXPECT_EQ(IntFields(Got(kWorld, localservice::kMsgAvatarState)[0]),
              (Fields{{36, 1500}, {37, -200}, {38, 900}, {34, 7}, {28, 3}, {33, 2}}));

    // At the origin facing north, with a pitch and a zone.
    for (const auto& [attribute, value] :
         std::vector<std::pair<int32_t, int32_t>>{{VX_MY_X, 0},
                                                  {VX_MY_Y, 0},
                                                  {VX_MY_YAW, 0},
                                                  {VX_MY_Z, 250},
                                                  {VX_MY_PITCH, -45},
                                                  {VX_MY_ZONE, 12}})
        ASSERT_EQ(wc_int_set(attribute, value), 0);
    ASSERT_EQ(wc_avatar_state_send(), 0);
    ASSERT_TRUE(Pump([&] { return Got(kWorld, localservice::kMsgAvatarState).size() == 2; }));
    EXPECT_EQ(IntFields(Got(kWorld, localservice::kMsgAvatarState)[1]),
              (Fields{{39, 250}, {30, -45}, {34, 7}, {28, 3}, {349, 12}, {33, 2}}));
}

TEST_F(MainRoadTest, ChatTravelsBothWays) {
    SignIn(true);
    ASSERT_EQ(wc_int_set(VX_CHAT_TARGET_TYPES, 0x12), 0);
    ASSERT_EQ(wc_chat_send("Hello, room \xC3\xA9", 0), 0);
    ASSERT_EQ(wc_chat_send("psst", 2), 0);
    ASSERT_TRUE(Pump([&] { return Got(kWorld, localservice::kMsgChat).size() == 2; }));
    const auto sent = Got(kWorld, localservice::kMsgChat);
    EXPECT_EQ(TextOf(sent[0], 102), "Hello, room \xC3\xA9");
    EXPECT_EQ(TextOf(sent[1], 102), "psst");
    using Fields = std::vector<std::pair<uint16_t, int32_t>>;
    EXPECT_EQ(IntFields(sent[0]), (Fields{{102, -1}, {376, 1}, {394, 0x12}}));
    EXPECT_EQ(IntFields(sent[1]), (Fields{{102, -1}, {376, 2}, {394, 0x12}}));
    EXPECT_EQ(service.Count(kUniverse, localservice::kMsgChat), 0);

    // Lines from others: stored whatever they are, announced only for the types this client
    // shows (a whisper, a room channel, the universe-wide channel from the universe).
    struct Row {
        int32_t kind;
        ChatLine line;
        int32_t storedChannel;
        bool fires;
    };
    const std::vector<Row> rows = {
        {kWorld, {"Bob", "hi Alice", 17, 1001, 1, 1}, 1, true},
        {kWorld, {"Carol", "whispered", 18, 1002, 2, 4}, 4, true},
        {kWorld, {"Dave", "channel 16", 19, 1003, 1, 16}, 16, true},
        {kWorld, {"Erin", "not shown here", 20, 1004, 1, 4}, 4, false},
        {kWorld, {"Frank", "no channel", 21, 1005, 1, 0, false}, 1, true},
        {kUniverse, {"Gale", "to everyone", 0, 1006, 1, 0x1000000}, 0x1000000, true},
        {kUniverse, {"Hal", "room line on the universe", 0, 1007, 1, 1}, 1, false},
    };
    using Seen = std::tuple<std::string, std::string, int32_t, int32_t, int32_t, int32_t>;
    std::vector<Seen> seen;
    watch[WC_EV_CHAT_RECEIVED] = [&] {
        seen.emplace_back(Text(VX_AVATAR_NAME), Text(VX_CHAT_MESSAGE), wc_int(VX_CHAT_SESSION),
                          wc_int(VX_CHAT_CITIZEN), wc_int(VX_CHAT_TYPE), wc_int(VX_CHAT_CHANNEL));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line.text);
        const size_t before = seen.size();
        ASSERT_EQ(road.SendChat(row.kind, row.line), 1);
        ASSERT_TRUE(Pump([&] { return Text(VX_CHAT_MESSAGE) == row.line.text; }));
        const Seen stored{row.line.name,    row.line.text, row.line.session,
                          row.line.citizen, row.line.type, row.storedChannel};
        EXPECT_EQ(Seen(Text(VX_AVATAR_NAME), Text(VX_CHAT_MESSAGE), wc_int(VX_CHAT_SESSION),
                       wc_int(VX_CHAT_CITIZEN), wc_int(VX_CHAT_TYPE), wc_int(VX_CHAT_CHANNEL)),
                  stored);
        ASSERT_EQ(seen.size(), before + (row.fires ? 1 : 0));
        if (row.fires) {
            EXPECT_EQ(seen.back(), stored);
        }
    }
}

TEST_F(MainRoadTest, ContactListComesPageByPage) {
    const std::vector<ContactEntry> contacts = {{"Bob", "Lobby", 1, 1001, 0x4, 1700000001},
                                                {"Carol", "", 0, 1002, 0, 1700000002},
                                                {"Dave", "Garden", 1, 1003, 0x10, 0},
                                                {"Erin", "", 0, 1004, 0x4, 1700000004},
                                                {"Frank", "Lobby", 1, 1005, 0, 1700000005}};
    road.SetContacts(contacts, 0x40, 2);
    SignIn(false);

    std::vector<ContactEntry> got;
    std::vector<int32_t> mores, ownOptions, moreDuringPage;
    watch[WC_EV_CONTACT_STATE] = [&] {
        const int32_t number = wc_int(VX_CONTACT_NUMBER);
        if (number == 0) {
            mores.push_back(wc_bool(VX_CONTACT_MORE));
            ownOptions.push_back(wc_int(VX_CONTACT_OPTIONS));
            return;
        }
        moreDuringPage.push_back(wc_bool(VX_CONTACT_MORE));
        got.push_back({Text(VX_CONTACT_NAME), Text(VX_CONTACT_WORLD), wc_int(VX_CONTACT_STATE),
                       number, wc_int(VX_CONTACT_OPTIONS), wc_int(VX_CONTACT_LAST_SEEN)});
    };
    // Like the contacts panel: on from the last contact while the server says there is more.
    int32_t after = 0;
    for (int page = 0; page < 10; ++page) {
        const size_t pages = mores.size();
        ASSERT_EQ(wc_contact_query(after), 0);
        ASSERT_TRUE(Pump([&] { return mores.size() > pages; }));
        if (!mores.back()) break;
        ASSERT_FALSE(got.empty());
        after = got.back().number;
    }
    EXPECT_EQ(mores, (std::vector<int32_t>{1, 1, 0}));
    EXPECT_EQ(ownOptions, (std::vector<int32_t>{0x40, 0x40, 0x40}));
    ASSERT_EQ(got.size(), contacts.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(contacts[i].name);
        EXPECT_EQ(std::tie(got[i].name, got[i].world, got[i].state, got[i].number, got[i].options,
                           got[i].lastSeen),
                  std::tie(contacts[i].name, contacts[i].world, contacts[i].state,
                           contacts[i].number, contacts[i].options, contacts[i].lastSeen));
    }
    // A contact's own message leaves the flag as the last closing record set it.
    EXPECT_EQ(moreDuringPage, (std::vector<int32_t>{0, 0, 1, 1, 1}));
    std::vector<int32_t> asked;
    for (const auto& query : Got(kUniverse, localservice::kMsgContact))
        asked.push_back(IntFields(query).at(0).second);
    EXPECT_EQ(asked, (std::vector<int32_t>{0, 1002, 1004}));
}

TEST_F(MainRoadTest, WorldListPagesCarryTheMoreFlag) {
    const std::vector<WorldEntry> worlds = {{"Lobby", 1, 1, 12, 2},
                                            {"Garden", 0xFF, 1, 0, 0},
                                            {"Harbour", 3, 2, 5, 1},
                                            {"Market", 0, 1, 40, 9},
                                            {"Tower", 2, 1, 1, 0}};
    road.SetWorlds(worlds, 2);
    SignIn(false);

    using Seen = std::tuple<std::string, int32_t, int32_t, int32_t, int32_t>;
    std::vector<Seen> seen;
    watch[WC_EV_WORLD_LIST_ENTRY] = [&] {
        seen.emplace_back(Text(VX_WORLDLIST_NAME), wc_int(VX_WORLDLIST_RATING),
                          wc_int(VX_WORLDLIST_STATUS), wc_int(VX_WORLDLIST_USERS),
                          wc_int(VX_WORLDLIST_BOTS));
    };
    // With a result handler each query returns at once; the page ends with callback 9.
    std::vector<int32_t> mores;
    do {
        const size_t results = record.Reasons(WC_CB_WORLD_LIST_RESULT).size();
        ASSERT_EQ(wc_world_list_query(), 0);
        ASSERT_TRUE(Pump([&] { return record.Reasons(WC_CB_WORLD_LIST_RESULT).size() > results; }));
        EXPECT_EQ(record.Reasons(WC_CB_WORLD_LIST_RESULT).back(), 0);
        mores.push_back(wc_bool(VX_WORLDLIST_MORE));
    } while (mores.back() && mores.size() < 10);
    EXPECT_EQ(mores, (std::vector<int32_t>{1, 1, 0}));
    const std::vector<Seen> expected = {{"Lobby", 1, 1, 12, 2},
                                        {"Garden", -1, 1, 0, 0},
                                        {"Harbour", 3, 2, 5, 1},
                                        {"Market", 0, 1, 40, 9},
                                        {"Tower", 2, 1, 1, 0}};
    EXPECT_EQ(seen, expected);

    // The last page named no iterator, so the next query starts over; without a result
    // handler it waits for the page and returns its reason, the entries already announced.
    ASSERT_EQ(wc_callback_set(WC_CB_WORLD_LIST_RESULT, nullptr), 0);
    seen.clear();
    EXPECT_EQ(wc_world_list_query(), 0);
    EXPECT_EQ(seen, std::vector<Seen>(expected.begin(), expected.begin() + 2));
    EXPECT_EQ(wc_bool(VX_WORLDLIST_MORE), 1);

    std::vector<int32_t> iterators;
    for (const auto& query : Got(kUniverse, localservice::kMsgWorldListEntry))
        iterators.push_back(IntFields(query).at(0).second);
    EXPECT_EQ(iterators, (std::vector<int32_t>{0, 2, 4, 0}));
}

using TelegramSeen = std::tuple<std::string, std::string, int32_t, int32_t, int32_t, int32_t>;

TelegramSeen AsSeen(const TelegramEntry& t) {
    return {t.from, t.text, t.sent, t.status, t.fromNumber, t.toNumber};
}

TelegramSeen TelegramNow() {
    return {Text(VX_TELEGRAM_FROM),          Text(VX_TELEGRAM_TEXT),
            wc_int(VX_TELEGRAM_SENT),        wc_int(VX_TELEGRAM_STATUS),
            wc_int(VX_TELEGRAM_FROM_NUMBER), wc_int(VX_TELEGRAM_TO_NUMBER)};
}

TEST_F(MainRoadTest, WaitingTelegramsAreFetchedOneAtATime) {
    const std::vector<TelegramEntry> waiting = {
        {"Bob", "See you at the harbour", 1700000100, 0, 1001, 1234},
        {"Carol", std::string(2000, 'x'), 1700000200, 1, 1002, 1234},
        {"Dave", "Last one", 1700000300, 0, 1003, 1234}};
    road.SetTelegrams(waiting);
    SignIn(false);

    std::vector<TelegramSeen> seen;
    std::vector<int32_t> mores;
    watch[WC_EV_TELEGRAM_RECEIVED] = [&] {
        seen.push_back(TelegramNow());
        mores.push_back(wc_bool(VX_TELEGRAM_MORE));
    };
    // The application handles the waiting event, so it decides when to ask for the next one.
    for (size_t i = 0; i < waiting.size(); ++i) {
        const int waitingEvents = record.EventCount(WC_EV_TELEGRAM_WAITING);
        ASSERT_EQ(wc_telegram_next(), 0);
        ASSERT_TRUE(Pump([&] { return seen.size() == i + 1; }));
        const bool more = i + 1 < waiting.size();
        ASSERT_TRUE(Pump(
            [&] { return record.EventCount(WC_EV_TELEGRAM_WAITING) == waitingEvents + more; }));
        PumpFor(20);
        EXPECT_EQ(service.Count(kUniverse, localservice::kMsgTelegramNext),
                  static_cast<int>(i + 1));
    }
    EXPECT_EQ(mores, (std::vector<int32_t>{1, 1, 0}));
    ASSERT_EQ(seen.size(), waiting.size());
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], AsSeen(waiting[i]));

    // Without a handler for the waiting event the client fetches on its own, from the notice on.
    ASSERT_EQ(wc_event_set(WC_EV_TELEGRAM_WAITING, nullptr), 0);
    const std::vector<TelegramEntry> more = {{"Erin", "one", 1700000400, 0, 1004, 1234},
                                             {"Frank", "two", 1700000500, 0, 1005, 1234}};
    road.SetTelegrams(more);
    seen.clear();
    ASSERT_EQ(road.NotifyTelegram(), 1);
    ASSERT_TRUE(Pump([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<TelegramSeen>{AsSeen(more[0]), AsSeen(more[1])}));
    EXPECT_EQ(service.Count(kUniverse, localservice::kMsgTelegramNext), 5);
}

TEST_F(MainRoadTest, TelegramJournalFollowsItsRangeToTheEnd) {
    std::vector<TelegramEntry> journal;
    for (int32_t i = 0; i < 5; ++i)
        journal.push_back({"Sender " + std::to_string(i), "entry " + std::to_string(i), 1000 + i,
                           i % 2, 2000 + i, 1234});
    journal.push_back({"Later", "outside the range", 1600, 0, 2999, 1234});
    road.SetJournal(journal, 2);
    SignIn(false);

    std::vector<TelegramSeen> seen;
    watch[WC_EV_TELEGRAM_JOURNAL_ENTRY] = [&] { seen.push_back(TelegramNow()); };
    // No handler for the range event: the client asks for each announced rest itself.
    ASSERT_EQ(wc_event_set(WC_EV_TELEGRAM_JOURNAL_RANGE, nullptr), 0);
    ASSERT_EQ(wc_telegram_journal_query(1000, 1500), 0);
    ASSERT_TRUE(Pump([&] { return seen.size() == 5; }));
    PumpFor(30);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], AsSeen(journal[i]));
    using Ranges = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(road.JournalQueries(), (Ranges{{1000, 1500}, {1002, 1500}, {1004, 1500}}));

    // With a handler the rest is announced and left to the application.
    ASSERT_EQ(wc_event_set(WC_EV_TELEGRAM_JOURNAL_RANGE,
                           testsupport::kEventRecorders[WC_EV_TELEGRAM_JOURNAL_RANGE]),
              0);
    seen.clear();
    ASSERT_EQ(wc_telegram_journal_query(1001, 1500), 0);
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_TELEGRAM_JOURNAL_RANGE) == 1; }));
    EXPECT_EQ(wc_int(VX_TELEGRAM_JOURNAL_START), 1003);
    EXPECT_EQ(wc_int(VX_TELEGRAM_JOURNAL_END), 1500);
    PumpFor(30);
    EXPECT_EQ(seen, (std::vector<TelegramSeen>{AsSeen(journal[1]), AsSeen(journal[2])}));
    EXPECT_EQ(road.JournalQueries().size(), 4u);
    // Bad ranges never leave the client.
    EXPECT_EQ(wc_telegram_journal_query(1500, 1000), 505);
    EXPECT_EQ(wc_telegram_journal_query(0, 1000), 505);
}

}  // namespace
