#include "platform/Net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include "platform/DebugOutput.h"

namespace {

using namespace platform;

TEST(Net, ErrnoMapsToWinsockCodesAndBack) {
    struct Row {
        int err;
        int code;
    };
    const Row rows[] = {
        {EAGAIN, 10035},        {EINPROGRESS, 10036},  {EINTR, 10004},      {ENOTSOCK, 10038},
        {EMSGSIZE, 10040},      {EAFNOSUPPORT, 10047}, {ECONNRESET, 10054}, {ENOBUFS, 10055},
        {ENOTCONN, 10057},      {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},  {ECONNREFUSED, 10061},
        {EADDRNOTAVAIL, 10049}, {EHOSTUNREACH, 10065}, {EPIPE, 10054},      {0, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(MapErrno(r.err), r.code) << r.err;
        if (r.code != 0) {
            EXPECT_NE(SocketErrorText(r.code), nullptr) << r.code;
        }
    }
    EXPECT_EQ(ErrnoFor(10061), ECONNREFUSED);
    EXPECT_EQ(SocketErrorText(-2), nullptr);
    EXPECT_EQ(SocketErrorText(0), nullptr);
}

TEST(Net, FailingCallsSetTheThreadsLastError) {
    SetLastSocketError(0);
    EXPECT_EQ(CloseSocket(kInvalidSocket), WSAENOTSOCK);
    EXPECT_EQ(LastSocketError(), WSAENOTSOCK);
    std::thread([] { EXPECT_EQ(LastSocketError(), 0); }).join();
    EXPECT_EQ(OpenSocket(kFamilyBluetooth, true), kInvalidSocket);
    EXPECT_EQ(LastSocketError(), WSAEAFNOSUPPORT);
}

TEST(Net, BufferSizeReadsBackWhatWasSetAndZeroAddressIsRefused) {
    SocketHandle s = OpenSocket(kFamilyInet, false);
    ASSERT_NE(s, kInvalidSocket);
    for (int size : {32768, 65536, 131072}) {
        ASSERT_EQ(SetBufferSize(s, BufferKind::Receive, size), 0);
        int got = 0;
        ASSERT_EQ(GetBufferSize(s, BufferKind::Receive, &got), 0);
        EXPECT_EQ(got, size);
    }
    // What an unresolved name gives: Linux would reach the local host.
    EXPECT_EQ(ConnectIPv4(s, 0, 80), WSAEADDRNOTAVAIL);
    EXPECT_EQ(CloseSocket(s), 0);
}

TEST(Net, WakeEventIsIdempotentAndNotLostBeforeTheWait) {
    WakeEvent ev;
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev.IsSet());
    ev.Set();
    ev.Set();
    EXPECT_TRUE(ev.IsSet());
    EXPECT_TRUE(ev.Wait(60000));  // set before the wait: returns at once
    ev.Reset();
    EXPECT_FALSE(ev.IsSet());
    ev.Reset();  // resetting a clear event does not block

    auto start = std::chrono::steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ev.Set();
    });
    EXPECT_TRUE(ev.Wait(60000));
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

void IgnoreSignal(int) {}

// A signal that lands during a wait must not end it: the poll goes on until the socket is
// readable or the event set. Several signals are sent while the waiter sits in its poll.
TEST(Net, WaitsAreNotCutShortBySignals) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: poll would fail with EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    WakeEvent ev;
    ASSERT_TRUE(ev);

    struct Case {
        const char* name;
        std::function<int()> wait;  // what the waiter returns
        std::function<void()> release;
        int expected;
    };
    const Case cases[] = {
        {"PollSockets",
         [&] {
             PollEntry entry{pair[0], kPollIn, 0};
             const int n = PollSockets(&entry, 1, 60000);
             return n == 1 && (entry.revents & kPollIn) ? 1 : n;
         },
         [&] { ASSERT_EQ(write(pair[1], "x", 1), 1); }, 1},
        {"WakeEvent::Wait", [&] { return ev.Wait(60000) ? 1 : 0; }, [&] { ev.Set(); }, 1},
        {"WaitSocketOrEvent", [&] { return WaitSocketOrEvent(pair[0], kPollIn, ev, 60000); },
         [&] { ev.Set(); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char drain[8];
        while (recv(pair[0], drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        ev.Reset();
        std::atomic<bool> inWait{false};
        std::atomic<int> result{-99};
        std::thread waiter([&] {
            inWait = true;
            result = c.wait();
        });
        while (!inWait.load())
            std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
            pthread_kill(waiter.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(result.load(), -99) << "the wait ended on a signal";
        c.release();
        waiter.join();
        EXPECT_EQ(result.load(), c.expected);
    }
    close(pair[0]);
    close(pair[1]);
    sigaction(SIGUSR1, &old, nullptr);
}

// With the process out of descriptors the event cannot be made: it says so, its calls are
// harmless, and a wait on it returns instead of hanging.
TEST(Net, WakeEventWithoutADescriptorReportsAndNeverHangs) {
    EXPECT_EXIT(
        {
            DebugCapture capture;
            // One line first: the sanitizers' own checks of this path need a descriptor
            // the first time they run.
            DebugOutput("start");
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> filler;
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                filler.push_back(fd);
            WakeEvent ev;
            for (int fd : filler)
                close(fd);  // the checks below may need a descriptor of their own
            ev.Set();
            ev.Reset();
            const bool ok = !ev && !ev.IsSet() && !ev.Wait(-1) &&
                            capture.Contains("WakeEvent: eventfd failed [");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Net, NumericLookupAndSystemText) {
    uint8_t bytes[16];
    EXPECT_EQ(LookupNumericHost("::1", bytes), kFamilyInet6);
    EXPECT_EQ(bytes[15], 1);
    EXPECT_EQ(LookupNumericHost("127.0.0.1", bytes), kFamilyInet);
    EXPECT_EQ(LookupNumericHost("localhost", bytes), 0);  // numeric only
    char text[64];
    ASSERT_TRUE(AddressToSystemText(kFamilyInet, bytes, text, sizeof text));
    EXPECT_STREQ(text, "127.0.0.1");
    uint32_t v = 0;
    EXPECT_TRUE(LookupHostIPv4("localhost", &v));
    EXPECT_EQ(v, htonl(0x7F000001));
    EXPECT_EQ(InetAddr("10.1.2.3"), htonl(0x0A010203));
}

}  // namespace
