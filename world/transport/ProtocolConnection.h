#pragma once
// A protocol connection turns the socket's byte stream into protocol messages: on the way out
// it serializes, compresses when that pays, enciphers and sends; on the way in it deciphers,
// judges headers, inflates and parses, and delivers one message at a time to its kind, which
// reports to the connection's owner. Four kinds exist, one per server a client talks to.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "world/transport/KeySession.h"
#include "world/transport/ProtocolMessage.h"
#include "world/transport/RelaySocket.h"
#include "world/transport/StreamCipher.h"

constexpr int32_t RC_SERIALIZE_FAILED = 415;

// Messages of at least this many serialized bytes are offered to zlib.
constexpr size_t COMPRESS_THRESHOLD = 240;
// The compression buffer's room beyond the plain message.
constexpr size_t COMPRESS_SLACK = 512;
// A decompression buffer larger than this is freed after the next plain message.
constexpr size_t INFLATE_KEEP_LIMIT = 8192;

// Drain limits: passes of ProtocolConnection::Process per drain.
constexpr int UNIVERSE_DRAIN_PASSES = 25;
constexpr int WORLD_DRAIN_PASSES = 100;
constexpr int XFER_DRAIN_PASSES = 25;
constexpr int VOIPCAST_DRAIN_PASSES = 100;
// A drain stops once fewer bytes than this are buffered and nothing is queued.
constexpr int DRAIN_IDLE_BYTES = 10;

// True for the message types that are never compressed: voice and sharing data (94), the
// relay's message (101), and 128, 129 and 192.
bool IsNeverCompressed(uint16_t type);

// The client instance: receives every connection's messages and state changes. A message is
// valid only during the call. The disconnect operations carry no reason: the owner reads the
// reason it stored in the connection.
class ConnectionOwner {
public:
    virtual void OnUniverseMessage(ProtocolMessage& message) = 0;
    virtual void OnUniverseConnected() = 0;
    virtual void OnUniverseDisconnected() = 0;
    virtual void OnWorldMessage(ProtocolMessage& message) = 0;
    virtual void OnWorldConnected() = 0;
    virtual void OnWorldDisconnected() = 0;
    virtual void OnXferMessage(ProtocolMessage& message) = 0;
    virtual void OnXferConnected() = 0;
    virtual void OnXferDisconnected() = 0;
    virtual void OnVoipcastMessage(ProtocolMessage& message) = 0;
    virtual void OnVoipcastConnected() = 0;
    virtual void OnVoipcastDisconnected() = 0;
    virtual void OnConnectionLog(const char* text) = 0;

protected:
    ~ConnectionOwner() = default;
};

class ProtocolConnection : public RelaySocket {
public:
    using RelaySocket::Log;

    ProtocolConnection();
    ~ProtocolConnection() override;

    // Clears the parse state and the decipher mark, sets the peer version to 1 and connects
    // (through the relay when one is set); 0 or the socket error.
    int Connect(uint32_t address, uint16_t port);
    // The same resets, frees the decompression buffer and closes the socket.
    int Disconnect();
    // 0 (also when not connected or broken: nothing is sent), a socket error, or
    // RC_SERIALIZE_FAILED.
    int SendMessage(const ProtocolMessage& message);
    // The pump: reads and sends (unless a decompressed block is being delivered), then
    // delivers one more buffered message; 0 or the socket error.
    int Process(int64_t now);
    // Consumes count bytes of the receive buffer; the decipher mark moves back with them.
    void Consume(int count, int64_t now);

    // The relay's answer (message 101), as the dispatcher hands it back: runs the connected
    // step, and so resets the ciphers, only on a connection that sent a relay request and is
    // not keyed yet. True when it did; elsewhere the message is ignored.
    bool OnRelayAnswer();

    // Received bytes (the SOCK notification, and the pump while more may be buffered):
    // delivers at most one message.
    void OnData(int64_t now) override;
    // Passes a line to the kind's log, holding the protocol lock.
    void Log(const char* text) final;

    StreamCipher& sendCipher() { return m_sendCipher; }
    StreamCipher& recvCipher() { return m_recvCipher; }
    // Both ciphers keyed.
    bool IsSecured() const { return m_sendCipher.isSet() && m_recvCipher.isSet(); }
    uint16_t peerVersion() const { return m_peerVersion; }
    uint16_t peerHeaderWord() const { return m_peerHeaderWord; }
    bool parsePending() const { return m_parsePending; }
    bool inflateActive() const { return m_inflateActive; }
    // Bytes the decompression buffer holds now (0 when freed).
    size_t inflateCapacity() const { return m_inflateBuf.capacity(); }
    uint32_t decipheredTo() const { return m_decipheredTo; }

protected:
    virtual void OnMessage(ProtocolMessage& message) = 0;
    virtual void OnLog(const char* text) = 0;

    // Resets the parse state and the decipher mark (the protocol lock is held).
    void ResetParseState();

    StreamCipher m_sendCipher;
    StreamCipher m_recvCipher;
    mutable std::recursive_mutex m_protocolLock;

private:
    // Takes the next message out of the decompressed block.
    bool TakeInflated(ProtocolMessage* message, int64_t now);
    void RaisePeerVersion(uint16_t version);
    void FreeInflateBuffer();
    // Bad header, or a block that could not be used: broken, logged, buffer dropped.
    void BreakOnBadStream(int64_t now);

    uint32_t m_decipheredTo = 0;
    uint16_t m_peerVersion = 1;
    uint16_t m_peerHeaderWord = 0;
    bool m_parsePending = false;
    bool m_inflateActive = false;
    uint32_t m_blockLength = 0;
    std::vector<uint8_t> m_inflateBuf;
    size_t m_inflateSize = 0;  // decompressed bytes in m_inflateBuf
    size_t m_inflateReadPos = 0;
    std::vector<uint8_t> m_sendBuf;      // serialized message
    std::vector<uint8_t> m_compressBuf;  // compressed block
};

// What the four kinds share: the owner, the key sessions, the session flag, the values the
// client instance keeps per connection, the connected and disconnected steps and the drain.
class OwnedConnection : public ProtocolConnection {
public:
    // Owner operations of one kind, by slot.
    struct OwnerSlots {
        void (ConnectionOwner::*message)(ProtocolMessage&);
        void (ConnectionOwner::*connected)();
        void (ConnectionOwner::*disconnected)();
    };

    void SetOwner(ConnectionOwner* owner) { m_owner = owner; }
    ConnectionOwner* owner() const { return m_owner; }

    // Clears the session flag, resets both ciphers and disconnects.
    int Disconnect();
    // Pumps with `now` (the owner's pass time) until a pass fails, or until fewer than 10
    // bytes are buffered and nothing is queued, at most the kind's number of passes. Returns
    // the failing pass's code or 0.
    int Drain(int64_t now);
    // raw: the socket state. Otherwise 2 while the session is accepted, 1 while the socket is
    // connected or connecting, else the socket state.
    int32_t State(bool raw) const;
    int32_t SessionState() const { return State(false); }

    int32_t number() const { return m_number; }
    int drainPasses() const { return m_drainPasses; }
    KeySession& ownSession() { return m_ownSession; }
    KeySession& peerSession() { return m_peerSession; }

    // Set by the client instance when the server accepts this connection's session.
    std::atomic<bool> m_sessionAccepted{false};
    // Values the client instance keeps per connection.
    int32_t m_lastReason = 0;
    int64_t m_lastReceiveTime;    // seconds
    int64_t m_lastHeartbeatTime;  // seconds
    int32_t m_lastType = 0;
    int32_t m_awaitedType = 0;
    int32_t m_arrivedType = 0;

protected:
    OwnedConnection(int32_t number, int drainPasses, const OwnerSlots& slots);

    void OnConnectedStep() override;
    void OnDisconnected(int code) override;
    void OnMessage(ProtocolMessage& message) override;
    void OnLog(const char* text) override;

private:
    const int32_t m_number;
    const int m_drainPasses;
    const OwnerSlots m_slots;
    ConnectionOwner* m_owner = nullptr;
    KeySession m_ownSession;
    KeySession m_peerSession;
};

// The login server's connection; it remembers where it last connected, for reconnects.
class UniverseConnection final : public OwnedConnection {
public:
    UniverseConnection();
    int Connect(uint32_t address, uint16_t port);

    uint32_t m_connectAddress = 0;
    uint16_t m_connectPort = 0;
    // The login's values; a loss clears all but the citizen flag.
    int32_t m_sessionNumber = 0;
    int32_t m_citizenNumber = 0;
    int32_t m_privilegeNumber = 0;
    bool m_tourist = false;
    bool m_bot = false;
    bool m_citizen = false;
    bool m_customAvatar = false;

protected:
    void OnConnectedStep() override;
    void OnDisconnected(int code) override;
};

// The room's server.
class WorldConnection final : public OwnedConnection {
public:
    WorldConnection();
};

// The transfer server.
class XferConnection : public OwnedConnection {
public:
    XferConnection();

protected:
    XferConnection(int32_t number, int drainPasses, const OwnerSlots& slots);
};

// The voice relay; it shares the transfer connection's disconnect and state.
class VoipcastConnection final : public XferConnection {
public:
    VoipcastConnection();
};
