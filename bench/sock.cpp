// SOCK throughput on loopback, each figure beside raw send()/recv() on the same socket.
//
// Both sides do the same work on the same connection: the same pieces, the same total, the same
// peer thread on the far end, and the timed part ends when the far end holds every byte. The
// socket buffers of both ends are fixed before the first run (at the largest size SOCK itself
// asks for), so neither the kernel's auto-tuning nor SOCK's own growth changes them between
// repetitions.
#include "world/transport/Sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchKit.h"
#include "platform/Clock.h"

namespace {

// The far end's socket buffers: the largest size SOCK asks for on its own end.
constexpr int kPeerBuffer = TCP::kBufferMax;
// More rounds than the default: a loopback transfer is short, and the machine is shared.
constexpr int kRounds = 31;

// Busy jiffies of each CPU so far, from /proc/stat.
std::vector<long long> BusyJiffies() {
    std::vector<long long> busy;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream fields(line.substr(line.find(' ')));
        long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
        busy.push_back(user + nice + system + irq + softirq);
    }
    return busy;
}

// The two CPUs that did least other work over a short look, so that this program's two threads
// each keep one CPU to themselves: left to the scheduler, they sometimes share one and
// sometimes not, and a whole run's figures follow whichever happened.
std::pair<int, int> QuietCpus() {
    const std::vector<long long> before = BusyJiffies();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<long long> after = BusyJiffies();
    std::vector<int> order;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i)
        order.push_back(static_cast<int>(i));
    if (order.size() < 2) return {-1, -1};
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return after[a] - before[a] < after[b] - before[b]; });
    return {order[0], order[1]};
}

void PinTo(std::thread::native_handle_type thread, int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

int g_peerCpu = -1;  // where the far end's thread runs

class BenchSock : public SOCK {
public:
    uint64_t received = 0;
    void OnData(int64_t now) override {
        received += static_cast<uint64_t>(m_recvBufLen);
        RemoveFromBuf(m_recvBufLen, now);
    }
};

// Reads (discards) everything arriving on fd until the connection closes; blocking reads.
struct Sink {
    int fd;
    std::atomic<uint64_t> bytes{0};
    std::thread thread;
    explicit Sink(int f) : fd(f), thread([this] { Run(); }) {
        PinTo(thread.native_handle(), g_peerCpu);
    }
    void Run() {
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            bytes += static_cast<uint64_t>(n);
        }
    }
    void WaitFor(uint64_t n) const {
        while (bytes.load() < n)
            std::this_thread::yield();
    }
};

// A blocking send of all bytes: the kernel holds the caller while the buffer is full.
void BlockingSend(int fd, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

void SetBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// A side whose set-up (a change of the socket's mode) stays outside the clock.
template <typename Prepare, typename Work>
benchkit::Side Prepared(std::string label, Prepare prepare, Work work) {
    return benchkit::Side{std::move(label), [prepare, work]() mutable {
                              prepare();
                              return benchkit::Seconds(work);
                          }};
}

void SendBench(BenchSock& sock, Sink& sink, size_t size, uint64_t total) {
    std::vector<char> piece(size, 'x');
    const int fd = sock.tcp().m_socket;
    // SOCK queues what the socket does not take at once; the caller pumps it while more than
    // one 64 KB send's worth (and never more than 200 entries) waits, as a sender that wants
    // throughput would. Unbounded, the queue would grow far past the socket buffer and the
    // figure would measure cache misses on the queued copies. Before each pump it waits until
    // the socket can take more, as the blocking send() of the raw side waits in the kernel:
    // a side that spins while the other sleeps measures the machine's load, not the code.
    auto pump = [&] {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        sock.Process(platform::WallSeconds());
    };
    constexpr uint64_t kQueueBytes = 65536;
    constexpr size_t kQueueEntries = 200;
    const double mb = static_cast<double>(total) / 1e6;
    benchkit::Compare("sock: send " + std::to_string(total / 1000000) + " MB in " +
                          std::to_string(size) + "-byte pieces",
                      Prepared(
                          "SOCK::Send + Process", [fd] { SetBlocking(fd, false); },
                          [&] {
                              const uint64_t base = sink.bytes.load();
                              for (uint64_t sent = 0; sent < total; sent += size) {
                                  if (sock.Send(piece.data(), static_cast<int>(size)) != 0)
                                      std::abort();
                                  for (;;) {
                                      const SOCK::QueueFigures q = sock.QueueStats();
                                      if (q.bytes <= kQueueBytes && q.entries <= kQueueEntries)
                                          break;
                                      pump();
                                  }
                              }
                              while (sock.QueueLength() > 0)
                                  pump();
                              sink.WaitFor(base + total);
                          }),
                      Prepared(
                          "blocking send() on the same socket", [fd] { SetBlocking(fd, true); },
                          [&] {
                              const uint64_t base = sink.bytes.load();
                              for (uint64_t sent = 0; sent < total; sent += size)
                                  BlockingSend(fd, piece.data(), size);
                              sink.WaitFor(base + total);
                          }),
                      {"ms per MB", 1e3, mb}, kRounds);
    SetBlocking(fd, false);  // as SOCK left it
}

void ReceiveBench(BenchSock& sock, int peer, size_t size, uint64_t total) {
    std::vector<char> piece(size, 'y');
    auto feed = [&] {
        for (uint64_t sent = 0; sent < total; sent += size)
            BlockingSend(peer, piece.data(), size);
    };
    const int fd = sock.tcp().m_socket;
    const double mb = static_cast<double>(total) / 1e6;
    // The raw reader does what SOCK::Process does per read: a readiness test that does not
    // wait, then one recv() into a buffer as large as SOCK's receive buffer.
    std::vector<char> buf;
    benchkit::Compare("sock: receive " + std::to_string(total / 1000000) + " MB sent in " +
                          std::to_string(size) + "-byte pieces",
                      benchkit::Timed("SOCK::Process",
                                      [&] {
                                          std::thread feeder(feed);
                                          PinTo(feeder.native_handle(), g_peerCpu);
                                          const uint64_t base = sock.received;
                                          while (sock.received - base < total)
                                              sock.Process(platform::WallSeconds());
                                          feeder.join();
                                      }),
                      Prepared(
                          "poll(0) + recv() on the same socket",
                          [&] { buf.resize(static_cast<size_t>(sock.RecvBufSize())); },
                          [&] {
                              std::thread feeder(feed);
                              PinTo(feeder.native_handle(), g_peerCpu);
                              for (uint64_t got = 0; got < total;) {
                                  pollfd p{fd, POLLIN, 0};
                                  if (poll(&p, 1, 0) <= 0) continue;
                                  const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                                  if (n <= 0) continue;
                                  got += static_cast<uint64_t>(n);
                              }
                              feeder.join();
                          }),
                      {"ms per MB", 1e3, mb}, kRounds);
}

}  // namespace

int main() {
    const auto [ownCpu, peerCpu] = QuietCpus();
    PinTo(pthread_self(), ownCpu);
    g_peerCpu = peerCpu;
    std::printf("threads: this end on CPU %d, the far end on CPU %d\n", ownCpu, peerCpu);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Accepted sockets inherit these; fixed sizes also switch the kernel's auto-tuning off.
    setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &kPeerBuffer, sizeof kPeerBuffer);
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &kPeerBuffer, sizeof kPeerBuffer);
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
    // SOCK's own end at the top of its growth range from the start, so that no repetition
    // changes its buffers.
    sock.tcp()._set_sendbuf_size(TCP::kBufferMax);
    sock.tcp()._set_recvbuf_size(TCP::kBufferMax);
    std::printf("socket buffers: SOCK's end send %d, receive %d; far end %d each (bytes asked)\n",
                sock.tcp().m_sndBufSize, sock.tcp().m_rcvBufSize, kPeerBuffer);

    {
        Sink sink(peer);
        SendBench(sock, sink, 100, 4'000'000);
        SendBench(sock, sink, 65536, 128'000'000);
        shutdown(peer, SHUT_RD);  // ends the sink's blocking read
        sink.thread.join();
    }
    ReceiveBench(sock, peer, 100, 4'000'000);
    ReceiveBench(sock, peer, 65536, 128'000'000);
    sock.Disconnect();
    close(peer);
    close(listener);
    return 0;
}
