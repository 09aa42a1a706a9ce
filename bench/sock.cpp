// SOCK throughput on loopback, each figure beside raw send()/recv() on the same socket.
#include "world/transport/Sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchKit.h"
#include "platform/Clock.h"

namespace {

class BenchSock : public SOCK {
public:
    uint64_t received = 0;
    void OnData(int64_t now) override {
        received += static_cast<uint64_t>(m_recvBufLen);
        RemoveFromBuf(m_recvBufLen, now);
    }
};

// Reads (discards) everything arriving on fd until stopped.
struct Sink {
    int fd;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Sink(int f) : fd(f), thread([this] { Run(); }) {}
    ~Sink() {
        stop = true;
        thread.join();
    }
    void Run() {
        std::vector<char> buf(1 << 20);
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            bytes += static_cast<uint64_t>(n);
        }
    }
    void WaitFor(uint64_t n) const {
        while (bytes.load() < n)
            std::this_thread::yield();
    }
};

void RawSend(int fd, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
}

void SendBench(BenchSock& sock, Sink& sink, size_t size, uint64_t total) {
    std::vector<char> piece(size, 'x');
    const int fd = sock.tcp().m_socket;
    const double mb = static_cast<double>(total) / 1e6;
    benchkit::Compare(
        "sock: send " + std::to_string(total / 1000000) + " MB in " + std::to_string(size) +
            "-byte pieces",
        benchkit::Timed("SOCK::Send + Process",
                        [&] {
                            const uint64_t base = sink.bytes.load();
                            for (uint64_t sent = 0; sent < total; sent += size) {
                                while (sock.QueueLength() > 200)
                                    sock.Process(platform::WallSeconds());
                                if (sock.Send(piece.data(), static_cast<int>(size)) != 0)
                                    std::abort();
                            }
                            while (sock.QueueLength() > 0)
                                sock.Process(platform::WallSeconds());
                            sink.WaitFor(base + total);
                        }),
        benchkit::Timed("send() on the same socket",
                        [&] {
                            const uint64_t base = sink.bytes.load();
                            for (uint64_t sent = 0; sent < total; sent += size)
                                RawSend(fd, piece.data(), size);
                            sink.WaitFor(base + total);
                        }),
        {"ms per MB", 1e3, mb});
}

void ReceiveBench(BenchSock& sock, int peer, size_t size, uint64_t total) {
    std::vector<char> piece(size, 'y');
    auto feed = [&] {
        for (uint64_t sent = 0; sent < total; sent += size)
            RawSend(peer, piece.data(), size);
    };
    const int fd = sock.tcp().m_socket;
    std::vector<char> buf(1 << 20);
    const double mb = static_cast<double>(total) / 1e6;
    benchkit::Compare("sock: receive " + std::to_string(total / 1000000) + " MB sent in " +
                          std::to_string(size) + "-byte pieces",
                      benchkit::Timed("SOCK::Process",
                                      [&] {
                                          std::thread feeder(feed);
                                          const uint64_t base = sock.received;
                                          while (sock.received - base < total)
                                              sock.Process(platform::WallSeconds());
                                          feeder.join();
                                      }),
                      benchkit::Timed("poll() + recv() on the same socket",
                                      [&] {
                                          std::thread feeder(feed);
                                          for (uint64_t got = 0; got < total;) {
                                              pollfd p{fd, POLLIN, 0};
                                              if (poll(&p, 1, 100) <= 0) continue;
                                              const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                                              if (n <= 0) break;
                                              got += static_cast<uint64_t>(n);
                                          }
                                          feeder.join();
                                      }),
                      {"ms per MB", 1e3, mb});
}

}  // namespace

int main() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listener, 1);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);

    BenchSock sock;
    if (sock.Connect(htonl(INADDR_LOOPBACK), ntohs(sa.sin_port)) != 0) return 1;
    int peer = accept(listener, nullptr, nullptr);
    while (sock.state() == SOCK_CONNECTING)
        sock.Process(platform::WallSeconds());
    if (sock.state() != SOCK_CONNECTED) return 1;
    sock.tcp().SetNoDelay(true);

    {
        Sink sink(peer);
        SendBench(sock, sink, 100, 4'000'000);
        SendBench(sock, sink, 65536, 128'000'000);
    }
    ReceiveBench(sock, peer, 100, 4'000'000);
    ReceiveBench(sock, peer, 65536, 128'000'000);
    sock.Disconnect();
    close(peer);
    close(listener);
    return 0;
}
