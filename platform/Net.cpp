/*
 * Wraps the platform's socket calls in a small API whose error codes are the WSAE names. Each
 * failure maps errno through a table and stores the result in a per-thread last error that
 * LastSocketError reads. Sends and receives retry when a signal interrupts them, and every poll
 * goes through PollRestarting so a signal does not shorten a wait. WakeEvent wraps an eventfd
 * counter that WaitSocketOrEvent polls beside a socket, so another thread can end a wait early.
 * Address helpers convert between text, lookups and raw network-order bytes.
 */
#include "platform/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/DebugOutput.h"

namespace platform {
namespace {

// Kept per thread, so one thread's failure never replaces what another is about to read.
thread_local int t_lastError = 0;

struct ErrnoPair {
    int err;
    int code;
};

// The first row for a code is the errno its text is taken from.
const ErrnoPair kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // Writing to a connection the peer has closed.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Stores the mapped errno as the last socket error and returns it.
int Fail() {
    t_lastError = MapErrno(errno);
    return t_lastError;
}

// Records a code chosen here rather than one taken from errno.
int Fail(int code) {
    t_lastError = code;
    return code;
}

// -1 for any family other than these two.
int NativeFamily(int family) {
    switch (family) {
        case kFamilyInet:
            return AF_INET;
        case kFamilyInet6:
            return AF_INET6;
        default:
            return -1;
    }
}

int OptionName(BufferKind kind, bool timeout) {
    if (timeout) return kind == BufferKind::Send ? SO_SNDTIMEO : SO_RCVTIMEO;
    return kind == BufferKind::Send ? SO_SNDBUF : SO_RCVBUF;
}

int SetIntOption(SocketHandle s, int level, int name, int value) {
    if (setsockopt(s, level, name, &value, sizeof value) != 0) return Fail();
    return 0;
}

}  // namespace

// The first row matching errno wins. An errno missing from the table passes through unchanged, so
// callers may see raw errno values.
int MapErrno(int err) {
    for (const auto& row : kErrnoTable)
        if (row.err == err) return row.code;
    return err;
}

// The reverse lookup, also first match: WSAEACCES gives EACCES, not EPERM. An unknown code gives
// 0.
int ErrnoFor(int code) {
    for (const auto& row : kErrnoTable)
        if (row.code == code) return row.err;
    return 0;
}

const char* SocketErrorText(int code) {
    int err = ErrnoFor(code);
    if (err == 0) return nullptr;
    return strerrordesc_np(err);
}

int LastSocketError() {
    return t_lastError;
}
void SetLastSocketError(int code) {
    t_lastError = code;
}

// Linux sockets need no process-wide setup, so this always succeeds and NetCleanup does nothing.
bool NetStartup() {
    return true;
}
void NetCleanup() {}

SocketHandle OpenSocket(int family, bool datagram) {
    int native = NativeFamily(family);
    if (native < 0) {
        Fail(WSAEAFNOSUPPORT);
        return kInvalidSocket;
    }
    // SOCK_CLOEXEC keeps the socket out of programs this process executes.
    int s = socket(native, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                   datagram ? IPPROTO_UDP : IPPROTO_TCP);
    if (s < 0) {
        Fail();
        return kInvalidSocket;
    }
    return s;
}

int CloseSocket(SocketHandle s) {
    if (s == kInvalidSocket) return Fail(WSAENOTSOCK);
    // The descriptor is gone even when close() reports an error.
    if (close(s) != 0) return Fail();
    return 0;
}

int SetNonBlocking(SocketHandle s, bool on) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) return Fail();
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(s, F_SETFL, flags) != 0) return Fail();
    return 0;
}

int IsNonBlocking(SocketHandle s) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) {
        Fail();
        return -1;
    }
    return (flags & O_NONBLOCK) ? 1 : 0;
}

int ConnectIPv4(SocketHandle s, uint32_t address, uint16_t port) {
    // A zero address is refused before connect; address is already in network byte order.
    if (address == 0) return Fail(WSAEADDRNOTAVAIL);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fail();
    return 0;
}

int SendSome(SocketHandle s, const void* data, size_t length, size_t* done) {
    *done = 0;
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE (mapped to WSAECONNRESET) instead of
    // SIGPIPE. MSG_DONTWAIT makes this call non-blocking whatever the socket's mode. A signal
    // restarts the send, and *done may be less than length.
    do {
        n = send(s, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail();
    *done = static_cast<size_t>(n);
    return 0;
}

int RecvSome(SocketHandle s, void* buffer, size_t size, size_t* done) {
    *done = 0;
    ssize_t n;
    // Non-blocking per call, like SendSome. Success with *done 0 means the peer closed the
    // connection in order.
    do {
        n = recv(s, buffer, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail();
    *done = static_cast<size_t>(n);
    return 0;
}

int SendTo(SocketHandle s, const void* data, size_t length, const DatagramPeer& to, size_t* sent) {
    *sent = 0;
    sockaddr_storage ss{};
    socklen_t len;
    // The address bytes are copied raw, so they must already be in network order: 4 bytes for
    // IPv4, 16 for IPv6.
    if (to.family == kFamilyInet) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(to.port);
        std::memcpy(&sa->sin_addr, to.address, 4);
        len = sizeof *sa;
    } else if (to.family == kFamilyInet6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(to.port);
        std::memcpy(&sa->sin6_addr, to.address, 16);
        len = sizeof *sa;
    } else {
        return Fail(WSAEAFNOSUPPORT);
    }
    ssize_t n;
    // Unlike SendSome, this may block when the socket is in blocking mode.
    do {
        n = sendto(s, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail();
    *sent = static_cast<size_t>(n);
    return 0;
}

int RecvFrom(SocketHandle s, void* buffer, size_t size, size_t* received, DatagramPeer* from) {
    *received = 0;
    *from = DatagramPeer{};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n;
    // MSG_TRUNC makes recvfrom return the datagram's real length even when it does not fit, which
    // the check below relies on.
    do {
        n = recvfrom(s, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail();
    // The sender is filled in before the size check, so a truncated datagram still reports who
    // sent it; any other family leaves *from zeroed.
    if (ss.ss_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
        from->family = kFamilyInet;
        from->port = ntohs(sa->sin_port);
        std::memcpy(from->address, &sa->sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
        from->family = kFamilyInet6;
        from->port = ntohs(sa->sin6_port);
        std::memcpy(from->address, &sa->sin6_addr, 16);
    }
    // Example: a 1500-byte datagram read into 1024 bytes gives *received 1024 and WSAEMSGSIZE, and
    // the other 476 bytes are lost.
    if (static_cast<size_t>(n) > size) {
        *received = size;
        return Fail(WSAEMSGSIZE);
    }
    *received = static_cast<size_t>(n);
    return 0;
}

int PendingError(SocketHandle s) {
    if (s == kInvalidSocket) return Fail(WSAENOTSOCK);
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call returns 0. The result is mapped but not
    // stored as the last error.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail();
    return MapErrno(err);
}

int SetBufferSize(SocketHandle s, BufferKind kind, int bytes) {
    return SetIntOption(s, SOL_SOCKET, OptionName(kind, false), bytes);
}

int GetBufferSize(SocketHandle s, BufferKind kind, int* bytes) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(s, SOL_SOCKET, OptionName(kind, false), &value, &len) != 0) return Fail();
    *bytes = value / 2;
    return 0;
}

int SetTimeoutMs(SocketHandle s, BufferKind kind, int ms) {
    // A negative value becomes 0, which on a Linux socket means no time-out at all. Example: 1500
    // ms becomes 1 s and 500000 µs.
    if (ms < 0) ms = 0;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(s, SOL_SOCKET, OptionName(kind, true), &tv, sizeof tv) != 0) return Fail();
    return 0;
}

int GetTimeoutMs(SocketHandle s, BufferKind kind, int* ms) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(s, SOL_SOCKET, OptionName(kind, true), &tv, &len) != 0) return Fail();
    *ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return 0;
}

int SetNoDelay(SocketHandle s, bool on) {
    return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, on);
}

int SetTimeToLive(SocketHandle s, int ttl) {
    return SetIntOption(s, IPPROTO_IP, IP_TTL, ttl);
}

int SetDontFragment(SocketHandle s, bool on) {
    // IP_PMTUDISC_DO sets the don't-fragment bit; IP_PMTUDISC_WANT lets the kernel fragment when
    // the path needs it.
    return SetIntOption(s, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT);
}

namespace {

int64_t MonotonicNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic, so a change of wall-clock time neither stretches nor cuts a restarted wait.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll() that a signal does not cut short: an interrupted wait goes on for the time it had
// left (a negative time-out waits for ever, as poll's does).
int PollRestarting(pollfd* fds, nfds_t count, int timeoutMs) {
    // A time-out of 0 or less needs no deadline: 0 polls once, and a negative value waits for
    // ever.
    const int64_t deadline = timeoutMs > 0 ? MonotonicNowMs() + timeoutMs : 0;
    for (;;) {
        int n = poll(fds, count, timeoutMs);
        if (n >= 0 || errno != EINTR) return n;
        // Uses the time left, never below 0, so a wait past its deadline makes one last
        // non-blocking poll.
        if (timeoutMs > 0)
            timeoutMs = static_cast<int>(std::max<int64_t>(deadline - MonotonicNowMs(), 0));
    }
}

}  // namespace

int PollSockets(PollEntry* entries, size_t count, int timeoutMs) {
    // The kPoll values equal poll's bits, so events and revents pass through unchanged.
    static_assert(kPollIn == POLLIN && kPollOut == POLLOUT && kPollErr == POLLERR &&
                  kPollHup == POLLHUP && kPollNval == POLLNVAL);
    pollfd fds[64];
    // Counts beyond the fixed 64 slots are refused with WSAEINVAL before any wait.
    if (count > 64) {
        Fail(WSAEINVAL);
        return -1;
    }
    for (size_t i = 0; i < count; ++i)
        fds[i] = {entries[i].socket, entries[i].events, 0};
    int n = PollRestarting(fds, count, timeoutMs);
    if (n < 0) {
        Fail();
        return -1;
    }
    for (size_t i = 0; i < count; ++i)
        entries[i].revents = fds[i].revents;
    return n;
}

// A non-blocking eventfd counter starting at 0; "set" means non-zero.
WakeEvent::WakeEvent() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // Without the descriptor nothing can wake a waiter early; owners test the event and
    // fall back to short waits.
    if (m_fd < 0) DebugPrintf("WakeEvent: eventfd failed [%d]", MapErrno(errno));
}

WakeEvent::~WakeEvent() {
    if (m_fd >= 0) close(m_fd);
}

void WakeEvent::Set() {
    if (m_fd < 0) return;
    // Each Set adds 1 to the counter, and one Reset clears any number of Sets.
    uint64_t one = 1;
    // A full counter (EAGAIN) is still set.
    ssize_t n = write(m_fd, &one, sizeof one);
    (void)n;
}

void WakeEvent::Reset() {
    if (m_fd < 0) return;
    uint64_t value;
    // Reading returns the whole counter and sets it to 0. When it is already 0, the non-blocking
    // read just fails.
    ssize_t n = read(m_fd, &value, sizeof value);
    (void)n;
}

bool WakeEvent::IsSet() const {
    return Wait(0);
}

bool WakeEvent::Wait(int timeoutMs) const {
    if (m_fd < 0) return false;  // could never be set: waiting for ever would hang
    pollfd fd{m_fd, POLLIN, 0};
    // Readable means the counter is non-zero. Waiting does not clear it, so a set event stays set
    // until Reset.
    const int n = PollRestarting(&fd, 1, timeoutMs);
    return n > 0 && (fd.revents & POLLIN);
}

int WaitSocketOrEvent(SocketHandle s, short events, const WakeEvent& event, int timeoutMs) {
    // The event is listed first, so its result is read from fds[0].
    pollfd fds[2] = {{event.handle(), POLLIN, 0}, {s, events, 0}};
    const int n = PollRestarting(fds, 2, timeoutMs);
    if (n < 0) {
        Fail();
        return -1;
    }
    // Returns 1 whenever the event is set, even if the socket is also ready. 0 means the socket is
    // ready or time ran out, and the caller must test the socket itself.
    return (fds[0].revents & POLLIN) ? 1 : 0;
}

uint32_t InetAddr(const char* text) {
    // The result is in network byte order; text that does not parse gives INADDR_NONE.
    return inet_addr(text);
}

bool LookupHostIPv4(const char* name, uint32_t* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // Only the first IPv4 result is used, in network byte order; *address is untouched on failure.
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return true;
}

int LookupNumericHost(const char* name, uint8_t address[16]) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    // AI_NUMERICHOST accepts only address text and makes no name lookup. Returns 0 on failure,
    // otherwise kFamilyInet or kFamilyInet6 with 4 or 16 bytes written into address.
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
    int family = 0;
    std::memset(address, 0, 16);
    if (result->ai_family == AF_INET) {
        family = kFamilyInet;
        std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr, 4);
    } else if (result->ai_family == AF_INET6) {
        family = kFamilyInet6;
        std::memcpy(address, &reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr,
                    16);
    }
    freeaddrinfo(result);
    return family;
}

bool AddressFromSystemText(int family, const char* text, uint8_t* address) {
    int native = NativeFamily(family);
    if (native < 0 || text == nullptr) return false;
    // inet_pton returns 1 only on success; address must hold 4 bytes for IPv4 and 16 for IPv6.
    return inet_pton(native, text, address) == 1;
}

bool AddressToSystemText(int family, const uint8_t* address, char* out, size_t capacity) {
    int native = NativeFamily(family);
    if (native < 0) return false;
    // Fails when out is too small for the text and its terminator.
    return inet_ntop(native, address, out, static_cast<socklen_t>(capacity)) != nullptr;
}

}  // namespace platform
