#include "world/transport/Udp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// perror() with errno set to the socket error of the failed call.
void ReportFailure(const char* what, int code) {
    int err = platform::ErrnoFor(code);
    errno = err != 0 ? err : code;
    std::perror(what);
}

// Foreign datagrams dropped per RecvFrom before it gives up for this call.
constexpr int kMaxDroppedPerCall = 64;

}  // namespace

UDP::~UDP() {
    Close();
}

int UDP::CreateClient(const NetAddress& address, uint16_t port) {
    const int32_t family = address.Family();
    if (address.IsEmpty() ||
        (family != NetAddress::kFamilyIPv4 && family != NetAddress::kFamilyIPv6 &&
         family != NetAddress::kFamilyBluetooth))
        return kUnusableAddress;
    Close();  // a second create does not leak the first socket

    const int native = family == NetAddress::kFamilyIPv4   ? platform::kFamilyInet
                       : family == NetAddress::kFamilyIPv6 ? platform::kFamilyInet6
                                                           : platform::kFamilyBluetooth;
    platform::SocketHandle s = platform::OpenSocket(native, true);
    if (s == platform::kInvalidSocket) {
        int code = platform::LastSocketError();
        ReportFailure("UDP::CreateClient::socket", code);
        return code;
    }
    if (int code = platform::SetNonBlocking(s, true)) {
        ReportFailure("UDP::CreateClient::ioctlsocket1", code);
        platform::CloseSocket(s);
        return code;
    }
    platform::SetTimeoutMs(s, platform::BufferKind::Receive, 1);
    platform::SetTimeoutMs(s, platform::BufferKind::Send, 1);
    if (family == NetAddress::kFamilyIPv4) {
        platform::SetTimeToLive(s, 254);
        platform::SetDontFragment(s, true);
    }
    m_socket = s;
    m_remote = address;
    m_port = port;
    return 0;
}

int UDP::setBlocking(int sendTimeoutMs, int recvTimeoutMs) {
    if (m_socket == platform::kInvalidSocket) return -1;
    const bool nonBlocking = sendTimeoutMs < 0 && recvTimeoutMs < 0;
    if (int code = platform::SetNonBlocking(m_socket, nonBlocking)) {
        ReportFailure("UDP::setBlocking::ioctlsocket", code);
        return code;
    }
    if (int code = platform::SetTimeoutMs(m_socket, platform::BufferKind::Send,
                                          std::max(sendTimeoutMs, 0)))
        return code;
    return platform::SetTimeoutMs(m_socket, platform::BufferKind::Receive,
                                  std::max(recvTimeoutMs, 0));
}

int UDP::SetBufferSizes(int sendBytes, int recvBytes) {
    if (m_socket == platform::kInvalidSocket) return -1;
    if (int code = platform::SetBufferSize(m_socket, platform::BufferKind::Send, sendBytes))
        return code;
    return platform::SetBufferSize(m_socket, platform::BufferKind::Receive, recvBytes);
}

int UDP::Poll(int timeoutMs, bool wantWrite, platform::WakeEvent* wake) {
    if (m_socket == platform::kInvalidSocket) return kPollNoSocket;
    const short events = platform::kPollIn | (wantWrite ? platform::kPollOut : 0);
    // An event that could not be made never wakes the wait: poll in short slices instead,
    // so whoever set it is noticed soon.
    if (wake != nullptr && !*wake) {
        wake = nullptr;
        if (timeoutMs < 0 || timeoutMs > kBrokenWakeSliceMs) timeoutMs = kBrokenWakeSliceMs;
    }
    if (wake != nullptr) {
        // The socket's own readiness ends the wait as well as the event; a set event
        // is consumed here.
        if (platform::WaitSocketOrEvent(m_socket, events, *wake, timeoutMs) == 1) wake->Reset();
        timeoutMs = 0;
    }
    platform::PollEntry entry{m_socket, events, 0};
    if (platform::PollSockets(&entry, 1, timeoutMs) < 0) return kPollNoSocket;
    if (entry.revents & (platform::kPollErr | platform::kPollHup | platform::kPollNval))
        return kPollError;
    int flags = 0;
    if (entry.revents & platform::kPollIn) flags |= kPollReadable;
    if (entry.revents & platform::kPollOut) flags |= kPollWritable;
    return flags;
}

bool UDP::FromRemote(const platform::DatagramPeer& peer) const {
    if (m_remote.IsEmpty() || m_port == 0) return true;  // no fixed remote
    if (peer.port != m_port) return false;
    switch (m_remote.Family()) {
        case NetAddress::kFamilyIPv4:
            return peer.family == platform::kFamilyInet &&
                   std::memcmp(peer.address, m_remote.Bytes() + 12, 4) == 0;
        case NetAddress::kFamilyIPv6:
            return peer.family == platform::kFamilyInet6 &&
                   std::memcmp(peer.address, m_remote.Bytes(), 16) == 0;
        default:
            return false;
    }
}

int UDP::RecvFrom(void* buffer, int size, int* length) {
    if (length) *length = 0;
    if (m_socket == platform::kInvalidSocket) return platform::WSAENOTCONN;
    if (buffer == nullptr || size < 0 || length == nullptr) return platform::WSAEFAULT;
    for (int dropped = 0; dropped <= kMaxDroppedPerCall; ++dropped) {
        size_t got = 0;
        platform::DatagramPeer from;
        int code = platform::RecvFrom(m_socket, buffer, static_cast<size_t>(size), &got, &from);
        if (code == platform::WSAEWOULDBLOCK || code == platform::WSAETIMEDOUT) return 0;
        if (code != 0 && code != platform::WSAEMSGSIZE) return code;
        // Only the fixed remote may talk to this endpoint: anything else could forge
        // clock replies or voice.
        if (!FromRemote(from)) continue;
        if (code != 0) return code;
        *length = static_cast<int>(got);
        return 0;
    }
    return 0;
}

int UDP::Sendto(const void* bytes, int length) {
    if (m_socket == platform::kInvalidSocket) return platform::WSAENOTCONN;
    if (m_remote.IsEmpty() || m_port == 0) return 0;
    if (bytes == nullptr || length < 0) return platform::WSAEFAULT;
    platform::DatagramPeer to;
    to.port = m_port;
    if (m_remote.Family() == NetAddress::kFamilyIPv4) {
        to.family = platform::kFamilyInet;
        std::memcpy(to.address, m_remote.Bytes() + 12, 4);
    } else if (m_remote.Family() == NetAddress::kFamilyIPv6) {
        to.family = platform::kFamilyInet6;
        std::memcpy(to.address, m_remote.Bytes(), 16);
    } else {
        return platform::WSAEAFNOSUPPORT;
    }
    size_t sent = 0;
    return platform::SendTo(m_socket, bytes, static_cast<size_t>(length), to, &sent);
}

int UDP::PendingError() const {
    return platform::PendingError(m_socket);
}

int UDP::Close() {
    if (m_socket == platform::kInvalidSocket) return 0;
    int code = platform::CloseSocket(m_socket);
    m_socket = platform::kInvalidSocket;
    return code;
}
