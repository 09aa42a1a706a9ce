#pragma once
// The voice transport's datagram endpoint: one non-blocking UDP socket with a fixed
// remote (the voice relay), polled, read and written by one thread; it has no lock.
#include <cstdint>

#include "platform/Net.h"
#include "world/transport/NetAddress.h"

class UDP {
public:
    // UDP::Poll flags.
    static constexpr int kPollReadable = 0x100;
    static constexpr int kPollWritable = 0x200;
    static constexpr int kPollError = 0x1000;     // error, hang-up or invalid socket
    static constexpr int kPollNoSocket = 0x2000;  // no socket, or the poll failed
    static constexpr int kUnusableAddress = 101;
    // Longest single wait when the wake event could not be made.
    static constexpr int kBrokenWakeSliceMs = 20;

    UDP() = default;
    ~UDP();
    UDP(const UDP&) = delete;
    UDP& operator=(const UDP&) = delete;

    // Makes the socket for a remote; 0, kUnusableAddress for an empty address or an
    // unknown family, or the socket error.
    int CreateClient(const NetAddress& address, uint16_t port);
    // Non-blocking when both are negative, blocking otherwise; then the send and
    // receive time-outs (negative ones as 0). 0, -1 without a socket, or the error.
    int setBlocking(int sendTimeoutMs, int recvTimeoutMs);
    // SO_SNDBUF and SO_RCVBUF; -1 without a socket.
    int SetBufferSizes(int sendBytes, int recvBytes);
    // Readiness flags. With a wake event the wait (at most timeoutMs) also ends when
    // the event is set, and a set event is reset before returning.
    int Poll(int timeoutMs, bool wantWrite, platform::WakeEvent* wake);
    // One datagram into buffer; 0 with *length 0 when nothing waits. Datagrams whose
    // sender is not the fixed remote are dropped.
    int RecvFrom(void* buffer, int size, int* length);
    // Sends to the fixed remote; 0 (nothing sent) when the remote is empty or the
    // port 0; WSAENOTCONN without a socket.
    int Sendto(const void* bytes, int length);
    int PendingError() const;
    int Close();

    bool IsOpen() const { return m_socket != platform::kInvalidSocket; }
    platform::SocketHandle socket() const { return m_socket; }

    NetworkContext m_networkContext;
    platform::SocketHandle m_socket = platform::kInvalidSocket;
    NetAddress m_remote;
    uint16_t m_port = 0;

private:
    bool FromRemote(const platform::DatagramPeer& peer) const;
};
