#pragma once
// A world client driven through its flat API against the local service's scripted servers:
// the service on free loopback ports, the universe setting pointed at it, every handler slot
// recording into a HandlerRecord, and pumps that run processing passes until something holds.
// Time is the fake clock's: it flows as fast as real time (so a wait that is never answered
// still ends), jumps when a test moves it (AdvanceMs), and flows faster when a test asks, so
// waits of seconds take milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/ClientRecorder.h"
#include "tools/localservice/ScriptedService.h"
#include "world/client/ApiState.h"
#include "world/client/AttributeTable.h"
#include "world/client/ClientInstance.h"
#include "world/client/WorldClient.h"

namespace testsupport {

// Moves the fake clock on from a thread of its own: `msPerTick` fake milliseconds per real one.
class ClockFlow {
public:
    ClockFlow(platform::FakeClock& clock, uint64_t msPerTick)
        : m_thread([this, &clock, msPerTick] {
              while (!m_stop) {
                  clock.AdvanceMs(msPerTick);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~ClockFlow() {
        m_stop = true;
        m_thread.join();
    }
    ClockFlow(const ClockFlow&) = delete;
    ClockFlow& operator=(const ClockFlow&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class WorldClientFixture : public ::testing::Test {
protected:
    explicit WorldClientFixture(const localservice::ServiceOptions& options = {})
        : service(options) {}

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(service.Start(&error)) << error;
        const std::string setting =
            "127.0.0.1:" + std::to_string(service.Port(localservice::kUniverse));
        setenv(WC_UNIVERSE_SETTING, setting.c_str(), 1);
        wc_codepage_set(65001);
        ASSERT_EQ(wc_init(1938), 0);
        g_handlerRecord = &record;
        Flow(1);
    }

    void TearDown() override {
        flow.reset();
        wc_term();
        g_handlerRecord = nullptr;
        unsetenv(WC_UNIVERSE_SETTING);
        service.Stop();
    }

    // A fresh API for the next case of a table: no instance, no handlers, nothing recorded.
    void Restart() {
        wc_term();
        ASSERT_EQ(wc_init(1938), 0);
        record.Clear();
        instance = nullptr;
    }

    // Every event slot and, when asked, every callback slot records. Like the application, the
    // world attributes event targets the voice relay the attributes name.
    void RegisterHandlers(bool callbacks = true) {
        record.onEvent = [](int32_t id) {
            if (id != WC_EV_WORLD_ATTRIBUTES) return;
            const std::string host = wc_string(VX_WORLD_VOIPCAST_HOST);
            const int32_t port = wc_int(VX_WORLD_VOIPCAST_PORT);
            if (!host.empty() && port > 0 && port <= 65535) wc_voipcast_connect(host.c_str(), port);
        };
        for (int32_t id = 0; id < WC_EVENT_COUNT; ++id)
            ASSERT_EQ(wc_event_set(id, kEventRecorders[id]), 0);
        if (!callbacks) return;
        for (int32_t id = 0; id < WC_CALLBACK_COUNT; ++id)
            ASSERT_EQ(wc_callback_set(id, kCallbackRecorders[id]), 0);
    }

    // Passes (1 ms apart in real time) until done holds; false after realMs.
    bool Pump(const std::function<bool()>& done, int realMs = 8000) {
        for (int i = 0; i < realMs; ++i) {
            wc_process();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Passes for a while, whatever happens.
    void PumpFor(int realMs) {
        Pump([] { return false; }, realMs);
    }
    // Passes until the fake clock has moved `ms` on.
    void PumpFakeMs(uint64_t ms) {
        const uint64_t end = clock.MonotonicMs() + ms;
        ASSERT_TRUE(Pump([&] { return clock.MonotonicMs() >= end; }, 60000));
    }
    void Flow(uint64_t msPerTick = 20) {
        flow.reset();
        flow = std::make_unique<ClockFlow>(clock, msPerTick);
    }
    void StopFlow() { flow.reset(); }

    bool CallbackSeen(int32_t id, int32_t reason) const {
        for (int32_t r : record.Reasons(id))
            if (r == reason) return true;
        return false;
    }

    // Creates the instance and waits for the key exchange (callback 0).
    void Open() {
        ASSERT_EQ(wc_instance_create("not consulted", 6670, &instance), 0);
        ASSERT_TRUE(Pump([&] { return !record.Reasons(WC_CB_UNIVERSE_CONNECT_RESULT).empty(); }));
        ASSERT_EQ(record.Reasons(WC_CB_UNIVERSE_CONNECT_RESULT).back(), 0);
    }
    void LogIn(const char* name = "Alice", const char* password = "secret1") {
        ASSERT_EQ(wc_string_set(VX_LOGIN_NAME, name), 0);
        ASSERT_EQ(wc_string_set(VX_LOGIN_PASSWORD, password), 0);
        const size_t before = record.Reasons(WC_CB_LOGIN_RESULT).size();
        ASSERT_EQ(wc_login(), 0);
        ASSERT_TRUE(Pump([&] { return record.Reasons(WC_CB_LOGIN_RESULT).size() > before; }));
    }
    // Enters a world and waits for its enter callback.
    void Enter(const char* world = "Lobby") {
        const size_t before = record.Reasons(WC_CB_ENTER_RESULT).size();
        ASSERT_EQ(wc_world_enter(world), 0);
        ASSERT_TRUE(Pump([&] { return record.Reasons(WC_CB_ENTER_RESULT).size() > before; }));
    }
    void OpenLogInEnter(const char* name = "Alice", const char* password = "secret1") {
        RegisterHandlers();
        Open();
        LogIn(name, password);
        Enter();
    }
    bool WaitReady() {
        return Pump([] { return wc_voipcast_ready() == 1; });
    }

    platform::ScopedFakeClock clock;
    localservice::ScriptedService service;
    HandlerRecord record;
    ClientInstance* instance = nullptr;
    std::unique_ptr<ClockFlow> flow;
};

}  // namespace testsupport
