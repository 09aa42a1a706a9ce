// The world session's state machine against the local service's session world: the normal road,
// recovery from lost connections, failures, the login page's modes, and the user interface's
// calls from another thread while the session runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "state/AppState.h"
#include "tests/support/SessionWorldKit.h"
#include "world/client/WorldClient.h"
#include "world/session/SessionGlobals.h"
#include "world/session/WorldSession.h"

namespace {

using localservice::kUniverse;
using localservice::kVoipcast;
using localservice::kWorld;
using namespace testsupport;  // message types, fields, ChatLogHas

const std::vector<int32_t> kFullRoad = {WS_CONNECTING, WS_CONNECTED,       WS_LOGGING_IN,
                                        WS_LOGGED_IN,  WS_HEADING_TO_ROOM, WS_ROOM_ENTERED,
                                        WS_ENTERING,   WS_IN_ROOM,         WS_VOICE_READY};
const std::vector<int32_t> kRoomRoad = {WS_HEADING_TO_ROOM, WS_ROOM_ENTERED, WS_ENTERING,
                                        WS_IN_ROOM, WS_VOICE_READY};

bool EndsWith(const std::vector<int32_t>& states, const std::vector<int32_t>& tail) {
    return states.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), states.end() - static_cast<long>(tail.size()));
}

bool Contains(const std::vector<int32_t>& states, int32_t state) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

class WorldSessionTest : public testsupport::SessionWorldFixture {
protected:
    int UniversePeers() { return world.scripted().service().PeerCount(kUniverse); }
    // Waits for the ready state; when it does not come, moves the clock on so that the
    // instance's next relay attempt (10 s after a failed one) comes round, and waits again.
    bool WaitReadyAdvancing(int rounds = 4) {
        for (int round = 0; round < rounds; ++round) {
            if (WaitState(WS_VOICE_READY, 3000)) return true;
            Advance(10000);
        }
        return WaitState(WS_VOICE_READY, 3000);
    }
    std::string LoginName() {
        std::lock_guard<std::mutex> lock(WorldSession::g_sessionLock);
        return WorldSession::g_loginName;
    }
};

TEST_F(WorldSessionTest, NormalRoadSignsInEntersAndReachesTheVoiceRelay) {
    SignIn();
    ASSERT_TRUE(WaitState(WS_VOICE_READY)) << Describe();
    EXPECT_EQ(States(), kFullRoad) << Describe();
    int32_t state = -1;
    EXPECT_STREQ(WorldSession::GetStatusText(&state), "Voice ready");
    EXPECT_EQ(state, WS_VOICE_READY);
    EXPECT_FALSE(WorldSession::IsFailed());

    // The login: the name and this computer's description.
    const auto logins = Received(kUniverse, kLoginMessage);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(FieldText(logins[0], 96), "Alice");
    EXPECT_EQ(FieldText(logins[0], 94).rfind("{ \"CPU\":", 0), 0u);
    EXPECT_EQ(AppState::OwnName(), "Alice");
    EXPECT_EQ(LoginName(), "Alice");

    // The default room, the avatar placed at its entry point (1N 1W) and the chat types.
    const auto rooms = Received(kUniverse, kWorldAddressMessage);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(FieldText(rooms[0], 88), "VXWelcome");
    ASSERT_TRUE(WaitCount(kWorld, kChatTypeMaskMessage, 1));
    const auto placements = Received(kWorld, kAvatarStateMessage);
    ASSERT_EQ(placements.size(), 1u);
    const int32_t x = FieldInt(placements[0], 36);
    EXPECT_GE(x, 1000 - 165);
    EXPECT_LE(x, 1000 + 555);
    EXPECT_EQ(FieldInt(placements[0], 37), 900);  // the default room's altitude

    // The welcome line, and the telegram journal asked for on arrival: 90 days back, 2 hours on.
    EXPECT_TRUE(ChatLogHas("\tWelcome to VXWelcome, the room of the local service."));
    ASSERT_TRUE(WaitCount(kUniverse, kJournalMessage, 1));
    const auto journal = Received(kUniverse, kJournalMessage)[0];
    const int64_t now = platform::WallSeconds();
    EXPECT_NEAR(static_cast<uint32_t>(FieldInt(journal, 400)), now - 7776000, 30);
    EXPECT_NEAR(static_cast<uint32_t>(FieldInt(journal, 401)), now + 7200, 30);
    EXPECT_GE(now, kSessionWallSeconds);

    // The notification icon came with the session thread.
    const auto calls = icons.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().command, platform::NotifyIconCommand::Add);
}

TEST_F(WorldSessionTest, StopEndsTheThreadAndARestartLogsInAgain) {
    SignInReady();
    EXPECT_EQ(WorldSession::Stop(), 0);
    EXPECT_EQ(WorldSession::State(), WS_STOPPED);
    EXPECT_EQ(icons.Calls().back().command, platform::NotifyIconCommand::Delete);

    // Reading the stopped state marks the session failed, as the window does every frame.
    int32_t state = 0;
    EXPECT_STREQ(WorldSession::GetStatusText(&state), "unknown error");
    EXPECT_EQ(state, WS_STOPPED);
    EXPECT_TRUE(WorldSession::IsFailed());

    // The credentials survive: a new thread logs in again by itself, the old failure mark
    // notwithstanding.
    EXPECT_TRUE(WaitFor([&] { return UniversePeers() == 0; }));
    ASSERT_EQ(WorldSession::Start(true), 0);
    ASSERT_TRUE(WaitState(WS_VOICE_READY)) << Describe();
    EXPECT_EQ(Count(kUniverse, kLoginMessage), 2);
}

// A session stopped without a thread, its stopped state read, then started with one: it signs
// in again instead of staying parked as failed.
TEST_F(WorldSessionTest, StopWithoutAThreadThenStartSignsIn) {
    SignInReady();
    ASSERT_EQ(WorldSession::Stop(), 0);
    ASSERT_EQ(WorldSession::Start(false), 0);
    EXPECT_EQ(WorldSession::Stop(), 0);
    EXPECT_EQ(WorldSession::State(), WS_STOPPED);
    int32_t state = 0;
    EXPECT_STREQ(WorldSession::GetStatusText(&state), "unknown error");
    EXPECT_TRUE(WorldSession::IsFailed());
    ASSERT_EQ(WorldSession::Start(true), 0);
    ASSERT_TRUE(WaitState(WS_VOICE_READY)) << Describe();
}

TEST_F(WorldSessionTest, RoomListIsAskedForAfterLoginAndEvery27Seconds) {
    const uint64_t signIn = clock.MonotonicMs();
    SignInReady();
    ASSERT_TRUE(WaitFor([] { return WorldSession::GetWorldStatus("Silent") == 2; }));
    const uint64_t listed = clock.MonotonicMs();
    EXPECT_EQ(Count(kUniverse, kWorldListMessage), 3);  // three pages
    EXPECT_EQ(WorldSession::GetWorldRating("Cellar"), 5);
    EXPECT_EQ(WorldSession::GetWorldStatus("VXWelcome"), 1);
    EXPECT_EQ(WorldSession::GetWorldRating("Nowhere"), -1);
    EXPECT_EQ(WorldSession::GetWorldStatus("Nowhere"), -1);

    // The first request went out between the sign-in and the last page; the next is due 27 s
    // after it (counted in whole seconds).
    AdvanceTo(signIn + 24000);
    EXPECT_EQ(Count(kUniverse, kWorldListMessage), 3);
    AdvanceTo(listed + 29000);
    EXPECT_TRUE(WaitCount(kUniverse, kWorldListMessage, 6));
    EXPECT_EQ(WorldSession::State(), WS_VOICE_READY);
}

TEST_F(WorldSessionTest, LostWorldIsEnteredAgainWithoutANewLogin) {
    SignInReady();
    const size_t mark = States().size();
    world.Drop(kWorld);
    ASSERT_TRUE(WaitFor([&] { return Contains(After(States(), mark), WS_REENTERING); }));
    ASSERT_TRUE(WaitReadyAdvancing()) << Describe();
    const std::vector<int32_t> road = After(States(), mark);
    EXPECT_EQ(road.front(), WS_REENTERING) << Describe();
    EXPECT_TRUE(EndsWith(road, kRoomRoad)) << Describe();
    EXPECT_FALSE(Contains(road, WS_RECONNECTING));
    EXPECT_EQ(Count(kUniverse, kLoginMessage), 1);
    EXPECT_EQ(Count(kUniverse, kWorldAddressMessage), 2);
}

TEST_F(WorldSessionTest, LostUniverseReconnectsWithAFullLogin) {
    SignInReady();
    const size_t mark = States().size();
    world.Drop(kUniverse);
    ASSERT_TRUE(WaitFor([&] { return Contains(After(States(), mark), WS_RECONNECTING); }));
    ASSERT_TRUE(WaitReadyAdvancing()) << Describe();
    std::vector<int32_t> tail = {WS_RECONNECTING};
    tail.insert(tail.end(), kFullRoad.begin(), kFullRoad.end());
    EXPECT_TRUE(EndsWith(After(States(), mark), tail)) << Describe();
    EXPECT_EQ(Count(kUniverse, kLoginMessage), 2);
    EXPECT_TRUE(WaitFor([&] { return UniversePeers() == 1; }));
}

TEST_F(WorldSessionTest, LostRelayFallsToIdleAndComesBackWithoutANewLogin) {
    SignInReady();
    const size_t mark = States().size();
    world.Drop(kVoipcast);
    ASSERT_TRUE(WaitState(WS_IDLE)) << Describe();
    // The instance tries the relay again 10 s later.
    Advance(11000);
    ASSERT_TRUE(WaitReadyAdvancing()) << Describe();
    EXPECT_EQ(After(States(), mark), (std::vector<int32_t>{WS_IDLE, WS_VOICE_READY}));
    EXPECT_EQ(Count(kUniverse, kLoginMessage), 1);
    EXPECT_EQ(Count(kUniverse, kWorldAddressMessage), 1);
}

TEST_F(WorldSessionTest, JoinRoomChangesRoomAndARoomWithoutRelayFails) {
    SignInReady();
    size_t mark = States().size();
    WorldSession::JoinRoom("Garden");
    ASSERT_TRUE(WaitFor([&] { return EndsWith(After(States(), mark), kRoomRoad); })) << Describe();
    EXPECT_EQ(After(States(), mark), kRoomRoad);
    EXPECT_EQ(FieldText(Received(kUniverse, kWorldAddressMessage).back(), 88), "Garden");
    EXPECT_EQ(AppState::WorldName(), "Garden");

    mark = States().size();
    WorldSession::JoinRoom("Silent");
    ASSERT_TRUE(WaitState(WS_ENTER_FAILED)) << Describe();
    int32_t state = 0;
    EXPECT_STREQ(WorldSession::GetStatusText(&state), "Room enter failed");
    EXPECT_EQ(WorldSession::g_enterReason.load(), -1);
    EXPECT_EQ(AppState::WorldName(), "VXWelcome");
    // Reading the failure ends the session; it rests until a command.
    ASSERT_TRUE(WaitFor([&] { return UniversePeers() == 0; }));
    const int logins = Count(kUniverse, kLoginMessage);
    RunFor(1000);
    EXPECT_EQ(WorldSession::State(), WS_ENTER_FAILED);
    EXPECT_EQ(Count(kUniverse, kLoginMessage), logins);
    EXPECT_FALSE(Contains(After(States(), mark), WS_ENTERING));
}

TEST_F(WorldSessionTest, UnreadRoomFailureGoesBackToTheDefaultRoomAfterFiveSeconds) {
    pollStatus = false;  // nobody reads the failure
    SignInReady();
    const size_t mark = States().size();
    WorldSession::JoinRoom("Silent");
    ASSERT_TRUE(WaitState(WS_ENTER_FAILED)) << Describe();
    const int placements = Count(kWorld, kAvatarStateMessage);
    const int entries = Count(kUniverse, kWorldAddressMessage);
    RunFor(1500);
    // No placement in the room that failed, no entry before the deadline.
    EXPECT_EQ(Count(kWorld, kAvatarStateMessage), placements);
    EXPECT_EQ(Count(kUniverse, kWorldAddressMessage), entries);
    EXPECT_EQ(WorldSession::State(), WS_ENTER_FAILED);
    Advance(5000);
    ASSERT_TRUE(WaitReadyAdvancing()) << Describe();
    EXPECT_EQ(FieldText(Received(kUniverse, kWorldAddressMessage).back(), 88), "VXWelcome");
    EXPECT_TRUE(EndsWith(After(States(), mark), kRoomRoad));
}

TEST_F(WorldSessionTest, RelayNotReadyIsResetOnceAfterNineteenSeconds) {
    world.scripted().Edit([](localservice::Script& s) { s.relay.answerLogin = false; });
    SignIn();
    ASSERT_TRUE(WaitState(WS_IN_ROOM)) << Describe();
    const uint64_t first = WorldSession::g_enterDeadline.load();
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(WaitFor([&] { return Count(kUniverse, kRelayTicketMessage) >= 1; }));

    // Up to shortly before the deadline nothing is reset.
    ASSERT_GT(first - wc_tick(), 3000u);
    AdvanceUntil(wc_tick, first - 2000);
    EXPECT_EQ(WorldSession::g_enterDeadline.load(), first);

    // Past it: the relay is reset and targeted again, and the deadline armed 19 s ahead.
    AdvanceUntil(wc_tick, first + 1000);
    ASSERT_TRUE(WaitFor([&] { return WorldSession::g_enterDeadline.load() != first; }));
    const uint64_t resetSeen = wc_tick();
    const uint64_t second = WorldSession::g_enterDeadline.load();
    EXPECT_GE(second, first + 19000);
    const int tickets = Count(kUniverse, kRelayTicketMessage);
    // The reset (at the deadline or just after) postpones the next relay attempt by 10 s; no
    // further reset comes meanwhile.
    AdvanceUntil(wc_tick, first + 8000);
    EXPECT_EQ(Count(kUniverse, kRelayTicketMessage), tickets);
    EXPECT_EQ(WorldSession::g_enterDeadline.load(), second);
    AdvanceUntil(wc_tick, resetSeen + 11000);
    EXPECT_TRUE(WaitFor([&] { return Count(kUniverse, kRelayTicketMessage) == tickets + 1; }));
    EXPECT_EQ(WorldSession::g_enterDeadline.load(), second);
    EXPECT_EQ(WorldSession::State(), WS_IN_ROOM);
}

TEST_F(WorldSessionTest, RefusedLoginShowsItsTextAndRestsUntilANewLogin) {
    SignIn("Alice", "not-the-one");
    ASSERT_TRUE(WaitState(WS_LOGIN_FAILED)) << Describe();
    int32_t state = 0;
    EXPECT_STREQ(WorldSession::GetStatusText(&state), "Login failed - password wrong");
    EXPECT_EQ(AppState::OwnName(), "");
    ASSERT_TRUE(WaitFor([&] { return WorldSession::IsFailed() && UniversePeers() == 0; }));
    RunFor(1500);
    EXPECT_EQ(Count(kUniverse, kLoginMessage), 1);
    EXPECT_EQ(WorldSession::State(), WS_LOGIN_FAILED);
    EXPECT_STREQ(WorldSession::GetStatusText(&state), "Login failed - password wrong");

    WorldSession::Login("Alice", "wonderland");
    EXPECT_FALSE(WorldSession::IsFailed());
    ASSERT_TRUE(WaitState(WS_VOICE_READY)) << Describe();
    EXPECT_EQ(Count(kUniverse, kLoginMessage), 2);
}

TEST_F(WorldSessionTest, CredentialRuleEmptiesShortCredentialsAndConnectsNowhere) {
    ASSERT_EQ(WorldSession::Start(true), 0);
    const struct {
        const char* name;
        const char* password;
    } cases[] = {{"ab", "wonderland"}, {"Alice", "pw4x"}, {"", ""}, {"Alice", ""}};
    for (const auto& c : cases) {
        WorldSession::Login(c.name, c.password);
        RunFor(500);
        EXPECT_EQ(WorldSession::State(), WS_IDLE) << c.name << "/" << c.password;
        EXPECT_EQ(LoginName(), "") << c.name << "/" << c.password;
        EXPECT_EQ(world.scripted().Connections(kUniverse), 0) << c.name << "/" << c.password;
    }
    // Three bytes and five bytes pass.
    WorldSession::Login("Bob", "built");
    ASSERT_TRUE(WaitCount(kUniverse, kLoginMessage, 1)) << Describe();
    ASSERT_TRUE(WaitState(WS_LOGIN_FAILED));

    // A running session given short credentials drops its instance.
    WorldSession::Login("Alice", "wonderland");
    ASSERT_TRUE(WaitState(WS_VOICE_READY)) << Describe();
    WorldSession::Login("Alice", "pw4x");
    ASSERT_TRUE(WaitState(WS_IDLE)) << Describe();
    EXPECT_TRUE(WaitFor([&] { return UniversePeers() == 0; }));
}

TEST_F(WorldSessionTest, AccountPagesHoldAnAccountLessConnectionOnlyForTheRequest) {
    ASSERT_EQ(WorldSession::Start(true), 0);
    EXPECT_EQ(WorldSession::RequestNewPassword("Alice", "alice@example.org"), 439);
    EXPECT_EQ(WorldSession::CreateAccount("Alice", "alice@example.org"), 439);
    EXPECT_EQ(WorldSession::State(), WS_IDLE);

    world.scripted().Edit([](localservice::Script& s) { s.universe.passwordResetReason = 3; });
    WorldSession::SetLoginPageMode(1);
    EXPECT_EQ(WorldSession::GetLoginPageMode(), 1);
    ASSERT_TRUE(WaitState(WS_CONNECTED)) << Describe();
    EXPECT_EQ(WorldSession::CreateAccount("Alice", "alice@example.org"), 439);
    EXPECT_EQ(WorldSession::RequestNewPassword("Alice", "alice@example.org"), 3);
    const auto requests = Received(kUniverse, kPasswordResetMessage);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(FieldText(requests[0], 58), "Alice");
    EXPECT_EQ(FieldText(requests[0], 53), "alice@example.org");
    // No login on this page; the connection goes once the request is answered.
    ASSERT_TRUE(WaitState(WS_IDLE)) << Describe();
    EXPECT_TRUE(WaitFor([&] { return UniversePeers() == 0; }));
    EXPECT_EQ(Count(kUniverse, kLoginMessage), 0);

    // Back to the login page: nothing connects without credentials.
    WorldSession::SetLoginPageMode(0);
    RunFor(800);
    EXPECT_EQ(WorldSession::State(), WS_IDLE);
    EXPECT_TRUE(WaitFor([&] { return UniversePeers() == 0; }));
}

// The voice client's registration runs inside every connect routine; this one is slow and
// counts how many connect routines run at once.
std::atomic<int> g_connectsInside{0};
std::atomic<int> g_mostConnectsInside{0};
std::atomic<int> g_registrations{0};

void VoipDataHandler() {}

void SlowVoiceRegistrar() {
    const int inside = ++g_connectsInside;
    int most = g_mostConnectsInside.load();
    while (inside > most && !g_mostConnectsInside.compare_exchange_weak(most, inside)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    wc_event_set(WC_EV_VOIP_DATA, VoipDataHandler);
    ++g_registrations;
    --g_connectsInside;
}

TEST_F(WorldSessionTest, ConnectsFromBothThreadsLeaveOneInstance) {
    WorldSession::SetVoiceEventRegistrar(SlowVoiceRegistrar);
    SignInReady();
    EXPECT_EQ(g_registrations.load(), 1);
    std::mt19937 random(7);
    for (int i = 0; i < 15; ++i) {
        WorldSession::SetLoginPageMode(0);  // connects on this thread
        WorldSession::Login("Alice", "wonderland");
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 100));
    }
    ASSERT_TRUE(WaitReadyAdvancing(8)) << Describe();
    ASSERT_TRUE(WaitFor([&] { return UniversePeers() == 1; }, 5000)) << UniversePeers();
    RunFor(1000);
    WorldSession::SetVoiceEventRegistrar(nullptr);
    EXPECT_EQ(UniversePeers(), 1);
    EXPECT_EQ(WorldSession::State(), WS_VOICE_READY);
    EXPECT_EQ(g_mostConnectsInside.load(), 1);
    EXPECT_GT(g_registrations.load(), 15);
}

TEST_F(WorldSessionTest, InterfaceCallsFromAnotherThreadWhileTheSessionRecovers) {
    SignInReady();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread ui([&] {
        while (!stop) {
            int32_t state = 0;
            WorldSession::GetStatusText(&state);
            WorldSession::SendChat("tick");
            WorldSession::CopyContacts();
            WorldSession::CopyTelegrams();
            WorldSession::CopyContactRequests();
            WorldSession::GetChatLog();
            WorldSession::GetWorldStatus("Garden");
            WorldSession::IsTelegramWaiting();
            bool a = false, b = false, c = false;
            WorldSession::GetPrivacy(&a, &b, &c);
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    world.Drop(kWorld);
    EXPECT_TRUE(WaitFor([] { return WorldSession::State() != WS_VOICE_READY; }, 5000));
    EXPECT_TRUE(WaitReadyAdvancing()) << Describe();
    world.Drop(kVoipcast);
    EXPECT_TRUE(WaitState(WS_IDLE));
    Advance(11000);
    EXPECT_TRUE(WaitReadyAdvancing()) << Describe();
    RunFor(500);
    stop = true;
    ui.join();
    EXPECT_GT(rounds.load(), 50);
    EXPECT_TRUE(ChatLogHas("Alice:\ttick"));
    EXPECT_TRUE(ChatLogHas("Echo:\ttick"));
}

}  // namespace
