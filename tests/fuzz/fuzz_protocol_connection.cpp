// A protocol connection's receive path fed an arbitrary byte stream by a peer on 127.0.0.1:
// the socket's receive buffer, the receive cipher, the header checks, the inflation of blocks
// and the delivery of one message at a time.
//
// Input: one control byte, then the stream as the server means it. Control bit 0 keys the
// receive cipher (the stream is then enciphered on the way, as a keyed server sends it); bits 1-4
// give the size of the pieces the peer writes, 2^n bytes (at most 4096), so messages and headers
// arrive split at every place.
//
// Properties: the connection delivers exactly the messages that parsing the whole stream at once
// yields, in order, however it arrives, and breaks exactly where that parse meets a bad message;
// its buffers stay within their limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "world/transport/ProtocolConnection.h"
#include "world/transport/StreamCipher.h"

namespace {

// Deliveries compared at most; a block may inflate to very many small messages.
constexpr size_t kMaxDeliveries = 4000;
constexpr int64_t kNow = 1700000000;

struct Delivery {
    uint16_t type;
    uint16_t version;
    uint32_t total;
    size_t fields;
    bool operator==(const Delivery&) const = default;
};

Delivery Describe(const ProtocolMessage& m) {
    return {m.Type(), m.Version(), m.TotalLength(), m.Fields().size()};
}

// What parsing the whole stream at once yields: the messages, and whether it met a bad one.
std::vector<Delivery> Expected(const uint8_t* bytes, size_t size, bool* bad) {
    std::vector<Delivery> out;
    *bad = true;
    size_t pos = 0;
    for (;;) {
        if (out.size() >= kMaxDeliveries) return out;
        ProtocolMessage message;
        uint32_t total = 0;
        const HeaderCheck verdict = CheckMessageHeader(&message, bytes + pos, size - pos, &total);
        if (verdict == HEADER_INCOMPLETE) {
            *bad = false;
            return out;
        }
        if (verdict == HEADER_BAD) return out;
        if (verdict == HEADER_MESSAGE) {
            size_t used = 0;
            if (message.Unserialize(bytes + pos, size - pos, &used) != PARSE_OK) return out;
            out.push_back(Describe(message));
            pos += used;
            continue;
        }
        std::vector<uint8_t> inflated;
        if (!message.DecompressGrowing(&inflated, bytes + pos, total)) return out;
        size_t at = 0;
        do {
            ProtocolMessage inner;
            size_t used = 0;
            if (inner.Unserialize(inflated.data() + at, inflated.size() - at, &used) != PARSE_OK)
                return out;
            out.push_back(Describe(inner));
            at += used;
        } while (at < inflated.size() && out.size() < kMaxDeliveries);
        pos += total;
    }
}

class Connection final : public ProtocolConnection {
public:
    std::vector<Delivery> delivered;
    int connected = 0;

protected:
    void OnMessage(ProtocolMessage& message) override { delivered.push_back(Describe(message)); }
    void OnLog(const char*) override {}
    void OnConnectedStep() override { ++connected; }
    void OnDisconnected(int) override {}
};

int Listener(uint16_t* port) {
    static int fd = -1;
    static uint16_t bound = 0;
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        FUZZ_CHECK(listen(fd, 16) == 0);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        bound = ntohs(a.sin_port);
    }
    *port = bound;
    return fd;
}

// A socket that closes with a reset, so the thousands of connections a run makes leave no
// TIME_WAIT behind.
void ResetOnClose(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int Unread(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

// Pumps as the owner's drain would, until the connection has read everything it can and has
// nothing left to deliver.
void Pump(Connection& conn) {
    for (int idle = 0; idle < 3 && conn.delivered.size() < kMaxDeliveries;) {
        const size_t before = conn.delivered.size();
        FUZZ_CHECK(conn.Process(kNow) == 0);
        FUZZ_CHECK(conn.RecvBufSize() <= SOCK::kRecvBufMax);
        FUZZ_CHECK(conn.inflateCapacity() <= MAX_INFLATED_LENGTH);
        const bool more =
            conn.parsePending() || (!conn.broken() && Unread(conn.tcp().m_socket) > 0);
        idle = (conn.delivered.size() == before && !more) ? idle + 1 : 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const uint8_t control = input.Byte();
    const bool keyed = control & 1;
    const size_t piece = size_t{1} << std::min((control >> 1) & 15, 12);
    const std::vector<uint8_t> plain = input.Rest();

    bool bad = false;
    const std::vector<Delivery> expected = Expected(plain.data(), plain.size(), &bad);

    uint16_t port = 0;
    const int listener = Listener(&port);
    Connection conn;
    FUZZ_CHECK(conn.Connect(htonl(INADDR_LOOPBACK), port) == 0);
    pollfd waiting{listener, POLLIN, 0};
    FUZZ_CHECK(poll(&waiting, 1, 2000) == 1);
    const int peer = accept(listener, nullptr, nullptr);
    FUZZ_CHECK(peer >= 0);
    for (int i = 0; i < 1000 && conn.state() != SOCK_CONNECTED; ++i)
        conn.Process(kNow);
    FUZZ_CHECK(conn.state() == SOCK_CONNECTED && conn.connected == 1);

    std::vector<uint8_t> wire = plain;
    if (keyed) {
        const uint8_t secret[32] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
        conn.recvCipher().SetKey(secret, sizeof secret);
        StreamCipher server;
        server.SetKey(secret, sizeof secret);
        if (!wire.empty()) server.Encrypt(wire.data(), static_cast<int32_t>(wire.size()), true);
    }
    for (size_t at = 0; at < wire.size(); at += piece) {
        const size_t n = std::min(piece, wire.size() - at);
        FUZZ_CHECK(send(peer, wire.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
        Pump(conn);
    }
    Pump(conn);

    const size_t compared = std::min(conn.delivered.size(), expected.size());
    FUZZ_CHECK(
        std::equal(conn.delivered.begin(), conn.delivered.begin() + compared, expected.begin()));
    if (expected.size() < kMaxDeliveries && conn.delivered.size() < kMaxDeliveries) {
        FUZZ_CHECK(conn.delivered.size() == expected.size());
        FUZZ_CHECK(conn.broken() == bad);
    }

    ResetOnClose(peer);
    ResetOnClose(conn.tcp().m_socket);
    close(peer);
    return 0;
}
