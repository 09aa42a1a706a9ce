#include "tests/support/RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

namespace {

// Waits until the socket is readable; false after the time-out.
bool WaitReadable(int s, int timeoutMs) {
    pollfd entry{s, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) > 0;
}

}  // namespace

RawPeer::RawPeer() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(s);
        return;
    }
    m_listener = s;
    m_port = ntohs(address.sin_port);
}

RawPeer::~RawPeer() {
    CloseConnection();
    if (m_listener >= 0) close(m_listener);
}

bool RawPeer::Accept(int timeoutMs) {
    CloseConnection();
    if (m_listener < 0 || !WaitReadable(m_listener, timeoutMs)) return false;
    m_connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    return m_connection >= 0;
}

bool RawPeer::Write(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t n = send(m_connection, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> RawPeer::Read(size_t count, int timeoutMs) {
    std::vector<uint8_t> out;
    out.reserve(count);
    uint8_t buffer[65536];
    while (out.size() < count && WaitReadable(m_connection, timeoutMs)) {
        size_t want = std::min(sizeof buffer, count - out.size());
        ssize_t n = recv(m_connection, buffer, want, 0);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

std::vector<uint8_t> RawPeer::ReadAvailable(int quietMs) {
    std::vector<uint8_t> out;
    uint8_t buffer[65536];
    while (WaitReadable(m_connection, quietMs)) {
        ssize_t n = recv(m_connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool RawPeer::PeerClosed(int timeoutMs) {
    uint8_t buffer[4096];
    while (WaitReadable(m_connection, timeoutMs)) {
        ssize_t n = recv(m_connection, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

void RawPeer::CloseConnection() {
    if (m_connection >= 0) close(m_connection);
    m_connection = -1;
}

}  // namespace testsupport
