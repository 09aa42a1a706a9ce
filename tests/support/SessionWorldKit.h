#pragma once
// A running world session against the local service's session world: the service on free
// loopback ports, the universe setting pointed at it, a fake clock that flows with real time
// (so the session thread's waits end) and that tests move on by whole seconds, the session's
// state changes recorded, and waits that poll the status as the user interface does every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/AppState.h"
#include "tests/support/platform/ClockFake.h"
#include "tests/support/platform/NotifyIconRecorder.h"
#include "tools/localservice/SessionWorld.h"
#include "world/client/WorldClient.h"
#include "world/session/SessionGlobals.h"
#include "world/session/SystemInfo.h"
#include "world/session/WorldSession.h"

namespace testsupport {

// Types of the messages the tests look for in what the service received.
constexpr uint16_t kContactAddMessage = 31;
constexpr uint16_t kContactChangeMessage = 32;
constexpr uint16_t kContactDeleteMessage = 33;
constexpr uint16_t kContactQueryMessage = 34;
constexpr uint16_t kLoginMessage = 47;
constexpr uint16_t kChatMessage = 48;
constexpr uint16_t kAvatarStateMessage = 74;
constexpr uint16_t kTelegramNextMessage = 76;
constexpr uint16_t kTelegramSendMessage = 78;
constexpr uint16_t kWorldListMessage = 96;
constexpr uint16_t kWorldAddressMessage = 98;
constexpr uint16_t kPasswordResetMessage = 121;
constexpr uint16_t kContactConfirmMessage = 163;
constexpr uint16_t kRelayTicketMessage = 184;
constexpr uint16_t kChatTypeMaskMessage = 211;
constexpr uint16_t kJournalMessage = 221;

// The fake clock's wall time at the start of every session test, in seconds.
constexpr int64_t kSessionWallSeconds = 1700000000;

// Every state the session reported, in order.
class StateLog {
public:
    static StateLog& Instance() {
        static StateLog log;
        return log;
    }
    static void Observe(int32_t state) { Instance().Add(state); }
    void Add(int32_t state) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_states.push_back(state);
    }
    std::vector<int32_t> States() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_states;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_states.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<int32_t> m_states;
};

class SessionWorldFixture : public ::testing::Test {
protected:
    SessionWorldFixture()
        : clock(1000000, static_cast<uint64_t>(kSessionWallSeconds) * 1000),
          world(localservice::DefaultSessionScenario(kSessionWallSeconds)) {}

    void SetUp() override {
        WorldSession::ResetForTesting();
        AppState::SetOwnName(nullptr);
        StateLog::Instance().Clear();
        std::string error;
        ASSERT_TRUE(world.Start(&error)) << error;
        setenv(WC_UNIVERSE_SETTING, world.UniverseSetting().c_str(), 1);
        WorldSession::SetStateObserver(StateLog::Observe);
        // This computer's description, fixed: SDL's queries are not what these tests are about.
        WorldSession::SetSystemInfoSource([] {
            WorldSession::SystemInfoValues values;
            values.platform = "Test";
            return values;
        });
        m_flow = std::thread([this] {
            auto last = std::chrono::steady_clock::now();
            while (!m_stopFlow) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const auto now = std::chrono::steady_clock::now();
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                if (ms > 0) {
                    clock.AdvanceMs(static_cast<uint64_t>(ms));
                    last += std::chrono::milliseconds(ms);
                }
            }
        });
    }

    void TearDown() override {
        WorldSession::Stop();
        WorldSession::SetStateObserver(nullptr);
        WorldSession::SetSystemInfoSource(nullptr);
        m_stopFlow = true;
        m_flow.join();
        unsetenv(WC_UNIVERSE_SETTING);
        world.Stop();
    }

    // Starts the session thread and signs in.
    void SignIn(const char* name = localservice::kDefaultCitizen,
                const char* password = localservice::kDefaultPassword) {
        ASSERT_EQ(WorldSession::Start(true), 0);
        WorldSession::Login(name, password);
    }
    void SignInReady() {
        SignIn();
        ASSERT_TRUE(WaitState(WS_VOICE_READY)) << Describe();
    }

    // Polls every 5 ms (reading the status as the user interface does, unless told not to)
    // until `done` holds; false after realMs. The default budget is generous because a machine
    // busy with sanitizer builds and parallel tests can take many seconds over the road; a wait
    // that holds returns at once.
    bool WaitFor(const std::function<bool()>& done, int realMs = 45000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (std::chrono::steady_clock::now() < end) {
            if (pollStatus) {
                int32_t state = 0;
                WorldSession::GetStatusText(&state);
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    bool WaitState(int32_t state, int realMs = 45000) {
        return WaitFor([state] { return WorldSession::State() == state; }, realMs);
    }
    // Lets the session run for a while in real time.
    void RunFor(int realMs) {
        WaitFor([] { return false; }, realMs);
    }
    // Moves the clock on by `ms`, a step (one second) at a time, letting the session pass in
    // between (heartbeats are answered, timers fire in order).
    void Advance(uint64_t ms, uint64_t stepMs = 1000) {
        while (ms > 0) {
            const uint64_t step = std::min<uint64_t>(ms, stepMs);
            clock.AdvanceMs(step);
            ms -= step;
            RunFor(40);
        }
    }

    // Moves the clock on, a second at a time, until it reads at least `monotonicMs`. The clock
    // also runs on with real time, so tests that judge a timer compare with its readings
    // rather than with a sum of steps.
    void AdvanceTo(uint64_t monotonicMs) {
        AdvanceUntil([this] { return clock.MonotonicMs(); }, monotonicMs);
    }
    // The same on another reading of the clock (wc_tick's, say).
    void AdvanceUntil(const std::function<uint64_t()>& read, uint64_t target) {
        for (uint64_t now = read(); now < target; now = read()) {
            clock.AdvanceMs(std::min<uint64_t>(target - now, 1000));
            RunFor(40);
        }
    }

    std::vector<int32_t> States() const { return StateLog::Instance().States(); }
    // The states reported from index `after` on.
    static std::vector<int32_t> After(const std::vector<int32_t>& states, size_t after) {
        return std::vector<int32_t>(states.begin() + static_cast<std::ptrdiff_t>(after),
                                    states.end());
    }
    std::string Describe() const {
        std::string out = "states:";
        for (int32_t s : States())
            out += " " + std::to_string(s);
        return out + " now " + std::to_string(WorldSession::State()) + " (" +
               WorldSession::StatusTextFor(WorldSession::State()) + ")";
    }

    int Count(int32_t kind, uint16_t type) { return world.scripted().Count(kind, type); }
    // Waits until the service has received at least `count` messages of a type.
    bool WaitCount(int32_t kind, uint16_t type, int count) {
        return WaitFor([&] { return Count(kind, type) >= count; });
    }
    std::vector<localservice::MessageRecord> Received(int32_t kind, uint16_t type) {
        return world.scripted().Received(kind, type);
    }

    bool pollStatus = true;
    platform::ScopedFakeClock clock;
    platform::NotifyIconRecorder icons;
    localservice::SessionWorld world;

private:
    std::atomic<bool> m_stopFlow{false};
    std::thread m_flow;
};

// Whether the session's chat log holds this line.
inline bool ChatLogHas(const std::string& line) {
    const std::vector<std::string> log = WorldSession::GetChatLog();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// An integer field of a message the service received (0 when absent).
inline int32_t FieldInt(const localservice::MessageRecord& message, uint16_t id) {
    for (const auto& field : message.fields) {
        if (field.id != id || field.value.size() != 4) continue;
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | field.value[static_cast<size_t>(i)];
        return static_cast<int32_t>(v);
    }
    return 0;
}

// A text field of a message the service received ("" when absent).
inline std::string FieldText(const localservice::MessageRecord& message, uint16_t id) {
    for (const auto& field : message.fields) {
        if (field.id != id) continue;
        std::string text(field.value.begin(), field.value.end());
        if (!text.empty() && text.back() == '\0') text.pop_back();
        return text;
    }
    return "";
}

}  // namespace testsupport
