#pragma once
// The polled TCP connection under every server connection: SOCK keeps the state, a
// receive buffer that grows and shrinks with the traffic and a queue of unsent bytes;
// its owner pumps it with SOCK::Process once per processing pass. TCP does the
// socket-level work and writes socket errors to the debug output.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Net.h"

enum SockState : int32_t {
    SOCK_IDLE = 0,
    SOCK_CONNECTING = 1,
    SOCK_CONNECTED = 2,
    SOCK_FAILED = 4,
    SOCK_DISCONNECTED = 6,
    SOCK_CONNECT_STARTING = 255,
};

// Name resolution; recursive because ResolveHostIPv4 holds it around ResolveHost.
extern std::recursive_mutex g_resolverLock;

// Dotted-decimal text of an IPv4 value (network order). Each caller
// owns its copy: a shared ring of static slots is overwritten by a seventeenth caller, or by
// another thread, while the first still reads it.
std::string AddressToText(uint32_t address);

// A set of at most 64 sockets, copied into poll entries for each readiness test.
class FdSet {
public:
    static constexpr int kMaxSockets = 64;
    // Ignores the invalid socket, sockets already present and a full set.
    void Add(platform::SocketHandle s);
    bool Contains(platform::SocketHandle s) const;
    void Clear();
    int Count() const { return m_count; }
    platform::SocketHandle Highest() const { return m_highest; }
    // Writes one entry per socket asking for `events`; returns how many.
    int CopyOut(platform::PollEntry* out, int capacity, short events) const;

private:
    platform::SocketHandle m_sockets[kMaxSockets] = {};
    int m_count = 0;
    platform::SocketHandle m_highest = platform::kInvalidSocket;
};

class TCP {
public:
    static constexpr int kBufferStep = 131072;
    static constexpr int kBufferMin = 32768;
    static constexpr int kBufferMax = 327680;

    TCP() = default;
    virtual ~TCP();
    TCP(const TCP&) = delete;
    TCP& operator=(const TCP&) = delete;

    // Creates a non-blocking IPv4 stream socket and starts connecting it; 0 or the
    // error (the socket is closed again on failure).
    int Connect(uint32_t address, uint16_t port);
    // 0 when all went; WSAEWOULDBLOCK with *sent < length when only part (or nothing)
    // went; else the error. Never waits.
    int Send(const void* bytes, int length, int* sent);
    // 0 with *received bytes (0: the peer closed), WSAEWOULDBLOCK, or the error.
    int Recv(void* buffer, int size, int* received);
    // Sets both socket buffers to 32768 bytes (recording that size) and closes.
    int Close();
    int PendingError() const;
    int SetNoDelay(bool on);

    // Ask for the recorded size plus step (clamped to 32768..327680) and record the
    // size in force; returns it.
    int _set_recvbuf_size(int step);
    int _set_sendbuf_size(int step);
    // The SO_SNDBUF size asked for before a send of `length` bytes that is longer than
    // the recorded size.
    static int SendBufferRequest(int length);

    // Readiness of the sockets in the sets, with a time-out in microseconds (0 here).
    // 0 or the error; *readable / *writable tell whether anything was ready.
    int _select_impl(const FdSet* readSet, const FdSet* writeSet, long micros, bool* readable,
                     bool* writable);

    // The debug output.
    virtual void Log(int code, const char* text);
    // Formats a line and appends the last socket error and its system text.
    void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    platform::SocketHandle m_socket = platform::kInvalidSocket;
    int m_sndBufSize = 0;      // SO_SNDBUF last read back, 0 when unknown
    int m_rcvBufSize = 0;      // SO_RCVBUF last read back, 0 when unknown
    uint64_t m_sendCalls = 0;  // send() calls made, for tests and figures

private:
    int SetBufferSize(platform::BufferKind kind, int step, int* record, const char* setFailure,
                      const char* getFailure);
};

// One queued piece of unsent bytes (always an own copy).
struct SendBuffer {
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;  // unsent bytes, starting at data + offset
    uint32_t offset = 0;
    const uint8_t* bytes() const { return data.get() + offset; }
};

class SOCK {
public:
    static constexpr int kRecvBufInitial = 32768;
    static constexpr int kRecvBufStep = 16384;
    // Holds the largest protocol message (393210 bytes) with room to spare.
    static constexpr int kRecvBufMax = 409600;
    static constexpr int kMaxQueue = 512;
    static constexpr int kCoalesceSize = 65536;
    static constexpr int64_t kShrinkDelaySeconds = 11;

    SOCK();
    virtual ~SOCK();
    SOCK(const SOCK&) = delete;
    SOCK& operator=(const SOCK&) = delete;

    // Disconnects, then starts a connect to an IPv4 address (network order); 0 when
    // started.
    int Connect(uint32_t address, uint16_t port);
    int Disconnect();
    // 0, a socket error, -1/-2 from the queue, or WSAENOTCONN when not connected.
    int Send(const void* bytes, int length);
    // The pump: connect completion, reads, queue flush. `now` is Unix seconds.
    int Process(int64_t now);
    // Consumes count bytes from the front of the receive buffer and lets it grow or
    // shrink (count 0 only resizes).
    void RemoveFromBuf(int count, int64_t now);
    std::string RemoteAddressText() const;

    int Receive(int64_t now);
    int sendQueued(const void* bytes, int length);
    int FlushQueue(int64_t now);

    // Notifications, implemented by the layers above. OnData and (from the receive
    // step and the flush) OnError come with m_sockLock held.
    virtual void OnData(int64_t now);
    virtual void OnError(int code);
    virtual void OnClose(int code);
    virtual void OnConnected();
    virtual void Log(int code, const char* text);

    int32_t state() const { return m_state.load(); }
    bool broken() const { return m_broken.load(); }
    size_t QueueLength() const;
    // Entries in the send queue and the sum of their unsent bytes.
    struct QueueFigures {
        size_t entries = 0;
        uint64_t bytes = 0;
    };
    QueueFigures QueueStats() const;
    int RecvBufSize() const;
    int RecvBufLen() const;
    TCP& tcp() { return m_tcp; }

protected:
    // Fails the connection: empties the receive buffer, frees the queue and, unless
    // it already failed, enters SOCK_FAILED and calls OnError. When `held` is given,
    // the lock is released before the notification.
    void CloseWithError(int code, std::unique_lock<std::recursive_mutex>* held);
    void FreeQueue();

    std::atomic<int32_t> m_state{SOCK_IDLE};
    std::atomic<bool> m_broken{false};
    uint32_t m_remoteAddress = 0;
    uint16_t m_remotePort = 0;
    FdSet m_readSet;
    FdSet m_writeSet;
    std::unique_ptr<uint8_t[]> m_recvBuf;
    int m_recvBufSize = 0;
    int m_recvBufLen = 0;
    int64_t m_recvBufDeadline = 0;
    uint32_t m_totalReceived = 0;
    std::deque<SendBuffer> m_sendQueue;
    uint64_t m_sendQueueBytes = 0;  // unsent bytes in m_sendQueue, kept with every change
    std::unique_ptr<uint8_t[]> m_coalesceBuf;
    mutable std::recursive_mutex m_sockLock;
    TCP m_tcp;
};
