#include "world/transport/ProtocolConnection.h"

#include "platform/Clock.h"
#include "platform/SecureZero.h"

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

void WipeVector(std::vector<uint8_t>* bytes) {
    platform::SecureZero(bytes->data(), bytes->size());
}

}  // namespace

bool IsNeverCompressed(uint16_t type) {
    switch (type) {
        case 94:   // voice and sharing data
        case 101:  // the relay's message
        case 128:
        case 129:
        case 192:
            return true;
        default:
            return false;
    }
}

// ---- ProtocolConnection ----

ProtocolConnection::ProtocolConnection() {
    m_sendCipher.Reset();
    m_recvCipher.Reset();
}

ProtocolConnection::~ProtocolConnection() {
    WipeVector(&m_sendBuf);
    WipeVector(&m_compressBuf);
    WipeVector(&m_inflateBuf);
}

void ProtocolConnection::ResetParseState() {
    m_parsePending = false;
    m_inflateActive = false;
    m_decipheredTo = 0;
    m_peerVersion = 1;
}

int ProtocolConnection::Connect(uint32_t address, uint16_t port) {
    Lock lock(m_protocolLock);
    ResetParseState();
    return RelaySocket::Connect(address, port);
}

int ProtocolConnection::Disconnect() {
    Lock lock(m_protocolLock);
    ResetParseState();
    FreeInflateBuffer();
    return SOCK::Disconnect();
}

void ProtocolConnection::FreeInflateBuffer() {
    WipeVector(&m_inflateBuf);
    std::vector<uint8_t>().swap(m_inflateBuf);
    m_inflateSize = 0;
    m_inflateReadPos = 0;
}

int ProtocolConnection::SendMessage(const ProtocolMessage& message) {
    Lock lock(m_protocolLock);
    if (m_broken || m_state != SOCK_CONNECTED) return 0;

    const size_t size = message.SerializedSize();
    if (size > MAX_MESSAGE_LENGTH) return RC_SERIALIZE_FAILED;
    if (m_sendBuf.size() < size) m_sendBuf.resize(size);
    size_t length = 0;
    if (!message.Serialize(m_sendBuf.data(), size, &length)) return RC_SERIALIZE_FAILED;

    uint8_t* out = m_sendBuf.data();
    if (length >= COMPRESS_THRESHOLD && !IsNeverCompressed(message.Type())) {
        size_t capacity = length + COMPRESS_SLACK;
        if (m_compressBuf.size() < capacity) m_compressBuf.resize(capacity);
        if (message.Compress(m_compressBuf.data(), &capacity, out, length) && capacity < length) {
            platform::SecureZero(out, length);  // the plain form is not needed any more
            out = m_compressBuf.data();
            length = capacity;
        }
    }
    if (m_sendCipher.isSet()) m_sendCipher.Encrypt(out, static_cast<int32_t>(length), true);
    return SendRaw(out, static_cast<int>(length));
}

int ProtocolConnection::Process(int64_t now) {
    Lock lock(m_protocolLock);
    // While a decompressed block is being delivered, nothing is read or sent.
    if (!m_inflateActive) {
        int code = RelaySocket::Process(now);
        if (code != 0) return code;
    }
    if (RecvBufLen() == 0 || m_state != SOCK_CONNECTED || m_broken) m_parsePending = false;
    if (m_parsePending) {
        lock.unlock();
        OnData(now);
    }
    return 0;
}

void ProtocolConnection::Consume(int count, int64_t now) {
    Lock lock(m_protocolLock);
    RemoveFromBuf(count, now);
    const uint32_t removed = count > 0 ? static_cast<uint32_t>(count) : 0;
    m_decipheredTo = removed >= m_decipheredTo ? 0 : m_decipheredTo - removed;
}

bool ProtocolConnection::OnRelayAnswer() {
    Lock lock(m_protocolLock);
    if (!m_relayOn || !m_relaySent || m_sendCipher.isSet() || m_recvCipher.isSet()) return false;
    OnConnectedStep();
    return true;
}

void ProtocolConnection::Log(const char* text) {
    Lock lock(m_protocolLock);
    OnLog(text);
}

void ProtocolConnection::RaisePeerVersion(uint16_t version) {
    if (version > m_peerVersion) m_peerVersion = version;
}

bool ProtocolConnection::TakeInflated(ProtocolMessage* message, int64_t now) {
    m_parsePending = false;
    const size_t remaining = m_inflateSize - m_inflateReadPos;
    size_t used = 0;
    if (message->Unserialize(m_inflateBuf.data() + m_inflateReadPos, remaining, &used) !=
        PARSE_OK) {
        m_broken = true;
        m_inflateActive = false;
        m_tcp.LogError("Protocol error unserialize from decompressed  bufLen=%d\n",
                       static_cast<int>(remaining));
        return false;
    }
    RaisePeerVersion(message->Version());
    m_inflateReadPos += used;
    if (m_inflateReadPos >= m_inflateSize) {
        // The block leaves the receive buffer with its last message.
        m_inflateActive = false;
        Consume(static_cast<int>(m_blockLength), now);
    }
    if (m_inflateReadPos < m_inflateSize || m_recvBufLen > 0) m_parsePending = true;
    return true;
}

void ProtocolConnection::BreakOnBadStream(int64_t now) {
    m_broken = true;
    m_tcp.LogError("Protocol error UNSERIALIZE  m_recvBufLen=%d isSet=%d", m_recvBufLen,
                   m_recvCipher.isSet() ? 1 : 0);
    Consume(m_recvBufLen, now);
}

void ProtocolConnection::OnData(int64_t now) {
    Lock lock(m_protocolLock);
    Lock sockLock(m_sockLock);
    if (m_broken) {
        m_parsePending = false;
        return;
    }
    ProtocolMessage message;
    auto deliver = [&] {
        sockLock.unlock();
        lock.unlock();
        OnMessage(message);
    };

    if (m_inflateActive && m_parsePending && !m_inflateBuf.empty()) {
        if (!TakeInflated(&message, now)) {
            m_broken = true;
            m_inflateActive = false;
            Log(-1, "Protocol error Decompress 2nd round");
            return;
        }
        deliver();
        return;
    }

    m_parsePending = false;
    uint8_t* const buffer = m_recvBuf.get();
    const uint32_t buffered = static_cast<uint32_t>(m_recvBufLen);
    // Every byte passes through the receive cipher once, in order; bytes that came before
    // the cipher was keyed are deciphered as soon as it is.
    if (m_recvCipher.isSet() && m_decipheredTo < buffered) {
        m_recvCipher.Decrypt(buffer + m_decipheredTo,
                             static_cast<int32_t>(buffered - m_decipheredTo), true);
        m_decipheredTo = buffered;
    }

    uint32_t total = 0;
    switch (CheckMessageHeader(&message, buffer, buffered, &total)) {
        case HEADER_INCOMPLETE:
            return;
        case HEADER_MESSAGE: {
            m_inflateActive = false;
            size_t used = 0;
            ParseResult parsed = message.Unserialize(buffer, buffered, &used);
            if (parsed == PARSE_INCOMPLETE) return;
            if (parsed == PARSE_BAD) {
                // The stream cannot be followed past this message; the bytes stay for a look.
                m_broken = true;
                m_tcp.LogError("Protocol error UNSERIALIZE  m_recvBufLen=%d isSet=%d", m_recvBufLen,
                               m_recvCipher.isSet() ? 1 : 0);
                return;
            }
            RaisePeerVersion(message.Version());
            m_peerHeaderWord = message.HeaderWord();
            if (m_inflateBuf.capacity() > INFLATE_KEEP_LIMIT) FreeInflateBuffer();
            // Consumed before delivery: a handler that sends or pumps finds the buffer past it.
            Consume(static_cast<int>(used), now);
            if (m_recvBufLen > 0) m_parsePending = true;
            deliver();
            return;
        }
        case HEADER_COMPRESSED: {
            m_blockLength = total;
            // The buffer grows as the block inflates, up to a fixed ceiling.
            if (message.DecompressGrowing(&m_inflateBuf, buffer, total, MAX_INFLATED_LENGTH)) {
                m_inflateSize = m_inflateBuf.size();
                m_inflateReadPos = 0;
                m_inflateActive = true;
                if (TakeInflated(&message, now)) {
                    deliver();
                    return;
                }
                m_inflateActive = false;
                Log(-1, "Protocol error CompressedData");
            }
            Log(-2, "Protocol error Decompress");
            BreakOnBadStream(now);
            return;
        }
        case HEADER_BAD:
        default:
            BreakOnBadStream(now);
            return;
    }
}

// ---- OwnedConnection and the four kinds ----

OwnedConnection::OwnedConnection(int32_t number, int drainPasses, const OwnerSlots& slots)
    : m_lastReceiveTime(platform::WallSeconds()),
      m_lastHeartbeatTime(m_lastReceiveTime),
      m_number(number),
      m_drainPasses(drainPasses),
      m_slots(slots) {}

int OwnedConnection::Disconnect() {
    Lock lock(m_protocolLock);
    m_sessionAccepted = false;
    m_sendCipher.Reset();
    m_recvCipher.Reset();
    return ProtocolConnection::Disconnect();
}

int OwnedConnection::Drain(int64_t now) {
    for (int pass = 0; pass < m_drainPasses; ++pass) {
        if (int code = Process(now)) return code;
        if (RecvBufLen() < DRAIN_IDLE_BYTES && QueueLength() == 0) break;
    }
    return 0;
}

int32_t OwnedConnection::State(bool raw) const {
    const int32_t state = m_state;
    if (raw) return state;
    if (m_sessionAccepted) return 2;
    if (state == SOCK_CONNECTED || state == SOCK_CONNECTING) return 1;
    return state;
}

void OwnedConnection::OnConnectedStep() {
    Lock lock(m_protocolLock);
    m_sendCipher.Reset();
    m_recvCipher.Reset();
    m_tcp.SetNoDelay(true);
    if (m_owner) (m_owner->*m_slots.connected)();
}

void OwnedConnection::OnDisconnected(int) {
    Lock lock(m_protocolLock);
    m_sendCipher.Reset();
    m_recvCipher.Reset();
    m_sessionAccepted = false;
    if (m_owner) (m_owner->*m_slots.disconnected)();
}

void OwnedConnection::OnMessage(ProtocolMessage& message) {
    if (m_owner) (m_owner->*m_slots.message)(message);
}

void OwnedConnection::OnLog(const char* text) {
    if (m_owner) m_owner->OnConnectionLog(text);
}

namespace {

constexpr OwnedConnection::OwnerSlots kUniverseSlots{&ConnectionOwner::OnUniverseMessage,
                                                     &ConnectionOwner::OnUniverseConnected,
                                                     &ConnectionOwner::OnUniverseDisconnected};
constexpr OwnedConnection::OwnerSlots kWorldSlots{&ConnectionOwner::OnWorldMessage,
                                                  &ConnectionOwner::OnWorldConnected,
                                                  &ConnectionOwner::OnWorldDisconnected};
constexpr OwnedConnection::OwnerSlots kXferSlots{&ConnectionOwner::OnXferMessage,
                                                 &ConnectionOwner::OnXferConnected,
                                                 &ConnectionOwner::OnXferDisconnected};
constexpr OwnedConnection::OwnerSlots kVoipcastSlots{&ConnectionOwner::OnVoipcastMessage,
                                                     &ConnectionOwner::OnVoipcastConnected,
                                                     &ConnectionOwner::OnVoipcastDisconnected};

}  // namespace

UniverseConnection::UniverseConnection()
    : OwnedConnection(CONNECTION_UNIVERSE, UNIVERSE_DRAIN_PASSES, kUniverseSlots) {}

int UniverseConnection::Connect(uint32_t address, uint16_t port) {
    m_connectAddress = address;
    m_connectPort = port;
    return ProtocolConnection::Connect(address, port);
}

void UniverseConnection::OnConnectedStep() {
    m_sessionAccepted = false;
    OwnedConnection::OnConnectedStep();
}

void UniverseConnection::OnDisconnected(int code) {
    OwnedConnection::OnDisconnected(code);
    // The login is gone with the connection; whether this is a citizen account stays known.
    m_sessionNumber = 0;
    m_citizenNumber = 0;
    m_privilegeNumber = 0;
    m_bot = false;
    m_tourist = false;
    m_customAvatar = false;
}

WorldConnection::WorldConnection()
    : OwnedConnection(CONNECTION_WORLD, WORLD_DRAIN_PASSES, kWorldSlots) {}

XferConnection::XferConnection()
    : OwnedConnection(CONNECTION_XFER, XFER_DRAIN_PASSES, kXferSlots) {}

XferConnection::XferConnection(int32_t number, int drainPasses, const OwnerSlots& slots)
    : OwnedConnection(number, drainPasses, slots) {}

VoipcastConnection::VoipcastConnection()
    : XferConnection(CONNECTION_VOIPCAST, VOIPCAST_DRAIN_PASSES, kVoipcastSlots) {}
