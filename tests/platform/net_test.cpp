#include "platform/Net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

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
