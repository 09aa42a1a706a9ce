// The client instance against the local service, with the clock injected: the universe connect
// and its time-out, heartbeats, the silence drop and the reconnects, world re-entry, the voice
// relay ticket timer, the event mask, the relay's answer and the blocking waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/ClientRecorder.h"
#include "tools/localservice/LocalService.h"
#include "world/client/ClientInstance.h"
#include "world/transport/ProtocolMessage.h"

namespace {

using localservice::Direction;
using localservice::LocalService;
using localservice::Peer;
using testsupport::g_handlerRecord;
using testsupport::HandlerRecord;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A host that takes no TCP connection: its listener's backlog is full, so further connection
// attempts stay unanswered.
class SilentHost {
public:
    SilentHost() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_listener, 0) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_fillers.push_back(s);
        }
        usleep(20000);
    }
    ~SilentHost() {
        for (int s : m_fillers)
            close(s);
        if (m_listener >= 0) close(m_listener);
    }
    uint16_t port() const { return m_port; }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

// Moves the fake clock on from a thread of its own, so a blocking wait runs out quickly.
class ClockRunner {
public:
    ClockRunner(platform::FakeClock& clock, uint64_t msPerTick)
        : m_thread([this, &clock, msPerTick] {
              while (!m_stop) {
                  clock.AdvanceMs(msPerTick);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~ClockRunner() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The operations of the login and world-entry work, played as their replies would: the world
// login is accepted at once, an entry connects the world connection to the service.
class ServiceInstance : public ClientInstance {
public:
    explicit ServiceInstance(LocalService& service) : ClientInstance(1938), m_service(service) {}

    int32_t Login() override {
        ++logins;
        return 0;
    }
    int32_t EnterWorld(const char* name, bool) override {
        entries.emplace_back(name);
        return m_world.Connect(kLoopback,
                               worldPort ? worldPort : m_service.Port(localservice::kWorld));
    }
    int32_t ExitWorld(bool keepName) override {
        exits.push_back(keepName);
        m_world.Disconnect();
        if (!keepName) m_worldName[0] = '\0';
        return 0;
    }
    int32_t RequestVoipcastTicket() override {
        tickets.push_back(m_now);
        return 0;
    }
    void SendWorldLogin() override {
        ++worldLogins;
        m_world.m_sessionAccepted = true;
    }

    uint16_t worldPort = 0;  // where an entry connects; 0: the service's world
    int logins = 0;
    int worldLogins = 0;
    std::vector<std::string> entries;
    std::vector<bool> exits;
    std::vector<uint64_t> tickets;

private:
    LocalService& m_service;
};

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(service.Start(&error)) << error;
        g_handlerRecord = &record;
        for (int32_t id = 0; id < WC_EVENT_COUNT; ++id)
            instance.SetEvent(id, testsupport::kEventRecorders[id]);
    }
    void TearDown() override {
        instance.Close();
        g_handlerRecord = nullptr;
    }

    void RegisterCallback(int32_t id, bool on = true) {
        instance.SetCallback(id, on ? testsupport::kCallbackRecorders[id] : nullptr);
    }
    // Processing passes (the fake clock standing still) until done holds.
    bool PumpUntil(const std::function<bool()>& done, int realMs = 5000) {
        for (int i = 0; i < realMs; ++i) {
            instance.Process();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void Advance(uint64_t seconds) {
        clock.AdvanceMs(seconds * 1000);
        instance.Process();
    }
    int Received(int32_t kind, uint16_t type) {
        int n = 0;
        for (const auto& entry : service.Log(Direction::Received, kind))
            n += entry.message.type == type;
        return n;
    }
    // The universe connected with callback 0 registered, and keyed.
    void KeyUniverse() {
        RegisterCallback(WC_CB_UNIVERSE_CONNECT_RESULT);
        ASSERT_EQ(instance.ConnectUniverse(kLoopback, service.Port(localservice::kUniverse)), 0);
        ASSERT_TRUE(
            PumpUntil([&] { return !record.Reasons(WC_CB_UNIVERSE_CONNECT_RESULT).empty(); }));
        ASSERT_EQ(record.Reasons(WC_CB_UNIVERSE_CONNECT_RESULT), std::vector<int32_t>{0});
        ASSERT_TRUE(instance.m_universe.IsSecured());
    }
    // Logged in (as a login reply would leave it) and in the world "Lobby".
    void EnterLobby() {
        KeyUniverse();
        instance.m_universe.m_sessionAccepted = true;
        ASSERT_EQ(instance.EnterWorld("Lobby", false), 0);
        ASSERT_TRUE(PumpUntil([&] { return instance.worldLogins == 1; }));
        strcpy(instance.m_worldName, "Lobby");
        instance.entries.clear();
        record.Clear();
    }

    platform::ScopedFakeClock clock;  // before the instance: it reads the clock when made
    LocalService service;
    ServiceInstance instance{service};
    HandlerRecord record;
};

TEST_F(InstanceTest, UniverseWithoutTcpGivesCallback0With404After12Seconds) {
    // A world connection that the time-out drops with the universe.
    ASSERT_EQ(instance.m_world.Connect(kLoopback, service.Port(localservice::kWorld)), 0);
    ASSERT_TRUE(PumpUntil([&] { return ClientInstance::Raw(instance.m_world) == 2; }));

    SilentHost silent;
    RegisterCallback(WC_CB_UNIVERSE_CONNECT_RESULT);
    ASSERT_EQ(instance.ConnectUniverse(kLoopback, silent.port()), 0);
    EXPECT_EQ(instance.m_universeState, 2);
    for (int i = 0; i < 20; ++i)
        instance.Process();
    EXPECT_EQ(ClientInstance::Raw(instance.m_universe), SOCK_CONNECTING);

    Advance(12);
    EXPECT_TRUE(record.callbacks.empty());
    Advance(1);
    EXPECT_EQ(record.Reasons(WC_CB_UNIVERSE_CONNECT_RESULT),
              std::vector<int32_t>{RC_SERVER_UNAVAILABLE});
    EXPECT_EQ(instance.m_universeState, 0);
    EXPECT_NE(ClientInstance::Raw(instance.m_universe), SOCK_CONNECTING);
    EXPECT_NE(ClientInstance::Raw(instance.m_world), SOCK_CONNECTED);
    Advance(20);
    EXPECT_EQ(record.callbacks.size(), 1u);
}

TEST_F(InstanceTest, HeartbeatGoesOutAfter45Seconds) {
    KeyUniverse();
    instance.m_universe.m_sessionAccepted = true;
    const int64_t start = NowSeconds();
    Advance(45);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Received(localservice::kUniverse, MSG_HEARTBEAT), 0);
    Advance(1);
    EXPECT_TRUE(PumpUntil([&] { return Received(localservice::kUniverse, MSG_HEARTBEAT) == 1; }));
    EXPECT_EQ(instance.m_universe.m_lastHeartbeatTime, start + 46);
    EXPECT_EQ(ClientInstance::Raw(instance.m_universe), SOCK_CONNECTED);
}

TEST_F(InstanceTest, SilentUniverseIsDroppedAt92SecondsAndReconnected9SecondsLater) {
    KeyUniverse();
    instance.m_attributes.SetString(VX_LOGIN_NAME, "Alice");
    // Without callback 0 the reconnect waits for the key exchange itself, then logs in.
    RegisterCallback(WC_CB_UNIVERSE_CONNECT_RESULT, false);
    const int64_t lastReceive = instance.m_universe.m_lastReceiveTime;
    ASSERT_EQ(lastReceive, NowSeconds());

    Advance(91);
    EXPECT_EQ(ClientInstance::Raw(instance.m_universe), SOCK_CONNECTED);
    EXPECT_EQ(record.EventCount(WC_EV_UNIVERSE_DISCONNECTED), 0);
    Advance(1);
    const int64_t drop = NowSeconds();
    EXPECT_EQ(drop, lastReceive + 92);
    EXPECT_EQ(record.EventCount(WC_EV_UNIVERSE_DISCONNECTED), 1);
    EXPECT_NE(ClientInstance::Raw(instance.m_universe), SOCK_CONNECTED);
    EXPECT_EQ(instance.m_universe.m_lastReason, RC_RECONNECTING);
    EXPECT_EQ(instance.m_attributes.Int(VX_DISCONNECT_REASON), RC_RECONNECTING);
    EXPECT_EQ(instance.m_reconnectTime, static_cast<uint64_t>(drop + 9));

    Advance(9);
    EXPECT_EQ(instance.logins, 0);
    Advance(1);
    EXPECT_EQ(instance.logins, 1);
    EXPECT_EQ(service.PeerCount(localservice::kUniverse), 1);
    EXPECT_TRUE(instance.m_universe.IsSecured());
    EXPECT_STREQ(instance.m_attributes.String(VX_LOGIN_NAME), "Alice");
}

TEST_F(InstanceTest, LostWorldIsReenteredAfter10Seconds) {
    EnterLobby();
    const int64_t loss = NowSeconds();
    service.ForEachPeer(localservice::kWorld, [](Peer& peer) { peer.Close(false); });
    ASSERT_TRUE(PumpUntil([&] { return record.EventCount(WC_EV_WORLD_DISCONNECTED) == 1; }));
    EXPECT_EQ(instance.m_world.m_lastReason, RC_RECONNECTING);
    EXPECT_EQ(instance.m_attributes.Int(VX_DISCONNECT_REASON), RC_RECONNECTING);
    EXPECT_EQ(instance.m_reconnectTime, static_cast<uint64_t>(loss + 10));

    Advance(10);
    EXPECT_TRUE(instance.entries.empty());
    Advance(1);
    EXPECT_EQ(instance.entries, std::vector<std::string>{"Lobby"});
    EXPECT_EQ(ClientInstance::Raw(instance.m_world), SOCK_CONNECTED);
    EXPECT_TRUE(PumpUntil([&] { return instance.worldLogins == 2; }));
}

TEST_F(InstanceTest, ReentryThatGetsNoConnectionIsRetried5SecondsLater) {
    EnterLobby();
    SilentHost silent;
    instance.worldPort = silent.port();
    service.ForEachPeer(localservice::kWorld, [](Peer& peer) { peer.Close(false); });
    ASSERT_TRUE(PumpUntil([&] { return record.EventCount(WC_EV_WORLD_DISCONNECTED) == 1; }));
    clock.AdvanceMs(11000);
    {
        ClockRunner runner(clock, 20);  // the 2 s wait for the world socket runs out
        instance.Process();
    }
    EXPECT_EQ(instance.entries, std::vector<std::string>{"Lobby"});
    EXPECT_EQ(instance.exits, std::vector<bool>{true});
    EXPECT_EQ(record.EventCount(WC_EV_WORLD_DISCONNECTED), 2);
    EXPECT_EQ(instance.m_world.m_lastReason, RC_RECONNECTING);
    EXPECT_EQ(instance.m_attributes.Int(VX_DISCONNECT_REASON), RC_RECONNECTING);
    EXPECT_EQ(instance.m_reconnectTime, instance.m_now + 5);
}

TEST_F(InstanceTest, RefusalsStopTheReentry) {
    // A loss after the server refused the world, and the server's own notice (message 119).
    for (int32_t refusal : {466, 467, 26}) {
        SCOPED_TRACE(refusal);
        EnterLobby();
        instance.m_world.m_lastReason = refusal;
        service.ForEachPeer(localservice::kWorld, [](Peer& peer) { peer.Close(false); });
        ASSERT_TRUE(PumpUntil([&] { return record.EventCount(WC_EV_WORLD_DISCONNECTED) == 1; }));
        EXPECT_EQ(instance.m_attributes.Int(VX_DISCONNECT_REASON), refusal);
        EXPECT_EQ(instance.m_reconnectTime, 0u);
        for (int i = 0; i < 30; ++i)
            Advance(1);
        EXPECT_TRUE(instance.entries.empty());
        instance.m_universe.Disconnect();
        instance.worldLogins = 0;
    }

    EnterLobby();
    service.ForEachPeer(localservice::kWorld, [](Peer& peer) {
        ProtocolMessage notice;
        notice.SetHeader(119, 0, 4);
        notice.AddInt(221, 466);
        peer.Send(notice);
    });
    ASSERT_TRUE(PumpUntil([&] { return record.EventCount(WC_EV_WORLD_DISCONNECTED) == 1; }));
    EXPECT_EQ(instance.exits, std::vector<bool>{true});
    EXPECT_EQ(instance.m_world.m_lastReason, 466);
    EXPECT_EQ(instance.m_attributes.Int(VX_DISCONNECT_REASON), 466);
    for (int i = 0; i < 30; ++i)
        Advance(1);
    EXPECT_TRUE(instance.entries.empty());
}

// Voice data into a world connection whose peer has gone: the call whose send fails says so,
// and no call reports success once the connection is down.
TEST_F(InstanceTest, VoiceDataSendReportsARefusedSend) {
    EnterLobby();
    ASSERT_TRUE(ClientInstance::IsUp(instance.m_world));
    service.ForEachPeer(localservice::kWorld, [](Peer& peer) { peer.Close(false); });
    const std::vector<uint8_t> piece(60000, 0x5A);
    const VoipPart parts[VOIP_DATA_PARTS] = {{piece.data(), static_cast<int32_t>(piece.size())}};
    int32_t result = 0;
    for (int i = 0; i < 5000 && result == 0; ++i) {
        result = instance.SendVoipData(parts);
        if (result == 0) ASSERT_TRUE(ClientInstance::IsUp(instance.m_world)) << "send " << i << " reported success";
    }
    EXPECT_EQ(result, RC_NOT_CONNECTED);
    EXPECT_EQ(instance.SendVoipData(parts), RC_NOT_CONNECTED);
}

TEST_F(InstanceTest, VoiceRelayTicketIsRequestedEvery10Seconds) {
    // Logged in and in a world (the session flags), no relay yet.
    instance.m_universe.m_sessionAccepted = true;
    instance.m_world.m_sessionAccepted = true;
    const uint64_t start = static_cast<uint64_t>(NowSeconds());
    instance.Process();
    for (int i = 0; i < 34; ++i)
        Advance(1);
    EXPECT_EQ(instance.tickets, (std::vector<uint64_t>{start, start + 11, start + 22, start + 33}));

    // Not while the relay is ready, nor after a refusal that stopped it.
    instance.tickets.clear();
    instance.m_voipcast.m_sessionAccepted = true;
    for (int i = 0; i < 12; ++i)
        Advance(1);
    instance.m_voipcast.m_sessionAccepted = false;
    instance.m_voipcastRetryTime = VOIPCAST_RETRY_NEVER;
    for (int i = 0; i < 12; ++i)
        Advance(1);
    EXPECT_TRUE(instance.tickets.empty());
    // Nor without a world session.
    instance.m_voipcastRetryTime = 0;
    instance.m_world.m_sessionAccepted = false;
    Advance(1);
    EXPECT_TRUE(instance.tickets.empty());
}

TEST_F(InstanceTest, WallClockStepsNeitherFreezeNorFireTimers) {
    instance.m_universe.m_sessionAccepted = true;
    instance.m_world.m_sessionAccepted = true;
    instance.Process();
    ASSERT_EQ(instance.tickets.size(), 1u);
    const uint64_t wall = platform::WallMs();
    clock.SetWallMs(wall + 86400000ull);  // a day ahead: nothing is due yet
    instance.Process();
    EXPECT_EQ(instance.tickets.size(), 1u);
    clock.SetWallMs(wall - 86400000ull);  // a day back: the next request still comes on time
    for (int i = 0; i < 11; ++i)
        Advance(1);
    EXPECT_EQ(instance.tickets.size(), 2u);
}

TEST_F(InstanceTest, ChangedEventMaskGoesToTheWorldAtOnce) {
    for (int32_t id = 0; id < WC_EVENT_COUNT; ++id)
        instance.SetEvent(id, nullptr);
    EnterLobby();
    auto masks = [&] {
        std::vector<std::pair<int32_t, uint16_t>> out;  // mask, version
        for (const auto& entry : service.Log(Direction::Received, localservice::kWorld)) {
            if (entry.message.type != MSG_EVENT_MASK) continue;
            int32_t mask = -1;
            for (const auto& f : entry.message.fields)
                if (f.id == FIELD_EVENT_MASK && f.value.size() == 4)
                    memcpy(&mask, f.value.data(), 4);
            out.emplace_back(mask, entry.message.version);
        }
        return out;
    };
    instance.SetEvent(WC_EV_CHAT_RECEIVED, testsupport::kEventRecorders[WC_EV_CHAT_RECEIVED]);
    ASSERT_TRUE(PumpUntil([&] { return masks().size() == 1; }));
    EXPECT_EQ(masks()[0], std::make_pair(0x9, instance.m_world.peerVersion()));

    // An unchanged mask, or one changed outside the world session, sends nothing.
    instance.SetEvent(WC_EV_SOUND, testsupport::kEventRecorders[WC_EV_SOUND]);
    instance.m_world.m_sessionAccepted = false;
    instance.SetEvent(WC_EV_CAMERA, testsupport::kEventRecorders[WC_EV_CAMERA]);
    EXPECT_EQ(instance.EventMask(), 0x2009u);
    instance.m_world.m_sessionAccepted = true;
    instance.SetEvent(WC_EV_CONSOLE_MESSAGE, testsupport::kEventRecorders[WC_EV_CONSOLE_MESSAGE]);
    ASSERT_TRUE(PumpUntil([&] { return masks().size() == 2; }));
    EXPECT_EQ(masks()[1].first, 0x2409);
}

TEST(RelayedInstance, RelayAnswerOnTheWorldStartsItsKeyExchange) {
    localservice::ServiceOptions options;
    options.relay = true;
    LocalService service(options);
    ASSERT_TRUE(service.Start());
    platform::ScopedFakeClock clock;
    ServiceInstance instance(service);
    instance.SetProxy(kLoopback, service.RelayPort());
    ASSERT_EQ(instance.m_world.Connect(kLoopback, service.Port(localservice::kWorld)), 0);
    for (int i = 0; i < 5000 && !instance.m_world.IsSecured(); ++i) {
        instance.Process();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(instance.m_world.IsSecured());
    const auto received = service.Log(Direction::Received, localservice::kWorld);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().message.type, MSG_KEY_EXCHANGE_START);
    EXPECT_EQ(instance.m_world.m_lastType, MSG_SESSION_KEY);
}

TEST_F(InstanceTest, BlockingWaitsEndOnlyWithAHandledReply) {
    // Without callback 0 the connect waits for the key exchange itself.
    ASSERT_EQ(instance.ConnectUniverse(kLoopback, service.Port(localservice::kUniverse)), 0);
    EXPECT_TRUE(instance.m_universe.IsSecured());
    EXPECT_EQ(instance.m_universe.m_awaitedType, 0);

    // The service answers a password reset (121) with 122, and message 99 with 99.
    service.SetHandler(localservice::kUniverse, [](Peer& peer, const ProtocolMessage& m) {
        if (m.Type() != 121 && m.Type() != 99) return false;
        ProtocolMessage reply;
        reply.SetHeader(m.Type() == 121 ? 122 : 99, 0, 4);
        reply.AddInt(121, 5);
        peer.Send(reply);
        return true;
    });
    RegisterCallback(WC_CB_PASSWORD_RESET_RESULT);
    auto send = [&](uint16_t type) {
        ProtocolMessage m;
        m.SetHeader(type, 0, 4);
        instance.m_universe.SendMessage(m);
    };
    send(121);
    EXPECT_EQ(instance.WaitUniverseReply(122), 0);
    EXPECT_EQ(instance.m_universe.m_lastReason, 5);
    EXPECT_EQ(record.Reasons(WC_CB_PASSWORD_RESET_RESULT), std::vector<int32_t>{5});
    EXPECT_EQ(instance.m_universe.m_awaitedType, 0);

    // A reply that comes when nobody waits satisfies no later wait.
    send(121);
    ASSERT_TRUE(PumpUntil([&] { return record.Reasons(WC_CB_PASSWORD_RESET_RESULT).size() == 2; }));
    EXPECT_EQ(instance.m_universe.m_arrivedType, 0);
    {
        ClockRunner runner(clock, 100);
        EXPECT_EQ(instance.WaitUniverseReply(122), RC_TIMEOUT);
        // A reply of a type without a handler is dropped and the wait runs out.
        send(99);
        EXPECT_EQ(instance.WaitUniverseReply(99), RC_TIMEOUT);
    }
    EXPECT_EQ(instance.m_universe.m_lastType, 99);
    EXPECT_EQ(instance.WaitWorldReply(48), RC_NOT_CONNECTED);
    EXPECT_EQ(instance.m_world.m_lastReason, RC_NOT_CONNECTED);
    instance.Close();
    EXPECT_EQ(instance.WaitUniverseReply(122), RC_NO_INSTANCE);
}

TEST_F(InstanceTest, ConnectWithoutCallbackGivesUpAfter10Seconds) {
    SilentHost silent;
    int64_t start = 0;
    int32_t result = 0;
    {
        ClockRunner runner(clock, 100);
        start = NowSeconds();
        result = instance.ConnectUniverse(kLoopback, silent.port());
    }
    EXPECT_EQ(result, RC_TIMEOUT);
    EXPECT_EQ(instance.m_universeState, 0);
    EXPECT_EQ(instance.m_universe.m_lastReason, RC_RECONNECTING);
    EXPECT_GE(instance.m_reconnectTime, static_cast<uint64_t>(start + 9));
    EXPECT_LE(instance.m_reconnectTime, static_cast<uint64_t>(start + 10));
}

}  // namespace
