// The flat API: its preconditions, the instance list, the processing passes and waits, texts in
// a code page, the calling thread's result rings, and calls from two threads at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/RawPeer.h"
#include "tests/support/WorldClientKit.h"
#include "world/client/ApiState.h"

namespace {

using testsupport::WorldClientFixture;

void Nothing() {}
void NothingWith(int32_t) {}

// ---- preconditions ----

struct Precondition {
    const char* call;
    int32_t (*run)();
    int32_t before;   // before wc_init
    int32_t without;  // initialised, without an instance
};

int32_t Data() {
    uint32_t length = 7;
    return wc_data(VX_VOIP_DATA, &length) == nullptr && length == 7 ? 0 : 1;
}

const Precondition kPreconditions[] = {
    {"wc_int", [] { return wc_int(VX_CITIZEN_NUMBER); }, 0, 0},
    {"wc_bool", [] { return wc_bool(VX_CITIZEN_NUMBER); }, 444, 445},
    {"wc_string", [] { return static_cast<int32_t>(std::strlen(wc_string(VX_LOGIN_NAME))); }, 0, 0},
    {"wc_data", &Data, 0, 0},
    {"wc_int_set", [] { return wc_int_set(VX_CITIZEN_NUMBER, 5); }, 444, 445},
    {"wc_string_set", [] { return wc_string_set(VX_LOGIN_NAME, "Alice"); }, 444, 445},
    {"wc_login", &wc_login, 444, 445},
    {"wc_password_reset_request", &wc_password_reset_request, 444, 445},
    {"wc_account_request", &wc_account_request, 444, 445},
    {"wc_universe_session", &wc_universe_session, 0, 0},
    {"wc_world_enter", [] { return wc_world_enter("Lobby"); }, 444, 445},
    {"wc_world_exit", &wc_world_exit, 444, 445},
    {"wc_chat_send", [] { return wc_chat_send("hi", 0); }, 444, 445},
    {"wc_telegram_send", [] { return wc_telegram_send("Bob", "hi"); }, 444, 445},
    {"wc_voip_data_send", [] { return wc_voip_data_send("x", 1); }, 444, 445},
    {"wc_voip_control_send", [] { return wc_voip_control_send(128, "x"); }, 444, 445},
    {"wc_voipcast_connect", [] { return wc_voipcast_connect("127.0.0.1", 5000); }, 444, 0},
    {"wc_voipcast_address_set", [] { return wc_voipcast_address_set(1, 5000); }, 444, 0},
    {"wc_voipcast_ready", &wc_voipcast_ready, 0, 0},
    {"wc_event_set", [] { return wc_event_set(WC_EV_CHAT_RECEIVED, &Nothing); }, 444, 0},
    {"wc_callback_set", [] { return wc_callback_set(WC_CB_LOGIN_RESULT, &NothingWith); }, 444, 0},
    {"wc_event_set 68", [] { return wc_event_set(68, &Nothing); }, 444, 448},
    {"wc_callback_set 58", [] { return wc_callback_set(58, &NothingWith); }, 444, 448},
    {"wc_callback_set -1", [] { return wc_callback_set(-1, &NothingWith); }, 444, 448},
    {"wc_proxy_set", [] { return wc_proxy_set("", 0); }, 444, RC_HOST_UNRESOLVED},
    {"wc_proxy_type_set", [] { return wc_proxy_type_set(0); }, 0, 0},
    {"wc_send_queue_stats",
     [] {
         int32_t count = 0;
         return wc_send_queue_stats(99, &count, nullptr);
     },
     -1, -1},
    {"wc_wait", [] { return wc_wait(0); }, 444, 0},
    {"wc_process", &wc_process, 0, 0},
    {"wc_instance_destroy", &wc_instance_destroy, 445, 445},
    {"wc_instance_open", [] { return wc_instance_open("", 0, nullptr); }, 444, -9},
};

TEST(ApiPreconditions, BeforeInitAndWithoutInstance) {
    wc_term();
    for (const Precondition& p : kPreconditions)
        EXPECT_EQ(p.run(), p.before) << p.call << " before wc_init";
    ASSERT_EQ(wc_init(1938), 0);
    for (const Precondition& p : kPreconditions)
        if (p.without != -9) {
            EXPECT_EQ(p.run(), p.without) << p.call << " without an instance";
        }
    wc_term();
    EXPECT_EQ(wc_login(), 444);
}

class ApiTest : public WorldClientFixture {};

TEST_F(ApiTest, AttributeSettersKeepTheirRules) {
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    struct Case {
        const char* what;
        int32_t result;
        int32_t expected;
    } cases[] = {
        {"int beyond the table", wc_int_set(700, 1), RC_READ_ONLY},
        {"negative int id", wc_int_set(-1, 1), RC_READ_ONLY},
        {"read-only int", wc_int_set(VX_UNIVERSE_BUILD_NUMBER, 1), RC_READ_ONLY},
        {"text on an int", wc_int_set(VX_LOGIN_NAME, 1), RC_WRONG_TYPE},
        {"int", wc_int_set(VX_CITIZEN_NUMBER, 99), 0},
        {"text beyond the table", wc_string_set(700, "x"), RC_READ_ONLY},
        {"read-only text", wc_string_set(VX_LOGIN_PRIVILEGE_NAME, "x"), RC_READ_ONLY},
        {"int as text", wc_string_set(VX_CITIZEN_NUMBER, "5"), RC_WRONG_TYPE},
        {"255 bytes", wc_string_set(VX_LOGIN_NAME, std::string(255, 'n').c_str()), 0},
        {"256 bytes", wc_string_set(VX_LOGIN_NAME, std::string(256, 'n').c_str()), RC_TOO_LONG},
        {"1000 bytes long", wc_string_set(VX_CITIZEN_COMMENT, std::string(1000, 'c').c_str()), 0},
        {"1001 bytes long", wc_string_set(VX_CITIZEN_COMMENT, std::string(1001, 'c').c_str()),
         RC_TOO_LONG},
        {"null text", wc_string_set(VX_LOGIN_EMAIL, nullptr), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(wc_int(VX_CITIZEN_NUMBER), 99);
    EXPECT_EQ(std::strlen(wc_string(VX_LOGIN_NAME)), 255u);
    EXPECT_EQ(std::strlen(wc_string(VX_CITIZEN_COMMENT)), 1000u);
    EXPECT_STREQ(wc_string(VX_LOGIN_EMAIL), "");
    EXPECT_EQ(wc_bool(VX_ENTER_GLOBAL), 0);
}

TEST_F(ApiTest, HandlersSetBeforeAnInstanceReachIt) {
    EXPECT_EQ(wc_event_set(WC_EV_TELEGRAM_JOURNAL_RANGE, &Nothing), 0);
    EXPECT_EQ(wc_callback_set(WC_CB_TELEGRAM_STATUS, &NothingWith), 0);
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    EXPECT_EQ(instance->GetEvent(WC_EV_TELEGRAM_JOURNAL_RANGE), &Nothing);
    EXPECT_EQ(instance->GetCallback(WC_CB_TELEGRAM_STATUS), &NothingWith);
    // A new wc_init clears the tables.
    ASSERT_EQ(wc_init(1938), 0);
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    EXPECT_EQ(instance->GetEvent(WC_EV_TELEGRAM_JOURNAL_RANGE), nullptr);
}

// ---- texts in a code page ----

TEST_F(ApiTest, TextsInCodePage1252) {
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    wc_codepage_set(1252);
    // Limits count the code page's bytes: 255 of them are 510 bytes of UTF-8 inside.
    EXPECT_EQ(wc_string_set(VX_LOGIN_NAME, std::string(255, '\xE9').c_str()), 0);
    EXPECT_EQ(wc_string_set(VX_LOGIN_NAME, std::string(256, '\xE9').c_str()), RC_TOO_LONG);
    EXPECT_EQ(std::string(instance->m_attributes.String(VX_LOGIN_NAME)).size(), 510u);
    EXPECT_EQ(std::string(wc_string(VX_LOGIN_NAME)), std::string(255, '\xE9'));

    ASSERT_EQ(wc_string_set(VX_LOGIN_EMAIL, "caf\xE9 \x80"), 0);
    EXPECT_STREQ(instance->m_attributes.String(VX_LOGIN_EMAIL), "caf\xC3\xA9 \xE2\x82\xAC");
    // What the page lacks reads as '?'.
    instance->m_attributes.SetString(VX_LOGIN_APPLICATION,
                                     "\xC5\x81\xC3\xB3"
                                     "dz");
    EXPECT_STREQ(wc_string(VX_LOGIN_APPLICATION),
                 "?\xF3"
                 "dz");

    wc_codepage_set(65001);
    EXPECT_STREQ(wc_string(VX_LOGIN_EMAIL), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST_F(ApiTest, ResultsAreTheCallingThreadsCopies) {
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    ASSERT_EQ(wc_string_set(VX_LOGIN_NAME, "Alice"), 0);
    const char* name = wc_string(VX_LOGIN_NAME);
    EXPECT_NE(name, instance->m_attributes.String(VX_LOGIN_NAME));
    // Another thread's results, and a change of the attribute, leave it alone.
    std::thread([] {
        for (int i = 0; i < 40; ++i)
            wc_string(VX_LOGIN_EMAIL);
        wc_string_set(VX_LOGIN_NAME, "Mallory");
    }).join();
    EXPECT_STREQ(name, "Alice");

    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    instance->m_attributes.SetData(VX_VOIP_DATA, bytes, sizeof bytes);
    uint32_t length = 0;
    const uint8_t* data = wc_data(VX_VOIP_DATA, &length);
    ASSERT_EQ(length, 5u);
    instance->m_attributes.SetData(VX_VOIP_DATA, nullptr, 0);
    EXPECT_EQ(std::memcmp(data, bytes, 5), 0);
    EXPECT_EQ(wc_data(VX_VOIP_DATA, &length), nullptr);
    EXPECT_EQ(length, 0u);

    // A ring of 16: the 17th result reuses the first one's buffer.
    std::vector<const char16_t*> results;
    for (int i = 0; i < 17; ++i)
        results.push_back(wc_utf8_to_wide(std::to_string(i).c_str()));
    EXPECT_EQ(results[0], results[16]);
    for (int i = 1; i < 16; ++i)
        EXPECT_NE(results[0], results[i]);
    EXPECT_EQ(std::u16string(results[16]), u"16");
    EXPECT_EQ(std::u16string(results[15]), u"15");
    EXPECT_STREQ(wc_wide_to_utf8(nullptr), "");
    // A UTF-16 result keeps at most 2047 units, and never half a surrogate pair.
    std::string faces;
    for (int i = 0; i < 1500; ++i)
        faces += "\xF0\x9F\x98\x80";
    const char16_t* cut = wc_utf8_to_wide(faces.c_str());
    EXPECT_EQ(std::u16string(cut).size(), 2046u);
    EXPECT_EQ(std::strlen(wc_wide_to_utf8(cut)), 4092u);
}

// ---- passes and waits ----

int g_nestedResult = -1;
uint64_t g_nestedPasses = 0;

TEST_F(ApiTest, WaitsAndNestedPasses) {
    const uint64_t before = ApiPassCount();
    EXPECT_EQ(wc_wait(0), 0);
    EXPECT_EQ(ApiPassCount(), before + 1);
    EXPECT_EQ(wc_wait(-5), 0);
    EXPECT_EQ(ApiPassCount(), before + 2);

    // The wait runs on the test clock, which another thread moves on: it ends only once that
    // clock has gone 8 ms further.
    const uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(wc_wait(8), 0);
    EXPECT_GE(platform::MonotonicMs(), start + 8);
    EXPECT_GE(ApiPassCount(), before + 3);

    // A handler that waits gets 0 at once, without a pass of its own.
    ASSERT_EQ(wc_callback_set(WC_CB_UNIVERSE_CONNECT_RESULT,
                              [](int32_t) {
                                  const uint64_t passes = ApiPassCount();
                                  g_nestedResult = wc_wait(60000) + wc_process();
                                  g_nestedPasses = ApiPassCount() - passes;
                              }),
              0);
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    ASSERT_TRUE(Pump([] { return g_nestedResult != -1; }));
    EXPECT_EQ(g_nestedResult, 0);
    EXPECT_EQ(g_nestedPasses, 0u);
}

TEST_F(ApiTest, TickCountsFromInit) {
    StopFlow();
    ASSERT_EQ(wc_init(1938), 0);
    EXPECT_EQ(wc_tick(), 0u);
    clock.AdvanceMs(1234);
    EXPECT_EQ(wc_tick(), 1234u);
    EXPECT_NE(wc_random(), wc_random());
}

// ---- the instance list ----

TEST_F(ApiTest, DestroyMakesTheOlderInstanceCurrent) {
    ClientInstance* a = nullptr;
    ClientInstance* b = nullptr;
    ASSERT_EQ(wc_instance_create("", 0, &a), 0);
    ASSERT_EQ(wc_instance_create("", 0, &b), 0);
    EXPECT_EQ(ApiCurrentInstance(), b);
    EXPECT_EQ(wc_instance_destroy(), 0);
    EXPECT_EQ(ApiCurrentInstance(), a);
    EXPECT_TRUE(b->IsClosed());
    ASSERT_TRUE(Pump([&] { return service.service().PeerCount(localservice::kUniverse) == 1; }));
    EXPECT_EQ(wc_instance_destroy(), 0);
    EXPECT_EQ(ApiCurrentInstance(), nullptr);
    EXPECT_EQ(wc_instance_destroy(), RC_NO_INSTANCE);
}

TEST_F(ApiTest, AFailedConnectKeepsThePreviousInstance) {
    ClientInstance* a = nullptr;
    ASSERT_EQ(wc_instance_create("", 0, &a), 0);
    setenv(WC_UNIVERSE_SETTING, "0.0.0.0:6670", 1);
    ClientInstance* b = nullptr;
    EXPECT_NE(wc_instance_create("", 0, &b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(ApiCurrentInstance(), a);
    setenv(WC_UNIVERSE_SETTING, "no.such.host.invalid", 1);
    EXPECT_EQ(wc_instance_create("", 0, &b), RC_UNIVERSE_UNRESOLVED);
    EXPECT_EQ(ApiCurrentInstance(), a);
}

void TermFromHandler(int32_t) {
    wc_term();
}

TEST_F(ApiTest, AHandlerThatEndsTheApiDoesNotPullTheInstanceFromUnderItself) {
    ASSERT_EQ(wc_callback_set(WC_CB_UNIVERSE_CONNECT_RESULT, &TermFromHandler), 0);
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    ASSERT_TRUE(Pump([] { return !ApiInitialized(); }));
    EXPECT_EQ(ApiCurrentInstance(), nullptr);
    EXPECT_EQ(wc_login(), RC_NOT_INITIALIZED);
    // The retired instance goes with the next pass.
    ASSERT_EQ(wc_init(1938), 0);
    EXPECT_EQ(wc_process(), 0);
}

TEST_F(ApiTest, VoiceRelayTargets) {
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    EXPECT_EQ(wc_voipcast_connect("127.0.0.1", 5000), 0);
    EXPECT_EQ(instance->m_voipcastPort, 5000);
    EXPECT_NE(instance->m_voipcastAddress, 0u);
    // Port 65536 has no low 16 bits: the relay is cleared.
    EXPECT_EQ(wc_voipcast_connect("127.0.0.1", 65536), 0);
    EXPECT_EQ(instance->m_voipcastAddress, 0u);
    EXPECT_EQ(wc_voipcast_connect("127.0.0.1", 5001), 0);
    EXPECT_EQ(wc_voipcast_connect("no.such.host.invalid", 5001), RC_HOST_UNRESOLVED);
    EXPECT_EQ(instance->m_voipcastAddress, 0u);
    EXPECT_EQ(wc_voipcast_connect(nullptr, 5001), 0);
    EXPECT_EQ(wc_voipcast_ready(), 0);
}

TEST_F(ApiTest, SendQueueFigures) {
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    int32_t count = -1, bytes = -1;
    EXPECT_EQ(wc_send_queue_stats(0, nullptr, nullptr), -2);
    EXPECT_EQ(wc_send_queue_stats(4, &count, &bytes), -4);
    EXPECT_EQ(wc_send_queue_stats(3, &count, &bytes), 3);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(wc_send_queue_stats(99, &count, nullptr), 99);
    EXPECT_EQ(count, 0);

    // The world connection (index 1, connection number 2) to a peer that never reads: what
    // does not fit the socket waits in its queue, and the figures are that queue's.
    testsupport::RawPeer peer;
    OwnedConnection& world = *instance->Connection(2);
    ASSERT_EQ(world.Connect(htonl(INADDR_LOOPBACK), peer.port()), 0);
    ASSERT_TRUE(peer.Accept());
    for (int i = 0; i < 5000 && world.state() != SOCK_CONNECTED; ++i) {
        world.Process(platform::WallSeconds());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(world.state(), SOCK_CONNECTED);
    const std::vector<uint8_t> chunk(65536, 0x42);
    for (int i = 0; i < 4000 && world.QueueLength() < 3; ++i)
        ASSERT_EQ(world.Send(chunk.data(), static_cast<int>(chunk.size())), 0);
    const SOCK::QueueFigures figures = world.QueueStats();
    ASSERT_GE(figures.entries, 3u);
    // The first queued entry may be the unsent rest of a chunk; the others are whole.
    EXPECT_GT(figures.bytes, (figures.entries - 1) * chunk.size());
    EXPECT_LE(figures.bytes, figures.entries * chunk.size());
    for (int32_t index : {1, 99}) {
        count = bytes = -1;
        EXPECT_EQ(wc_send_queue_stats(index, &count, &bytes), index);
        EXPECT_EQ(count, static_cast<int32_t>(figures.entries)) << index;
        EXPECT_EQ(bytes, static_cast<int32_t>(figures.bytes)) << index;
    }
    for (int32_t index : {0, 2, 3}) {
        EXPECT_EQ(wc_send_queue_stats(index, &count, &bytes), index);
        EXPECT_EQ(count, 0) << index;
        EXPECT_EQ(bytes, 0) << index;
    }
    bytes = -1;
    EXPECT_EQ(wc_send_queue_stats(1, nullptr, &bytes), 1);
    EXPECT_EQ(bytes, static_cast<int32_t>(figures.bytes));
    world.Disconnect();
    EXPECT_EQ(wc_send_queue_stats(99, &count, &bytes), 99);
    EXPECT_EQ(bytes, 0);
}

TEST_F(ApiTest, ProxySettings) {
    EXPECT_EQ(wc_proxy_set("", 0), RC_HOST_UNRESOLVED);
    ASSERT_EQ(wc_instance_create("", 0, &instance), 0);
    // The relay applies to the current instance at once, and to new ones by type.
    EXPECT_EQ(wc_proxy_type_set(1), 0);
    EXPECT_EQ(wc_proxy_set("127.0.0.1", 1080), 0);
    EXPECT_TRUE(instance->m_universe.relayOn());
    EXPECT_FALSE(instance->m_voipcast.relayOn());
    EXPECT_EQ(wc_proxy_type_set(0), 0);
    EXPECT_EQ(wc_proxy_set("127.0.0.1", 0), 0);
}

// ---- two threads ----

TEST_F(ApiTest, OneThreadPumpsWhileAnotherCalls) {
    OpenLogInEnter();
    ASSERT_TRUE(WaitReady());
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop)
            wc_wait(8);
    });
    const uint8_t voice[160] = {};
    int sent = 0;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(wc_int(VX_CITIZEN_NUMBER), 1234);
        EXPECT_EQ(wc_string_set(VX_LOGIN_EMAIL, std::to_string(i).c_str()), 0);
        sent += wc_voip_data_send(voice, sizeof voice) == 0;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    pump.join();
    EXPECT_EQ(sent, 100);
    ASSERT_TRUE(Pump([&] { return service.Count(localservice::kVoipcast, 94) == 100; }));
}

}  // namespace
