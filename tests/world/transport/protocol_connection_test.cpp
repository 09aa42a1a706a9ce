// The protocol connection against the local service (key exchange, mixed traffic both ways)
// and against a bare peer (the exact bytes it sends, the order in which it delivers).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "tests/support/RawPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TransportKit.h"
#include "tools/localservice/LocalService.h"
#include "tools/localservice/ServiceClient.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/ProtocolConnection.h"

using localservice::Direction;
using localservice::LocalService;
using localservice::LogEntry;
using localservice::MessageRecord;
using localservice::ServiceClient;
using localservice::ServiceOptions;
using testsupport::MakeSizedMessage;
using testsupport::Payload;
using testsupport::RawPeer;
using testsupport::Serialized;

namespace {

int64_t Now() {
    return platform::WallSeconds();
}

bool Contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// DER encodings of the two hashes' object identifiers, as they appear in every key unit.
const std::vector<uint8_t> kSha3Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x0A};
const std::vector<uint8_t> kSha512Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x03};

const std::vector<uint8_t>& KeyBlob(const MessageRecord& record) {
    static const std::vector<uint8_t> none;
    for (const auto& field : record.fields)
        if (field.id == FIELD_KEY_BLOB && field.type == FIELD_TYPE_DATA) return field.value;
    return none;
}

// One mixed message of the bulk traffic: small and large, compressible or not, every
// version, never-compressed types among them. True when its content is text that zlib
// always shrinks.
bool MakeMixedMessage(std::mt19937& random, ProtocolMessage* message, uint32_t index) {
    static const uint16_t kNeverCompressed[] = {94, 128, 129, 192};
    const uint32_t pick = random() % 10;
    uint16_t type = static_cast<uint16_t>(3 + random() % 270);
    if (type == 36 || type == 37 || type == MSG_RELAY) type = 40;
    if (pick < 4) {  // small messages in every version and several field types
        message->Clear();
        message->SetHeader(type, 0, static_cast<uint16_t>(1 + random() % 4));
        message->AddInt(1, static_cast<int32_t>(random()));
        message->AddString(2, ("message " + std::to_string(index)).c_str());
        message->AddByte(3, static_cast<uint8_t>(random()));
        message->AddFloat(4, 0.25f * static_cast<float>(index));
        return false;
    }
    if (pick == 4) type = kNeverCompressed[random() % 4];
    const size_t size = pick == 9 ? 30000 + random() % 100000 : 200 + random() % 20000;
    const bool text = index % 2 == 0;
    MakeSizedMessage(message, type, size, text, index);
    return text;
}

}  // namespace

// ---- key exchange and traffic with the local service ----

class ExchangeTest : public ::testing::TestWithParam<std::tuple<int32_t, bool>> {};

TEST_P(ExchangeTest, KeysAndCarriesAMegabyteEachWayByteExact) {
    const auto [number, sha3] = GetParam();
    ServiceOptions options;
    options.sha3 = sha3;
    options.splitWrites = true;  // the echo arrives cut at odd points
    LocalService service(options);
    service.SetHandler(0, LocalService::Echo());
    ASSERT_TRUE(service.Start());
    ServiceClient client;
    // The transfer and voice relay logins wait for a keyed universe connection.
    if (number != CONNECTION_UNIVERSE) {
        ASSERT_TRUE(client.ConnectAndKey(CONNECTION_UNIVERSE, service.Port(CONNECTION_UNIVERSE)));
    }
    ASSERT_TRUE(client.ConnectAndKey(number, service.Port(number)));
    OwnedConnection& connection = client.Connection(number);
    ASSERT_TRUE(client.PumpUntil([&] { return service.KeyedCount(number) == 1; }));

    // Completion: the connect callback or the login, and reason 0 where the kind writes one.
    EXPECT_EQ(client.events(number).completions, 1);
    const std::vector<int32_t> expectedReasons =
        number == CONNECTION_UNIVERSE ? std::vector<int32_t>{} : std::vector<int32_t>{0};
    EXPECT_EQ(client.events(number).reasons, expectedReasons);
    EXPECT_EQ(connection.m_lastReason, 0);

    // The wire order of the exchange, as the service saw it.
    std::vector<LogEntry> received = service.Log(Direction::Received, number);
    std::vector<LogEntry> sent = service.Log(Direction::Sent, number);
    ASSERT_GE(received.size(), 3u);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(received[0].message.type, 36);
    EXPECT_EQ(received[0].message.version, 4);
    EXPECT_TRUE(received[0].message.fields.empty());
    EXPECT_EQ(sent[0].message.type, MSG_PUBLIC_KEY);
    const std::vector<uint8_t>& serverKey = KeyBlob(sent[0].message);
    ASSERT_GE(serverKey.size(), 4u);
    EXPECT_EQ(testsupport::ToHex(serverKey.data(), 4), sha3 ? "000200e1" : "000200e0");
    EXPECT_EQ(received[1].message.type, MSG_SESSION_KEY);
    EXPECT_FALSE(received[1].enciphered);
    const std::vector<uint8_t>& clientSecret = KeyBlob(received[1].message);
    EXPECT_EQ(clientSecret.size(), 596u);  // four units of 149 bytes
    // The client enciphers its secret with the hash the service's header word named.
    EXPECT_TRUE(Contains(clientSecret, sha3 ? kSha3Oid : kSha512Oid));
    EXPECT_FALSE(Contains(clientSecret, sha3 ? kSha512Oid : kSha3Oid));
    EXPECT_EQ(received[2].message.type, MSG_PUBLIC_KEY);
    EXPECT_TRUE(received[2].enciphered);  // the first message under the new send key
    EXPECT_EQ(testsupport::ToHex(KeyBlob(received[2].message).data(), 4), "000200e1");
    EXPECT_EQ(sent[1].message.type, MSG_SESSION_KEY);
    EXPECT_FALSE(sent[1].enciphered);
    EXPECT_EQ(KeyBlob(sent[1].message).size(), 596u);
    service.ClearLog();

    // A megabyte of mixed messages each way; the service sends each one back.
    std::mt19937 random(number * 2 + sha3);
    std::vector<MessageRecord> outgoing;
    std::vector<bool> text;
    size_t bytes = 0;
    for (uint32_t index = 0; bytes < (1u << 20); ++index) {
        ProtocolMessage message;
        text.push_back(MakeMixedMessage(random, &message, index));
        bytes += message.SerializedSize();
        ASSERT_EQ(connection.SendMessage(message), 0);
        outgoing.push_back(MessageRecord::Of(message));
        if (index % 8 == 7) client.Pump();  // keeps the send queue short
    }
    ASSERT_TRUE(client.PumpUntil(
        [&] { return client.events(number).messages.size() >= outgoing.size(); }, 30000))
        << client.events(number).messages.size() << " of " << outgoing.size();
    const std::vector<MessageRecord>& echoed = client.events(number).messages;
    ASSERT_EQ(echoed.size(), outgoing.size());
    for (size_t i = 0; i < outgoing.size(); ++i)
        ASSERT_EQ(echoed[i], outgoing[i])
            << i << ": " << echoed[i].Describe() << " sent as " << outgoing[i].Describe();

    // What arrived at the service is the same, and travelled compressed by the send rule.
    received = service.Log(Direction::Received, number);
    ASSERT_EQ(received.size(), outgoing.size());
    int compressedCount = 0;
    for (size_t i = 0; i < outgoing.size(); ++i) {
        ProtocolMessage message;
        outgoing[i].To(&message);
        const size_t size = message.SerializedSize();
        EXPECT_EQ(received[i].message, outgoing[i]) << i;
        EXPECT_TRUE(received[i].enciphered) << i;
        const bool allowed = size >= COMPRESS_THRESHOLD && !IsNeverCompressed(message.Type());
        if (!allowed) {
            EXPECT_FALSE(received[i].compressed) << i << " " << outgoing[i].Describe();
        } else if (text[i]) {
            EXPECT_TRUE(received[i].compressed) << i;
        }
        compressedCount += received[i].compressed;
    }
    EXPECT_GT(compressedCount, 3);
    EXPECT_TRUE(connection.IsSecured());
    EXPECT_FALSE(connection.broken());
    EXPECT_TRUE(service.Notes().empty());
}

INSTANTIATE_TEST_SUITE_P(KindsAndHashes, ExchangeTest,
                         ::testing::Combine(::testing::Values(CONNECTION_UNIVERSE, CONNECTION_WORLD,
                                                              CONNECTION_XFER, CONNECTION_VOIPCAST),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(localservice::KindName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "Sha3" : "Sha512");
                         });

// However long a session runs, the service keeps only its last log entries and notes: for each
// limit, many more echoed messages than it holds leave exactly the newest ones, in order.
TEST(ServiceRecord, KeepsOnlyTheNewestEntriesAndNotes) {
    constexpr int kMessages = 300;
    const auto numbered = [](int index) {
        ProtocolMessage message;
        message.SetHeader(200, 0, 4);
        message.AddInt(1, index);
        return MessageRecord::Of(message);
    };
    for (const size_t limit : {size_t{0}, size_t{1}, size_t{16}}) {
        SCOPED_TRACE(limit);
        ServiceOptions options;
        options.logLimit = limit;
        LocalService service(options);
        service.SetHandler(0, LocalService::Echo());
        ASSERT_TRUE(service.Start());
        ServiceClient client;
        ASSERT_TRUE(client.ConnectAndKey(CONNECTION_WORLD, service.Port(CONNECTION_WORLD)));
        for (int i = 0; i < kMessages; ++i) {
            ProtocolMessage message;
            numbered(i).To(&message);
            ASSERT_EQ(client.world.SendMessage(message), 0);
            if (i % 8 == 7) client.Pump();
        }
        ASSERT_TRUE(
            client.PumpUntil([&] { return client.events(2).messages.size() == kMessages; }));
        // Each message was logged as received and then as sent back: the newest entry is the
        // last echo.
        const std::vector<LogEntry> log = service.Log();
        ASSERT_EQ(log.size(), limit);
        for (size_t back = 0; back < log.size(); ++back) {
            const LogEntry& entry = log[log.size() - 1 - back];
            EXPECT_EQ(entry.direction, back % 2 == 0 ? Direction::Sent : Direction::Received)
                << back;
            EXPECT_EQ(entry.message, numbered(kMessages - 1 - static_cast<int>(back / 2))) << back;
        }
    }

    // Notes: a refused public key again and again, then a session key without a key.
    LocalService service;
    ASSERT_TRUE(service.Start());
    ServiceClient client;
    ASSERT_TRUE(client.ConnectAndKey(CONNECTION_WORLD, service.Port(CONNECTION_WORLD)));
    ProtocolMessage refused;
    refused.SetHeader(MSG_PUBLIC_KEY, 0, 4);
    refused.AddData(FIELD_KEY_BLOB, "no key", 6);
    for (size_t i = 0; i < localservice::kNotesKept + 50; ++i) {
        ASSERT_EQ(client.world.SendMessage(refused), 0);
        if (i % 8 == 7) client.Pump();
    }
    ProtocolMessage keyless;
    keyless.SetHeader(MSG_SESSION_KEY, 0, 4);
    ASSERT_EQ(client.world.SendMessage(keyless), 0);
    ASSERT_TRUE(client.PumpUntil([&] {
        const auto notes = service.Notes();
        return !notes.empty() &&
               notes.back().find("session key without a key") != std::string::npos;
    }));
    const std::vector<std::string> notes = service.Notes();
    EXPECT_EQ(notes.size(), localservice::kNotesKept);
    EXPECT_NE(notes.front().find("public key refused"), std::string::npos) << notes.front();
}

// The local service sending every ordinary message back.
class EchoServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.SetHandler(0, LocalService::Echo());
        ASSERT_TRUE(service.Start());
    }
    LocalService service;
    ServiceClient client;
};

TEST_F(EchoServiceTest, LargestLegalMessageTravelsBothWays) {
    ASSERT_TRUE(client.ConnectAndKey(CONNECTION_WORLD, service.Port(CONNECTION_WORLD)));
    ProtocolMessage message;
    MakeSizedMessage(&message, 94, MAX_MESSAGE_LENGTH, false);
    ASSERT_EQ(message.SerializedSize(), MAX_MESSAGE_LENGTH);
    ASSERT_EQ(client.world.SendMessage(message), 0);
    ASSERT_TRUE(client.PumpUntil([&] { return !client.events(2).messages.empty(); }));
    EXPECT_EQ(client.events(2).messages[0], MessageRecord::Of(message));
    EXPECT_LE(client.world.RecvBufSize(), SOCK::kRecvBufMax);

    // One byte more cannot be sent.
    message.AddByte(99, 1);
    EXPECT_EQ(client.world.SendMessage(message), RC_SERIALIZE_FAILED);
}

TEST_F(EchoServiceTest, ReconnectRunsTheWholeExchangeAgain) {
    ASSERT_TRUE(client.ConnectAndKey(CONNECTION_UNIVERSE, service.Port(CONNECTION_UNIVERSE)));
    client.universe.m_sessionAccepted = true;
    EXPECT_EQ(client.universe.State(false), 2);
    EXPECT_EQ(client.universe.Disconnect(), 0);
    EXPECT_FALSE(client.universe.sendCipher().isSet());
    EXPECT_FALSE(client.universe.recvCipher().isSet());
    EXPECT_EQ(client.universe.State(false), SOCK_DISCONNECTED);
    ASSERT_TRUE(client.ConnectAndKey(CONNECTION_UNIVERSE, service.Port(CONNECTION_UNIVERSE)));
    EXPECT_EQ(client.events(1).completions, 2);
    EXPECT_EQ(client.universe.m_connectPort, service.Port(CONNECTION_UNIVERSE));
    EXPECT_EQ(service.Log(Direction::Received, CONNECTION_UNIVERSE).size(), 6u);
}

TEST_F(EchoServiceTest, PeerLossResetsCiphersAndTheLoginValues) {
    ASSERT_TRUE(client.ConnectAndKey(CONNECTION_UNIVERSE, service.Port(CONNECTION_UNIVERSE)));
    UniverseConnection& universe = client.universe;
    universe.m_sessionAccepted = true;
    universe.m_sessionNumber = 7;
    universe.m_citizenNumber = 8;
    universe.m_privilegeNumber = 9;
    universe.m_tourist = universe.m_bot = universe.m_citizen = universe.m_customAvatar = true;
    service.ForEachPeer(CONNECTION_UNIVERSE, [](localservice::Peer& peer) { peer.Close(); });
    ASSERT_TRUE(client.PumpUntil([&] { return client.events(1).disconnected == 1; }));
    EXPECT_FALSE(universe.sendCipher().isSet());
    EXPECT_FALSE(universe.recvCipher().isSet());
    EXPECT_FALSE(universe.m_sessionAccepted);
    EXPECT_EQ(universe.m_sessionNumber, 0);
    EXPECT_EQ(universe.m_citizenNumber, 0);
    EXPECT_EQ(universe.m_privilegeNumber, 0);
    EXPECT_FALSE(universe.m_tourist || universe.m_bot || universe.m_customAvatar);
    EXPECT_TRUE(universe.m_citizen);
    EXPECT_EQ(universe.State(true), SOCK_FAILED);
    EXPECT_EQ(universe.Process(Now()), platform::WSAESHUTDOWN);
    EXPECT_EQ(client.events(1).disconnected, 1);
}

// ---- the bytes that leave ----

struct SendCase {
    const char* name;
    uint16_t type;
    size_t size;
    bool compressible;
    bool expectBlock;
};

class SendRuleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testsupport::JoinRawPeer(client, 2, peer)); }
    RawPeer peer;
    ServiceClient client;
};

TEST_F(SendRuleTest, CompressesOnlyWhenItPaysAndTheTypeAllows) {
    const SendCase cases[] = {
        {"239 bytes", 50, 239, true, false},         {"240 bytes", 50, 240, true, true},
        {"240 random bytes", 50, 240, false, false}, {"voice data", 94, 1000, true, false},
        {"relay", 101, 1000, true, false},           {"type 128", 128, 1000, true, false},
        {"type 129", 129, 1000, true, false},        {"type 192", 192, 1000, true, false},
        {"large text", 60, 200000, true, true},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolMessage message;
        MakeSizedMessage(&message, c.type, c.size, c.compressible);
        const std::vector<uint8_t> plain = Serialized(message);
        ASSERT_EQ(client.world.SendMessage(message), 0);
        client.Pump();
        if (!c.expectBlock) {
            EXPECT_EQ(peer.Read(plain.size()), plain);
            continue;
        }
        std::vector<uint8_t> header = peer.Read(16);
        ASSERT_EQ(header.size(), 16u);
        EXPECT_EQ(testsupport::ToHex(header.data(), 8), "00100004ffff0000");
        const size_t total = (header[12] << 8 | header[13]) | (header[14] << 24 | header[15] << 16);
        ASSERT_LT(total, plain.size());
        std::vector<uint8_t> block = header;
        std::vector<uint8_t> rest = peer.Read(total - 16);
        block.insert(block.end(), rest.begin(), rest.end());
        int status = -1;
        const std::string inflated =
            testsupport::RunPython("world/transport/zlib_interop.py", {"inflate"},
                                   std::string(block.begin(), block.end()), &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(inflated, "16 4 " + testsupport::ToHex(plain.data(), plain.size()) + "\n");
    }
    EXPECT_TRUE(peer.ReadAvailable().empty());
}

TEST_F(SendRuleTest, EnciphersEveryByteAsOneStreamAcrossMessages) {
    std::vector<uint8_t> secret = Payload(256, false, 77);
    client.world.sendCipher().SetKey(secret.data(), 256);
    ProtocolMessage small, large;
    MakeSizedMessage(&small, 50, 600, false);
    MakeSizedMessage(&large, 51, 3000, true);
    std::vector<uint8_t> expected = Serialized(small);
    ASSERT_EQ(client.world.SendMessage(small), 0);
    ASSERT_EQ(client.world.SendMessage(large), 0);
    client.Pump();
    std::vector<uint8_t> wire = peer.ReadAvailable(100);
    ASSERT_GT(wire.size(), expected.size() + 16);

    int status = -1;
    const std::string plain = testsupport::RunPython(
        "world/transport/aes_ofb.py", {"segmented", testsupport::ToHex(secret.data(), 256), "0"},
        std::string(wire.begin(), wire.end()), &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(plain.size(), wire.size());
    EXPECT_EQ(plain.substr(0, expected.size()), std::string(expected.begin(), expected.end()));
    const std::string block = plain.substr(expected.size());
    const std::vector<uint8_t> largePlain = Serialized(large);
    const std::string inflated =
        testsupport::RunPython("world/transport/zlib_interop.py", {"inflate"}, block, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(inflated, "16 4 " + testsupport::ToHex(largePlain.data(), largePlain.size()) + "\n");
}

TEST_F(SendRuleTest, RefusesWhatCannotBeSerializedAndSendsNothingWhenDown) {
    ProtocolMessage unset;  // no header: no version
    EXPECT_EQ(client.world.SendMessage(unset), RC_SERIALIZE_FAILED);
    ProtocolMessage shortForm;  // a short-form field cannot hold 5000 bytes
    shortForm.SetHeader(50, 0, 3);
    std::vector<uint8_t> bytes = Payload(5000, false, 3);
    shortForm.AddData(5, bytes.data(), bytes.size());
    EXPECT_EQ(client.world.SendMessage(shortForm), RC_SERIALIZE_FAILED);
    client.Pump();
    EXPECT_TRUE(peer.ReadAvailable().empty());

    client.world.Disconnect();
    ProtocolMessage message;
    MakeSizedMessage(&message, 50, 100, true);
    EXPECT_EQ(client.world.SendMessage(message), 0);
    ServiceClient idle;
    EXPECT_EQ(idle.xfer.SendMessage(message), 0);
    EXPECT_EQ(idle.xfer.Process(Now()), platform::WSAENOTSOCK);
}

// ---- the order of delivery ----

class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testsupport::JoinRawPeer(client, 2, peer)); }

    // Writes the bytes and waits until they can all be read at once.
    void Arrive(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(peer.Write(bytes));
        platform::SleepMs(30);
    }
    size_t Delivered() { return client.events(2).messages.size(); }
    std::vector<uint8_t> Message(uint16_t type, uint16_t version, size_t size = 40) {
        ProtocolMessage message;
        MakeSizedMessage(&message, type, size, true);
        if (version != 4) {
            message.Clear();
            message.SetHeader(type, 0, version);
            message.AddInt(1, type);
        }
        return Serialized(message);
    }
    std::vector<uint8_t> Block(const std::vector<std::vector<uint8_t>>& messages) {
        std::vector<uint8_t> plain;
        for (const auto& m : messages)
            plain.insert(plain.end(), m.begin(), m.end());
        return testsupport::CompressedBlock(plain);
    }

    RawPeer peer;
    ServiceClient client;
};

TEST_F(ReceiveTest, OneMessagePerReadPlusOnePerPass) {
    std::vector<uint8_t> three;
    for (uint16_t type : {50, 51, 52}) {
        std::vector<uint8_t> m = Message(type, 4);
        three.insert(three.end(), m.begin(), m.end());
    }
    Arrive(three);
    ASSERT_EQ(client.world.Process(Now()), 0);
    EXPECT_EQ(Delivered(), 2u);  // one from the read, one from the buffer
    EXPECT_TRUE(client.world.parsePending());
    ASSERT_EQ(client.world.Process(Now()), 0);
    EXPECT_EQ(Delivered(), 3u);
    EXPECT_FALSE(client.world.parsePending());
    EXPECT_EQ(client.world.RecvBufLen(), 0);
    EXPECT_EQ(client.events(2).messages[2].type, 52);
}

TEST_F(ReceiveTest, ABlockIsDeliveredMessageByMessageWithoutReading) {
    Arrive(Block({Message(60, 4), Message(61, 3), Message(62, 4)}));
    ASSERT_EQ(client.world.Process(Now()), 0);
    EXPECT_EQ(Delivered(), 2u);
    EXPECT_TRUE(client.world.inflateActive());
    const int buffered = client.world.RecvBufLen();
    EXPECT_GT(buffered, 0);  // the block stays until its last message is out
    Arrive(Message(63, 4));
    ASSERT_EQ(client.world.Process(Now()), 0);
    EXPECT_EQ(Delivered(), 3u);
    EXPECT_EQ(client.world.RecvBufLen(), 0);  // the new bytes were not read meanwhile
    EXPECT_FALSE(client.world.inflateActive());
    ASSERT_EQ(client.world.Process(Now()), 0);
    ASSERT_EQ(Delivered(), 4u);
    const uint16_t types[] = {60, 61, 62, 63};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(client.events(2).messages[i].type, types[i]);
    EXPECT_EQ(client.events(2).messages[1].version, 3);
}

TEST_F(ReceiveTest, ABlockThatInflatesAThousandfoldIsDelivered) {
    ProtocolMessage message;
    message.SetHeader(60, 0, 4);
    const std::vector<uint8_t> zeros(65000, 0);
    for (uint16_t id = 1; id <= 6; ++id)
        message.AddData(id, zeros.data(), zeros.size());
    const std::vector<uint8_t> block = Block({Serialized(message)});
    ASSERT_LT(block.size() * 17 + 8192, message.SerializedSize());
    Arrive(block);
    ASSERT_TRUE(client.PumpUntil([&] { return Delivered() == 1; }, 2000));
    EXPECT_EQ(client.events(2).messages[0], MessageRecord::Of(message));
    EXPECT_FALSE(client.world.broken());
}

TEST_F(ReceiveTest, PeerVersionIsTheHighestSinceConnect) {
    EXPECT_EQ(client.world.peerVersion(), 1);
    Arrive(Message(50, 3));
    client.Pump();
    EXPECT_EQ(client.world.peerVersion(), 3);
    EXPECT_EQ(client.world.peerHeaderWord(), 2);
    Arrive(Message(50, 2));
    client.Pump();
    EXPECT_EQ(Delivered(), 2u);
    EXPECT_EQ(client.world.peerVersion(), 3);
    client.world.Disconnect();
    ASSERT_TRUE(testsupport::JoinRawPeer(client, 2, peer));
    EXPECT_EQ(client.world.peerVersion(), 1);
}

TEST_F(ReceiveTest, BytesAfterTheKeyingMessageAreDecipheredOnce) {
    const std::vector<uint8_t> secret = Payload(256, false, 5);
    client.onMessage = [&](int32_t, ProtocolMessage& message) {
        if (message.Type() == 50) client.world.recvCipher().SetKey(secret.data(), 256);
    };
    std::vector<uint8_t> keying = Message(50, 4);
    StreamCipher peerCipher;
    peerCipher.SetKey(secret.data(), 256);
    std::vector<uint8_t> after;
    for (uint16_t type : {51, 52}) {
        std::vector<uint8_t> m = Message(type, 4, 1500);
        after.insert(after.end(), m.begin(), m.end());
    }
    std::vector<uint8_t> tail(after.begin() + 700, after.end());
    after.resize(700);
    peerCipher.Encrypt(after.data(), static_cast<int32_t>(after.size()), true);
    peerCipher.Encrypt(tail.data(), static_cast<int32_t>(tail.size()), true);
    std::vector<uint8_t> stream = keying;
    stream.insert(stream.end(), after.begin(), after.end());
    Arrive(stream);  // the keying message and the start of the enciphered stream in one read
    client.Pump();
    Arrive(tail);
    ASSERT_TRUE(client.PumpUntil([&] { return Delivered() == 3; }, 2000));
    EXPECT_EQ(client.events(2).messages[1].type, 51);
    EXPECT_EQ(client.events(2).messages[2].type, 52);
    EXPECT_FALSE(client.world.broken());
}

TEST_F(ReceiveTest, AHeaderOfType300BreaksTheConnection) {
    platform::DebugCapture debug;
    std::vector<uint8_t> bad = Message(50, 4);
    bad[4] = 0x01;
    bad[5] = 0x2C;  // type 300
    Arrive(bad);
    client.Pump();
    EXPECT_TRUE(client.world.broken());
    EXPECT_TRUE(debug.Contains(
        "Protocol error UNSERIALIZE  m_recvBufLen=" + std::to_string(bad.size()) + " isSet=0"));
    EXPECT_EQ(client.world.RecvBufLen(), 0);
    Arrive(Message(51, 4));
    client.Pump();
    EXPECT_EQ(Delivered(), 0u);
    ProtocolMessage reply;
    MakeSizedMessage(&reply, 50, 100, true);
    EXPECT_EQ(client.world.SendMessage(reply), 0);
    EXPECT_TRUE(peer.ReadAvailable().empty());
}

struct DrainCase {
    int32_t number;
    int passes;
};

TEST(ProtocolConnectionDrain, StopsAfterTheKindsNumberOfPasses) {
    const DrainCase cases[] = {{CONNECTION_UNIVERSE, UNIVERSE_DRAIN_PASSES},
                               {CONNECTION_WORLD, WORLD_DRAIN_PASSES},
                               {CONNECTION_XFER, XFER_DRAIN_PASSES},
                               {CONNECTION_VOIPCAST, VOIPCAST_DRAIN_PASSES}};
    EXPECT_EQ(UNIVERSE_DRAIN_PASSES, 25);
    EXPECT_EQ(WORLD_DRAIN_PASSES, 100);
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.number);
        RawPeer peer;
        ServiceClient client;
        ASSERT_TRUE(testsupport::JoinRawPeer(client, c.number, peer));
        // A block of 400 small messages: while it is delivered each pass gives exactly one.
        std::vector<uint8_t> plain;
        for (int i = 0; i < 400; ++i) {
            ProtocolMessage message;
            message.SetHeader(50, 0, 3);
            message.AddInt(1, i);
            std::vector<uint8_t> bytes = Serialized(message);
            plain.insert(plain.end(), bytes.begin(), bytes.end());
        }
        ASSERT_TRUE(peer.Write(testsupport::CompressedBlock(plain)));
        platform::SleepMs(30);
        OwnedConnection& connection = client.Connection(c.number);
        EXPECT_EQ(connection.drainPasses(), c.passes);
        ASSERT_EQ(connection.Drain(Now()), 0);
        // The first pass reads and delivers two; every later pass one.
        EXPECT_EQ(client.events(c.number).messages.size(), static_cast<size_t>(c.passes + 1));
        ASSERT_EQ(connection.Drain(Now()), 0);
        EXPECT_EQ(client.events(c.number).messages.size(), static_cast<size_t>(2 * c.passes + 1));
    }
}
