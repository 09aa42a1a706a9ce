// The session's containers: the rules of their records (tables), then the handlers and the
// panels' operations against the local service's session world.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "tests/support/SessionWorldKit.h"
#include "world/session/SessionData.h"
#include "world/session/WorldSession.h"

namespace {

using namespace WorldSession;

std::string Request(const std::string& body) {
    return std::string("\x0A\x01", 2) + body;
}

TEST(ContactRequestText, ReadsNumberAndName) {
    const struct {
        std::string text;
        bool isRequest;
        uint32_t citizen;
        std::string name;
    } cases[] = {
        {Request("(1234)Joe Smith  "), true, 1234, "Joe Smith"},
        {Request("(1234)  Joe\t\x01"), true, 1234, "Joe"},
        {Request("( 77)Ann Lee"), true, 77, "Ann Lee"},
        {Request("(-5)Negative"), true, 0xFFFFFFFBu, "Negative"},
        // The name is searched after the number, not inside it.
        {Request("(1234)234 x"), true, 1234, "234 x"},
        // Readable as a request, but without a usable number or name.
        {Request("(1234)      "), true, 1234, ""},
        {Request("1234 Joe Smith"), true, 0, ""},
        {Request("(12a4)Joe Smith"), true, 0, ""},
        {Request("(99999999999)Joe"), true, 0, ""},
        {Request("(2147483648)Joe"), true, 0, ""},
        {Request("(2147483647)Max"), true, 2147483647u, "Max"},
        // Not requests: too short, or other leading bytes.
        {Request("(12)Ab"), false, 0, ""},
        {std::string("\x0A\x02(1234)Joe Smith", 17), false, 0, ""},
        {"(1234)Joe Smith", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        ContactRequest request;
        request.citizen = 42;
        EXPECT_EQ(ParseContactRequest(c.text, &request), c.isRequest) << c.text;
        if (!c.isRequest) continue;
        EXPECT_EQ(request.citizen, c.citizen) << c.text;
        EXPECT_EQ(request.name, c.name) << c.text;
    }
}

TEST(ContactRequestText, NameKeepsAtMost80BytesAndWholeCharacters) {
    ContactRequest request;
    ASSERT_TRUE(ParseContactRequest(Request("(9)" + std::string(100, 'n')), &request));
    EXPECT_EQ(request.name, std::string(80, 'n'));
    // 79 bytes and a two-byte character that would end beyond 80: the character goes.
    ASSERT_TRUE(ParseContactRequest(Request("(9)" + std::string(79, 'n') + "\xC3\xA9z"), &request));
    EXPECT_EQ(request.name, std::string(79, 'n'));
    // Cut first, then the trailing blanks of what is left.
    ASSERT_TRUE(ParseContactRequest(
        Request("(9)" + std::string(70, 'n') + std::string(20, ' ') + "x"), &request));
    EXPECT_EQ(request.name, std::string(70, 'n'));
}

TelegramRecord Telegram(const std::string& peer, const std::string& text, int64_t time,
                        int32_t status = 1) {
    return TelegramRecord{peer, text, time, status};
}

TEST(TelegramMapKeys, SameSecondKeepsArrivalOrderAndDuplicatesAreStoredOnce) {
    TelegramMap map;
    EXPECT_TRUE(StoreTelegram(map, Telegram("Ann", "one", 100)));
    EXPECT_TRUE(StoreTelegram(map, Telegram("Bob", "two", 100)));
    EXPECT_TRUE(StoreTelegram(map, Telegram("Ann", "three", 99)));
    EXPECT_FALSE(StoreTelegram(map, Telegram("Bob", "two", 100)));  // the same entry again
    // Equal text and sender with another status is another telegram.
    EXPECT_TRUE(StoreTelegram(map, Telegram("Bob", "two", 100, 3)));
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at(99000).text, "three");
    EXPECT_EQ(map.at(100000).text, "one");
    EXPECT_EQ(map.at(100001).text, "two");
    EXPECT_EQ(map.at(100002).status, 3);
}

TEST(TelegramMapKeys, TimesUpToTheLargestUnsignedSecond) {
    TelegramMap map;
    EXPECT_TRUE(StoreTelegram(map, Telegram("Ann", "late", 0xFFFFFFFFll)));
    EXPECT_EQ(map.begin()->first, 0xFFFFFFFFll * 1000);
    const TelegramSlot slot =
        FindTelegramSlot(map, 0xFFFFFFFFu, [](const TelegramRecord&) { return false; });
    EXPECT_EQ(slot.key, 0xFFFFFFFFll * 1000 + 1);
}

TEST(TelegramMapKeys, AFullSecondWalksOnIntoTheNext) {
    TelegramMap map;
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(StoreTelegram(map, Telegram("Ann", "n" + std::to_string(i), 5)));
    EXPECT_EQ(map.rbegin()->first, 5999);
    EXPECT_TRUE(StoreTelegram(map, Telegram("Bob", "x", 5)));
    EXPECT_EQ(map.rbegin()->first, 6000);
    EXPECT_EQ(map.begin()->first, 5001);  // the oldest went: trimmed to the limit
    EXPECT_EQ(map.size(), kTelegramLimit);
    // Second 6 starts behind the one that overflowed into it.
    EXPECT_TRUE(StoreTelegram(map, Telegram("Bob", "y", 6)));
    EXPECT_EQ(map.rbegin()->first, 6001);
}

TEST(TelegramMapKeys, EveryInsertionTrimsToTheLimitDroppingTheOldest) {
    TelegramMap map;
    for (int i = 0; i < 1200; ++i) {
        ASSERT_TRUE(StoreTelegram(map, Telegram("Ann", "t" + std::to_string(i), 1000 + i)));
        ASSERT_LE(map.size(), kTelegramLimit);
    }
    EXPECT_EQ(map.size(), kTelegramLimit);
    EXPECT_EQ(map.begin()->second.text, "t200");
    EXPECT_EQ(map.rbegin()->second.text, "t1199");
    TrimTelegrams(map, 3);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.begin()->second.text, "t1197");
}

TEST(ContactOptions, PrivacyBlockAndPendingBits) {
    // Default own options: status and room shown, confirmation on.
    EXPECT_EQ(kDefaultOwnOptions, 0x2005u);
    EXPECT_FALSE(OptionOn(kDefaultOwnOptions, kHideStatusShift));
    EXPECT_FALSE(OptionOn(kDefaultOwnOptions, kHideRoomShift));
    EXPECT_TRUE(OptionOn(kDefaultOwnOptions, kConfirmShift));

    const struct {
        uint32_t options;
        uint8_t hideStatus, hideRoom, confirm;
        uint32_t want;
    } privacy[] = {
        {8197, 1, 0, 1, 8198},
        {8197, 0, 0, 0, 0x1005},
        {0, 1, 1, 1, 0x200A},
        {0xFFFFFFFF, 0, 0, 0, 0xFFFFDFF5},  // other bits stay
    };
    for (const auto& p : privacy)
        EXPECT_EQ(PrivacyOptions(p.options, p.hideStatus, p.hideRoom, p.confirm), p.want)
            << p.options;

    EXPECT_EQ(BlockOptions(0, 1), 0x8000u);
    EXPECT_EQ(BlockOptions(0xFFFF, 0), 0x7FFFu);
    EXPECT_TRUE(IsContactBlocked(0x8000));
    EXPECT_FALSE(IsContactBlocked(0x4000));
    EXPECT_FALSE(IsContactBlocked(0xC000));
    EXPECT_TRUE(IsContactPending(0x2000));
    EXPECT_FALSE(IsContactPending(0x3000));
    EXPECT_EQ(AddContactOptions(-1), 0xBFFFu);
    EXPECT_TRUE(IsContactBlocked(AddContactOptions(-1)));
    EXPECT_EQ(AddContactOptions(7), 7u);
}

TEST(ChatLogBound, KeepsTheNewest1000Lines) {
    ChatLog log;
    for (int i = 0; i < 1001; ++i) {
        log.push_back("line " + std::to_string(i));
        TrimChatLog(log);
    }
    EXPECT_EQ(log.size(), kChatLogLimit);
    EXPECT_EQ(log.front(), "line 1");
    EXPECT_EQ(CutLine("\t" + std::string(5000, 'x'), kChatLineLimit).size(), kChatLineLimit);
    EXPECT_EQ(CutLine("ab\xE2\x82\xAC", 4), "ab");  // no half character
}

// A server can send any number of contacts, requests and rooms: each container keeps its bound
// and says when it drops something.
TEST(ServerFedBounds, ContactsDropTheLongestUnseenButNeverTheOneJustStored) {
    ContactMap contacts;
    ContactNameMap names;
    auto add = [&](const std::string& name, uint32_t number, int64_t lastSeen) {
        contacts.emplace(name, ContactRecord{name, number, 1, "", 0, lastSeen});
        names.emplace(number, name);
        return TrimContacts(contacts, names, name, 3);
    };
    platform::DebugCapture capture;
    EXPECT_EQ(add("Ann", 1, 500), 0u);
    EXPECT_EQ(add("Bob", 2, 100), 0u);
    EXPECT_EQ(add("Cid", 3, 300), 0u);
    EXPECT_EQ(capture.Text(), "");
    // Dee has been unseen longest of all, but it is the one just stored: Bob goes.
    EXPECT_EQ(add("Dee", 4, 50), 1u);
    EXPECT_EQ(contacts.count("Bob"), 0u);
    EXPECT_EQ(names, (ContactNameMap{{1, "Ann"}, {3, "Cid"}, {4, "Dee"}}));
    EXPECT_EQ(add("Eve", 5, 900), 1u);  // now Dee
    EXPECT_EQ(names, (ContactNameMap{{1, "Ann"}, {3, "Cid"}, {5, "Eve"}}));
    EXPECT_EQ(contacts.size(), 3u);
    EXPECT_EQ(capture.Text(),
              "session: contact list over 3, dropped the longest unseen\n"
              "session: contact list over 3, dropped the longest unseen\n");
}

TEST(ServerFedBounds, RequestsAndRoomsDropTheOldest) {
    platform::DebugCapture capture;
    ContactRequestList requests(3, "contact requests");
    for (uint32_t citizen : {30u, 10u, 20u})
        requests.Put(citizen, "n" + std::to_string(citizen), false);
    EXPECT_FALSE(requests.Put(30, "renamed", false)) << "a repeated request keeps its place";
    requests.Put(40, "n40", false);  // 30 arrived first
    EXPECT_EQ(requests.Values(), (ContactRequestMap{{10, "n10"}, {20, "n20"}, {40, "n40"}}));
    requests.Erase(10);
    requests.Put(10, "again", false);  // answered, then asked again: the newest now
    requests.Put(50, "n50", false);
    EXPECT_EQ(requests.Values(), (ContactRequestMap{{10, "again"}, {40, "n40"}, {50, "n50"}}));
    EXPECT_EQ(capture.Text(),
              "session: contact requests over 3, dropped the oldest\n"
              "session: contact requests over 3, dropped the oldest\n");

    capture.Clear();
    RoomList rooms(2, "room list");
    rooms.Put("Garden", {1, 5});
    rooms.Put("Attic", {1, 2});
    rooms.Put("Garden", {2, 7});  // listed again: the newest, with its new values
    rooms.Put("Cellar", {1, 0});  // Attic was not listed again
    EXPECT_EQ(rooms.Find("Attic"), nullptr);
    ASSERT_NE(rooms.Find("Garden"), nullptr);
    EXPECT_EQ(rooms.Find("Garden")->status, 2);
    EXPECT_EQ(rooms.Find("Garden")->rating, 7);
    EXPECT_EQ(rooms.size(), 2u);
    EXPECT_EQ(capture.Text(), "session: room list over 2, dropped the oldest\n");

    // Many more than the bound stay within it.
    RoomList big(kRoomListLimit, "room list");
    for (int i = 0; i < 3 * static_cast<int>(kRoomListLimit); ++i)
        big.Put("room " + std::to_string(i), {1, i});
    EXPECT_EQ(big.size(), kRoomListLimit);
    EXPECT_NE(big.Find("room " + std::to_string(3 * kRoomListLimit - 1)), nullptr);
    EXPECT_EQ(big.Find("room " + std::to_string(2 * kRoomListLimit - 1)), nullptr);
}

// ---- the handlers and operations against the session world ----

using localservice::kUniverse;
using localservice::kWorld;
using localservice::SessionContact;
using localservice::SessionTelegram;
using namespace testsupport;  // message types, fields, ChatLogHas

bool HasTelegram(const std::string& peer, const std::string& text, int32_t status) {
    for (const auto& [key, t] : CopyTelegrams())
        if (t.peer == peer && t.text == text && t.status == status) return true;
    return false;
}

int CountTelegrams(const std::string& text) {
    int n = 0;
    for (const auto& [key, t] : CopyTelegrams())
        n += t.text == text;
    return n;
}

using SessionEventsTest = testsupport::SessionWorldFixture;

TEST_F(SessionEventsTest, ChatAndConsoleLinesReachTheLog) {
    SignInReady();
    world.SendChat("Ann", "hi", 2, 4);                // a whisper, whatever its channel
    world.SendChat("Ann", "hello", 1, 1);             // room chat
    world.SendChat("Ann", "skipped", -1, 1);          // a type the session ignores
    world.SendChat("Ann", "everyone", 1, 0x1000000);  // universe-wide
    world.SendConsole("The server speaks");
    // The universe-wide line comes over the universe connection, the rest over the world's:
    // their order is not fixed.
    ASSERT_TRUE(WaitFor([] { return ChatLogHas("The server speaks") && ChatLogHas("\teveryone"); }));
    EXPECT_TRUE(ChatLogHas("whisper from Ann:\thi"));
    EXPECT_TRUE(ChatLogHas("Ann:\thello"));
    EXPECT_TRUE(ChatLogHas("\teveryone"));
    for (const std::string& line : GetChatLog())
        EXPECT_EQ(line.find("skipped"), std::string::npos) << line;

    // Own lines: logged when the world client takes them; room chat in a conference room is
    // sent as type 2.
    const uint64_t before = ChatLinesAppended();
    EXPECT_EQ(SendChat(""), 4);
    EXPECT_EQ(ChatLinesAppended(), before);
    EXPECT_EQ(SendChat("hello room"), 0);
    EXPECT_TRUE(ChatLogHas("Alice:\thello room"));
    ASSERT_TRUE(WaitFor([] { return ChatLogHas("Echo:\thello room"); }));
    const auto sent = Received(kWorld, kChatMessage);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(FieldText(sent[0], 102), "hello room");
    EXPECT_EQ(FieldInt(sent[0], 376), 2);
    uint64_t total = 0;
    const std::vector<std::string> fresh = GetChatLogSince(before, &total);
    EXPECT_EQ(total, ChatLinesAppended());
    ASSERT_GE(fresh.size(), 2u);
    EXPECT_EQ(fresh[0], "Alice:\thello room");
}

TEST_F(SessionEventsTest, ContactsArriveInPagesAndFollowTheServer) {
    SignInReady();
    ASSERT_TRUE(WaitFor([] { return CopyContacts().size() == 3; }));
    ContactMap contacts = CopyContacts();
    EXPECT_EQ(contacts.at("Bob").number, 1002u);
    EXPECT_EQ(contacts.at("Bob").world, "VXWelcome");
    EXPECT_EQ(contacts.at("Dave").lastSeen, testsupport::kSessionWallSeconds - 7 * 86400);
    // Two pages: from the start, then after the last contact of the first.
    const auto queries = Received(kUniverse, kContactQueryMessage);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(FieldInt(queries[0], 76), 0);
    EXPECT_EQ(FieldInt(queries[1], 76), 1003);

    // The server held no own options: the session sets its default and says so (the next
    // page's own record, answered before the change arrived, may still read 0).
    ASSERT_TRUE(WaitCount(kUniverse, kContactChangeMessage, 1));
    auto changes = Received(kUniverse, kContactChangeMessage);
    EXPECT_EQ(FieldInt(changes[0], 76), 0);
    EXPECT_EQ(FieldInt(changes[0], 77), 8197);
    bool hideStatus = false, hideRoom = true, confirm = false;
    EXPECT_TRUE(SetPrivacy(1, 0, 1));
    ASSERT_TRUE(WaitCount(kUniverse, kContactChangeMessage, 2));
    changes = Received(kUniverse, kContactChangeMessage);
    EXPECT_EQ(FieldInt(changes.back(), 76), 0);
    EXPECT_EQ(FieldInt(changes.back(), 77), 8198);
    EXPECT_TRUE(GetPrivacy(&hideStatus, &hideRoom, &confirm));
    EXPECT_TRUE(hideStatus);
    EXPECT_FALSE(hideRoom);
    EXPECT_TRUE(confirm);

    // A new name for a known number replaces the old name; state 5 removes the contact.
    world.SendContact({"Robert", 1002, 1, "Garden", 0, 0});
    world.SendContact({"Carol", 1003, 5, "", 0, 0});
    ASSERT_TRUE(WaitFor([] {
        const ContactMap c = CopyContacts();
        return c.count("Robert") && !c.count("Bob") && !c.count("Carol");
    }));
    EXPECT_EQ(CopyContacts().at("Robert").world, "Garden");

    // Adding with options -1 blocks: the name goes without its star.
    EXPECT_TRUE(AddContact("*Bob", -1));
    ASSERT_TRUE(WaitCount(kUniverse, kContactAddMessage, 1));
    const auto adds = Received(kUniverse, kContactAddMessage);
    EXPECT_EQ(FieldText(adds[0], 75), "Bob");
    EXPECT_EQ(FieldInt(adds[0], 77), 0xBFFF);

    // Blocking sends the changed options; the record follows the server's answer.
    EXPECT_TRUE(BlockContact(1004, 1));
    EXPECT_FALSE(BlockContact(4242, 1));
    ASSERT_TRUE(WaitCount(kUniverse, kContactChangeMessage, 3));
    changes = Received(kUniverse, kContactChangeMessage);
    EXPECT_EQ(FieldInt(changes.back(), 76), 1004);
    EXPECT_EQ(FieldInt(changes.back(), 77), 0x8000);
    ASSERT_TRUE(WaitFor([] { return IsContactBlocked(CopyContacts().at("Dave").options); }));

    EXPECT_FALSE(RemoveContact(4242));
    EXPECT_TRUE(RemoveContact(1004));
    EXPECT_EQ(CopyContacts().count("Dave"), 0u);
    EXPECT_TRUE(WaitCount(kUniverse, kContactDeleteMessage, 1));
}

TEST_F(SessionEventsTest, ContactRequestsFollowTheConfirmationOption) {
    world.Edit([](localservice::SessionScenario& s) { s.contactPage = 10; });  // one page
    SignInReady();
    // The server held no own options: the default is set, with confirmation on.
    ASSERT_TRUE(WaitCount(kUniverse, kContactChangeMessage, 1));
    bool hideStatus = true, hideRoom = true, confirm = false;
    EXPECT_TRUE(GetPrivacy(&hideStatus, &hideRoom, &confirm));
    EXPECT_FALSE(hideStatus);
    EXPECT_FALSE(hideRoom);
    ASSERT_TRUE(confirm);

    // A full chat log stays within its bound when a request's notice comes.
    for (int i = 0; i < 1000; ++i)
        world.SendConsole("filler " + std::to_string(i));
    ASSERT_TRUE(WaitFor([] { return ChatLogHas("filler 999"); }));
    world.SendTelegram({"Joe", std::string("\x0A\x01(1234)Joe Smith  "), 1700000100, 0}, false);
    ASSERT_TRUE(WaitFor([] { return CopyContactRequests().count(1234) == 1; }));
    EXPECT_EQ(CopyContactRequests().at(1234), "Joe Smith");
    EXPECT_EQ(GetChatLog().back(), "\rJoe Smith requested adding to contacts.");
    EXPECT_EQ(GetChatLog().size(), kChatLogLimit);
    EXPECT_TRUE(AnswerContactRequest(1234, 1));
    EXPECT_TRUE(CopyContactRequests().empty());
    ASSERT_TRUE(WaitCount(kUniverse, kContactConfirmMessage, 1));
    auto confirms = Received(kUniverse, kContactConfirmMessage);
    EXPECT_EQ(FieldInt(confirms[0], 76), 1234);
    EXPECT_EQ(FieldInt(confirms[0], 77), 0);

    // A denial of number 0 sends nothing.
    EXPECT_TRUE(AnswerContactRequest(0, 0));
    EXPECT_EQ(Count(kUniverse, kContactConfirmMessage), 1);

    // Confirmation off: accepted at once.
    EXPECT_TRUE(SetPrivacy(0, 0, 0));
    world.SendTelegram({"Kim", std::string("\x0A\x01(4321)Kim"), 1700000101, 0}, false);
    ASSERT_TRUE(WaitFor([] { return ChatLogHas("\rKim added you to contacts."); }));
    EXPECT_TRUE(CopyContactRequests().empty());
    ASSERT_TRUE(WaitCount(kUniverse, kContactConfirmMessage, 2));
    confirms = Received(kUniverse, kContactConfirmMessage);
    EXPECT_EQ(FieldInt(confirms.back(), 76), 4321);
    EXPECT_EQ(FieldInt(confirms.back(), 77), 0);

    // Eight bytes are too short for a request: an ordinary telegram.
    world.SendTelegram({"Lou", std::string("\x0A\x01(1)Lou"), 1700000102, 0}, false);
    ASSERT_TRUE(WaitFor([] { return HasTelegram("Lou", std::string("\x0A\x01(1)Lou"), 1); }));
}

TEST_F(SessionEventsTest, TelegramsJournalWaitingSendingAndPolling) {
    SignInReady();
    // The journal in two parts, then polling is armed.
    ASSERT_TRUE(WaitFor([] { return IsTelegramPollArmed(); }));
    EXPECT_EQ(Count(kUniverse, kJournalMessage), 2);
    EXPECT_EQ(CopyTelegrams().size(), 5u);
    EXPECT_TRUE(HasTelegram("Bob", "Journal note 1", 3));

    // The telegram announced at login is fetched on request.
    EXPECT_TRUE(IsTelegramWaiting());
    bool balloon = false;
    for (const auto& call : icons.Calls())
        balloon = balloon || call.data.info == "You got a Message";
    EXPECT_TRUE(balloon);
    EXPECT_TRUE(FetchWaitingTelegram());
    ASSERT_TRUE(WaitFor([] { return HasTelegram("Bob", "Are you there?", 1); }));
    EXPECT_FALSE(IsTelegramWaiting());
    EXPECT_EQ(Count(kUniverse, kTelegramNextMessage), 1);

    // A journal entry delivered twice is kept once; two telegrams of one second keep their order.
    const SessionTelegram twice{"Carol", "Twice", 1700000500, 3};
    world.SendJournalEntry(twice);
    world.SendJournalEntry(twice);
    world.SendTelegram({"Dave", "first", 1700000600, 0}, false);
    world.SendTelegram({"Dave", "second", 1700000600, 0}, false);
    ASSERT_TRUE(WaitFor([] { return HasTelegram("Dave", "second", 1); }));
    EXPECT_EQ(CountTelegrams("Twice"), 1);
    TelegramMap telegrams = CopyTelegrams();
    EXPECT_EQ(telegrams.at(1700000600000).text, "first");
    EXPECT_EQ(telegrams.at(1700000600001).text, "second");

    // Sending: stored as sent from here; a second send within 3 s is refused.
    EXPECT_TRUE(SendTelegram("Bob", "Hello Bob"));
    const uint64_t lines = ChatLinesAppended();
    EXPECT_FALSE(SendTelegram("Bob", "Too soon"));
    EXPECT_FALSE(SendTelegram("Al", "Too short a name"));
    ASSERT_TRUE(WaitFor([] { return HasTelegram("Bob", "Hello Bob", 2); }));
    EXPECT_EQ(Count(kUniverse, kTelegramSendMessage), 1);
    EXPECT_EQ(ChatLinesAppended(), lines);
    // A refused one is logged with its recipient.
    Advance(4000);
    EXPECT_TRUE(SendTelegram("Nobody", "Anyone there?"));
    ASSERT_TRUE(WaitFor([] { return ChatLogHas("\rCannot send private message to Nobody"); }));
    EXPECT_FALSE(HasTelegram("Nobody", "Anyone there?", 2));

    // A result nobody waits for (a repeated or unasked one) stores nothing.
    const size_t stored = CopyTelegrams().size();
    world.SendTelegramResult(0, 1700000700);
    RunFor(300);
    EXPECT_EQ(CopyTelegrams().size(), stored);

    // Polling: every 240 s from the newest journal entry on.
    const int queries = Count(kUniverse, kJournalMessage);
    Advance(200000, 5000);
    EXPECT_EQ(Count(kUniverse, kJournalMessage), queries);
    Advance(45000, 5000);
    ASSERT_TRUE(WaitFor([&] { return Count(kUniverse, kJournalMessage) == queries + 1; }));
    EXPECT_EQ(FieldInt(Received(kUniverse, kJournalMessage).back(), 400), 1700000500);
    EXPECT_TRUE(WaitFor([] { return IsTelegramPollArmed(); }));
}

TEST_F(SessionEventsTest, JournalRangeAsksForMoreUntilTheMapIsFull) {
    SignInReady();
    ASSERT_TRUE(WaitFor([] { return IsTelegramPollArmed(); }));
    int queries = Count(kUniverse, kJournalMessage);
    world.SendJournalRange(100, 200);
    ASSERT_TRUE(WaitFor([&] { return Count(kUniverse, kJournalMessage) == queries + 1; }));
    EXPECT_EQ(FieldInt(Received(kUniverse, kJournalMessage).back(), 400), 100);
    EXPECT_EQ(FieldInt(Received(kUniverse, kJournalMessage).back(), 401), 200);

    // 1000 entries fill the map; the oldest make room for newer ones.
    for (uint32_t i = 0; i < 1010; ++i)
        world.SendJournalEntry({"Bulk", "entry " + std::to_string(i), 1600000000 + i, 3});
    ASSERT_TRUE(WaitFor([] { return HasTelegram("Bulk", "entry 1009", 3); }));
    const TelegramMap telegrams = CopyTelegrams();
    EXPECT_EQ(telegrams.size(), kTelegramLimit);
    // The five journal notes are newer than every bulk entry: the oldest bulk entries went.
    EXPECT_EQ(telegrams.begin()->second.text, "entry 15");
    EXPECT_TRUE(HasTelegram("Bob", "Journal note 5", 3));
    queries = Count(kUniverse, kJournalMessage);
    world.SendJournalRange(100, 200);
    RunFor(500);
    EXPECT_EQ(Count(kUniverse, kJournalMessage), queries);
    EXPECT_TRUE(IsTelegramPollArmed());

    // A live telegram keeps the bound as well.
    world.SendTelegram({"Live", "one more", 1700000900, 0}, false);
    ASSERT_TRUE(WaitFor([] { return HasTelegram("Live", "one more", 1); }));
    EXPECT_EQ(CopyTelegrams().size(), kTelegramLimit);
}

}  // namespace
