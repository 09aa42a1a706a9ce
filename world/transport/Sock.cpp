#include "world/transport/Sock.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "world/transport/NetAddress.h"

using platform::kInvalidSocket;
using platform::SocketHandle;

std::recursive_mutex g_resolverLock;

std::string AddressToText(uint32_t address) {
    NetAddress a;
    a.SetIPv4(address);
    return a.ToTextBounded();
}

// ---- FdSet ----

void FdSet::Add(SocketHandle s) {
    if (s == kInvalidSocket || Contains(s) || m_count >= kMaxSockets) return;
    m_sockets[m_count++] = s;
    if (m_highest == kInvalidSocket || s > m_highest) m_highest = s;
}

bool FdSet::Contains(SocketHandle s) const {
    return std::find(m_sockets, m_sockets + m_count, s) != m_sockets + m_count;
}

void FdSet::Clear() {
    m_count = 0;
    m_highest = kInvalidSocket;
}

int FdSet::CopyOut(platform::PollEntry* out, int capacity, short events) const {
    int n = std::min(m_count, capacity);
    for (int i = 0; i < n; ++i)
        out[i] = {m_sockets[i], events, 0};
    return n;
}

// ---- TCP ----

TCP::~TCP() {
    if (m_socket != kInvalidSocket) platform::CloseSocket(m_socket);
}

int TCP::Connect(uint32_t address, uint16_t port) {
    m_socket = platform::OpenSocket(platform::kFamilyInet, false);
    if (m_socket == kInvalidSocket) {
        int code = platform::LastSocketError();
        LogError("%s [%d]", "TCP::Connect::socket", code);
        return code;
    }
    auto fail = [this](const char* what, int code) {
        LogError("%s [%d]", what, code);
        platform::CloseSocket(m_socket);
        m_socket = kInvalidSocket;
        return code;
    };
    if (int code = platform::SetNonBlocking(m_socket, true))
        return fail("TCP::Connect::ioctlsocket1", code);
    // TCP fast open is not used on this platform.
    int code = platform::ConnectIPv4(m_socket, address, port);
    if (code != 0 && code != platform::WSAEWOULDBLOCK && code != platform::WSAEINPROGRESS)
        return fail("TCP::Connect::connect", code);
    // The socket stays non-blocking: a send that does not fit goes to the queue rather
    // than holding the caller (and whatever lock it holds) until the peer reads.
    m_sndBufSize = 0;
    m_rcvBufSize = 0;
    _set_sendbuf_size(kBufferStep);
    _set_recvbuf_size(kBufferStep);
    return 0;
}

int TCP::SendBufferRequest(int length) {
    int64_t want = (static_cast<int64_t>(length) / kBufferStep + 1) * kBufferStep;
    return static_cast<int>(std::clamp<int64_t>(want, kBufferMin, kBufferMax));
}

int TCP::Send(const void* bytes, int length, int* sent) {
    *sent = 0;
    if (length > m_sndBufSize) {
        m_sndBufSize = 0;
        _set_sendbuf_size(SendBufferRequest(length));
    }
    ++m_sendCalls;
    size_t done = 0;
    int code = platform::SendSome(m_socket, bytes, static_cast<size_t>(length), &done);
    if (code == 0) {
        *sent = static_cast<int>(done);
        return *sent == length ? 0 : platform::WSAEWOULDBLOCK;
    }
    switch (code) {
        case 11:
        case platform::WSAEINTR:
        case platform::WSAEWOULDBLOCK:
        case platform::WSAEMSGSIZE:
        case platform::WSAENOBUFS:
            return platform::WSAEWOULDBLOCK;
        default:
            return code;
    }
}

int TCP::Recv(void* buffer, int size, int* received) {
    *received = 0;
    size_t done = 0;
    int code = platform::RecvSome(m_socket, buffer, static_cast<size_t>(size), &done);
    if (code == 0) {
        *received = static_cast<int>(done);
        if (m_rcvBufSize > 0 &&
            static_cast<int64_t>(done) * 3 > static_cast<int64_t>(m_rcvBufSize) * 2)
            _set_recvbuf_size(kBufferStep);
        return 0;
    }
    if (code == 11 || code == platform::WSAEINTR || code == platform::WSAEWOULDBLOCK)
        return platform::WSAEWOULDBLOCK;
    return code;
}

int TCP::Close() {
    if (m_socket == kInvalidSocket) return platform::WSAENOTSOCK;
    platform::SetBufferSize(m_socket, platform::BufferKind::Send, kBufferMin);
    platform::SetBufferSize(m_socket, platform::BufferKind::Receive, kBufferMin);
    m_sndBufSize = kBufferMin;
    m_rcvBufSize = kBufferMin;
    int code = platform::CloseSocket(m_socket);
    m_socket = kInvalidSocket;
    return code;
}

int TCP::PendingError() const {
    return platform::PendingError(m_socket);
}

int TCP::SetNoDelay(bool on) {
    if (m_socket == kInvalidSocket) return platform::WSAENOTSOCK;
    return platform::SetNoDelay(m_socket, on);
}

int TCP::SetBufferSize(platform::BufferKind kind, int step, int* record, const char* setFailure,
                       const char* getFailure) {
    if (m_socket == kInvalidSocket) return *record;
    int wanted = std::clamp(*record + step, kBufferMin, kBufferMax);
    int current = 0;
    bool known = platform::GetBufferSize(m_socket, kind, &current) == 0;
    if (*record == 0 || !known || current < wanted) {
        if (int code = platform::SetBufferSize(m_socket, kind, wanted)) {
            LogError("%s [%d]", setFailure, code);
            return *record;
        }
    }
    int inForce = 0;
    if (int code = platform::GetBufferSize(m_socket, kind, &inForce)) {
        LogError("%s [%d]", getFailure, code);
        return *record;
    }
    *record = inForce;
    return inForce;
}

int TCP::_set_recvbuf_size(int step) {
    return SetBufferSize(platform::BufferKind::Receive, step, &m_rcvBufSize,
                         "TCP::_set_recvbuf_size: setsockopt to SO_RCVBUF failed",
                         "TCP::_set_recvbuf_size: getsockopt to SO_RCVBUF failed");
}

int TCP::_set_sendbuf_size(int step) {
    return SetBufferSize(platform::BufferKind::Send, step, &m_sndBufSize,
                         "TCP::_set_sendbuf_size setsockopt to SO_SNDBUF failed",
                         "TCP::_set_sendbuf_size getsockopt to SO_SNDBUF failed");
}

int TCP::_select_impl(const FdSet* readSet, const FdSet* writeSet, long micros, bool* readable,
                      bool* writable) {
    if (readable) *readable = false;
    if (writable) *writable = false;
    platform::PollEntry entries[2 * FdSet::kMaxSockets];
    int reads = readSet ? readSet->CopyOut(entries, FdSet::kMaxSockets, platform::kPollIn) : 0;
    int writes =
        writeSet ? writeSet->CopyOut(entries + reads, FdSet::kMaxSockets, platform::kPollOut) : 0;
    int n = platform::PollSockets(entries, static_cast<size_t>(reads + writes),
                                  static_cast<int>(micros / 1000));
    int code = n < 0 ? platform::LastSocketError() : 0;
    for (int i = 0; n > 0 && i < reads + writes; ++i) {
        short ev = entries[i].revents;
        if (ev & platform::kPollNval) {
            platform::SetLastSocketError(platform::WSAENOTSOCK);
            code = platform::WSAENOTSOCK;
        }
        // Errors and hang-ups count as ready: the recv() or send() then reports them.
        bool ready = ev & (entries[i].events | platform::kPollErr | platform::kPollHup);
        if (ready && i < reads && readable) *readable = true;
        if (ready && i >= reads && writable) *writable = true;
    }
    if (code != 0) {
        if (code == platform::WSAEINTR)
            LogError("TCP::_select_impl: failed with EINTR");
        else
            LogError("TCP::_select_impl: failed");
    }
    return code;
}

void TCP::Log(int, const char* text) {
    platform::DebugOutput(text);
}

void TCP::LogError(const char* format, ...) {
    int code = platform::LastSocketError();
    char text[1384];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[1700];
    const char* system = code != 0 ? platform::SocketErrorText(code) : nullptr;
    if (system)
        std::snprintf(line, sizeof line, "%s [%d] : %s", text, code, system);
    else
        std::snprintf(line, sizeof line, "%s [%d]", text, code);
    Log(code, line);
}

// ---- SOCK ----

SOCK::SOCK()
    : m_recvBuf(new uint8_t[kRecvBufInitial]()),
      m_recvBufSize(kRecvBufInitial),
      m_coalesceBuf(new uint8_t[kCoalesceSize]) {}

SOCK::~SOCK() {
    Disconnect();
}

void SOCK::OnData(int64_t) {}
void SOCK::OnError(int code) {
    OnClose(code);
}
void SOCK::OnClose(int) {}
void SOCK::OnConnected() {}
void SOCK::Log(int, const char* text) {
    platform::DebugOutput(text);
}

size_t SOCK::QueueLength() const {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    return m_sendQueue.size();
}

SOCK::QueueFigures SOCK::QueueStats() const {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    return QueueFigures{m_sendQueue.size(), m_sendQueueBytes};
}

int SOCK::RecvBufSize() const {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    return m_recvBufSize;
}

int SOCK::RecvBufLen() const {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    return m_recvBufLen;
}

std::string SOCK::RemoteAddressText() const {
    return AddressToText(m_remoteAddress);
}

void SOCK::FreeQueue() {
    m_sendQueue.clear();
    m_sendQueueBytes = 0;
}

int SOCK::Connect(uint32_t address, uint16_t port) {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    Disconnect();
    m_state = SOCK_CONNECT_STARTING;
    m_remotePort = port;
    int code = m_tcp.Connect(address, port);
    if (code != 0) {
        m_state = SOCK_IDLE;
        return code;
    }
    m_readSet.Clear();
    m_readSet.Add(m_tcp.m_socket);
    m_writeSet.Clear();
    m_writeSet.Add(m_tcp.m_socket);
    m_remoteAddress = address;
    m_state = SOCK_CONNECTING;
    return 0;
}

int SOCK::Disconnect() {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    FreeQueue();
    m_broken = false;
    if (m_state == SOCK_DISCONNECTED) {
        m_recvBufLen = 0;
        return 0;
    }
    int code = 0;
    if (m_tcp.m_socket != kInvalidSocket) code = m_tcp.Close();
    m_readSet.Clear();
    m_writeSet.Clear();
    m_recvBufLen = 0;
    m_recvBufDeadline = 0;
    m_state = SOCK_DISCONNECTED;
    RemoveFromBuf(0, platform::WallSeconds());
    return code;
}

void SOCK::CloseWithError(int code, std::unique_lock<std::recursive_mutex>* held) {
    m_recvBufLen = 0;
    FreeQueue();
    if (m_state == SOCK_FAILED) return;
    m_state = SOCK_FAILED;
    if (held) held->unlock();
    OnError(code);
}

int SOCK::Send(const void* bytes, int length) {
    std::unique_lock<std::recursive_mutex> lock(m_sockLock);
    if (m_state != SOCK_CONNECTED || m_broken) {
        FreeQueue();
        return platform::WSAENOTCONN;
    }
    if (bytes == nullptr || length <= 0) return 0;
    if (m_sendQueue.empty()) {
        bool writable = false;
        if (m_tcp._select_impl(nullptr, &m_writeSet, 0, nullptr, &writable) == 0 && writable) {
            int sent = 0;
            int code = m_tcp.Send(bytes, length, &sent);
            if (code == 0) return 0;
            if (code == platform::WSAEWOULDBLOCK)
                return sendQueued(static_cast<const uint8_t*>(bytes) + sent, length - sent);
            CloseWithError(code, &lock);
            return code;
        }
    }
    return sendQueued(bytes, length);
}

int SOCK::sendQueued(const void* bytes, int length) {
    std::unique_lock<std::recursive_mutex> lock(m_sockLock);
    if (m_state != SOCK_CONNECTED || m_broken) {
        FreeQueue();
        return -1;
    }
    if (bytes == nullptr || length <= 0) return 0;
    if (m_sendQueue.size() > kMaxQueue / 2) {
        if (int code = FlushQueue(platform::WallSeconds())) return code;
    }
    if (m_sendQueue.size() > kMaxQueue) {
        m_tcp.LogError("sock sendQueued max queue length (size=%d max=%d) exceeded.",
                       static_cast<int>(m_sendQueue.size()), kMaxQueue);
        CloseWithError(-2, &lock);
        return -2;
    }
    SendBuffer entry;
    entry.data.reset(new uint8_t[length]);
    std::memcpy(entry.data.get(), bytes, static_cast<size_t>(length));
    entry.length = static_cast<uint32_t>(length);
    m_sendQueue.push_back(std::move(entry));
    m_sendQueueBytes += static_cast<uint64_t>(length);
    return 0;
}

int SOCK::FlushQueue(int64_t) {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (m_state != SOCK_CONNECTED || m_broken || m_sendQueue.empty()) return 0;
        bool writable = false;
        int code = m_tcp._select_impl(nullptr, &m_writeSet, 0, nullptr, &writable);
        if (code == platform::WSAEINTR) return 0;
        if (code == 0 && !writable) continue;

        bool partial = false;
        int sendError = 0;
        if (code == 0) {
            int sent = 0;
            uint32_t length;
            if (m_sendQueue.size() == 1 || m_sendQueue.front().length >= kCoalesceSize) {
                SendBuffer& first = m_sendQueue.front();
                length = first.length;
                code = m_tcp.Send(first.bytes(), static_cast<int>(length), &sent);
                if (code == 0) {
                    m_sendQueueBytes -= length;
                    m_sendQueue.pop_front();
                } else if (code == platform::WSAEWOULDBLOCK && sent >= 0 &&
                           static_cast<uint32_t>(sent) < length) {
                    first.offset += static_cast<uint32_t>(sent);
                    first.length -= static_cast<uint32_t>(sent);
                    m_sendQueueBytes -= static_cast<uint32_t>(sent);
                    partial = true;
                }
            } else {
                // Join small entries: at most half of the queue, under 64 KB in all.
                const size_t count = m_sendQueue.size();
                size_t taken = 0;
                length = 0;
                do {
                    const SendBuffer& e = m_sendQueue[taken];
                    std::memcpy(m_coalesceBuf.get() + length, e.bytes(), e.length);
                    length += e.length;
                    ++taken;
                } while (taken < count - taken &&
                         length + m_sendQueue[taken].length < static_cast<uint32_t>(kCoalesceSize));
                m_sendQueue.erase(m_sendQueue.begin(), m_sendQueue.begin() + taken);
                m_sendQueueBytes -= length;
                code = m_tcp.Send(m_coalesceBuf.get(), static_cast<int>(length), &sent);
                if (code == platform::WSAEWOULDBLOCK && sent >= 0 &&
                    static_cast<uint32_t>(sent) < length) {
                    SendBuffer rest;
                    rest.length = length - static_cast<uint32_t>(sent);
                    rest.data.reset(new uint8_t[rest.length]);
                    std::memcpy(rest.data.get(), m_coalesceBuf.get() + sent, rest.length);
                    m_sendQueueBytes += rest.length;
                    m_sendQueue.push_front(std::move(rest));
                    partial = true;
                }
            }
            if (partial) break;  // the socket is full
            if (code == 0) continue;
            if (code != platform::WSAEWOULDBLOCK) sendError = code;
        }

        int pending = m_tcp.PendingError();
        // Linux hands a connection's error to the failing send and leaves SO_ERROR 0.
        if (pending == 0) pending = sendError;
        if (pending != 0) {
            CloseWithError(pending, nullptr);
            return pending;
        }
        platform::SetLastSocketError(0);
    }
    return 0;
}

int SOCK::Receive(int64_t now) {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    if (m_state != SOCK_CONNECTED || m_broken) return 0;
    if (m_recvBufSize - m_recvBufLen < 1024) RemoveFromBuf(0, now);
    int space = m_recvBufSize - m_recvBufLen;
    if (space <= 10) return 0;
    bool readable = false;
    int code = m_tcp._select_impl(&m_readSet, nullptr, 0, &readable, nullptr);
    if (code != 0) return code == platform::WSAEINTR ? 0 : code;
    if (!readable) return 0;
    int got = 0;
    code = m_tcp.Recv(m_recvBuf.get() + m_recvBufLen, space, &got);
    if (code == 0 && got > 0) {
        m_recvBufLen += got;
        m_totalReceived += static_cast<uint32_t>(got);
        OnData(now);
        return 0;
    }
    if (code == 0) code = platform::WSAECONNRESET;  // the peer closed
    CloseWithError(code, nullptr);
    return code;
}

void SOCK::RemoveFromBuf(int count, int64_t now) {
    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    if (m_recvBufLen > 0 && count != 0) {
        if (count > m_recvBufLen || count < 0) {
            m_broken = true;
            m_tcp.LogError(
                "SOCK::RemoveFromBuf: removed %d bytes from recv-buff (3 total %d, len %d)", count,
                m_recvBufSize, m_recvBufLen);
            int dropped = m_recvBufLen;
            m_recvBufLen = 0;
            m_tcp.LogError(
                "SOCK::RemoveFromBuf: ERROR removed %d (==%d ?) bytes from recv-buff (total %d, "
                "len %d)",
                dropped, count, m_recvBufSize, 0);
        } else {
            m_recvBufLen -= count;
            std::memmove(m_recvBuf.get(), m_recvBuf.get() + count,
                         static_cast<size_t>(m_recvBufLen));
        }
        if (m_recvBufLen > 0) m_recvBufDeadline = now + kShrinkDelaySeconds;
    }

    const int recorded = m_tcp.m_rcvBufSize;
    if (m_recvBufSize < kRecvBufMax &&
        (m_recvBufSize - m_recvBufLen < kRecvBufStep || recorded > m_recvBufSize)) {
        int size = recorded > m_recvBufSize ? recorded : m_recvBufSize + kRecvBufStep;
        size = std::min(size, kRecvBufMax);
        uint8_t* grown = new (std::nothrow) uint8_t[size]();
        if (grown == nullptr) {
            m_tcp.LogError(
                "SOCK::RemoveFromBuf: ERROR receive buff (upscale) failed to allocate memory");
            return;
        }
        std::memcpy(grown, m_recvBuf.get(), static_cast<size_t>(m_recvBufLen));
        m_recvBuf.reset(grown);
        m_recvBufSize = size;
        m_recvBufDeadline = now + kShrinkDelaySeconds;
    } else if (m_recvBufLen == 0 && m_recvBufSize != kRecvBufInitial && now > m_recvBufDeadline) {
        m_recvBufDeadline = now + kShrinkDelaySeconds;
        if (m_recvBufSize > recorded) {
            uint8_t* small = new (std::nothrow) uint8_t[kRecvBufInitial]();
            if (small == nullptr) {
                m_tcp.LogError("SOCK::RemoveFromBuf: receive buff (downscale) alloc error!");
                return;
            }
            m_recvBuf.reset(small);
            m_recvBufSize = kRecvBufInitial;
        }
    }
}

int SOCK::Process(int64_t now) {
    const int32_t state = m_state;
    if (state == SOCK_IDLE) return platform::WSAENOTSOCK;
    if (state == SOCK_FAILED) return platform::WSAESHUTDOWN;

    std::lock_guard<std::recursive_mutex> lock(m_sockLock);
    if (m_state == SOCK_CONNECTING) {
        bool writable = false;
        int code = m_tcp._select_impl(nullptr, &m_writeSet, 0, nullptr, &writable);
        if (code != 0 && code != platform::WSAEINTR) return code;
        if (code == 0 && writable) {
            // Linux also reports a failed connect as writable: SO_ERROR tells them apart,
            // and a refused connect fails here at once.
            if (int error = m_tcp.PendingError()) {
                CloseWithError(error, nullptr);
                return error;
            }
            m_state = SOCK_CONNECTED;
            OnConnected();
        }
    }
    if (m_state != SOCK_CONNECTED || m_broken) return 0;

    uint32_t before = m_totalReceived;
    int code = Receive(now);
    for (int i = 0; code == 0 && i < 10; ++i) {
        bool more = m_totalReceived != before || m_recvBufSize - m_recvBufLen < 2048;
        if (!more) break;
        before = m_totalReceived;
        code = Receive(now);
    }
    if (code != 0) return code;
    return FlushQueue(now);
}
