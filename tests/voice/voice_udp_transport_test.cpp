/*
 * Exercises the voice relay's UDP layer in two tiers. Pure functions come first: packing the
 * 32-byte datagram header, the voice and keep-alive builders, the nonce and random factor, the
 * addressing filter, and clock-reply parsing with offset arithmetic. Then VoiceUdpTransport runs
 * against a loopback Peer that plays the relay. Connect starts the transport and sends one
 * keep-alive so the relay learns the client's address. The relay then sends enciphered datagrams
 * from RelayDatagram and ClockReplyDatagram back to that address. Because the transport's I/O
 * thread works asynchronously, the tests wait on queue counts, clock state or idle-wait counters
 * before judging what the thread did.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/TestSupport.h"
#include "voice/PacketCipher.h"
#include "voice/VoicePacket.h"
#include "voice/VoiceUdpTransport.h"

namespace {

using voice::VoicePacketHeader;
using voice::VoiceSlot;
using voice::VoiceUdpTransport;
using Bytes = std::vector<uint8_t>;
// Polls `done` until it holds or two seconds pass.
using testsupport::WaitFor;

// A plain UDP socket on 127.0.0.1 standing in for the voice relay (or a stranger).
class Peer {
public:
    // BindLoopbackUdp returns the bound descriptor and writes the port it got into m_port, so
    // tests can aim at it.
    Peer() {
        m_fd = testsupport::BindLoopbackUdp(&m_port);
    }
    ~Peer() { ::close(m_fd); }
    uint16_t port() const { return m_port; }

    // One datagram within timeoutMs; empty when none came. Remembers its sender.
    Bytes Receive(int timeoutMs = 2000) {
        // A single poll: a timeout or a poll error yields an empty vector.
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        // A datagram longer than 4096 bytes would be cut short by recvfrom; every datagram these
        // tests send is far smaller.
        Bytes data(4096);
        socklen_t size = sizeof m_lastSender;
        const ssize_t n = ::recvfrom(m_fd, data.data(), data.size(), 0,
                                     reinterpret_cast<sockaddr*>(&m_lastSender), &size);
        // A failed read and a zero-length datagram both come back empty, so callers cannot tell
        // them apart.
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }
    const sockaddr_in& lastSender() const { return m_lastSender; }

    // Being an ASSERT inside a void helper, a short send ends only this call and marks the test
    // failed; the caller keeps running.
    void SendTo(const sockaddr_in& to, const Bytes& data) {
        ASSERT_EQ(static_cast<ssize_t>(data.size()),
                  ::sendto(m_fd, data.data(), data.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to));
    }

private:
    int m_fd;
    uint16_t m_port = 0;
    sockaddr_in m_lastSender{};
};

// A datagram as the relay would send it: header fields as given, enciphered.
Bytes RelayDatagram(size_t size, uint32_t total, uint16_t payload, int32_t from, int32_t to,
                    uint32_t kind = voice::kKindVoice, uint64_t timestamp = 1700000000000ull,
                    uint8_t fill = 0x5A) {
    // The buffer is at least header-sized plus eight spare bytes, so Pack and the cipher always
    // have room even when `size` is smaller than a header. The header fields may deliberately
    // disagree with `size`.
    Bytes d(std::max(size, voice::kVoiceHeaderSize) + 8, fill);
    VoicePacketHeader h;
    h.totalLength = total;
    h.timestamp = timestamp;
    h.payloadLength = payload;
    h.from = from;
    h.to = to;
    h.kind = kind;
    h.nonce = 0x123456789ABCull;
    h.Pack(d.data());
    // Enciphering happens only when the claimed payload fits after the 32-byte header within
    // `size`; otherwise the header stays plain. The cipher runs over the whole padded buffer, then
    // the tail is cut off to `size`.
    if (uint32_t{payload} + 32 <= size) voice::EncipherDatagram(d.data(), d.size());
    d.resize(size);
    return d;
}

Bytes ClockReplyDatagram(int32_t from, int32_t to, uint64_t serverTs, uint64_t echo,
                         uint32_t kind = voice::kKindClockReply) {
    // 40 bytes are the 32-byte header plus an 8-byte echo of the client's send time.
    Bytes d(40);
    VoicePacketHeader h;
    h.totalLength = 40;
    h.timestamp = serverTs;
    h.payloadLength = 8;
    h.from = from;
    h.to = to;
    h.kind = kind;
    h.Pack(d.data());
    // The echo goes in little-endian, lowest byte at offset 32, right after the header.
    for (int i = 0; i < 8; ++i)
        d[32 + i] = static_cast<uint8_t>(echo >> (8 * i));
    voice::EncipherDatagram(d.data(), d.size());
    return d;
}

class VoiceTransportTest : public ::testing::Test {
protected:
    // Starts the transport towards the relay socket and learns its address from a
    // first keep-alive.
    void Connect(VoiceUdpTransport& transport) {
        // Start returns 0 on success and takes a host and port; the transport's own local port is
        // not exposed.
        ASSERT_EQ(0, transport.Start("127.0.0.1", relay.port()));
        VoiceSlot slot{};
        // The keep-alive for session 7 at timestamp 1000 has no payload, so exactly 32 bytes must
        // reach the relay.
        voice::BuildKeepAlive(slot, 7, 1000);
        ASSERT_EQ(0, transport.Enqueue(slot));
        ASSERT_EQ(32u, relay.Receive().size());
        // The transport's address is only known from the datagram it sent; every relay reply in
        // the tests goes to this address.
        client = relay.lastSender();
    }

    // Fixture-owned, so every TEST_F gets a fresh relay socket on a new port.
    Peer relay;
    sockaddr_in client{};
};

// The field widths follow from the values: totalLength 4, timestamp 8, payloadLength 2, from 4, to
// 4, kind 4 and a 48-bit nonce in 6 bytes, which adds up to 32. The from value -2 checks the
// two's-complement bytes.
TEST(VoicePacket, HeaderLayoutIsLittleEndian) {
    VoicePacketHeader h;
    h.totalLength = 0x04030201;
    h.timestamp = 0x0C0B0A0908070605ull;
    h.payloadLength = 0x0E0D;
    h.from = -2;
    h.to = 0x16151413;
    h.kind = 0x1A191817;
    h.nonce = 0x201F1E1D1C1Bull;
    uint8_t bytes[32];
    h.Pack(bytes);
    const uint8_t expected[32] = {1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,
                                  12,   13,   14,   0xFE, 0xFF, 0xFF, 0xFF, 0x13, 0x14, 0x15, 0x16,
                                  0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20};
    EXPECT_EQ(0, memcmp(bytes, expected, 32));
    const VoicePacketHeader back = VoicePacketHeader::Unpack(bytes);
    EXPECT_EQ(back.totalLength, h.totalLength);
    EXPECT_EQ(back.timestamp, h.timestamp);
    EXPECT_EQ(back.payloadLength, h.payloadLength);
    EXPECT_EQ(back.from, -2);
    EXPECT_EQ(back.to, h.to);
    EXPECT_EQ(back.kind, h.kind);
    EXPECT_EQ(back.nonce, h.nonce);
}

// For kind 64 the builder keeps the kind and target as given. Kinds 0 and -9 come out as 32; the
// target 1 becomes 5 (the sender) and the target 0 stays 0. totalLength is always 32 plus the
// payload, here 35.
TEST(VoicePacket, BuildersFillTheHeaderAsTheEngineSendsIt) {
    VoiceSlot slot{};
    const uint8_t payload[3] = {7, 8, 9};
    const uint64_t ts = 1000003;  // ts × 32767 stays below 2^48, so the factor shows
    struct Case {
        int32_t kind, to;
        uint32_t wantKind;
        int32_t wantTo;
    };
    for (const Case& c : {Case{64, -4, 64, -4}, Case{0, 1, 32, 5}, Case{-9, 0, 32, 0}}) {
        ASSERT_TRUE(voice::BuildVoiceDatagram(slot, ts, c.kind, 5, c.to, payload, 3));
        const VoicePacketHeader h = VoicePacketHeader::Unpack(slot.data());
        EXPECT_EQ(h.totalLength, 35u);
        EXPECT_EQ(h.timestamp, ts);
        EXPECT_EQ(h.payloadLength, 3);
        EXPECT_EQ(h.from, 5);
        EXPECT_EQ(h.to, c.wantTo);
        EXPECT_EQ(h.kind, c.wantKind);
        // The nonce is the timestamp times a random factor of at most 32767, so it divides evenly
        // by ts and the quotient stays within 15 bits.
        EXPECT_EQ(h.nonce % ts, 0u);
        EXPECT_LE(h.nonce / ts, 32767u);
        EXPECT_EQ(0, memcmp(slot.data() + 32, payload, 3));
    }
    // The payload limit is 1456, for a 1488-byte datagram. One byte more is refused, and the slot
    // is left exactly as it was.
    const Bytes big(1457, 0x33);
    EXPECT_TRUE(voice::BuildVoiceDatagram(slot, ts, 64, 5, 0, big.data(), 1456));
    const VoiceSlot before = slot;
    EXPECT_FALSE(voice::BuildVoiceDatagram(slot, ts, 64, 5, 0, big.data(), 1457));
    EXPECT_EQ(slot, before);

    // Only the low 48 bits of the product are kept. 2^40 × 32767 exceeds 2^48, so the mask
    // actually cuts bits here.
    EXPECT_EQ(voice::MakeNonce(uint64_t{1} << 40, 32767),
              ((uint64_t{1} << 40) * 32767) & 0xFFFFFFFFFFFFull);
    // A zero timestamp is replaced by the clock plus the offset: 1000 + (-100) = 900. A nonzero
    // timestamp such as 55 passes through untouched.
    EXPECT_EQ(voice::VoiceTimestamp(0, -100, 1000), 900u);
    EXPECT_EQ(voice::VoiceTimestamp(55, -100, 1000), 55u);

    // A keep-alive addresses its own session (from and to both 42) and carries a random kind
    // bounded by 32767². Twenty builds that all drew the same kind would fail the test.
    uint32_t firstKind = 0;
    bool kindsVary = false;
    for (int i = 0; i < 20; ++i) {
        voice::BuildKeepAlive(slot, 42, ts);
        const VoicePacketHeader h = VoicePacketHeader::Unpack(slot.data());
        EXPECT_EQ(h.totalLength, 32u);
        EXPECT_EQ(h.payloadLength, 0);
        EXPECT_EQ(h.timestamp, ts);
        EXPECT_EQ(h.from, 42);
        EXPECT_EQ(h.to, 42);
        EXPECT_LE(h.kind, 32767u * 32767u);
        EXPECT_EQ(h.nonce % ts, 0u);
        if (i == 0) firstKind = h.kind;
        kindsVary |= h.kind != firstKind;
    }
    EXPECT_TRUE(kindsVary);
}

// Four threads draw 5000 factors each at the same time; any draw above 15 bits clears the flag.
TEST(VoicePacket, RandomFactorStaysIn15BitsOnSeveralThreads) {
    std::vector<std::thread> threads;
    std::atomic<bool> inRange{true};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i)
                if (voice::RandomFactor() > 32767) inRange = false;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(inRange.load());
}

// The arguments are to, from, session and channel. A datagram is accepted when `to` equals the
// session, the channel, or the negated channel. The sender must lie within 1..100001. Any zero or
// INT_MIN target is refused, even when session or channel hold the same value, so INT_MIN is never
// negated.
TEST(VoicePacket, AddressedToUsNeverNegatesIntMin) {
    struct Case {
        int32_t to, from, session, channel;
        bool accepted;
    };
    const Case cases[] = {
        {7, 3, 7, 5, true},
        {-5, 3, 7, 5, true},
        {5, 3, 7, 5, true},
        {-6, 3, 7, 5, false},
        {INT_MIN, 3, 7, 5, false},
        {INT_MIN, 3, 7, INT_MAX, false},
        {INT_MIN, 3, INT_MIN, 5, false},
        {0, 3, 0, 5, false},
        {0, 3, 7, 0, false},
        {-7, 3, 0, 7, true},
        {7, 0, 7, 5, false},
        {7, -3, 7, 5, false},
        {7, 100001, 7, 5, true},
        {7, 100002, 7, 5, false},
        {7, INT_MIN, 7, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(voice::IsAddressedToUs(c.to, c.from, c.session, c.channel), c.accepted)
            << c.to << " " << c.from << " " << c.session << " " << c.channel;
}

// Accepting a reply requires positive and equal from and to, the clock-reply kind, an 8-byte
// payload, and a totalLength equal to the datagram's 40 bytes. Each rejected datagram breaks
// exactly one of these.
TEST(VoicePacket, ClockReplyParsingAndOffsetArithmetic) {
    voice::ClockReply reply;
    const Bytes good = ClockReplyDatagram(7, 7, 5000, 1000);
    ASSERT_TRUE(voice::ParseClockReply(good.data(), good.size(), &reply));
    EXPECT_EQ(reply.serverTimestamp, 5000u);
    EXPECT_EQ(reply.echo, 1000u);
    const Bytes rejected[] = {
        ClockReplyDatagram(0, 0, 5000, 1000),
        ClockReplyDatagram(7, 8, 5000, 1000),
        ClockReplyDatagram(-7, -7, 5000, 1000),
        ClockReplyDatagram(7, 7, 5000, 1000, 252),
        RelayDatagram(40, 40, 9, 7, 7, voice::kKindClockReply),
        RelayDatagram(40, 41, 8, 7, 7, voice::kKindClockReply),
        Bytes(good.begin(), good.end() - 1),
    };
    for (const Bytes& d : rejected)
        EXPECT_FALSE(voice::ParseClockReply(d.data(), d.size(), &reply));

    struct Case {
        uint64_t echo, server, now;
        int64_t roundTrip, offset;
    };
    // roundTrip = now - echo and offset = server + roundTrip/2 - now. In the first row: 1100 -
    // 1000 = 100, then 5000 + 50 - 1100 = 3950. Division truncates towards zero, so 101 gives 50
    // and -101 gives -50.
    const Case cases[] = {
        {1000, 5000, 1100, 100, 3950},  // 5050 - 1100
        {1000, 1050, 1100, 100, 0},     // clocks that agree
        {1000, 5000, 1101, 101, 3949},  // half the round trip truncates
        {1100, 5000, 1000, -100, 3950},
        {1101, 5000, 1000, -101, 3950},  // -101 / 2 truncates to -50
    };
    for (const Case& c : cases) {
        const voice::ClockSync s = voice::ComputeClockSync({c.server, c.echo}, c.now);
        EXPECT_EQ(s.roundTrip, c.roundTrip) << c.echo << " " << c.server << " " << c.now;
        EXPECT_EQ(s.offset, c.offset) << c.echo << " " << c.server << " " << c.now;
    }
    // Nonsense from the wire wraps instead of overflowing.
    voice::ComputeClockSync({UINT64_MAX, 0}, UINT64_MAX);
    voice::ComputeClockSync({UINT64_MAX, UINT64_MAX}, 0);
    voice::ComputeClockSync({0, uint64_t{1} << 63}, 0);
}

TEST_F(VoiceTransportTest, EnqueueRefusalsAndWhatThePeerDeciphers) {
    VoiceUdpTransport transport;
    VoiceSlot slot{};
    // Before Start, Enqueue refuses with -1.
    EXPECT_EQ(-1, transport.Enqueue(slot));
    Connect(transport);

    struct Case {
        uint16_t payload;
        uint32_t total;
        int32_t from;
        int result;
        bool sent;
    };
    // Enqueue accepts only totalLength = 32 + payloadLength. Payloads of 4 and 7 are refused while
    // 0, 8 and 13 pass, and 1456 is the largest accepted. Refusals return -2 and leave the slot
    // alone. A sender of 0 is accepted but never transmitted; a negative sender such as -9 is
    // sent.
    const Case cases[] = {
        {0, 32, 7, 0, true},        {4, 36, 7, -2, false},    {7, 39, 7, -2, false},
        {8, 40, 7, 0, true},        {13, 45, 7, 0, true},     {1456, 1488, 7, 0, true},
        {1457, 1489, 7, -2, false}, {100, 131, 7, -2, false}, {100, 133, 7, -2, false},
        {0, 40, 7, -2, false},      {20, 52, 0, 0, false},  // from 0 is queued, never sent
        {200, 232, -9, 0, true},
    };
    uint8_t fill = 0;
    for (const Case& c : cases) {
        // A fresh, changing fill makes any byte the transport leaves behind or alters from the
        // last case show up.
        for (auto& b : slot)
            b = ++fill;
        VoicePacketHeader h;
        h.totalLength = c.total;
        h.timestamp = 1700000000000ull + c.payload;
        h.payloadLength = c.payload;
        h.from = c.from;
        h.to = -3;
        h.kind = 64;
        h.nonce = 0xABCDEF012345ull;
        h.Pack(slot.data());
        const VoiceSlot original = slot;
        ASSERT_EQ(c.result, transport.Enqueue(slot)) << c.payload << "/" << c.total;
        if (c.result != 0) {
            EXPECT_EQ(slot, original);
            continue;
        }
        // Only the first 22 bytes, the header up to and including `to`, are promised unchanged
        // after a successful Enqueue; later bytes may be rewritten.
        EXPECT_TRUE(std::equal(slot.begin(), slot.begin() + 22, original.begin()));
        if (!c.sent) continue;
        Bytes got = relay.Receive();
        // Only totalLength bytes of the slot go out, and deciphering them must restore the
        // original header and payload.
        ASSERT_EQ(got.size(), c.total) << c.payload;
        ASSERT_TRUE(voice::DecipherDatagram(got.data(), got.size()));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), original.begin())) << c.payload;
    }
    // Nothing further arrived: the from-0 datagram really was held back.
    EXPECT_TRUE(relay.Receive(50).empty());
    transport.Stop();
    // After Stop, Enqueue refuses again, as before Start.
    EXPECT_EQ(-1, transport.Enqueue(slot));
}

TEST_F(VoiceTransportTest, ReceiveFilterQueuesOnlyWellFormedDatagramsFromTheRelay) {
    VoiceUdpTransport transport;
    Connect(transport);
    Peer stranger;

    struct Case {
        size_t size;
        uint32_t total;
        uint16_t payload;
        bool queued;
    };
    // Queued datagrams need size equal to totalLength and totalLength equal to 32 + payload. Among
    // the shown cases the payload must also lie between 13 and 1456, so 12, 9, 8, 1 and 0 are
    // dropped.
    const Case cases[] = {
        {44, 44, 12, false},       {45, 45, 13, true},   {1488, 1488, 1456, true},
        {1489, 1489, 1457, false}, {100, 99, 67, false}, {100, 100, 60, false},
        {100, 101, 69, false},     {45, 45, 0, false},   {40, 40, 8, false},
        {33, 33, 1, false},        {41, 41, 9, false},   {32, 32, 0, false},
        {200, 200, 168, true},
    };
    std::vector<Bytes> expected;
    uint8_t fill = 1;
    for (const Case& c : cases) {
        const Bytes d =
            RelayDatagram(c.size, c.total, c.payload, 3, 7, 64, 1700000000000ull, fill++);
        relay.SendTo(client, d);
        if (c.queued) expected.push_back(d);
    }
    // A well-formed datagram from a socket other than the relay is dropped.
    stranger.SendTo(client, RelayDatagram(60, 60, 28, 3, 7));
    const Bytes marker = RelayDatagram(50, 50, 18, 4, 7);
    relay.SendTo(client, marker);
    expected.push_back(marker);

    // Datagrams are read in the order they were sent: once the marker is in, every datagram
    // before it has been judged (one wrongly queued shows as a mismatch below).
    ASSERT_TRUE(WaitFor([&] { return transport.ReceiveQueued() >= expected.size(); }));
    for (const Bytes& want : expected) {
        VoiceSlot got;
        ASSERT_TRUE(transport.TakeReceived(got));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << want.size();
        // A received slot is zero beyond the datagram's length, so stale bytes from an earlier,
        // longer datagram cannot leak into it.
        EXPECT_TRUE(
            std::all_of(got.begin() + want.size(), got.end(), [](uint8_t b) { return b == 0; }))
            << want.size() << " " << testsupport::ToHex(got.data() + want.size(), 16);
        // Still enciphered: the engine deciphers what it takes.
        ASSERT_TRUE(voice::DecipherDatagram(got.data(), got.size()));
        EXPECT_EQ(VoicePacketHeader::Unpack(got.data()).kind, voice::kKindVoice);
    }
    VoiceSlot none;
    EXPECT_FALSE(transport.TakeReceived(none));
}

TEST_F(VoiceTransportTest, ClockRepliesSetTheOffsetIncludingZero) {
    // The transport's clock reads 1100 here, as the cases below show: an echo of 1000 and a server
    // time of 1050 give a round trip of 100 and an offset of 0.
    platform::ScopedFakeClock clock(1000000, 1100);
    {
        VoiceUdpTransport transport;
        Connect(transport);
        // Each of these is dropped; the voice marker behind them shows they were read.
        relay.SendTo(client, ClockReplyDatagram(0, 0, 5000, 1000));
        relay.SendTo(client, ClockReplyDatagram(7, 8, 5000, 1000));
        relay.SendTo(client, ClockReplyDatagram(7, 7, 5000, 1000, 254));
        relay.SendTo(client, RelayDatagram(40, 40, 9, 7, 7, voice::kKindClockReply));
        relay.SendTo(client, RelayDatagram(50, 50, 18, 4, 7));
        ASSERT_TRUE(WaitFor([&] { return transport.ReceiveQueued() == 1; }));
        // ClockKnown separates "no reply yet" from a measured offset that happens to be 0; both
        // read 0 from ClockOffset.
        EXPECT_FALSE(transport.ClockKnown());
        EXPECT_EQ(transport.ClockOffset(), 0);

        // Our clock and the relay's agree: a known offset of 0.
        relay.SendTo(client, ClockReplyDatagram(7, 7, 1050, 1000));
        ASSERT_TRUE(WaitFor([&] { return transport.ClockKnown(); }));
        EXPECT_EQ(transport.ClockOffset(), 0);
        EXPECT_EQ(transport.RoundTrip(), 100);

        relay.SendTo(client, ClockReplyDatagram(7, 7, 5000, 1000));
        // A later reply replaces the offset: 5000 + 50 - 1100 = 3950.
        ASSERT_TRUE(WaitFor([&] { return transport.ClockOffset() == 3950; }));
        EXPECT_EQ(transport.RoundTrip(), 100);

        // Kept across a restart.
        transport.Stop();
        ASSERT_EQ(0, transport.Start("127.0.0.1", relay.port()));
        EXPECT_TRUE(transport.ClockKnown());
        EXPECT_EQ(transport.ClockOffset(), 3950);
    }
}

TEST_F(VoiceTransportTest, BothQueuesDropTheOldestWhenFull) {
    platform::ScopedFakeClock clock(1000000, 1100);
    VoiceUdpTransport transport;
    Connect(transport);
    const size_t total = VoiceUdpTransport::kMaxQueuedSlots + 44;
    int64_t barrier = 0;
    for (size_t i = 0; i < total; ++i) {
        // Senders run 1 to total, so the sender field tells which datagrams survived the overflow.
        relay.SendTo(client, RelayDatagram(45, 45, 13, static_cast<int32_t>(i + 1), 7));
        if (i % 16 == 15 || i + 1 == total) {
            // A clock reply behind the batch tells when the thread has read it all.
            ++barrier;
            // With echo 1000 and now 1100, a server time of 1050 + barrier yields an offset of
            // exactly barrier. Seeing that offset proves the thread has read every voice datagram
            // sent before it.
            relay.SendTo(client, ClockReplyDatagram(7, 7, 1050 + barrier, 1000));
            ASSERT_TRUE(WaitFor([&] { return transport.ClockOffset() == barrier; })) << i;
        }
    }
    ASSERT_EQ(transport.ReceiveQueued(), VoiceUdpTransport::kMaxQueuedSlots);
    VoiceSlot slot;
    ASSERT_TRUE(transport.TakeReceived(slot));
    // The 44 oldest datagrams (senders 1 to 44) were dropped, so the oldest survivor is sender 45.
    EXPECT_EQ(VoicePacketHeader::Unpack(slot.data()).from, 45);
    while (transport.TakeReceived(slot)) {
    }
    EXPECT_EQ(VoicePacketHeader::Unpack(slot.data()).from, static_cast<int32_t>(total));
    transport.Stop();

    // Without a socket nothing leaves the send queue.
    ASSERT_EQ(0, transport.Start("", relay.port()));
    for (size_t i = 0; i < total; ++i) {
        voice::BuildKeepAlive(slot, 7, 1000);
        ASSERT_EQ(0, transport.Enqueue(slot));
    }
    EXPECT_EQ(transport.SendQueued(), VoiceUdpTransport::kMaxQueuedSlots);
}

// Without a socket every poll fails at once: the thread tries once, then rests until something
// is queued or it is stopped, trying once per wake-up.
TEST(VoiceTransport, WithoutASocketTheThreadTriesOncePerWakeUp) {
    VoiceUdpTransport transport;
    std::mutex linesLock;
    std::vector<std::string> lines;
    // The sink runs on the transport's thread, so the lines are guarded for the counting lambda on
    // the test thread.
    transport.SetLogSink([&](std::string_view line) {
        std::lock_guard<std::mutex> hold(linesLock);
        lines.emplace_back(line);
    });
    auto count = [&](const std::string& prefix) {
        std::lock_guard<std::mutex> hold(linesLock);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    const std::string failed = "Poll: Socket failed [10038]";
    ASSERT_EQ(0, transport.Start("", 9));
    ASSERT_TRUE(WaitFor([&] { return count(failed) >= 1; }));
    // Socket creation is attempted once per Start, not on each poll.
    EXPECT_EQ(count("UDP::CreateClient: |9 [101]"), 1);
    EXPECT_EQ(count(failed), 1) << "the thread spins without a socket";

    VoiceSlot slot;
    voice::BuildKeepAlive(slot, 7, 1000);
    // Queuing a datagram wakes the resting thread for exactly one more failed poll.
    EXPECT_EQ(0, transport.Enqueue(slot));
    ASSERT_TRUE(WaitFor([&] { return count(failed) >= 2; }));
    EXPECT_EQ(count(failed), 2) << "the thread spins without a socket";
    // The resting thread takes the stop at once (a stop it missed would hang here).
    EXPECT_EQ(0, transport.Stop());
    EXPECT_FALSE(transport.Running());
    EXPECT_EQ(transport.SendQueued(), 1u);  // the queues keep their contents
}

// The idle I/O thread waits up to kIdlePollMs (about ten seconds) for a datagram. A queued
// datagram that reaches the relay within the relay's two-second receive, and a Stop that returns
// within five seconds, can only have come from waking it.
TEST_F(VoiceTransportTest, EnqueueWakesTheIdleThreadAndStopIsPrompt) {
    // With the idle wait above five seconds, a datagram arriving within two seconds and a Stop
    // returning within five prove the thread was woken, not timed out.
    static_assert(VoiceUdpTransport::kIdlePollMs > 5000);
    VoiceUdpTransport transport;
    Connect(transport);
    VoiceSlot slot;
    // Each action once the thread has gone into its long wait (again).
    ASSERT_TRUE(WaitFor([&] { return transport.IdleWaits() > 0; }));
    for (int i = 0; i < 3; ++i) {
        // Each keep-alive is queued only after the thread has begun a new long wait, so every
        // Enqueue must wake a sleeping thread.
        const uint64_t waits = transport.IdleWaits();
        voice::BuildKeepAlive(slot, 7, 2000 + i);
        ASSERT_EQ(0, transport.Enqueue(slot));
        ASSERT_EQ(relay.Receive(2000).size(), 32u) << "datagram " << i;
        ASSERT_TRUE(WaitFor([&] { return transport.IdleWaits() > waits; }));
    }
    // Stop runs on its own thread, so a hung Stop ends as a failed wait instead of blocking the
    // test.
    auto stopped = std::async(std::launch::async, [&] { return transport.Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(0, stopped.get());
    EXPECT_FALSE(transport.Running());
}

// The I/O thread against producers on other threads while the owner restarts it.
TEST_F(VoiceTransportTest, EnqueueAndTakeWhileStartingAndStopping) {
    VoiceUdpTransport transport;
    Connect(transport);
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            const uint8_t payload[40] = {};
            VoiceSlot slot;
            while (!done) {
                voice::BuildVoiceDatagram(slot,
                                          voice::VoiceTimestamp(0, transport.ClockOffset(), 5), 64,
                                          3 + t, -1, payload, sizeof payload);
                if (transport.Enqueue(slot) == 0) ++accepted;
                std::this_thread::yield();
            }
        });
    // A consumer takes received slots and reads the round trip concurrently with the I/O thread
    // and the restarts.
    threads.emplace_back([&] {
        VoiceSlot slot;
        while (!done) {
            transport.TakeReceived(slot);
            (void)transport.RoundTrip();
            std::this_thread::yield();
        }
    });
    // Draining the relay socket keeps it from filling while producers send at full speed.
    std::thread drain([&] {
        while (!done)
            relay.Receive(5);
    });
    // Each round sends the relay a datagram, then stops and restarts the transport while the other
    // threads keep running.
    for (int i = 0; i < 10; ++i) {
        relay.SendTo(client, RelayDatagram(60, 60, 28, 3, 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        transport.Stop();
        ASSERT_EQ(0, transport.Start("127.0.0.1", relay.port()));
    }
    done = true;
    for (auto& t : threads)
        t.join();
    drain.join();
    transport.Stop();
    // The producers must have landed at least one datagram despite the restarts.
    EXPECT_GT(accepted.load(), 0);
}

}  // namespace
