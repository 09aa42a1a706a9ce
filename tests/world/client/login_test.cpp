// Login, world entry and the transfer session through the world client's API against the local
// service's scripted servers: the whole road up to a ready voice relay, the fields of every login,
// the refusals the servers can answer with, losses and their recovery, and hostile replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/WorldClientKit.h"
#include "world/client/SessionMessages.h"
#include "world/transport/ProtocolMessage.h"

namespace {

using localservice::kUniverse;
using localservice::kVoipcast;
using localservice::kWorld;
using localservice::kXfer;
using localservice::MessageRecord;
using localservice::RawMessage;
using localservice::Script;
using localservice::ScriptedService;
using testsupport::WorldClientFixture;

struct FieldShape {
    uint16_t id;
    uint16_t type;
    bool operator==(const FieldShape&) const = default;
};

std::vector<FieldShape> Shape(const MessageRecord& record) {
    std::vector<FieldShape> shape;
    for (const auto& field : record.fields)
        shape.push_back({field.id, field.type});
    return shape;
}

const localservice::FieldRecord* Find(const MessageRecord& record, uint16_t id) {
    for (const auto& field : record.fields)
        if (field.id == id) return &field;
    return nullptr;
}

int32_t IntOf(const MessageRecord& record, uint16_t id) {
    const auto* field = Find(record, id);
    if (!field || field->value.size() != 4) return -999999;
    int32_t value;
    std::memcpy(&value, field->value.data(), 4);
    return value;
}

std::string TextOf(const MessageRecord& record, uint16_t id) {
    const auto* field = Find(record, id);
    if (!field) return "<absent>";
    std::string text(field->value.begin(), field->value.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string HexOf(const MessageRecord& record, uint16_t id) {
    const auto* field = Find(record, id);
    if (!field) return "<absent>";
    return testsupport::ToHex(field->value.data(), field->value.size());
}

std::string Hex(const std::string& text) {
    return text.empty() ? "-" : testsupport::ToHex(text.data(), text.size());
}

// Digests by Python's hashlib, one per request line (see login_digests.py).
std::vector<std::string> ReferenceDigests(const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& line : lines)
        input += line + "\n";
    int status = -1;
    std::istringstream out(
        testsupport::RunPython("world/client/login_digests.py", {}, input, &status));
    EXPECT_EQ(status, 0);
    std::vector<std::string> digests;
    for (std::string digest; out >> digest;)
        digests.push_back(digest);
    return digests;
}

constexpr uint16_t I = FIELD_TYPE_INT;
constexpr uint16_t S = FIELD_TYPE_STRING;
constexpr uint16_t D = FIELD_TYPE_DATA;
constexpr uint16_t B = FIELD_TYPE_BYTE;

class LoginTest : public WorldClientFixture {
protected:
    uint32_t MachineId() const { return instance->m_machineId.Value(); }
    // The field list with field 6 where it goes, when this machine has an identifier.
    std::vector<FieldShape> WithMachine(std::vector<FieldShape> shape, size_t at) const {
        if (MachineId() != 0) shape.insert(shape.begin() + static_cast<long>(at), {6, I});
        return shape;
    }
    int EnterResults() const { return static_cast<int>(record.Reasons(WC_CB_ENTER_RESULT).size()); }
};

// ---- the whole road ----

TEST_F(LoginTest, SignsInEntersAndBringsUpTheVoiceRelay) {
    // Fake time stands still: nothing on this road waits for a timer.
    StopFlow();
    RegisterHandlers();
    Open();
    EXPECT_EQ(record.EventCount(WC_EV_UNIVERSE_ATTRIBUTES), 1);
    EXPECT_EQ(wc_int(VX_UNIVERSE_BUILD_NUMBER), 1938);

    LogIn("Alice", "secret1");
    EXPECT_EQ(record.Reasons(WC_CB_LOGIN_RESULT), std::vector<int32_t>{0});
    EXPECT_EQ(wc_int(VX_CITIZEN_NUMBER), 1234);
    EXPECT_STREQ(wc_string(VX_CITIZEN_NAME), "Alice");
    EXPECT_EQ(wc_universe_session(), 4711);

    Enter("Lobby");
    EXPECT_EQ(record.Reasons(WC_CB_ENTER_RESULT), std::vector<int32_t>{0});
    ASSERT_GE(record.EventCount(WC_EV_WORLD_ATTRIBUTES), 1);
    EXPECT_STREQ(wc_string(VX_WORLD_NAME), "Lobby");
    EXPECT_STREQ(wc_string(VX_WORLD_VOIPCAST_HOST), "127.0.0.1");
    EXPECT_EQ(wc_int(VX_WORLD_VOIPCAST_PORT), service.Port(kVoipcast));

    // The relay is asked for in the first pass after the world login, not 10 s later.
    const uint64_t entered = clock.MonotonicMs();
    ASSERT_TRUE(WaitReady());
    EXPECT_EQ(clock.MonotonicMs(), entered);
    EXPECT_EQ(service.Count(kUniverse, MSG_VOIPCAST_TICKET), 1);
    EXPECT_EQ(service.Count(kVoipcast, MSG_VOIPCAST_LOGIN), 1);

    // Voice now goes through the relay.
    const uint8_t voice[3] = {1, 2, 3};
    EXPECT_EQ(wc_voip_data_send(voice, 3), 0);
    ASSERT_TRUE(Pump([&] { return service.Count(kVoipcast, MSG_VOIP_DATA) == 1; }));
    EXPECT_EQ(service.Count(kWorld, MSG_VOIP_DATA), 0);
}

TEST_F(LoginTest, WorldAttributesMayFollowTheLoginReply) {
    service.Edit([](Script& s) { s.world.attributesFirst = false; });
    OpenLogInEnter();
    ASSERT_TRUE(Pump([] { return wc_int(VX_WORLD_VOIPCAST_PORT) != 0; }));
    // The capability message that follows fires event 11 again, now with the relay known.
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_WORLD_ATTRIBUTES) >= 2; }));
    EXPECT_TRUE(WaitReady());
}

// ---- the fields of the logins ----

TEST_F(LoginTest, FieldsOfTheFiveLogins) {
    service.Edit([](Script& s) { s.universe.offerXfer = true; });
    RegisterHandlers();
    Open();
    ASSERT_EQ(wc_int_set(VX_LOGIN_PRIVILEGE_NUMBER, 77), 0);
    ASSERT_EQ(wc_string_set(VX_LOGIN_PRIVILEGE_PASSWORD, "deputy99"), 0);
    ASSERT_EQ(wc_string_set(VX_CITIZEN_SEC_PASSWORD, "second"), 0);
    ASSERT_EQ(wc_string_set(VX_LOGIN_EMAIL, "alice@example.org"), 0);
    ASSERT_EQ(wc_string_set(VX_LOGIN_APPLICATION, "Tandro"), 0);
    LogIn("**Alice", "secret1");
    // Leading asterisks are gone from the name, and stored back.
    EXPECT_STREQ(wc_string(VX_LOGIN_NAME), "Alice");
    ASSERT_TRUE(Pump([&] { return CallbackSeen(WC_CB_XFER_CONNECT_RESULT, 0); }));
    Enter("Lobby");
    ASSERT_TRUE(WaitReady());

    const MessageRecord login = service.Received(kUniverse, MSG_LOGIN).at(0);
    EXPECT_EQ(Shape(login), WithMachine({{68, I},
                                         {67, I},
                                         {17, D},
                                         {100, I},
                                         {18, D},
                                         {375, S},
                                         {16, D},
                                         {211, I},
                                         {96, S},
                                         {95, S},
                                         {94, S}},
                                        11));
    EXPECT_EQ(IntOf(login, 68), 1938);
    EXPECT_EQ(IntOf(login, 67), 8);
    EXPECT_EQ(IntOf(login, 100), 77);
    EXPECT_EQ(IntOf(login, 211), 0x80000);
    EXPECT_EQ(TextOf(login, 96), "Alice");
    EXPECT_EQ(TextOf(login, 95), "alice@example.org");
    EXPECT_EQ(TextOf(login, 94), "Tandro");
    EXPECT_EQ(TextOf(login, 375), "second");
    if (MachineId() != 0) {
        EXPECT_EQ(static_cast<uint32_t>(IntOf(login, 6)), MachineId());
    }
    const std::vector<std::string> digests = ReferenceDigests(
        {"password " + Hex("secret1"), "password " + Hex("deputy99"), "name 1938 " + Hex("Alice")});
    ASSERT_EQ(digests.size(), 3u);
    EXPECT_EQ(HexOf(login, 17), digests[0]);
    EXPECT_EQ(HexOf(login, 18), digests[1]);
    EXPECT_EQ(HexOf(login, 16), digests[2]);

    const std::string ticketHex = [](size_t n, uint8_t seed) {
        const auto t = ScriptedService::Ticket(n, seed);
        return testsupport::ToHex(t.data(), t.size());
    }(40, 0x10);
    const MessageRecord world = service.Received(kWorld, MSG_WORLD_LOGIN).at(0);
    EXPECT_EQ(world.version, LONG_FORM_VERSION);
    EXPECT_EQ(Shape(world),
              WithMachine({{88, S}, {190, D}, {140, I}, {97, I}, {200, B}, {262, I}}, 6));
    EXPECT_EQ(TextOf(world, 88), "Lobby");
    EXPECT_EQ(HexOf(world, 190), ticketHex);
    EXPECT_EQ(IntOf(world, 140), 4711);
    EXPECT_EQ(IntOf(world, 97), 1234);
    EXPECT_EQ(static_cast<uint32_t>(IntOf(world, 262)), instance->EventMask());

    const MessageRecord ticket = service.Received(kUniverse, MSG_VOIPCAST_TICKET).at(0);
    EXPECT_EQ(Shape(ticket), WithMachine({{140, I}, {97, I}, {346, I}, {347, I}, {348, S}}, 2));
    EXPECT_EQ(static_cast<uint32_t>(IntOf(ticket, 346)), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(IntOf(ticket, 347), service.Port(kVoipcast));
    EXPECT_EQ(TextOf(ticket, 348), "Lobby");

    const std::vector<FieldShape> sessionLogin =
        WithMachine({{140, I}, {97, I}, {68, I}, {67, I}, {96, S}}, 2);
    const MessageRecord relay = service.Received(kVoipcast, MSG_VOIPCAST_LOGIN).at(0);
    std::vector<FieldShape> relayShape = sessionLogin;
    relayShape.insert(relayShape.begin(), {344, D});
    relayShape.push_back({348, S});
    EXPECT_EQ(Shape(relay), relayShape);
    const auto relayTicket = ScriptedService::Ticket(255, 0x20);
    EXPECT_EQ(HexOf(relay, 344), testsupport::ToHex(relayTicket.data(), relayTicket.size()));
    EXPECT_EQ(TextOf(relay, 96), "*Alice");
    EXPECT_EQ(TextOf(relay, 348), "Lobby");

    const MessageRecord xfer = service.Received(kXfer, MSG_XFER_LOGIN).at(0);
    std::vector<FieldShape> xferShape = sessionLogin;
    xferShape.insert(xferShape.begin(), {305, D});
    EXPECT_EQ(Shape(xfer), xferShape);
    EXPECT_EQ(TextOf(xfer, 96), "*Alice");
    EXPECT_EQ(IntOf(xfer, 140), 4711);
    // The transfer server hears of the world, and its answer gives the show capability.
    ASSERT_TRUE(Pump([&] { return wc_int(VX_XFER_SHOW_CAPABILITY) == 1; }));
    EXPECT_EQ(TextOf(service.Received(kXfer, 175).back(), 315), "Lobby");
}

TEST_F(LoginTest, AnEmptyNameSendsOnlyTheBareLogin) {
    RegisterHandlers();
    Open();
    ASSERT_EQ(wc_string_set(VX_LOGIN_NAME, ""), 0);
    ASSERT_EQ(wc_login(), 0);
    ASSERT_TRUE(Pump([&] { return service.Count(kUniverse, MSG_LOGIN) == 1; }));
    const MessageRecord login = service.Received(kUniverse, MSG_LOGIN).at(0);
    EXPECT_EQ(Shape(login),
              WithMachine({{68, I}, {67, I}, {211, I}, {96, S}, {95, S}, {94, S}}, 6));
}

TEST_F(LoginTest, RefusedBeforeSending) {
    RegisterHandlers();
    Open();
    struct Case {
        const char* name;
        const char* password;
        int32_t result;
    } cases[] = {
        {"\"Guest", "secret1", -1},  // a tourist has no password
        {"A", "secret1", RC_NAME_TOO_SHORT},
        {"Alice Bob Carol Dave1", "secret1", RC_NAME_TOO_LONG},
        {"Alice", "abc", RC_PASSWORD_TOO_SHORT},
        {"Alice", "abcdefghijklmnopq", RC_PASSWORD_TOO_LONG},
        {"[Bot]", "secret1", RC_NAME_INVALID_CHARACTER},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(wc_string_set(VX_LOGIN_NAME, c.name), 0);
        ASSERT_EQ(wc_string_set(VX_LOGIN_PASSWORD, c.password), 0);
        EXPECT_EQ(wc_login(), c.result) << c.name;
    }
    PumpFor(30);
    EXPECT_EQ(service.Count(kUniverse, MSG_LOGIN), 0);
}

TEST_F(LoginTest, NamesAndPasswordDigests) {
    struct Case {
        const char* name;
        bool quotes;
        int32_t result;
    } cases[] = {
        {"A", false, 113},
        {"", false, 113},
        {"abcdefghijklmnopqrst", false, 0},
        {"abcdefghijklmnopqrstu", false, 112},
        {"ab@cd", false, 108},
        {"a@b.cdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghij", false, 0},
        {"a@b.cdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk", false, 112},
        {" Alice", false, 109},
        {"Alice ", false, 111},
        {"[Alice]", false, 108},
        {"Al\"ice", false, 108},
        {"\"Alice", true, 0},
        // Counted in UTF-16 units: 10 characters beyond the basic plane are 20 units.
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         false, 0},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80x",
         false, 112},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClientInstance::CheckName(c.name, c.quotes), c.result) << c.name;
    EXPECT_EQ(ClientInstance::CheckName(nullptr, false), 113);

    const std::vector<std::string> passwords = {
        "", "x", "secret1", std::string(254, 'p'), std::string(255, 'p'), "gr\xC3\xBC\xC3\x9F"};
    std::vector<std::string> lines;
    for (const std::string& p : passwords)
        lines.push_back("password " + Hex(p));
    const std::vector<std::string> expected = ReferenceDigests(lines);
    ASSERT_EQ(expected.size(), passwords.size());
    for (size_t i = 0; i < passwords.size(); ++i) {
        uint8_t digest[16] = {};
        ClientInstance::HashPassword(passwords[i].c_str(), digest);
        EXPECT_EQ(testsupport::ToHex(digest, 16), expected[i]) << i;
    }
}

// ---- blocking requests (no callback registered) ----

TEST_F(LoginTest, WithoutCallbacksTheRequestsWaitForTheirReplies) {
    RegisterHandlers(false);
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    EXPECT_TRUE(instance->m_universe.IsSecured());

    ASSERT_EQ(wc_string_set(VX_CITIZEN_NAME, "Alice"), 0);
    ASSERT_EQ(wc_string_set(VX_CITIZEN_EMAIL, "alice@example.org"), 0);
    service.Edit([](Script& s) {
        s.universe.passwordResetReason = 31;
        s.universe.newAccountReason = 0;
    });
    EXPECT_EQ(wc_password_reset_request(), 31);
    EXPECT_EQ(wc_account_request(), 0);
    ASSERT_EQ(wc_string_set(VX_CITIZEN_NAME, "A"), 0);
    EXPECT_EQ(wc_account_request(), RC_NAME_TOO_SHORT);
    const MessageRecord reset = service.Received(kUniverse, MSG_PASSWORD_RESET).at(0);
    EXPECT_EQ(Shape(reset), (std::vector<FieldShape>{{67, I}, {58, S}, {53, S}}));
    EXPECT_EQ(Shape(service.Received(kUniverse, MSG_NEW_ACCOUNT).at(0)),
              (std::vector<FieldShape>{{67, I}, {58, S}, {60, S}, {53, S}}));

    service.Edit([](Script& s) { s.universe.loginReason = 13; });
    ASSERT_EQ(wc_string_set(VX_LOGIN_NAME, "Alice"), 0);
    ASSERT_EQ(wc_string_set(VX_LOGIN_PASSWORD, "secret1"), 0);
    EXPECT_EQ(wc_login(), 13);
    EXPECT_EQ(wc_universe_session(), 0);
    service.Edit([](Script& s) { s.universe.loginReason = 0; });
    EXPECT_EQ(wc_login(), 0);
    EXPECT_EQ(wc_universe_session(), 4711);

    service.Edit([](Script& s) { s.universe.worldAddressReason = 27; });
    EXPECT_EQ(wc_world_enter("Nowhere"), 27);
    service.Edit([](Script& s) { s.universe.worldAddressReason = 0; });
    EXPECT_EQ(wc_world_enter("Lobby"), 0);
    EXPECT_GE(record.EventCount(WC_EV_WORLD_ATTRIBUTES), 1);
    // A refusal that will be retried reads as the retry; one for good as the server's reason.
    service.Edit([](Script& s) { s.world.loginReason = 465; });
    EXPECT_EQ(wc_world_enter("Crowded"), RC_RECONNECTING);
    service.Edit([](Script& s) { s.world.loginReason = 466; });
    EXPECT_EQ(wc_world_enter("Private"), 466);
}

// ---- the servers' refusals ----

TEST_F(LoginTest, WorldAddressRefused) {
    RegisterHandlers();
    Open();
    LogIn();
    service.Edit([](Script& s) { s.universe.worldAddressReason = 27; });
    Enter("Nowhere");
    EXPECT_EQ(record.Reasons(WC_CB_ENTER_RESULT), std::vector<int32_t>{27});
    EXPECT_STREQ(wc_string(VX_WORLD_NAME), "Nowhere");
    PumpFor(30);
    EXPECT_EQ(service.Connections(kWorld), 0);
}

TEST_F(LoginTest, WorldAddressRepliesThatCannotBeUsed) {
    RegisterHandlers();
    Open();
    LogIn();
    struct Case {
        uint32_t address;
        int32_t port;
        size_t ticket;
    } unusable[] = {{0xFFFFFFFFu, 0, 40}, {0, -5, 40}, {0, 70000, 40}, {0, 0, 300}};
    for (const Case& c : unusable) {
        service.Edit([&](Script& s) {
            s.universe.worldAddress = c.address;
            s.universe.worldPort = c.port;
            s.universe.worldTicketLength = c.ticket;
        });
        record.Clear();
        Enter("Lobby");
        EXPECT_EQ(record.Reasons(WC_CB_ENTER_RESULT), std::vector<int32_t>{RC_TICKET_UNUSABLE});
    }
    // Without its ticket the reply changes nothing and fires nothing.
    service.Edit([](Script& s) {
        s.universe = localservice::UniverseScript{};
        s.universe.sendWorldTicket = false;
    });
    record.Clear();
    ASSERT_EQ(wc_world_enter("Lobby"), 0);
    ASSERT_TRUE(Pump([&] { return service.Count(kUniverse, MSG_WORLD_ADDRESS) == 5; }));
    PumpFor(30);
    EXPECT_TRUE(record.Reasons(WC_CB_ENTER_RESULT).empty());
    EXPECT_EQ(service.Connections(kWorld), 0);
}

TEST_F(LoginTest, WorldLoginRefusedForGoodForgetsTheWorld) {
    RegisterHandlers();
    Open();
    LogIn();
    service.Edit([](Script& s) { s.world.loginReason = 466; });
    Enter("Private");
    EXPECT_EQ(record.Reasons(WC_CB_ENTER_RESULT), std::vector<int32_t>{466});
    EXPECT_EQ(record.EventCount(WC_EV_WORLD_DISCONNECTED), 1);
    EXPECT_EQ(wc_int(VX_DISCONNECT_REASON), 466);
    EXPECT_EQ(instance->m_worldName[0], '\0');
    EXPECT_NE(ClientInstance::Raw(instance->m_world), SOCK_CONNECTED);
    Flow();
    PumpFakeMs(31000);
    EXPECT_EQ(service.Count(kUniverse, MSG_WORLD_ADDRESS), 1);
}

TEST_F(LoginTest, WorldLoginRefusedOtherwiseIsRetriedAfterTenSeconds) {
    RegisterHandlers();
    Open();
    LogIn();
    service.Edit([](Script& s) { s.world.loginReason = 465; });
    Enter("Crowded");
    EXPECT_EQ(record.Reasons(WC_CB_ENTER_RESULT), std::vector<int32_t>{465});
    const uint64_t refused = clock.MonotonicMs();
    service.Edit([](Script& s) { s.world.loginReason = 0; });
    Flow();
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_WORLD_ATTRIBUTES) >= 1; }, 20000));
    const MessageRecord again = service.Received(kUniverse, MSG_WORLD_ADDRESS).at(1);
    EXPECT_EQ(TextOf(again, 88), "Crowded");
    EXPECT_GE(clock.MonotonicMs() - refused, 10000u);
}

// ---- refused login replies ----

TEST_F(LoginTest, OnlyAnAcceptedLoginCarriesASession) {
    RegisterHandlers();
    Open();
    service.Edit([](Script& s) { s.universe.loginReason = 42; });
    ASSERT_EQ(wc_int_set(VX_LOGIN_PRIVILEGE_NUMBER, 5), 0);
    LogIn();
    EXPECT_EQ(record.Reasons(WC_CB_LOGIN_RESULT), std::vector<int32_t>{42});
    EXPECT_EQ(wc_universe_session(), 0);
    EXPECT_FALSE(instance->LoggedIn());
    EXPECT_EQ(wc_int(VX_LOGIN_PRIVILEGE_NUMBER), 0);
    EXPECT_EQ(wc_world_enter("Lobby"), RC_NOT_CONNECTED);
}

// ---- losses and recovery ----

TEST_F(LoginTest, AWorldDropIsReenteredAfterTenSeconds) {
    OpenLogInEnter();
    ASSERT_TRUE(WaitReady());
    const int entered = record.EventCount(WC_EV_WORLD_ATTRIBUTES);
    const uint64_t dropped = clock.MonotonicMs();
    service.Drop(kWorld);
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_WORLD_DISCONNECTED) == 1; }));
    EXPECT_EQ(wc_int(VX_DISCONNECT_REASON), RC_RECONNECTING);
    EXPECT_EQ(wc_voipcast_ready(), 0);
    Flow();
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_WORLD_ATTRIBUTES) > entered; }, 20000));
    EXPECT_GE(clock.MonotonicMs() - dropped, 10000u);
    EXPECT_EQ(TextOf(service.Received(kUniverse, MSG_WORLD_ADDRESS).back(), 88), "Lobby");
    // Targeted again from the new attributes.
    EXPECT_TRUE(WaitReady());
}

TEST_F(LoginTest, AUniverseDropReconnectsAndLogsInAgain) {
    // Without callback 0 the instance connects and keys the universe itself, and so can log in
    // again on its own.
    RegisterHandlers();
    ASSERT_EQ(wc_callback_set(WC_CB_UNIVERSE_CONNECT_RESULT, nullptr), 0);
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    LogIn();
    Enter();
    const int entered = record.EventCount(WC_EV_WORLD_ATTRIBUTES);
    const uint64_t dropped = clock.MonotonicMs();
    service.Drop(kUniverse);
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_UNIVERSE_DISCONNECTED) == 1; }));
    EXPECT_EQ(wc_int(VX_DISCONNECT_REASON), RC_RECONNECTING);
    EXPECT_EQ(wc_universe_session(), 0);
    // Slowly enough that the new key exchange fits its own 10 s.
    Flow(4);
    ASSERT_TRUE(Pump([&] { return record.Reasons(WC_CB_LOGIN_RESULT).size() == 2; }, 20000));
    EXPECT_GE(clock.MonotonicMs() - dropped, 9000u);
    EXPECT_EQ(service.Connections(kUniverse), 2);
    EXPECT_EQ(TextOf(service.Received(kUniverse, MSG_LOGIN).back(), 96), "Alice");
    // The login reply enters the remembered world again.
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_WORLD_ATTRIBUTES) > entered; }, 20000));
    EXPECT_EQ(wc_universe_session(), 4711);
}

TEST_F(LoginTest, LeavingDuringAnEntryCancelsIt) {
    RegisterHandlers();
    Open();
    LogIn();
    // The world server takes the connection but never answers the login.
    service.Edit([](Script& s) { s.world.answerLogin = false; });
    ASSERT_EQ(wc_world_enter("Lobby"), 0);
    ASSERT_TRUE(Pump([&] { return service.Count(kWorld, MSG_WORLD_LOGIN) == 1; }));
    EXPECT_EQ(wc_world_exit(), 0);
    EXPECT_EQ(instance->m_worldName[0], '\0');
    ASSERT_TRUE(Pump([&] { return service.service().PeerCount(kWorld) == 0; }));

    // An address reply that comes after the leave connects nothing.
    service.Override(kUniverse, MSG_WORLD_ADDRESS,
                     [](localservice::Peer&, const ProtocolMessage&) { return true; });
    ASSERT_EQ(wc_world_enter("Lobby"), 0);
    ASSERT_TRUE(Pump([&] { return service.Count(kUniverse, MSG_WORLD_ADDRESS) == 2; }));
    EXPECT_EQ(wc_world_exit(), 0);
    service.Override(kUniverse, MSG_WORLD_ADDRESS, nullptr);
    ProtocolMessage late;
    late.SetHeader(MSG_WORLD_ADDRESS, 0, LONG_FORM_VERSION);
    late.AddInt(121, 0);
    late.AddString(88, "Lobby");
    late.AddInt(188, static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
    late.AddInt(191, service.Port(kWorld));
    const auto ticket = ScriptedService::Ticket(40, 1);
    late.AddData(190, ticket.data(), ticket.size());
    ASSERT_EQ(service.Send(kUniverse, late), 1);
    PumpFor(100);
    EXPECT_EQ(service.Connections(kWorld), 1);
    EXPECT_EQ(record.Reasons(WC_CB_ENTER_RESULT).size(), 0u);
}

// ---- transfer offers ----

TEST_F(LoginTest, TransferOffers) {
    struct Case {
        int32_t reason;
        size_t ticket;
        int32_t callback;
    } cases[] = {{0, 254, RC_TICKET_UNUSABLE}, {31, 255, 31}, {0, 255, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        Restart();
        const int before = service.Connections(kXfer);
        service.Edit([&](Script& s) {
            s.universe.offerXfer = true;
            s.universe.xferOfferReason = c.reason;
            s.universe.xferTicketLength = c.ticket;
        });
        RegisterHandlers();
        Open();
        LogIn();
        ASSERT_TRUE(Pump([&] { return !record.Reasons(WC_CB_XFER_CONNECT_RESULT).empty(); }));
        EXPECT_EQ(record.Reasons(WC_CB_XFER_CONNECT_RESULT).at(0), c.callback);
        EXPECT_EQ(service.Connections(kXfer) - before, c.callback == 0 ? 1 : 0);
    }
}

// ---- hostile replies ----

TEST_F(LoginTest, HostileRepliesAreBounded) {
    OpenLogInEnter();
    ASSERT_TRUE(WaitReady());
    const std::string huge(5000, 'N');
    std::vector<std::vector<uint8_t>> universe, world, relay;
    // Over-long texts and a text without its terminator in a login reply.
    universe.push_back(RawMessage(MSG_LOGIN)
                           .Int(121, 0)
                           .Int(140, 4711)
                           .Text(58, huge)
                           .Text(99, "no terminator", false)
                           .Text(396, std::string(3000, 'h'))
                           .Bytes());
    // Tickets too long and too short, and fields of unknown types.
    const std::vector<uint8_t> longTicket(70000, 0x5A);
    universe.push_back(RawMessage(MSG_VOIPCAST_TICKET)
                           .Int(121, 0)
                           .Field(344, FIELD_TYPE_DATA, longTicket.data(), 300)
                           .Bytes());
    universe.push_back(RawMessage(MSG_XFER_TICKET)
                           .Int(121, 0)
                           .Int(307, 1)
                           .Int(308, 1)
                           .Field(305, 77, longTicket.data(), 255)
                           .Field(305, 0, nullptr, 0)
                           .Bytes());
    // 1024 fields, all with unknown types.
    RawMessage many(6);
    for (int i = 0; i < 1024; ++i)
        many.Field(static_cast<uint16_t>(i), static_cast<uint16_t>(9 + i % 50), "abcd", 4);
    world.push_back(many.Bytes());
    world.push_back(RawMessage(MSG_WORLD_LOGIN).Text(121, "not an integer", false).Bytes());
    // A voice data field of 70000 bytes.
    relay.push_back(
        RawMessage(MSG_VOIP_DATA).Field(16, FIELD_TYPE_DATA, longTicket.data(), 70000).Bytes());
    for (const auto& bytes : universe)
        service.SendRaw(kUniverse, bytes);
    for (const auto& bytes : world)
        service.SendRaw(kWorld, bytes);
    for (const auto& bytes : relay)
        service.SendRaw(kVoipcast, bytes);
    PumpFor(300);
    // The instance lives on, its texts within bounds.
    EXPECT_LE(std::strlen(wc_string(VX_CITIZEN_NAME)), 767u);
    EXPECT_LE(std::strlen(wc_string(VX_LOGIN_PRIVILEGE_NAME)), 767u);
    EXPECT_LE(instance->m_voipcastTicketLength, 255);
    EXPECT_LE(instance->m_xferTicketLength, 255);
    uint32_t length = 0;
    wc_data(VX_VOIP_DATA, &length);
    EXPECT_LE(length, 65000u);
    EXPECT_EQ(wc_universe_session() == 4711 || wc_universe_session() == 0, true);
}

}  // namespace
