// Hostile peers: malformed streams break only their own connection, with the one report the
// failure calls for, in bounded memory; a server that answers the key exchange wrongly is
// refused with exactly the reason each connection kind gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "platform/Net.h"
#include "tests/support/RawPeer.h"
#include "tests/support/TransportKit.h"
#include "tools/localservice/LocalService.h"
#include "tools/localservice/ServiceClient.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/ProtocolConnection.h"

using localservice::Direction;
using localservice::LocalService;
using localservice::Peer;
using localservice::ServiceClient;
using testsupport::Payload;
using testsupport::RawPeer;
using testsupport::Serialized;

namespace {

using Bytes = std::vector<uint8_t>;

size_t CountOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Plain(uint16_t type) {
    ProtocolMessage message;
    message.SetHeader(type, 0, 4);
    message.AddInt(1, type);
    message.AddString(2, "hello");
    return Serialized(message);
}

Bytes Block(const Bytes& content) {
    return testsupport::CompressedBlock(content);
}

// A 16-byte header of type 0xFFFF followed by bytes that are no zlib stream.
Bytes BrokenBlock() {
    Bytes block = {0x00, 0x10, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00};
    Bytes junk = Payload(20, false, 9);
    return Concat({block, junk});
}

// A version-4 message with one long-form field of an unknown type code.
Bytes UnknownFieldType(uint16_t code, uint32_t length) {
    Bytes header = {0x00, 0x10, 0x00, 0x04, 0x00, 0x32, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00};
    const uint32_t total = 16 + 12 + length;
    Bytes totalWords = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x00, 0x00};
    Bytes field = {
        0x00, 0x0C, static_cast<uint8_t>(code >> 8),   static_cast<uint8_t>(code),   0x00, 0x07,
        0x00, 0x00, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x00, 0x00};
    return Concat({header, totalWords, field, Bytes(length, 0xAB)});
}

// A short-form message (version 3) with one field of type code 12 and no value.
Bytes ShortUnknownFieldType() {
    return {0x00, 0x0E, 0x00, 0x02, 0x00, 0x33, 0x00, 0x03, 0x00, 0x01, 0x00, 0x09, 0xC0, 0x00};
}

struct StreamCase {
    const char* name;
    Bytes bytes;
    size_t delivered;  // messages delivered before the failure
    bool broken;
    std::vector<std::string> ownerLines;  // exactly these, in order
    std::vector<std::string> debugLines;  // each exactly once; no other protocol error
};

std::vector<StreamCase> StreamCases() {
    Bytes type300 = Plain(50);
    type300[4] = 0x01;
    type300[5] = 0x2C;
    Bytes tooShort = Plain(50);  // the header claims ten bytes more than the fields use
    tooShort[13] = static_cast<uint8_t>(tooShort[13] + 10);
    tooShort.resize(tooShort.size() + 10, 0);
    const Bytes garbage = Payload(50, false, 4);
    const std::string inBlock = "Protocol error unserialize from decompressed  bufLen=50\n";

    std::vector<StreamCase> cases;
    // A broken stream whose buffer is judged unusable ends in the UNSERIALIZE line.
    auto unusable = [&](const char* name, const Bytes& bytes, std::vector<std::string> owner,
                        std::vector<std::string> debug) {
        debug.push_back("Protocol error UNSERIALIZE  m_recvBufLen=" + std::to_string(bytes.size()) +
                        " isSet=0");
        cases.push_back({name, bytes, 0, true, std::move(owner), std::move(debug)});
    };
    unusable("bad header", type300, {}, {});
    unusable("block that does not inflate", BrokenBlock(), {"Protocol error Decompress"}, {});
    unusable("block beyond the inflate ceiling", Block(Bytes(MAX_INFLATED_LENGTH + 1, 0)),
             {"Protocol error Decompress"}, {});
    unusable("block of garbage", Block(garbage),
             {"Protocol error CompressedData", "Protocol error Decompress"}, {inBlock});
    unusable("fields that do not fill the total", tooShort, {}, {});
    unusable("unknown field type with a value", UnknownFieldType(9, 4), {}, {});
    cases.push_back({"block whose second message is garbage",
                     Block(Concat({Plain(50), garbage})),
                     1,
                     true,
                     {"Protocol error Decompress 2nd round"},
                     {inBlock}});
    cases.push_back({"unknown field types without values",
                     Concat({UnknownFieldType(9, 0), ShortUnknownFieldType(), Plain(52)}),
                     3,
                     false,
                     {},
                     {}});
    return cases;
}

int64_t Now() {
    return platform::WallSeconds();
}

}  // namespace

TEST(HostilePeer, MalformedStreamsBreakTheConnectionWithOneReport) {
    RawPeer peer;
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        ServiceClient client;
        ASSERT_TRUE(testsupport::JoinRawPeer(client, CONNECTION_WORLD, peer));
        platform::DebugCapture debug;
        ASSERT_TRUE(peer.Write(c.bytes));
        ASSERT_TRUE(client.PumpUntil(
            [&] {
                return c.broken ? client.world.broken()
                                : client.events(2).messages.size() >= c.delivered;
            },
            3000));
        // More traffic and more passes change nothing once it is broken.
        ASSERT_TRUE(peer.Write(Plain(53)));
        platform::SleepMs(20);
        for (int i = 0; i < 5; ++i)
            client.Pump();

        EXPECT_EQ(client.world.broken(), c.broken);
        EXPECT_EQ(client.events(2).messages.size(), c.delivered + (c.broken ? 0 : 1));
        EXPECT_EQ(client.logs, c.ownerLines);
        const std::string text = debug.Text();
        size_t expectedErrors = 0;
        for (const std::string& line : c.debugLines) {
            EXPECT_EQ(CountOf(text, line), 1u) << line << " in\n" << text;
            expectedErrors += CountOf(line, "Protocol error");
        }
        EXPECT_EQ(CountOf(text, "Protocol error"), expectedErrors) << text;
        EXPECT_LE(client.world.inflateCapacity(), MAX_INFLATED_LENGTH);
        EXPECT_LE(client.world.RecvBufSize(), SOCK::kRecvBufMax);
        if (c.broken) {
            ProtocolMessage reply;
            reply.SetHeader(54, 0, 4);
            EXPECT_EQ(client.world.SendMessage(reply), 0);
            EXPECT_TRUE(peer.ReadAvailable(20).empty());
            EXPECT_EQ(client.world.Process(Now()), 0);
        } else {
            // Empty fields: no value, and no getter finds them.
            EXPECT_TRUE(client.events(2).messages[0].fields[0].value.empty());
            EXPECT_TRUE(client.events(2).messages[1].fields[0].value.empty());
        }
        // A reconnect starts over.
        client.world.Disconnect();
        ASSERT_TRUE(testsupport::JoinRawPeer(client, CONNECTION_WORLD, peer));
        EXPECT_FALSE(client.world.broken());
        const size_t before = client.events(2).messages.size();
        ASSERT_TRUE(peer.Write(Plain(55)));
        ASSERT_TRUE(
            client.PumpUntil([&] { return client.events(2).messages.size() > before; }, 3000));
    }
}

TEST(HostilePeer, APeerThatClosesMidMessageIsReportedOnce) {
    RawPeer peer;
    ServiceClient client;
    ASSERT_TRUE(testsupport::JoinRawPeer(client, CONNECTION_XFER, peer));
    platform::DebugCapture debug;
    Bytes message = Plain(50);
    message.resize(message.size() / 2);
    ASSERT_TRUE(peer.Write(message));
    platform::SleepMs(20);
    EXPECT_EQ(client.xfer.Process(Now()), 0);
    EXPECT_EQ(client.xfer.RecvBufLen(), static_cast<int>(message.size()));
    peer.CloseConnection();
    platform::SleepMs(20);
    EXPECT_EQ(client.xfer.Process(Now()), platform::WSAECONNRESET);
    EXPECT_EQ(client.xfer.Process(Now()), platform::WSAESHUTDOWN);
    client.Pump();
    EXPECT_EQ(client.events(3).disconnected, 1);
    EXPECT_TRUE(client.events(3).messages.empty());
    EXPECT_EQ(client.xfer.RecvBufLen(), 0);
    EXPECT_TRUE(client.logs.empty());
    EXPECT_EQ(CountOf(debug.Text(), "Protocol error"), 0u);
}

TEST(HostilePeer, RandomBytesNeverCrashOrGrowWithoutBound) {
    RawPeer peer;
    std::mt19937 random(2024);
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        ServiceClient client;
        ASSERT_TRUE(testsupport::JoinRawPeer(client, CONNECTION_WORLD, peer));
        platform::DebugCapture debug;
        Bytes bytes = Payload(1 + random() % 3000, false, static_cast<uint32_t>(random()));
        // Plausible headers make the parser go deeper than the header check.
        switch (round % 3) {
            case 0: {
                const Bytes header = {0x00, 0x10, 0x00, 0x04, 0x00, 0x32, 0x00, 0x02};
                std::copy(header.begin(), header.end(), bytes.begin());
                if (bytes.size() < 16) break;
                bytes[8] = 0;
                bytes[9] = static_cast<uint8_t>(random() % 4);
                bytes[12] = static_cast<uint8_t>(bytes.size() >> 8);
                bytes[13] = static_cast<uint8_t>(bytes.size());
                bytes[14] = bytes[15] = 0;
                break;
            }
            case 1:
                bytes = Concat({Block(bytes), Payload(random() % 64, false, round)});
                break;
            default:
                break;
        }
        ASSERT_TRUE(peer.Write(bytes));
        platform::SleepMs(2);
        for (int i = 0; i < 4; ++i)
            client.Pump();
        EXPECT_LE(client.world.RecvBufSize(), SOCK::kRecvBufMax);
        EXPECT_LE(client.world.inflateCapacity(), MAX_INFLATED_LENGTH);
        EXPECT_LE(client.logs.size(), 2u);
        EXPECT_LE(CountOf(debug.Text(), "Protocol error"), 2u);
        client.world.Disconnect();
    }
}

// Garbage under the cipher breaks the world connection; the universe connection of the same
// client carries on.
TEST(HostilePeer, OnlyTheAttackedConnectionBreaks) {
    LocalService service;
    service.SetHandler(0, [](Peer& peer, const ProtocolMessage& message) {
        if (message.Type() == 70) {
            Bytes garbage = Payload(300, false, 70);
            peer.SendRaw(garbage.data(), garbage.size(), true);
            return true;
        }
        return LocalService::Echo()(peer, message);
    });
    ASSERT_TRUE(service.Start());
    ServiceClient client;
    ASSERT_TRUE(client.ConnectAndKey(CONNECTION_UNIVERSE, service.Port(CONNECTION_UNIVERSE)));
    ASSERT_TRUE(client.ConnectAndKey(CONNECTION_WORLD, service.Port(CONNECTION_WORLD)));
    platform::DebugCapture debug;
    ProtocolMessage trigger;
    trigger.SetHeader(70, 0, 4);
    ASSERT_EQ(client.world.SendMessage(trigger), 0);
    ASSERT_TRUE(client.PumpUntil([&] { return client.world.broken(); }));
    EXPECT_EQ(CountOf(debug.Text(), "Protocol error UNSERIALIZE"), 1u) << debug.Text();
    EXPECT_EQ(CountOf(debug.Text(), "isSet=1"), 1u);

    ProtocolMessage ping;
    testsupport::MakeSizedMessage(&ping, 60, 3000, true);
    ASSERT_EQ(client.universe.SendMessage(ping), 0);
    ASSERT_TRUE(client.PumpUntil([&] { return client.events(1).messages.size() == 1; }));
    EXPECT_FALSE(client.universe.broken());
    EXPECT_TRUE(client.universe.IsSecured());
}

// ---- a server that answers the key exchange wrongly ----

namespace {

enum class Stage { PublicKey, SessionKey };

struct RefusalCase {
    const char* name;
    Stage stage;
    // The blob the service sends at that stage; `none` leaves the field out.
    std::function<Bytes(Peer&)> blob;
    bool none;
    std::vector<int32_t> universeReasons;
    std::vector<int32_t> otherReasons;
};

Bytes RealKey(Peer& peer, uint32_t headerWord) {
    Bytes blob;
    EXPECT_TRUE(peer.ownSession().MakeKey());
    EXPECT_TRUE(localservice::MakePublicKeyBlob(peer.ownSession(), headerWord, &blob));
    return blob;
}

Bytes WrappedZeroKey(Peer&) {
    Bytes blob(150, 0);
    const uint32_t word = MakeKeyHeaderWord(true, KEY_BITS);
    for (int i = 0; i < 4; ++i)
        blob[i] = static_cast<uint8_t>(word >> (8 * i));
    EXPECT_TRUE(WrapKeyBlob(blob.data(), static_cast<int32_t>(blob.size())));
    return blob;
}

std::vector<RefusalCase> RefusalCases() {
    const std::vector<int32_t> silent, refused = {RC_KEY_EXCHANGE_FAILED};
    auto random = [](size_t n) { return [n](Peer&) { return Payload(n, false, 11); }; };
    auto header = [](uint32_t word) { return [word](Peer& peer) { return RealKey(peer, word); }; };
    return {
        {"public key without a key field", Stage::PublicKey, nullptr, true, refused, refused},
        {"public key of 4 bytes", Stage::PublicKey, random(4), false, silent, silent},
        {"public key of 43 bytes", Stage::PublicKey, random(43), false, refused, refused},
        {"public key of 205 bytes", Stage::PublicKey, random(205), false, refused, refused},
        {"header word without a flag", Stage::PublicKey, header(0x00000200), false, refused,
         refused},
        {"header word of 128 bits", Stage::PublicKey, header(0xE1000080), false, refused, refused},
        {"header word of 1024 bits", Stage::PublicKey, header(0xE1000400), false, refused, refused},
        {"all-zero key", Stage::PublicKey, WrappedZeroKey, false, refused, refused},
        {"session key without a key field", Stage::SessionKey, nullptr, true, silent, refused},
        {"empty session key", Stage::SessionKey, [](Peer&) { return Bytes(); }, false, silent,
         refused},
        {"all-zero session key", Stage::SessionKey, [](Peer&) { return Bytes(596, 0); }, false,
         silent, refused},
        {"session key that does not decipher", Stage::SessionKey, random(596), false, silent,
         refused},
    };
}

}  // namespace

TEST(HostileKeyExchange, EachRefusalGivesExactlyItsReason) {
    for (const RefusalCase& c : RefusalCases()) {
        for (int32_t number = CONNECTION_UNIVERSE; number <= CONNECTION_VOIPCAST; ++number) {
            SCOPED_TRACE(std::string(c.name) + " on " + localservice::KindName(number));
            LocalService service;
            const uint16_t answeredType = c.stage == Stage::PublicKey ? 36 : MSG_PUBLIC_KEY;
            service.SetHandler(0, [&c, answeredType](Peer& peer, const ProtocolMessage& message) {
                if (message.Type() != answeredType) return false;
                ProtocolMessage answer;
                answer.SetHeader(c.stage == Stage::PublicKey ? MSG_PUBLIC_KEY : MSG_SESSION_KEY, 0,
                                 4);
                if (!c.none) {
                    const Bytes blob = c.blob(peer);
                    answer.AddData(FIELD_KEY_BLOB, blob.data(), blob.size());
                }
                peer.Send(answer);
                return true;
            });
            ASSERT_TRUE(service.Start());
            ServiceClient client;
            ASSERT_EQ(client.Connect(number, service.Port(number)), 0);
            const int keyMessages = c.stage == Stage::PublicKey ? 1 : 2;
            ASSERT_TRUE(
                client.PumpUntil([&] { return client.events(number).keyMessages == keyMessages; }));
            client.Pump();

            const auto& expected =
                number == CONNECTION_UNIVERSE ? c.universeReasons : c.otherReasons;
            EXPECT_EQ(client.events(number).reasons, expected);
            EXPECT_EQ(client.Connection(number).m_lastReason, expected.empty() ? 0 : expected[0]);
            EXPECT_EQ(client.events(number).completions, 0);
            EXPECT_FALSE(client.Connection(number).recvCipher().isSet());
            // A refused public key leaves the send cipher off and sends nothing more.
            if (c.stage == Stage::PublicKey) {
                EXPECT_FALSE(client.Connection(number).sendCipher().isSet());
                EXPECT_EQ(service.Log(Direction::Received, number).size(), 1u);
            }
            EXPECT_FALSE(client.Connection(number).broken());
        }
    }
}
