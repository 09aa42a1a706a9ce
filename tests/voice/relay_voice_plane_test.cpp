// The local service's voice plane against bare clients: what it answers a login and a join,
// which members each control message reaches, the mute filters, and the UDP side (clock replies
// with the configured skew, voice datagrams passed on unchanged).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/voice/VoiceClientFakes.h"
#include "tools/localservice/ScriptedService.h"
#include "tools/localservice/ServiceClient.h"
#include "voice/PacketCipher.h"
#include "voice/VoicePacket.h"

namespace {

using localservice::kVoipcast;
using localservice::ScriptedService;
using localservice::ServiceClient;
using voicetest::Message;

constexpr uint16_t kVoipData = 94;
constexpr uint16_t kRelayLogin = 185;

// A control message as a client received it.
struct Got {
    uint8_t type;
    int32_t code, from, to;
    std::string payload;
    bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
    *os << "{" << int(g.type) << " " << g.code << " " << g.from << " " << g.to << " '" << g.payload
        << "'}";
}

class Member {
public:
    Member(ScriptedService& service, int32_t session, const std::string& world)
        : session(session), m_service(service) {
        EXPECT_TRUE(client.ConnectAndKey(4, service.Port(kVoipcast)));
        ProtocolMessage login;
        login.SetHeader(kRelayLogin, 0, LONG_FORM_VERSION);
        login.AddInt(140, session);
        login.AddString(348, world);
        client.voipcast.SendMessage(login);
    }
    void Send(const std::vector<uint8_t>& control) { SendParts(16, {control}); }
    // One voice data message whose parts are numbered from `firstId` up.
    void SendParts(uint16_t firstId, const std::vector<std::vector<uint8_t>>& parts) {
        ProtocolMessage message;
        message.SetHeader(kVoipData, 0, LONG_FORM_VERSION);
        for (size_t i = 0; i < parts.size(); ++i)
            message.AddData(static_cast<uint16_t>(firstId + i), parts[i].data(), parts[i].size());
        client.voipcast.SendMessage(message);
    }
    // The parts of the voice data messages since the last take: each message the relay sends
    // carries exactly one, as field 16.
    std::vector<std::vector<uint8_t>> TakeParts(size_t count, int timeoutMs = 5000) {
        std::vector<std::vector<uint8_t>> out;
        const auto collect = [&] {
            out.clear();
            size_t index = 0;
            for (const auto& record : client.events(4).messages) {
                if (record.type != kVoipData || index++ < m_seen) continue;
                EXPECT_EQ(record.fields.size(), 1u);
                for (const auto& field : record.fields)
                    if (field.id == 16) out.push_back(field.value);
            }
            return out.size() >= count;
        };
        client.PumpUntil(collect, timeoutMs);
        collect();
        m_seen += out.size();
        return out;
    }
    // Waits for `count` control messages (or the time-out) and takes them.
    std::vector<Got> Take(size_t count, int timeoutMs = 3000) {
        client.PumpUntil([&] { return Controls().size() >= count; }, timeoutMs);
        std::vector<Got> out = Controls();
        m_seen += out.size();
        return out;
    }
    // Everything up to a marker (16/150 to this session, which the others send last), the
    // marker itself left out: the relay keeps each sender's order.
    std::vector<Got> UntilMarker() {
        const auto marked = [](const std::vector<Got>& got) {
            for (const Got& g : got)
                if (g.type == 16 && g.code == 150) return true;
            return false;
        };
        client.PumpUntil([&] { return marked(Controls()); }, 5000);
        std::vector<Got> out = Controls();
        m_seen += out.size();
        EXPECT_TRUE(marked(out)) << "no marker";
        if (marked(out)) out.pop_back();
        return out;
    }

    ServiceClient client;
    int32_t session;

private:
    std::vector<Got> Controls() {
        std::vector<Got> out;
        size_t index = 0;
        for (const auto& record : client.events(4).messages) {
            if (record.type != kVoipData) continue;
            if (index++ < m_seen) continue;
            for (const auto& field : record.fields) {
                if (field.id != 16 || field.value.size() < 20) continue;
                const uint8_t* p = field.value.data();
                const size_t n = p[16] | (p[17] << 8);
                out.push_back({p[2], voicetest::Get32(p + 4), voicetest::Get32(p + 8),
                               voicetest::Get32(p + 12),
                               std::string(reinterpret_cast<const char*>(p + 20), n)});
            }
        }
        return out;
    }
    ScriptedService& m_service;
    size_t m_seen = 0;
};

class RelayVoicePlane : public ::testing::Test {
protected:
    void SetUp() override {
        service.Edit([](localservice::Script& s) { s.relay.voicePlane = true; });
        ASSERT_TRUE(service.Start());
    }
    // Logged in and joined; the answers taken.
    std::unique_ptr<Member> Joined(int32_t session, const std::string& name,
                                   const std::string& world = "Garden") {
        auto m = std::make_unique<Member>(service, session, world);
        m->Take(2);
        m->Send(Message(19, 0x0500001A, session, 0));
        m->Send(Message(1, 64, session, -1, name + std::string(1, '\0')));
        m->Take(2);
        return m;
    }

    ScriptedService service;
};

TEST_F(RelayVoicePlane, LoginJoinAndLeave) {
    Member a(service, 1001, "Garden");
    const std::vector<Got> login = {{6, 0x03, -1, 1001, ""}, {17, 1, 0x03, 1001, ""}};
    EXPECT_EQ(a.Take(2), login);
    a.Send(Message(19, 0x0500001A, 1001, 0));
    a.Send(Message(1, 64, 1001, -1, std::string("Alice", 6)));
    const std::vector<Got> joined = {{241, 0, 0, 0, "1=1|5|0~Garden;"},
                                     {244, 0, 0, 0, "1001=16~Alice;"}};
    EXPECT_EQ(a.Take(2), joined);

    auto b = Joined(1002, "Bob");
    const std::vector<Got> told = {{243, 0, 0, 0, "1002=16~Bob;"},
                                   {240, 0, 0, 0, "1=2|5|0~Garden;"}};
    EXPECT_EQ(a.Take(2), told);
    // Another world is another channel.
    auto c = Joined(1003, "Carol", "Library");
    EXPECT_EQ(service.voice().ChannelOf("Library"), 2);
    const std::vector<Got> library = {{240, 0, 0, 0, "2=1|5|0~Library;"}};
    EXPECT_EQ(a.Take(1), library);
    EXPECT_EQ(b->Take(1), library);

    b.reset();  // Bob's connection closes
    const std::vector<Got> left = {{242, 0, 0, 0, "1002=0~Bob;"},
                                   {240, 0, 0, 0, "1=1|5|0~Garden;"}};
    EXPECT_EQ(a.Take(2), left);
    EXPECT_EQ(service.voice().Members(1), std::vector<int32_t>{1001});
}

TEST_F(RelayVoicePlane, ForwardingRules) {
    auto a = Joined(1001, "Alice");
    auto b = Joined(1002, "Bob");
    auto c = Joined(1003, "Carol", "Library");
    auto d = Joined(1004, "Dave");
    Member* members[4] = {a.get(), b.get(), c.get(), d.get()};
    // Each member has seen the joins and rooms after its own; a marker ends that.
    const auto sync = [&](Member& from) {
        for (Member* m : members)
            from.Send(Message(16, 150, from.session, m->session));
        std::vector<std::vector<Got>> seen;
        for (Member* m : members)
            seen.push_back(m->UntilMarker());
        return seen;
    };
    sync(*a);

    struct Row {
        const char* what;
        std::vector<uint8_t> message;
        bool toA, toB, toC, toD;
    } rows[] = {
        {"talk to the channel", Message(16, 130, 1001, -1, "C"), false, true, false, true},
        {"another channel", Message(16, 130, 1001, -2, "C"), false, false, false, false},
        {"one session", Message(16, 131, 1001, 1002), false, true, false, false},
        {"0 is the own channel", Message(16, 135, 1001, 0), false, true, false, true},
        {"moderated start echoes", Message(16, 133, 1001, -1), true, true, false, true},
        {"floor end echoes", Message(16, 137, 1001, 0), true, true, false, true},
        {"busy answer", Message(18, 148, 1001, 1002), false, true, false, false},
        {"video piece", Message(32, 1, 1001, -1, "12345678p"), false, true, false, true},
        {"identity", Message(6, 31, -1, 1002), false, false, false, false},
        {"confirmation", Message(17, 1, 31, 1002), false, false, false, false},
        {"room list", Message(241, 0, 0, -1, "1=9|16|0~Garden;"), false, false, false, false},
        {"user list", Message(244, 0, 0, -1, "1001=16~Mallory;"), false, false, false, false},
        {"relayed audio", Message(3, 64, 1001, -1, "x"), false, false, false, false},
        {"mute is the relay's", Message(16, 128, 1001, 1002), false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        a->Send(row.message);
        for (Member* m : members)
            a->Send(Message(16, 150, 1001, m->session));
        const bool want[4] = {row.toA, row.toB, row.toC, row.toD};
        for (int i = 0; i < 4; ++i) {
            const std::vector<Got> got = members[i]->UntilMarker();
            ASSERT_EQ(got.size(), want[i] ? 1u : 0u) << "member " << i;
            if (want[i]) {
                EXPECT_EQ(got[0].type, row.message[2]);
                EXPECT_EQ(got[0].code, voicetest::Get32(row.message.data() + 4));
                EXPECT_EQ(got[0].from, 1001);
            }
        }
    }
    // A's mute of Bob (the last row) holds back Bob's video from A, not from Dave; his talk
    // control still reaches A. The unmute lifts it.
    b->Send(Message(32, 1, 1002, -1, "12345678p"));
    b->Send(Message(16, 130, 1002, -1, "C"));
    std::vector<std::vector<Got>> seen = sync(*b);
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[0][0].type, 16);
    EXPECT_EQ(seen[3].size(), 2u);
    a->Send(Message(16, 129, 1001, 1002));
    sync(*a);
    b->Send(Message(32, 1, 1002, -1, "12345678p"));
    seen = sync(*b);
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[0][0].type, 32);
    // The sender is the connection's session, whatever the message claims; a message to
    // oneself comes back as it was.
    a->Send(Message(16, 130, 1004, -1, "C"));
    a->Send(Message(16, 149, 1002, 1001));
    seen = sync(*a);
    ASSERT_EQ(seen[1].size(), 1u);
    EXPECT_EQ(seen[1][0].from, 1001);
    EXPECT_EQ(seen[0], (std::vector<Got>{{16, 149, 1002, 1001, ""}}));
}

// A video piece written byte by byte: 28-byte header ('B' frame, to the channel), then `piece`.
std::vector<uint8_t> VideoPiece(int32_t from, uint64_t timestamp, const std::vector<uint8_t>& piece) {
    std::string payload(8, '\0');
    for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>(timestamp >> (8 * i));
    payload.append(piece.begin(), piece.end());
    return Message(32, 0x42, from, -1, payload);
}

// A coded frame of `size` bytes cut as the sender cuts it: pieces of 64000, the last one the
// rest (empty when size is a multiple of 64000).
std::vector<std::vector<uint8_t>> CutFrame(int32_t from, uint64_t timestamp, size_t size,
                                           uint8_t seed) {
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t offset = 0;; offset += 64000) {
        const size_t n = std::min<size_t>(64000, size - offset);
        std::vector<uint8_t> piece(n);
        for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((offset + i) * 7 + seed);
        pieces.push_back(VideoPiece(from, timestamp, piece));
        if (n < 64000) break;
    }
    return pieces;
}

TEST_F(RelayVoicePlane, EveryPartOfAVoiceDataMessageIsPassedOnInOrder) {
    auto a = Joined(1001, "Alice");
    auto b = Joined(1002, "Bob");
    a->Take(2);  // Bob's arrival
    // A frame of 200000 bytes: four pieces in one message.
    const auto frame = CutFrame(1001, 1700000000123ull, 200000, 1);
    ASSERT_EQ(frame.size(), 4u);
    a->SendParts(16, frame);
    EXPECT_EQ(b->TakeParts(4), frame);
    // 256000 bytes: four full pieces, then a message with the empty last piece alone.
    const auto whole = CutFrame(1001, 1700000000190ull, 256000, 2);
    ASSERT_EQ(whole.size(), 5u);
    a->SendParts(16, {whole.begin(), whole.begin() + 4});
    a->SendParts(16, {whole[4]});
    EXPECT_EQ(b->TakeParts(5), whole);
    EXPECT_EQ(whole[4].size(), 28u);
}

TEST_F(RelayVoicePlane, EachPartIsCheckedAgainstItsOwnLength) {
    auto a = Joined(1001, "Alice");
    auto b = Joined(1002, "Bob");
    a->Take(2);
    const auto first = Message(16, 130, 1001, -1, "C");
    const auto last = Message(16, 131, 1001, -1);
    // Claims a payload of 9 bytes but its part holds 4: dropped, its neighbours pass.
    auto cut = Message(32, 0x41, 1001, -1, "123456789");
    cut.resize(24);
    const std::vector<uint8_t> shortPart = {1, 2, 3};
    a->SendParts(16, {first, cut, shortPart, last});
    EXPECT_EQ(b->TakeParts(2), (std::vector<std::vector<uint8_t>>{first, last}));
    // Four parts at most are read from one message, whatever their numbers.
    std::vector<std::vector<uint8_t>> six;
    for (int32_t code = 1; code <= 6; ++code) six.push_back(Message(16, 150 + code, 1001, 1002));
    a->SendParts(16, six);
    a->Send(Message(16, 150, 1001, 1002));  // marker
    std::vector<Got> got = b->UntilMarker();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].code, 154);
    // Parts numbered outside 16 to 19 are not voice data parts.
    a->SendParts(20, {first});
    a->SendParts(15, {first, last});
    a->Send(Message(16, 150, 1001, 1002));
    got = b->UntilMarker();
    ASSERT_EQ(got.size(), 1u);  // the second message's field 16 only
    EXPECT_EQ(got[0].code, 131);
}

// A UDP socket on 127.0.0.1 for the datagram tests.
class Udp {
public:
    Udp() {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    ~Udp() { close(m_socket); }
    void SendTo(uint16_t port, const uint8_t* data, size_t length) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_socket, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::vector<uint8_t> Receive(int timeoutMs) {
        pollfd fd{m_socket, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) return {};
        std::vector<uint8_t> buffer(2048);
        const ssize_t got = recv(m_socket, buffer.data(), buffer.size(), 0);
        buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return buffer;
    }

private:
    int m_socket = -1;
};

// A wall clock that stands still while time-outs still run on the real monotonic clock.
class FixedWallClock : public platform::ClockSource {
public:
    FixedWallClock() { platform::SetClockSource(this); }
    ~FixedWallClock() override { platform::SetClockSource(nullptr); }
    uint64_t MonotonicMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000 +
               static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    }
    uint64_t WallMs() override { return 1700000000000ull; }
};

TEST_F(RelayVoicePlane, ClockRepliesCarryTheSkew) {
    FixedWallClock clock;
    auto a = Joined(1001, "Alice");
    Udp udp;
    voice::VoiceSlot slot{};
    voice::BuildKeepAlive(slot, 1001, 1700000000000ull);
    voice::EncipherDatagram(slot.data(), slot.size());
    udp.SendTo(service.Port(kVoipcast), slot.data(), voice::kVoiceHeaderSize);
    const std::vector<uint8_t> reply = udp.Receive(3000);
    voice::ClockReply parsed;
    ASSERT_TRUE(voice::ParseClockReply(reply.data(), reply.size(), &parsed));
    EXPECT_EQ(parsed.echo, 1700000000000ull);
    EXPECT_EQ(parsed.serverTimestamp, 1700000000000ull + 250);
    EXPECT_EQ(voice::ComputeClockSync(parsed, 1700000000000ull).offset, 250);

    // The skew is a setting; a session the relay does not know gets no answer.
    service.Edit([](localservice::Script& s) { s.relay.clockSkewMs = -40; });
    auto b = Joined(1002, "Bob");
    voice::BuildKeepAlive(slot, 1002, 1700000000000ull);
    udp.SendTo(service.Port(kVoipcast), slot.data(), voice::kVoiceHeaderSize);
    ASSERT_TRUE(voice::ParseClockReply(udp.Receive(3000).data(), voice::kClockReplySize, &parsed));
    EXPECT_EQ(parsed.serverTimestamp, 1700000000000ull - 40);
    voice::BuildKeepAlive(slot, 4242, 1700000000000ull);
    udp.SendTo(service.Port(kVoipcast), slot.data(), voice::kVoiceHeaderSize);
    voice::BuildKeepAlive(slot, 1001, 1700000000000ull);
    udp.SendTo(service.Port(kVoipcast), slot.data(), voice::kVoiceHeaderSize);
    const std::vector<uint8_t> next = udp.Receive(3000);
    ASSERT_EQ(next.size(), voice::kClockReplySize);
    EXPECT_EQ(voice::VoicePacketHeader::Unpack(next.data()).to, 1001);  // not 4242
}

TEST_F(RelayVoicePlane, VoiceDatagramsGoToTheOthersUnchanged) {
    auto a = Joined(1001, "Alice");
    auto b = Joined(1002, "Bob");
    auto c = Joined(1003, "Carol", "Library");
    auto d = Joined(1004, "Dave");
    Udp ua, ub, uc, ud, spoof;
    const uint16_t port = service.Port(kVoipcast);
    voice::VoiceSlot slot{};
    const std::pair<Udp*, int32_t> keepAlives[] = {
        {&ua, 1001}, {&ub, 1002}, {&uc, 1003}, {&ud, 1004}};
    for (const auto& [udp, session] : keepAlives) {
        voice::BuildKeepAlive(slot, session, 1);
        udp->SendTo(port, slot.data(), voice::kVoiceHeaderSize);
        ASSERT_EQ(udp->Receive(3000).size(), voice::kClockReplySize);
    }
    auto datagram = [&](int32_t from, int32_t to, uint8_t mark = 0) {
        const uint8_t payload[20] = {mark, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        voice::VoiceSlot v{};
        EXPECT_TRUE(voice::BuildVoiceDatagram(v, 99, 64, from, to, payload, sizeof payload));
        voice::EncipherDatagram(v.data(), v.size());
        return std::vector<uint8_t>(v.begin(), v.begin() + 52);
    };
    // What reaches `to` before a marker that `from` sends it after the datagrams under test.
    auto untilMarker = [&](Udp& to, int32_t toSession, Udp& from, int32_t fromSession) {
        const std::vector<uint8_t> marker = datagram(fromSession, toSession, 0xEE);
        from.SendTo(port, marker.data(), marker.size());
        std::vector<std::vector<uint8_t>> got;
        for (;;) {
            std::vector<uint8_t> d = to.Receive(3000);
            if (d.empty() || d == marker) break;
            got.push_back(std::move(d));
        }
        return got;
    };
    using Got = std::vector<std::vector<uint8_t>>;
    const std::vector<uint8_t> toChannel = datagram(1001, -1);
    ua.SendTo(port, toChannel.data(), toChannel.size());
    EXPECT_EQ(untilMarker(ub, 1002, ua, 1001), Got{toChannel});
    EXPECT_EQ(untilMarker(ud, 1004, ua, 1001), Got{toChannel});
    EXPECT_EQ(untilMarker(uc, 1003, ua, 1001), Got{});
    EXPECT_EQ(untilMarker(ua, 1001, ub, 1002), Got{});  // never back to the sender
    const std::vector<uint8_t> toBob = datagram(1001, 1002);
    ua.SendTo(port, toBob.data(), toBob.size());
    EXPECT_EQ(untilMarker(ub, 1002, ua, 1001), Got{toBob});
    EXPECT_EQ(untilMarker(ud, 1004, ua, 1001), Got{});
    // From an address the session's keep-alives did not come from: dropped.
    spoof.SendTo(port, toChannel.data(), toChannel.size());
    EXPECT_EQ(untilMarker(ub, 1002, ua, 1001), Got{});
    // A listener's mute holds back that speaker's voice for it alone.
    b->Send(Message(16, 128, 1002, 1001));
    b->Send(Message(16, 150, 1002, 1002));
    b->UntilMarker();
    ua.SendTo(port, toChannel.data(), toChannel.size());
    EXPECT_EQ(untilMarker(ud, 1004, ua, 1001), Got{toChannel});
    const std::vector<uint8_t> fromDave = datagram(1004, 1002, 0xEE);
    ud.SendTo(port, fromDave.data(), fromDave.size());
    EXPECT_EQ(ub.Receive(3000), fromDave);  // Bob hears Dave, not Alice
    // Cut or inconsistent datagrams go nowhere.
    ua.SendTo(port, toChannel.data(), toChannel.size() - 1);
    EXPECT_EQ(untilMarker(ud, 1004, ua, 1001), Got{});
}

}  // namespace
