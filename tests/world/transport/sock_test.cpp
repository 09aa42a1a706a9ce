#include "world/transport/Sock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "platform/DebugOutput.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The server end: a listening socket on 127.0.0.1 and a free port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // peerRcvBuf: receive buffer of the accepted sockets (0 leaves the default).
    explicit Listener(int peerRcvBuf = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peerRcvBuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &peerRcvBuf, sizeof peerRcvBuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd, 128);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
    int Accept() const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A port nobody listens on.
uint16_t ClosedPort() {
    Listener l;
    return l.port;
}

void SendAll(int fd, const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return v;
}

// Reads everything a peer socket gets on a thread of its own.
class Drain {
public:
    explicit Drain(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~Drain() {
        m_stop = true;
        m_thread.join();
    }
    size_t Size() const { return m_size.load(); }
    bool WaitFor(size_t n) const {
        auto end = Clock::now() + std::chrono::seconds(20);
        while (m_size.load() < n && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_size.load() >= n;
    }
    // Only after WaitFor.
    const std::vector<uint8_t>& Data() const { return m_data; }

private:
    void Run() {
        uint8_t buf[65536];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 1) <= 0) continue;
            ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            m_data.insert(m_data.end(), buf, buf + n);
            m_size += static_cast<size_t>(n);
        }
    }
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_size{0};
    std::vector<uint8_t> m_data;
    std::thread m_thread;
};

// The connection under test, recording its notifications. With `consumeAt` set, OnData
// consumes the buffer once that many bytes are in it (a whole message, as framing does).
class TestSock : public SOCK {
public:
    using SOCK::FlushQueue;
    using SOCK::sendQueued;

    int connected = 0;
    std::vector<int> errors;
    int consumeAt = 1;  // 0: never consume
    std::vector<uint8_t> received;

    void OnData(int64_t now) override {
        if (consumeAt == 0 || m_recvBufLen < consumeAt) return;
        received.insert(received.end(), m_recvBuf.get(), m_recvBuf.get() + m_recvBufLen);
        RemoveFromBuf(m_recvBufLen, now);
    }
    void OnError(int code) override { errors.push_back(code); }
    void OnConnected() override { ++connected; }

    int RecordedRcvBuf() const { return m_tcp.m_rcvBufSize; }
    int RecordedSndBuf() const { return m_tcp.m_sndBufSize; }
    uint64_t SendCalls() const { return m_tcp.m_sendCalls; }

    // Pumps (really waiting between passes) until `done` or 5 s; returns the last result.
    int PumpUntil(const std::function<bool(int)>& done) {
        auto end = Clock::now() + std::chrono::seconds(5);
        int rc = 0;
        while (Clock::now() < end) {
            rc = Process(platform::WallSeconds());
            if (done(rc)) return rc;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return rc;
    }
    bool PumpUntilConnected() {
        PumpUntil([this](int) { return state() == SOCK_CONNECTED; });
        return state() == SOCK_CONNECTED;
    }
};

// Connects `s` to the listener; returns the server's end of the connection.
int ConnectTo(TestSock& s, const Listener& l) {
    if (s.Connect(kLoopback, l.port) != 0) return -1;
    int peer = l.Accept();
    if (!s.PumpUntilConnected()) {
        close(peer);
        return -1;
    }
    return peer;
}

// A connection already established with an in-test peer.
class ConnectedSock : public ::testing::Test {
protected:
    void SetUp() override {
        peer = ConnectTo(s, l);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
    }
    Listener l;
    TestSock s;
    int peer = -1;
};

TEST(Sock, NewConnectionIsIdleWithTheSmallBuffer) {
    TestSock s;
    EXPECT_EQ(s.state(), SOCK_IDLE);
    EXPECT_EQ(s.RecvBufSize(), 32768);
    EXPECT_EQ(s.Process(platform::WallSeconds()), platform::WSAENOTSOCK);
    EXPECT_EQ(s.Send("x", 1), platform::WSAENOTCONN);
    EXPECT_EQ(s.Disconnect(), 0);
    EXPECT_EQ(s.state(), SOCK_DISCONNECTED);
    EXPECT_EQ(s.Process(platform::WallSeconds()), 0);
}

TEST(Sock, ConnectThenPeerCloseIsReportedOnce) {
    Listener l;
    TestSock s;
    ASSERT_EQ(s.Connect(kLoopback, l.port), 0);
    EXPECT_EQ(s.state(), SOCK_CONNECTING);
    EXPECT_EQ(s.RemoteAddressText(), "127.0.0.1");
    // Sending before the connect completes is refused.
    EXPECT_EQ(s.Send("early", 5), platform::WSAENOTCONN);

    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(s.PumpUntilConnected());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s.Process(platform::WallSeconds()), 0);
    EXPECT_EQ(s.connected, 1);

    SendAll(peer, Pattern(1000, 1));
    s.PumpUntil([&](int) { return s.received.size() >= 1000; });
    EXPECT_EQ(s.received, Pattern(1000, 1));
    ASSERT_EQ(s.Send("abc", 3), 0);
    char buf[8];
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 3);

    close(peer);
    EXPECT_EQ(s.PumpUntil([](int rc) { return rc != 0; }), platform::WSAECONNRESET);
    EXPECT_EQ(s.state(), SOCK_FAILED);
    EXPECT_EQ(s.RecvBufLen(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.Process(platform::WallSeconds()), platform::WSAESHUTDOWN);
    EXPECT_EQ(s.errors, std::vector<int>{platform::WSAECONNRESET});
    EXPECT_EQ(s.Send("x", 1), platform::WSAENOTCONN);

    EXPECT_EQ(s.Disconnect(), 0);
    EXPECT_EQ(s.state(), SOCK_DISCONNECTED);
    EXPECT_EQ(s.connected, 1);
}

TEST(Sock, FailedConnectsFailAtOnce) {
    {
        // Refused: reported by the connect itself or by the next passes, never left
        // waiting for the owner's time-out.
        TestSock s;
        int rc = s.Connect(kLoopback, ClosedPort());
        if (rc == 0) {
            rc = s.PumpUntil([](int r) { return r != 0; });
            EXPECT_EQ(s.state(), SOCK_FAILED);
            EXPECT_EQ(s.errors, std::vector<int>{platform::WSAECONNREFUSED});
            EXPECT_EQ(s.Process(platform::WallSeconds()), platform::WSAESHUTDOWN);
        } else {
            EXPECT_EQ(s.state(), SOCK_IDLE);
        }
        EXPECT_EQ(rc, platform::WSAECONNREFUSED);
        EXPECT_EQ(s.connected, 0);
    }
    {
        // 0.0.0.0, what an unresolved name gives, is not the local host.
        Listener l;
        platform::DebugCapture log;
        TestSock s;
        EXPECT_EQ(s.Connect(0, l.port), platform::WSAEADDRNOTAVAIL);
        EXPECT_EQ(s.state(), SOCK_IDLE);
        EXPECT_TRUE(log.Contains("TCP::Connect::connect [10049] [10049] : ")) << log.Text();
    }
}

TEST_F(ConnectedSock, BufferSizingOnConnectAndDisconnect) {
    // 128 KB asked for each socket buffer, read back as set.
    EXPECT_EQ(s.RecordedRcvBuf(), 131072);
    EXPECT_EQ(s.RecordedSndBuf(), 131072);
    EXPECT_EQ(s.RecvBufSize(), 32768);
    s.RemoveFromBuf(0, platform::WallSeconds());
    EXPECT_EQ(s.RecvBufSize(), 131072);  // straight to the socket's size
    s.Disconnect();
    EXPECT_EQ(s.RecvBufSize(), 32768);  // the closed socket recorded 32768

    struct Row {
        int length, asked;
    };
    for (Row r : {Row{1, 131072}, Row{131071, 131072}, Row{131072, 262144}, Row{200000, 262144},
                  Row{400000, 327680}, Row{0x7FFFFFFF, 327680}})
        EXPECT_EQ(TCP::SendBufferRequest(r.length), r.asked) << r.length;
}

TEST(Sock, QueueOverflowAgainstAPeerThatNeverReads) {
    Listener l(4096);
    TestSock s;
    int peer = ConnectTo(s, l);
    ASSERT_GE(peer, 0);
    // Fill the socket: sends never wait, the rest goes to the queue.
    const std::vector<uint8_t> big(65536, 0x5A);
    for (int i = 0; i < 1000 && s.QueueLength() == 0; ++i)
        ASSERT_EQ(s.Send(big.data(), static_cast<int>(big.size())), 0);
    ASSERT_EQ(s.QueueLength(), 1u);

    while (s.QueueLength() < 513)
        ASSERT_EQ(s.Send("0123456789", 10), 0);
    EXPECT_EQ(s.state(), SOCK_CONNECTED);
    EXPECT_TRUE(s.errors.empty());

    platform::DebugCapture log;
    EXPECT_EQ(s.Send("0123456789", 10), -2);
    EXPECT_TRUE(log.Contains("sock sendQueued max queue length (size=513 max=512) exceeded."))
        << log.Text();
    EXPECT_EQ(s.errors, std::vector<int>{-2});
    EXPECT_EQ(s.state(), SOCK_FAILED);
    EXPECT_EQ(s.QueueLength(), 0u);
    EXPECT_EQ(s.QueueStats().bytes, 0u) << "a freed queue counts nothing";
    EXPECT_EQ(s.sendQueued("x", 1), -1);
    close(peer);
}

// What the queue figures say is exactly what the kernel has not taken: a peer that stops
// reading gets the sent stream minus the queued bytes, and nothing more until the queue is
// flushed; queued, partly sent and joined entries all count.
TEST(Sock, QueueFiguresCountEveryUnsentByteAgainstAPeerThatDoesNotRead) {
    Listener l(4096);
    TestSock s;
    const int peer = ConnectTo(s, l);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(s.QueueStats().entries, 0u);
    EXPECT_EQ(s.QueueStats().bytes, 0u);

    // Sizes that leave partial sends, entries of 64 KB and more, and small ones to join.
    const int sizes[] = {100, 70000, 300, 25000, 1, 65536, 4000, 100, 100, 9000};
    std::vector<uint8_t> stream;
    uint32_t seed = 0;
    for (int round = 0; round < 40 && s.QueueLength() < 30; ++round) {
        for (int size : sizes) {
            const auto bytes = Pattern(static_cast<size_t>(size), ++seed);
            ASSERT_EQ(s.Send(bytes.data(), size), 0);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        // A flush now and then moves what fits and leaves a partly sent entry in front.
        ASSERT_EQ(s.FlushQueue(platform::WallSeconds()), 0);
    }
    const SOCK::QueueFigures full = s.QueueStats();
    ASSERT_GE(full.entries, 30u) << "the peer's window never filled";
    EXPECT_EQ(full.entries, s.QueueLength());
    ASSERT_LT(full.bytes, stream.size());

    auto readExactly = [&](size_t count) {
        std::vector<uint8_t> got;
        uint8_t buf[65536];
        while (got.size() < count) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            const ssize_t n = recv(peer, buf, std::min(sizeof buf, count - got.size()), 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    };
    const size_t taken = stream.size() - static_cast<size_t>(full.bytes);
    const auto head = readExactly(taken);
    ASSERT_EQ(head.size(), taken) << "fewer bytes reached the peer than the figures leave";
    EXPECT_TRUE(std::equal(head.begin(), head.end(), stream.begin()));
    pollfd quiet{peer, POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 200), 0) << "more reached the peer than the figures leave";
    EXPECT_EQ(s.QueueStats().bytes, full.bytes) << "nothing was flushed meanwhile";

    // The peer reads on; the figures fall to zero exactly as the queue empties.
    Drain drain(peer);
    uint64_t last = full.bytes;
    for (int i = 0; i < 20000 && s.QueueLength() > 0; ++i) {
        ASSERT_EQ(s.FlushQueue(platform::WallSeconds()), 0);
        const SOCK::QueueFigures now = s.QueueStats();
        ASSERT_LE(now.bytes, last);
        ASSERT_EQ(now.entries == 0, now.bytes == 0);
        last = now.bytes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(s.QueueStats().entries, 0u);
    EXPECT_EQ(s.QueueStats().bytes, 0u);
    ASSERT_TRUE(drain.WaitFor(full.bytes));
    std::vector<uint8_t> all = head;
    all.insert(all.end(), drain.Data().begin(), drain.Data().end());
    EXPECT_TRUE(all == stream);
    close(peer);
}

TEST_F(ConnectedSock, QueuedEntriesAreJoinedUpToHalfTheQueueAndUnder64K) {
    struct Row {
        std::vector<int> sizes;
        uint64_t sends;
    };
    const Row rows[] = {
        {{100, 100, 100}, 2},    // 200, then 100
        {{100, 70000, 100}, 3},  // the big entry always goes alone
        {{70000, 100}, 2},
        {{100, 100, 100, 100}, 3},        // 200, 100, 100
        {std::vector<int>(8, 100), 4},    // 400, 200, 100, 100
        {std::vector<int>(6, 25000), 4},  // 50000 (under 64 KB before half), 50000, 25000, 25000
        {{5}, 1},
    };
    Drain drain(peer);
    std::vector<uint8_t> expected;
    uint32_t seed = 0;
    for (const auto& row : rows) {
        for (int size : row.sizes) {
            auto bytes = Pattern(static_cast<size_t>(size), ++seed);
            ASSERT_EQ(s.sendQueued(bytes.data(), size), 0);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        const uint64_t before = s.SendCalls();
        for (int i = 0; i < 5000 && s.QueueLength() > 0; ++i) {
            ASSERT_EQ(s.FlushQueue(platform::WallSeconds()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(s.QueueLength(), 0u);
        EXPECT_EQ(s.SendCalls() - before, row.sends) << row.sizes.size() << " entries";
        ASSERT_TRUE(drain.WaitFor(expected.size()));
    }
    EXPECT_TRUE(drain.Data() == expected);
}

TEST_F(ConnectedSock, LargeMessageArrivesWholeAndTheBufferShrinksAfterIdleSeconds) {
    platform::ScopedFakeClock clock;

    // Bigger than any socket buffer the connection asks for, so the receive buffer has
    // to outgrow the socket's.
    const auto message = Pattern(340000, 9);
    s.consumeAt = static_cast<int>(message.size());
    std::thread sender([&] { SendAll(peer, message); });
    s.PumpUntil([&](int rc) { return rc != 0 || !s.received.empty(); });
    sender.join();
    ASSERT_EQ(s.received.size(), message.size());
    EXPECT_TRUE(s.received == message);
    const int grown = s.RecvBufSize();
    EXPECT_GE(grown, static_cast<int>(message.size()));
    EXPECT_LE(grown, SOCK::kRecvBufMax);
    EXPECT_GE(SOCK::kRecvBufMax, 393210 + 1024);

    auto smallMessage = [&] {
        s.received.clear();
        s.consumeAt = 10;
        SendAll(peer, Pattern(10, 3));
        s.PumpUntil([&](int) { return !s.received.empty(); });
        return s.received.size();
    };
    clock.AdvanceMs(5000);
    ASSERT_EQ(smallMessage(), 10u);
    EXPECT_EQ(s.RecvBufSize(), grown);  // emptied, but not 11 s yet
    clock.AdvanceMs(12000);
    ASSERT_EQ(smallMessage(), 10u);
    EXPECT_EQ(s.RecvBufSize(), 32768);
}

TEST_F(ConnectedSock, ImpossibleRemovalBreaksTheStreamUntilDisconnect) {
    s.consumeAt = 0;
    SendAll(peer, Pattern(10, 1));
    s.PumpUntil([&](int) { return s.RecvBufLen() == 10; });
    ASSERT_EQ(s.RecvBufLen(), 10);

    platform::DebugCapture log;
    s.RemoveFromBuf(20, platform::WallSeconds());
    EXPECT_TRUE(s.broken());
    EXPECT_EQ(s.RecvBufLen(), 0);
    EXPECT_TRUE(log.Contains("SOCK::RemoveFromBuf: removed 20 bytes from recv-buff (3 total "));
    EXPECT_TRUE(
        log.Contains("SOCK::RemoveFromBuf: ERROR removed 10 (==20 ?) bytes from recv-buff"));

    SendAll(peer, Pattern(10, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s.Process(platform::WallSeconds()), 0);
    EXPECT_EQ(s.RecvBufLen(), 0);
    EXPECT_EQ(s.Send("x", 1), platform::WSAENOTCONN);
    s.Disconnect();
    EXPECT_FALSE(s.broken());
}

TEST_F(ConnectedSock, SendingToAClosedPeerFailsWithoutSigpipe) {
    linger lg{1, 0};  // close with a reset
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int rc = 0;
    for (int i = 0; i < 100 && rc == 0; ++i)
        rc = s.Send("data", 4);
    EXPECT_EQ(rc, platform::WSAECONNRESET);
    EXPECT_EQ(s.errors, std::vector<int>{platform::WSAECONNRESET});
    EXPECT_EQ(s.Process(platform::WallSeconds()), platform::WSAESHUTDOWN);
}

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

TEST(Sock, ThousandConnectCloseCyclesLeakNoDescriptor) {
    Listener l;
    TestSock s;
    const size_t before = OpenDescriptors();
    for (int i = 0; i < 1000; ++i) {
        int peer = ConnectTo(s, l);
        ASSERT_GE(peer, 0) << i;
        EXPECT_EQ(s.Disconnect(), 0);
        close(peer);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(s.connected, 1000);
    EXPECT_TRUE(s.errors.empty());
}

// A text handed out stays its caller's, however many other texts are asked for meanwhile and
// from however many threads.
TEST(Sock, AddressTextIsTheCallersOwn) {
    const auto first = AddressToText(htonl(0x0A000001));
    for (uint32_t i = 2; i <= 40; ++i) AddressToText(htonl(0x0A000000 + i));
    std::vector<std::thread> others;
    for (int t = 0; t < 4; ++t)
        others.emplace_back([t] {
            for (uint32_t i = 0; i < 200; ++i) {
                const uint32_t v = 0xC0A80000u + static_cast<uint32_t>(t) * 256 + (i & 0xFF);
                const std::string text = AddressToText(htonl(v));
                EXPECT_EQ(text, "192.168." + std::to_string(t) + "." + std::to_string(i & 0xFF));
            }
        });
    for (auto& th : others) th.join();
    EXPECT_EQ(first, "10.0.0.1");
    EXPECT_EQ(AddressToText(htonl(0xFFFFFFFF)), "255.255.255.255");
}

// One thread sends while another pumps: the bytes arrive complete and in order.
TEST_F(ConnectedSock, SendAndPumpFromTwoThreads) {
    Drain drain(peer);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 2000; ++i) {
        auto piece = Pattern(static_cast<size_t>(50 + (i * 37) % 3000), static_cast<uint32_t>(i));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    std::atomic<bool> sent{false};
    std::thread pump([&] {
        while (!sent || s.QueueLength() > 0) {
            s.Process(platform::WallSeconds());
            std::this_thread::yield();
        }
    });
    size_t offset = 0;
    for (int i = 0; i < 2000; ++i) {
        int n = 50 + (i * 37) % 3000;
        while (s.QueueLength() > 200)
            std::this_thread::yield();
        ASSERT_EQ(s.Send(expected.data() + offset, n), 0);
        offset += static_cast<size_t>(n);
    }
    sent = true;
    pump.join();
    ASSERT_TRUE(drain.WaitFor(expected.size()));
    EXPECT_TRUE(drain.Data() == expected);
    EXPECT_TRUE(s.errors.empty());
}

}  // namespace
