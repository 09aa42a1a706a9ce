// The relay tunnel: the request's exact bytes, the relay's answer in any version, and the
// message 101 that arrives anywhere else.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/Clock.h"
#include "platform/Net.h"
#include "tests/support/RawPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TransportKit.h"
#include "tools/localservice/LocalService.h"
#include "tools/localservice/ServiceClient.h"
#include "world/transport/ProtocolConnection.h"

using localservice::Direction;
using localservice::LocalService;
using localservice::MessageRecord;
using localservice::Peer;
using localservice::ServiceClient;
using localservice::ServiceOptions;
using testsupport::RawPeer;

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

uint32_t Address(const char* text) {
    return inet_addr(text);
}

// Pumps until the relay request must have gone out (the socket is up).
bool PumpUntilUp(ServiceClient& client, int32_t number) {
    return client.PumpUntil([&] { return client.Connection(number).state() == SOCK_CONNECTED; },
                            5000);
}

}  // namespace

struct RequestCase {
    int32_t number;
    const char* address;
    uint16_t port;
    const char* hex;  // the 42 bytes on the wire
};

TEST(RelaySocket, RequestIsExactlyTheseBytesAndNothingFollowsIt) {
    const RequestCase cases[] = {
        {CONNECTION_UNIVERSE, "10.1.2.3", 6670,
         "002a0002006500030004"
         "001a20040a010203"
         "00782004"
         "0e1a0000"
         "0043200401000000"
         "0006200400000000"},
        {CONNECTION_WORLD, "192.168.200.1", 5870,
         "002a0002006500030004"
         "001a2004c0a8c801"
         "00782004"
         "ee160000"
         "0043200402000000"
         "0006200400000000"},
        {CONNECTION_XFER, "127.0.0.1", 65535,
         "002a0002006500030004"
         "001a20047f000001"
         "00782004"
         "ffff0000"
         "0043200403000000"
         "0006200400000000"},
        {CONNECTION_VOIPCAST, "255.0.0.255", 1,
         "002a0002006500030004"
         "001a2004ff0000ff"
         "00782004"
         "01000000"
         "0043200404000000"
         "0006200400000000"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.number);
        RawPeer relay;
        ServiceClient client;
        OwnedConnection& connection = client.Connection(c.number);
        connection.SetRelay(kLoopback, relay.port(), c.number);
        ASSERT_TRUE(connection.relayOn());
        if (c.number == CONNECTION_UNIVERSE) {
            ASSERT_EQ(client.universe.Connect(Address(c.address), c.port), 0);
            EXPECT_EQ(client.universe.m_connectAddress, Address(c.address));
        } else {
            ASSERT_EQ(connection.Connect(Address(c.address), c.port), 0);
        }
        // Before the request is out, sends are dropped rather than refused.
        const uint8_t early[] = {1, 2, 3};
        EXPECT_EQ(connection.SendRaw(early, sizeof early), 0);
        ASSERT_TRUE(relay.Accept());
        ASSERT_TRUE(PumpUntilUp(client, c.number));
        EXPECT_TRUE(connection.relaySent());
        const std::vector<uint8_t> request = relay.Read(RELAY_REQUEST_LENGTH);
        EXPECT_EQ(testsupport::ToHex(request.data(), request.size()), c.hex);
        // The connection is not up for the client until the relay answers.
        client.Pump();
        EXPECT_TRUE(relay.ReadAvailable().empty());
        EXPECT_EQ(client.events(c.number).connected, 0);
        // The relay's close reaches the kind.
        relay.CloseConnection();
        ASSERT_TRUE(client.PumpUntil([&] { return client.events(c.number).disconnected == 1; }));
    }
}

TEST(RelaySocket, SetRelayNeedsAnAddressAndAConnectionNumber) {
    ServiceClient client;
    RelaySocket& relay = client.world;
    relay.SetRelay(Address("10.0.0.1"), 7000, CONNECTION_WORLD);
    EXPECT_TRUE(relay.relayOn());
    EXPECT_EQ(relay.relayPort(), 7000);
    relay.SetRelay(0, 7000, CONNECTION_WORLD);
    EXPECT_FALSE(relay.relayOn());
    EXPECT_EQ(relay.relayAddress(), 0u);
    EXPECT_EQ(relay.relayPort(), 0);
    EXPECT_EQ(relay.relayConnection(), 0);
    relay.SetRelay(Address("10.0.0.1"), 7000, 0);
    EXPECT_FALSE(relay.relayOn());
    EXPECT_EQ(relay.relayPort(), 0);

    // Without a relay the socket answers for itself: not connected.
    const uint8_t bytes[] = {1};
    EXPECT_EQ(relay.SendRaw(bytes, 1), platform::WSAENOTCONN);
}

// The relay's answer continues the connection whatever its version; the key exchange and
// ordinary traffic follow through the relay.
class RelayAnswerTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(RelayAnswerTest, AnyVersionCompletesTheConnection) {
    ServiceOptions options;
    options.relay = true;
    options.relayAnswerVersion = GetParam();
    LocalService service(options);
    service.SetHandler(0, LocalService::Echo());
    ASSERT_TRUE(service.Start());
    ServiceClient client;
    client.world.SetRelay(kLoopback, service.RelayPort(), CONNECTION_WORLD);
    ASSERT_EQ(client.world.Connect(kLoopback, service.Port(CONNECTION_WORLD)), 0);
    ASSERT_TRUE(client.PumpUntil([&] { return client.world.IsSecured(); }));
    EXPECT_EQ(client.events(2).relayAnswers, 1);
    EXPECT_EQ(client.events(2).connected, 1);
    EXPECT_EQ(client.events(2).reasons, std::vector<int32_t>{0});

    // The relay was asked for the world server at the service's world port.
    const auto log = service.Log(Direction::Received, localservice::kRelayPending);
    ASSERT_EQ(log.size(), 1u);
    ProtocolMessage request;
    log[0].message.To(&request);
    int32_t address = 0, port = 0, connection = 0, viaProxy = -1;
    EXPECT_TRUE(request.GetInt(FIELD_RELAY_TARGET_ADDRESS, &address));
    EXPECT_TRUE(request.GetInt(FIELD_RELAY_TARGET_PORT, &port));
    EXPECT_TRUE(request.GetInt(FIELD_RELAY_CONNECTION, &connection));
    EXPECT_TRUE(request.GetInt(FIELD_RELAY_VIA_PROXY, &viaProxy));
    EXPECT_EQ(static_cast<uint32_t>(address), 0x0100007Fu);  // 7F 00 00 01 on the wire
    EXPECT_EQ(port, service.Port(CONNECTION_WORLD));
    EXPECT_EQ(connection, CONNECTION_WORLD);
    EXPECT_EQ(viaProxy, 0);

    ProtocolMessage message;
    testsupport::MakeSizedMessage(&message, 60, 5000, true);
    ASSERT_EQ(client.world.SendMessage(message), 0);
    ASSERT_TRUE(client.PumpUntil([&] { return !client.events(2).messages.empty(); }));
    EXPECT_EQ(client.events(2).messages[0], MessageRecord::Of(message));
}

INSTANTIATE_TEST_SUITE_P(Versions, RelayAnswerTest, ::testing::Values(0, 1, 2, 3, 4, 9, 0xFFFF));

TEST(RelaySocket, Message101OnADirectConnectionIsIgnoredBeforeKeying) {
    RawPeer server;
    ServiceClient client;
    ASSERT_TRUE(testsupport::JoinRawPeer(client, CONNECTION_WORLD, server));
    client.startKeyExchangeOnConnect = true;  // a connected step would send message 36 again
    ProtocolMessage answer;
    answer.SetHeader(MSG_RELAY, 0, 3);
    ASSERT_TRUE(server.Write(testsupport::Serialized(answer)));
    ASSERT_TRUE(client.PumpUntil([&] { return client.events(2).relayIgnored == 1; }, 3000));
    EXPECT_EQ(client.events(2).relayAnswers, 0);
    EXPECT_EQ(client.events(2).connected, 1);
    EXPECT_TRUE(server.ReadAvailable().empty());
}

// A message 101 from a server, or from a relay after keying, changes nothing.
TEST(RelaySocket, Message101ElsewhereIsIgnored) {
    ServiceOptions options;
    options.relay = true;
    LocalService service(options);
    service.SetHandler(0, [](Peer& peer, const ProtocolMessage& message) {
        if (message.Type() != 70) return false;
        ProtocolMessage answer;
        answer.SetHeader(MSG_RELAY, 0, 3);
        peer.Send(answer);
        ProtocolMessage after;
        after.SetHeader(71, 0, 4);
        peer.Send(after);
        return true;
    });
    ASSERT_TRUE(service.Start());
    ServiceClient client;
    ASSERT_TRUE(client.ConnectAndKey(CONNECTION_UNIVERSE, service.Port(CONNECTION_UNIVERSE)));
    client.world.SetRelay(kLoopback, service.RelayPort(), CONNECTION_WORLD);
    ASSERT_EQ(client.world.Connect(kLoopback, service.Port(CONNECTION_WORLD)), 0);
    ASSERT_TRUE(client.PumpUntil([&] { return client.world.IsSecured(); }));

    ProtocolMessage trigger;
    trigger.SetHeader(70, 0, 4);
    for (OwnedConnection* connection : {static_cast<OwnedConnection*>(&client.universe),
                                        static_cast<OwnedConnection*>(&client.world)}) {
        const int32_t number = connection->number();
        SCOPED_TRACE(number);
        ASSERT_EQ(connection->SendMessage(trigger), 0);
        ASSERT_TRUE(client.PumpUntil([&] { return !client.events(number).messages.empty(); }));
        EXPECT_EQ(client.events(number).messages[0].type, 71);
        EXPECT_EQ(client.events(number).relayIgnored, 1);
        EXPECT_EQ(client.events(number).connected, 1);
        EXPECT_TRUE(connection->IsSecured());
    }
    EXPECT_EQ(client.events(2).relayAnswers, 1);
    // Nothing was sent again: no second start of the exchange.
    EXPECT_EQ(service.Log(Direction::Received, CONNECTION_WORLD).size(), 4u);
}
