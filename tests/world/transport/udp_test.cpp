#include "world/transport/Udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A plain UDP socket on 127.0.0.1 standing in for the voice relay (or an intruder).
struct Peer {
    int fd = -1;
    uint16_t port = 0;
    Peer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd); }
    void SendTo(uint16_t to, const std::string& data) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(to);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // Receives one datagram; *from gets the sender's port.
    std::string Recv(uint16_t* from) const {
        char buf[2048];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) return "";
        *from = ntohs(sa.sin_port);
        return std::string(buf, static_cast<size_t>(n));
    }
};

NetAddress Loopback() {
    NetAddress a;
    a.SetIPv4(htonl(INADDR_LOOPBACK));
    return a;
}

// Waits (really) until a datagram is readable.
bool WaitReadable(UDP& udp) {
    return udp.Poll(5000, false, nullptr) & UDP::kPollReadable;
}

std::string Receive(UDP& udp) {
    char buf[2048];
    int length = -1;
    if (udp.RecvFrom(buf, sizeof buf, &length) != 0) return "<error>";
    return std::string(buf, static_cast<size_t>(length));
}

TEST(Udp, WithoutASocketEveryOperationSaysSo) {
    UDP udp;
    EXPECT_EQ(udp.CreateClient(NetAddress(), 5000), UDP::kUnusableAddress);
    NetAddress zero;
    zero.SetIPv4(0);
    EXPECT_EQ(udp.CreateClient(zero, 5000), UDP::kUnusableAddress);
    EXPECT_FALSE(udp.IsOpen());
    char buf[16];
    int length = -1;
    EXPECT_EQ(udp.Sendto("x", 1), platform::WSAENOTCONN);
    EXPECT_EQ(udp.RecvFrom(buf, sizeof buf, &length), platform::WSAENOTCONN);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(udp.Poll(0, true, nullptr), UDP::kPollNoSocket);
    platform::WakeEvent ev;
    EXPECT_EQ(udp.Poll(0, false, &ev), UDP::kPollNoSocket);
    EXPECT_EQ(udp.PendingError(), platform::WSAENOTSOCK);
    EXPECT_EQ(udp.setBlocking(-1, -1), -1);
    EXPECT_EQ(udp.SetBufferSizes(32768, 32768), -1);
    EXPECT_EQ(udp.Close(), 0);

    // There is no Bluetooth datagram socket here.
    NetAddress bt;
    ASSERT_TRUE(bt.FromText("00:1A:7D:DA:71:13"));
    EXPECT_EQ(udp.CreateClient(bt, 3), platform::WSAEAFNOSUPPORT);
    EXPECT_FALSE(udp.IsOpen());
}

TEST(Udp, RoundTripOnLoopback) {
    Peer relay;
    UDP udp;
    ASSERT_EQ(udp.CreateClient(Loopback(), relay.port), 0);
    ASSERT_EQ(udp.setBlocking(-1, -1), 0);
    ASSERT_EQ(udp.SetBufferSizes(32768, 32768), 0);
    int size = 0;
    platform::GetBufferSize(udp.socket(), platform::BufferKind::Receive, &size);
    EXPECT_EQ(size, 32768);

    char buf[64];
    int length = -1;
    EXPECT_EQ(udp.RecvFrom(buf, sizeof buf, &length), 0);  // nothing waiting
    EXPECT_EQ(length, 0);
    EXPECT_EQ(udp.Poll(0, false, nullptr), 0);
    EXPECT_EQ(udp.Poll(0, true, nullptr), UDP::kPollWritable);

    ASSERT_EQ(udp.Sendto("ping", 4), 0);
    uint16_t from = 0;
    EXPECT_EQ(relay.Recv(&from), "ping");
    relay.SendTo(from, "pong");
    ASSERT_TRUE(WaitReadable(udp));
    EXPECT_EQ(Receive(udp), "pong");

    // A datagram longer than the buffer is reported, not silently cut.
    relay.SendTo(from, std::string(100, 'x'));
    ASSERT_TRUE(WaitReadable(udp));
    EXPECT_EQ(udp.RecvFrom(buf, 10, &length), platform::WSAEMSGSIZE);
    EXPECT_EQ(udp.PendingError(), 0);
    EXPECT_EQ(udp.Close(), 0);
    EXPECT_FALSE(udp.IsOpen());
}

TEST(Udp, DatagramsFromAnyoneButTheRemoteAreDropped) {
    Peer relay, intruder;
    UDP udp;
    ASSERT_EQ(udp.CreateClient(Loopback(), relay.port), 0);
    ASSERT_EQ(udp.Sendto("hello", 5), 0);
    uint16_t port = 0;
    ASSERT_EQ(relay.Recv(&port), "hello");

    intruder.SendTo(port, "forged");
    ASSERT_TRUE(WaitReadable(udp));
    EXPECT_EQ(Receive(udp), "");  // dropped, nothing else waits

    intruder.SendTo(port, "forged again");
    relay.SendTo(port, "genuine");
    std::string got;
    for (int i = 0; i < 10 && got.empty(); ++i) {
        WaitReadable(udp);
        got = Receive(udp);
    }
    EXPECT_EQ(got, "genuine");
}

TEST(Udp, SetBlockingSwitchesModeAndTimeouts) {
    Peer relay;
    UDP udp;
    ASSERT_EQ(udp.CreateClient(Loopback(), relay.port), 0);
    const platform::SocketHandle s = udp.socket();
    int send = -1, recv = -1;
    platform::GetTimeoutMs(s, platform::BufferKind::Receive, &recv);
    EXPECT_GT(recv, 0);  // 1 ms as created, rounded up to the kernel's clock tick
    EXPECT_EQ(platform::IsNonBlocking(s), 1);

    ASSERT_EQ(udp.setBlocking(-1, -1), 0);
    platform::GetTimeoutMs(s, platform::BufferKind::Send, &send);
    platform::GetTimeoutMs(s, platform::BufferKind::Receive, &recv);
    EXPECT_EQ(platform::IsNonBlocking(s), 1);
    EXPECT_EQ(send, 0);
    EXPECT_EQ(recv, 0);

    ASSERT_EQ(udp.setBlocking(0, 500), 0);
    platform::GetTimeoutMs(s, platform::BufferKind::Send, &send);
    platform::GetTimeoutMs(s, platform::BufferKind::Receive, &recv);
    EXPECT_EQ(platform::IsNonBlocking(s), 0);
    EXPECT_EQ(send, 0);
    EXPECT_EQ(recv, 500);
}

TEST(Udp, PollWakesOnTheEventOrADatagram) {
    using Clock = std::chrono::steady_clock;
    Peer relay;
    UDP udp;
    ASSERT_EQ(udp.CreateClient(Loopback(), relay.port), 0);
    platform::WakeEvent ev;

    // Set before the wait: not lost, and consumed by the poll.
    ev.Set();
    EXPECT_EQ(udp.Poll(60000, false, &ev), 0);
    EXPECT_FALSE(ev.IsSet());

    auto start = Clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ev.Set();
    });
    EXPECT_EQ(udp.Poll(60000, false, &ev), 0);
    setter.join();
    auto woke = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(woke.count(), 30000) << "the poll ran into its time-out";
    EXPECT_FALSE(ev.IsSet());

    ASSERT_EQ(udp.Sendto("hi", 2), 0);
    uint16_t port = 0;
    ASSERT_EQ(relay.Recv(&port), "hi");
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        relay.SendTo(port, "reply");
    });
    EXPECT_EQ(udp.Poll(60000, false, &ev), UDP::kPollReadable);
    sender.join();
    EXPECT_EQ(Receive(udp), "reply");
}

}  // namespace
