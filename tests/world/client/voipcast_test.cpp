// The voice relay session and the voice messages: the relay's ticket, login, refusals and
// retries, which accounts have a relay, relays that speak an older protocol, and voice data (94)
// and voice control (123) through the world and through the relay.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/WorldClientKit.h"
#include "world/client/SessionMessages.h"

namespace {

using localservice::kUniverse;
using localservice::kVoipcast;
using localservice::kWorld;
using localservice::MessageRecord;
using localservice::Script;
using localservice::ScriptedService;
using testsupport::WorldClientFixture;

std::vector<uint16_t> FieldIds(const MessageRecord& record) {
    std::vector<uint16_t> ids;
    for (const auto& field : record.fields)
        ids.push_back(field.id);
    return ids;
}

ProtocolMessage* VoiceData(const std::vector<uint8_t>& bytes) {
    auto* message = new ProtocolMessage;
    message->SetHeader(MSG_VOIP_DATA, 0, LONG_FORM_VERSION);
    message->AddData(FIELD_VOIP_PART, bytes.data(), bytes.size());
    return message;
}

class VoipcastTest : public WorldClientFixture {
protected:
    // In a world whose attributes name no voice relay.
    void EnterWithoutRelay() {
        service.Edit([](Script& s) { s.world.sendVoipcast = false; });
        OpenLogInEnter();
        PumpFor(20);
    }
    std::vector<uint8_t> VoipData() {
        uint32_t length = 0;
        const uint8_t* bytes = wc_data(VX_VOIP_DATA, &length);
        return bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>();
    }
    void SendFromServer(int32_t kind, const std::vector<uint8_t>& bytes) {
        std::unique_ptr<ProtocolMessage> message(VoiceData(bytes));
        ASSERT_EQ(service.Send(kind, *message), 1);
    }
};

TEST_F(VoipcastTest, WithoutARelayVoiceGoesThroughTheWorld) {
    EnterWithoutRelay();
    const uint8_t a[2] = {1, 2}, b[3] = {3, 4, 5}, d[1] = {9};
    EXPECT_EQ(wc_voip_data_send(a, 2), 0);
    EXPECT_EQ(wc_voip_data_send(a, 2, b, 3, d, 0, d, 1), 0);
    EXPECT_EQ(wc_voip_control_send(131, "talk"), 0);
    ASSERT_TRUE(Pump([&] { return service.Count(kWorld, MSG_VOIP_CONTROL) == 1; }));
    ASSERT_EQ(service.Count(kWorld, MSG_VOIP_DATA), 2);
    const auto sent = service.Received(kWorld, MSG_VOIP_DATA);
    EXPECT_EQ(FieldIds(sent[0]), (std::vector<uint16_t>{16}));
    EXPECT_EQ(FieldIds(sent[1]), (std::vector<uint16_t>{16, 17, 19}));
    EXPECT_EQ(sent[1].fields[1].value, (std::vector<uint8_t>{3, 4, 5}));
    const MessageRecord control = service.Received(kWorld, MSG_VOIP_CONTROL).at(0);
    EXPECT_EQ(FieldIds(control), (std::vector<uint16_t>{6, 1}));
    EXPECT_EQ(control.fields[0].value, (std::vector<uint8_t>{131, 0, 0, 0}));

    // Received voice data fires event 34 with its first part.
    SendFromServer(kWorld, {7, 7, 7});
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_VOIP_DATA) == 1; }));
    EXPECT_EQ(VoipData(), (std::vector<uint8_t>{7, 7, 7}));

    // Parts the message cannot carry are refused, not sent empty.
    const std::vector<uint8_t> big(70000, 1);
    EXPECT_EQ(wc_voip_data_send(big.data(), 70000), RC_TOO_LONG);
    EXPECT_EQ(wc_voip_data_send(a, 2, big.data(), 65001), RC_TOO_LONG);
    EXPECT_EQ(wc_voip_data_send(a, -1), RC_INVALID_ARGUMENT);
    EXPECT_EQ(wc_voip_data_send(big.data(), 65000), 0);
}

TEST_F(VoipcastTest, AConfiguredRelayCarriesTheVoiceOnceReady) {
    EnterWithoutRelay();
    // The relay is named after the world login: its ticket is asked for at the next 10 s mark.
    ASSERT_EQ(wc_voipcast_connect("127.0.0.1", service.Port(kVoipcast)), 0);
    const uint8_t voice[4] = {1, 2, 3, 4};
    EXPECT_EQ(wc_voip_data_send(voice, 4), RC_NOT_CONNECTED);
    EXPECT_EQ(wc_voip_control_send(131, "talk"), 0);
    // Voice data from the world counts no more.
    SendFromServer(kWorld, {7});
    PumpFor(50);
    EXPECT_EQ(record.EventCount(WC_EV_VOIP_DATA), 0);
    EXPECT_EQ(service.Count(kWorld, MSG_VOIP_CONTROL), 0);
    EXPECT_EQ(service.Count(kWorld, MSG_VOIP_DATA), 0);

    clock.AdvanceMs(11000);
    ASSERT_TRUE(WaitReady());
    service.Edit([](Script& s) { s.relay.echoVoipData = true; });
    EXPECT_EQ(wc_voip_data_send(voice, 4), 0);
    EXPECT_EQ(wc_voip_control_send(132, "quiet"), 0);
    ASSERT_TRUE(Pump([&] { return record.EventCount(WC_EV_VOIP_DATA) == 1; }));
    EXPECT_EQ(VoipData(), (std::vector<uint8_t>{1, 2, 3, 4}));
    ASSERT_TRUE(Pump([&] { return service.Count(kVoipcast, MSG_VOIP_CONTROL) == 1; }));
    EXPECT_EQ(service.Count(kWorld, MSG_VOIP_DATA), 0);

    // Leaving the world drops the relay and its address.
    EXPECT_EQ(wc_world_exit(), 0);
    EXPECT_EQ(wc_voipcast_ready(), 0);
    EXPECT_EQ(instance->m_voipcastAddress, 0u);
    EXPECT_EQ(wc_voip_data_send(voice, 4), RC_NOT_CONNECTED);
    EXPECT_STREQ(wc_string(VX_WORLD_VOIPCAST_HOST), "");
}

TEST_F(VoipcastTest, ALostRelayIsRetriedAfterTenSeconds) {
    OpenLogInEnter();
    ASSERT_TRUE(WaitReady());
    service.Drop(kVoipcast);
    ASSERT_TRUE(Pump([] { return wc_voipcast_ready() == 0; }));
    EXPECT_EQ(instance->m_voipcast.m_lastReason, RC_RECONNECTING);
    clock.AdvanceMs(9000);
    PumpFor(30);
    EXPECT_EQ(service.Count(localservice::kUniverse, MSG_VOIPCAST_TICKET), 1);
    clock.AdvanceMs(2000);
    EXPECT_TRUE(WaitReady());
    EXPECT_EQ(service.Count(localservice::kUniverse, MSG_VOIPCAST_TICKET), 2);
}

TEST_F(VoipcastTest, RelayTicketRepliesNobodyAskedForAreIgnored) {
    EnterWithoutRelay();
    ProtocolMessage reply;
    reply.SetHeader(MSG_VOIPCAST_TICKET, 0, LONG_FORM_VERSION);
    reply.AddInt(121, 0);
    const auto ticket = localservice::ScriptedService::Ticket(255, 3);
    reply.AddData(FIELD_VOIPCAST_TICKET, ticket.data(), ticket.size());
    // No relay named: nothing to connect to.
    ASSERT_EQ(service.Send(localservice::kUniverse, reply), 1);
    PumpFor(50);
    // A relay named, but no request out.
    ASSERT_EQ(wc_voipcast_connect("127.0.0.1", service.Port(kVoipcast)), 0);
    ASSERT_EQ(service.Send(localservice::kUniverse, reply), 1);
    PumpFor(50);
    EXPECT_EQ(service.Connections(kVoipcast), 0);
}

// ---- the relay session ----

TEST_F(VoipcastTest, RelayTicketMustBeWhole) {
    service.Edit([](Script& s) { s.universe.relayTicketLength = 254; });
    OpenLogInEnter();
    ASSERT_TRUE(Pump([&] { return service.Count(kUniverse, MSG_VOIPCAST_TICKET) == 1; }));
    PumpFor(50);
    EXPECT_EQ(instance->m_voipcast.m_lastReason, RC_TICKET_UNUSABLE);
    EXPECT_EQ(service.Connections(kVoipcast), 0);
    EXPECT_EQ(wc_voipcast_ready(), 0);
    // Asked again 10 s later.
    service.Edit([](Script& s) { s.universe.relayTicketLength = 255; });
    clock.AdvanceMs(11000);
    EXPECT_TRUE(WaitReady());
    EXPECT_EQ(service.Count(kUniverse, MSG_VOIPCAST_TICKET), 2);
}

TEST_F(VoipcastTest, RelayLoginRefusals) {
    struct Case {
        int32_t reason;
        bool retried;
    } cases[] = {{20, false}, {7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Restart();
        service.Edit([&](Script& s) { s.relay.loginReason = c.reason; });
        OpenLogInEnter();
        ASSERT_TRUE(Pump([&] { return instance->m_voipcast.m_lastReason == c.reason; }));
        const int tickets = service.Count(kUniverse, MSG_VOIPCAST_TICKET);
        service.Edit([](Script& s) { s.relay.loginReason = 0; });
        clock.AdvanceMs(9000);
        PumpFor(30);
        EXPECT_EQ(service.Count(kUniverse, MSG_VOIPCAST_TICKET), tickets);
        clock.AdvanceMs(2000);
        if (c.retried) {
            EXPECT_TRUE(WaitReady());
            EXPECT_EQ(service.Count(kUniverse, MSG_VOIPCAST_TICKET), tickets + 1);
        } else {
            clock.AdvanceMs(30000);
            PumpFor(50);
            EXPECT_EQ(service.Count(kUniverse, MSG_VOIPCAST_TICKET), tickets);
            EXPECT_EQ(wc_voipcast_ready(), 0);
        }
    }
}

TEST_F(VoipcastTest, TouristsAndBotsNeverAskForARelay) {
    struct Case {
        const char* login;
        const char* password;
        const char* citizenName;
    } cases[] = {{"\"Guest", "", ""}, {"Robo", "secret1", "[Robo]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        Restart();
        service.Edit([&](Script& s) { s.universe.citizenName = c.citizenName; });
        RegisterHandlers();
        Open();
        LogIn(c.login, c.password);
        Enter();
        PumpFor(50);
        clock.AdvanceMs(11000);
        PumpFor(50);
        EXPECT_EQ(service.Count(kUniverse, MSG_VOIPCAST_TICKET), 0);
        EXPECT_EQ(wc_voipcast_ready(), 0);
    }
}

TEST_F(VoipcastTest, RelayLoginNames) {
    RegisterHandlers();
    Open();
    ASSERT_EQ(wc_string_set(VX_LOGIN_NAME, "Alice"), 0);
    UniverseConnection& u = instance->m_universe;
    u.m_citizen = true;
    EXPECT_EQ(instance->RelayLoginName(), "*Alice");
    ASSERT_EQ(wc_string_set(VX_LOGIN_NAME, "*Alice"), 0);
    EXPECT_EQ(instance->RelayLoginName(), "*Alice");
    u.m_citizen = false;
    u.m_tourist = true;
    ASSERT_EQ(wc_string_set(VX_LOGIN_NAME, "Guest"), 0);
    EXPECT_EQ(instance->RelayLoginName(), "\"Guest\"");
    u.m_tourist = false;
    u.m_bot = true;
    EXPECT_EQ(instance->RelayLoginName(), "");
}

// A repeated login reply keeps the account kind, and with it the relay.
TEST_F(VoipcastTest, ARepeatedLoginReplyKeepsTheAccountAndItsVoice) {
    OpenLogInEnter();
    ASSERT_TRUE(WaitReady());
    ProtocolMessage repeat;
    repeat.SetHeader(MSG_LOGIN, 0, LONG_FORM_VERSION);
    repeat.AddInt(121, 13);
    repeat.AddInt(140, 4711);
    repeat.AddInt(59, 999);
    repeat.AddString(58, "Mallory");
    ASSERT_EQ(service.Send(kUniverse, repeat), 1);
    ASSERT_TRUE(Pump([&] { return CallbackSeen(WC_CB_LOGIN_RESULT, 13); }));
    EXPECT_EQ(wc_int(VX_CITIZEN_NUMBER), 1234);
    EXPECT_STREQ(wc_string(VX_CITIZEN_NAME), "Alice");
    EXPECT_EQ(wc_universe_session(), 4711);
    // The relay, when lost, is asked for again: the account is still a citizen's.
    service.Drop(kVoipcast);
    ASSERT_TRUE(Pump([] { return wc_voipcast_ready() == 0; }));
    clock.AdvanceMs(11000);
    EXPECT_TRUE(WaitReady());
    EXPECT_EQ(service.Count(kUniverse, MSG_VOIPCAST_TICKET), 2);
}

// ---- servers that speak an older protocol ----

class OldServersTest : public WorldClientFixture {
protected:
    static localservice::ServiceOptions Options() {
        localservice::ServiceOptions options;
        options.keyExchangeVersion[kWorld] = 3;
        options.keyExchangeVersion[kVoipcast] = 3;
        return options;
    }
    OldServersTest() : WorldClientFixture(Options()) {}
};

TEST_F(OldServersTest, WorldAndRelayLoginsComeInTheirVersion) {
    service.Edit([](Script& s) {
        s.world.version = 3;
        s.relay.version = 3;
    });
    OpenLogInEnter();
    ASSERT_TRUE(WaitReady());
    // Version 3: the 10-byte header.
    EXPECT_EQ(service.Received(kWorld, MSG_WORLD_LOGIN).at(0).version, 3);
    EXPECT_EQ(service.Received(kVoipcast, MSG_VOIPCAST_LOGIN).at(0).version, 3);
    // The universe speaks version 4.
    EXPECT_EQ(service.Received(kUniverse, MSG_LOGIN).at(0).version, 4);
}

}  // namespace
