/*
 * Runs a loopback test server. Start opens one listening socket for each kind from kUniverse to
 * kVoipcast, plus an optional relay listener, then starts a thread in Run that polls the wake
 * eventfd, the listeners and the peer sockets. Accepted connections become Peer objects. Their
 * input is deciphered lazily, split into plain messages or compressed blocks, logged, and passed
 * to per-kind handlers or to DefaultBehaviour, which runs the key exchange. Senders on any thread
 * serialize, compress and encipher into a peer's output buffer, and Wake makes the loop drain it.
 * One recursive mutex, m_lock, guards peers, listeners, handlers, log and notes, so handlers can
 * call Send while the loop holds it.
 */
#include "tools/localservice/LocalService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/SecureZero.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/ProtocolConnection.h"
#include "world/transport/Random.h"

namespace localservice {

namespace {

// Sizes of the pieces of a split outgoing stream, used in turn.
constexpr size_t kSplitSizes[] = {1, 7, 13, 97, 509, 3, 1021, 4093, 8191, 16381, 2};
// With splitWrites on, WriteTo sends at most this many pieces per call, then returns to the poll
// loop.
constexpr int kSplitPiecesPerTurn = 8;
// ReadFrom grows the input buffer by this much before each recv and keeps only what actually
// arrived.
constexpr size_t kReadChunk = 65536;
// DefaultBehaviour starts a server-side key exchange on this type, and Echo refuses to echo it.
constexpr uint16_t kKeyExchangeStart = 36;
// Unparsed input beyond this can never become a message.
constexpr size_t kMaxUnparsed = 2 * MAX_MESSAGE_LENGTH;

// Stores the lowest byte first, e.g. 0x11223344 becomes 44 33 22 11.
void WriteLittleEndian32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Zeroes the current contents in place and leaves the size unchanged, so callers clear or resize
// afterwards.
void Wipe(std::vector<uint8_t>* bytes) {
    platform::SecureZero(bytes->data(), bytes->size());
}

// The relay's answer: a message 101 without fields, in any version.
std::vector<uint8_t> RelayAnswer(uint16_t version) {
    // The long form has its own fixed sequence. Every other version gets the short form, with the
    // version written high byte first.
    if (version == LONG_FORM_VERSION)
        return {0x00, 0x10, 0x00, 0x04, 0x00, 0x65, 0x00, 0x02,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
    return {0x00,
            0x0A,
            0x00,
            0x02,
            0x00,
            0x65,
            static_cast<uint8_t>(version >> 8),
            static_cast<uint8_t>(version),
            0x00,
            0x00};
}

}  // namespace

// Supplies the label used in listener errors and notes. Any value other than the five named kinds
// yields "unknown".
const char* KindName(int32_t kind) {
    switch (kind) {
        case kRelayPending:
            return "relay";
        case kUniverse:
            return "universe";
        case kWorld:
            return "world";
        case kXfer:
            return "xfer";
        case kVoipcast:
            return "voipcast";
        default:
            return "unknown";
    }
}

// ---- MessageRecord ----

MessageRecord MessageRecord::Of(const ProtocolMessage& message) {
    // Copies the type, the version, and each field's id, type and raw value bytes into owned
    // vectors. A field whose Value() is null keeps an empty value.
    MessageRecord record;
    record.type = message.Type();
    record.version = message.Version();
    for (const MessageField& field : message.Fields()) {
        FieldRecord f;
        f.id = field.Id();
        f.type = field.Type();
        if (const uint8_t* value = field.Value()) f.value.assign(value, value + field.Length());
        record.fields.push_back(std::move(f));
    }
    return record;
}

// Rebuilds the message from scratch, using 0 for the header's middle argument.
void MessageRecord::To(ProtocolMessage* message) const {
    message->Clear();
    message->SetHeader(type, 0, version);
    for (const FieldRecord& f : fields) {
        const uint8_t* v = f.value.data();
        // Fixed-size values come from at most the first eight stored bytes, lowest first. Missing
        // bytes count as zero, e.g. the single byte 0x2A gives 42 for an int field.
        uint64_t inlineValue = 0;
        for (size_t i = 0; i < f.value.size() && i < 8; ++i)
            inlineValue |= static_cast<uint64_t>(v[i]) << (8 * i);
        switch (f.type) {
            case FIELD_TYPE_BYTE:
                message->AddByte(f.id, static_cast<uint8_t>(inlineValue));
                break;
            case FIELD_TYPE_INT:
                message->AddInt(f.id, static_cast<int32_t>(static_cast<uint32_t>(inlineValue)));
                break;
            case FIELD_TYPE_FLOAT: {
                float value;
                // The low 32 bits are taken as the float's bit pattern, not converted numerically.
                uint32_t bits = static_cast<uint32_t>(inlineValue);
                std::memcpy(&value, &bits, sizeof value);
                message->AddFloat(f.id, value);
                break;
            }
            case FIELD_TYPE_STRING:
                // Only c_str() is passed, so a stored zero byte ends the string as AddString sees
                // it.
                message->AddString(f.id, std::string(f.value.begin(), f.value.end()).c_str());
                break;
            case FIELD_TYPE_DATA:
                message->AddData(f.id, v, f.value.size());
                break;
            case FIELD_TYPE_INT64:
                message->AddInt64(f.id, static_cast<int64_t>(inlineValue));
                break;
            case FIELD_TYPE_DOUBLE: {
                double value;
                // All 64 bits form the double's bit pattern.
                std::memcpy(&value, &inlineValue, sizeof value);
                message->AddDouble(f.id, value);
                break;
            }
            case FIELD_TYPE_LONG_DATA:
                message->AddLongData(f.id, v, f.value.size());
                break;
            default:
                message->AddData(f.id, nullptr, 0);
                break;  // an empty field
        }
    }
}

// Lists each field as id:type/length and never the values, e.g. "type 5 v2 [ 1:3/4 ]". It
// therefore works on records whose values were dropped.
std::string MessageRecord::Describe() const {
    std::string text = "type " + std::to_string(type) + " v" + std::to_string(version) + " [";
    for (const FieldRecord& f : fields)
        text += " " + std::to_string(f.id) + ":" + std::to_string(f.type) + "/" +
                std::to_string(f.value.size());
    return text + " ]";
}

// Exports own's public key into a KEY_BLOB_BUFFER-sized buffer and trims it to the exported
// length. It then overwrites the first four bytes with headerWord, lowest byte first, and returns
// WrapKeyBlob's result on it. If export fails, the blob is left empty.
bool MakePublicKeyBlob(KeySession& own, uint32_t headerWord, std::vector<uint8_t>* blob) {
    blob->assign(KEY_BLOB_BUFFER, 0);
    int32_t length = 0;
    if (!own.ExportPublicKey(blob->data(), KEY_BLOB_BUFFER, &length)) {
        blob->clear();
        return false;
    }
    blob->resize(static_cast<size_t>(length));
    WriteLittleEndian32(blob->data(), headerWord);
    return WrapKeyBlob(blob->data(), length);
}

// ---- Peer ----

Peer::Peer(LocalService& service, int socket, int32_t kind, uint32_t id)
    : m_service(service), m_socket(socket), m_kind(kind), m_id(id) {
    // Queue and ParseInput apply a cipher only once isSet reports it keyed.
    m_sendCipher.Reset();
    m_recvCipher.Reset();
}

Peer::~Peer() {
    // Buffered plaintext is zeroed before the vectors release it.
    Wipe(&m_in);
    Wipe(&m_out);
    if (m_socket >= 0) close(m_socket);
}

// Appends to the output buffer and enciphers only the appended span, so cipher state advances in
// wire order. Any thread may call it because it takes the service lock. Wake makes the loop add
// POLLOUT for this peer.
void Peer::Queue(const uint8_t* bytes, size_t length, bool encipher) {
    std::lock_guard<std::recursive_mutex> lock(m_service.m_lock);
    const size_t at = m_out.size();
    m_out.insert(m_out.end(), bytes, bytes + length);
    if (encipher && m_sendCipher.isSet())
        m_sendCipher.Encrypt(m_out.data() + at, static_cast<int32_t>(length), true);
    m_service.Wake();
}

// Compresses only at or above COMPRESS_THRESHOLD, for types not exempt, and only when the result
// is strictly shorter. Returns false and queues nothing if the size exceeds MAX_MESSAGE_LENGTH or
// serialization fails.
bool Peer::Send(const ProtocolMessage& message) {
    const size_t size = message.SerializedSize();
    if (size > MAX_MESSAGE_LENGTH) return false;
    std::vector<uint8_t> plain(size);
    size_t length = 0;
    if (!message.Serialize(plain.data(), plain.size(), &length)) return false;
    bool compressed = false;
    if (length >= COMPRESS_THRESHOLD && !IsNeverCompressed(message.Type())) {
        std::vector<uint8_t> block(length + COMPRESS_SLACK);
        size_t blockLength = block.size();
        if (message.Compress(block.data(), &blockLength, plain.data(), length) &&
            blockLength < length) {
            // The plaintext is zeroed before its buffer moves into block, which is dropped at
            // scope end.
            Wipe(&plain);
            plain.swap(block);
            length = blockLength;
            compressed = true;
        }
    }
    // Reading the cipher state and queuing under one lock keeps the logged enciphered flag matched
    // to what was queued.
    std::lock_guard<std::recursive_mutex> lock(m_service.m_lock);
    const bool enciphered = m_sendCipher.isSet();
    Queue(plain.data(), length, true);
    Wipe(&plain);
    m_service.Record(Direction::Sent, *this, message, compressed, enciphered);
    return true;
}

// Serializes the messages back to back and always compresses them as one block with the first
// message's Compress. There is no size limit or threshold, and the block is queued even if it did
// not shrink. Returns false with nothing queued on an empty list or any failure. Each message is
// logged as compressed.
bool Peer::SendBlock(const std::vector<const ProtocolMessage*>& messages) {
    if (messages.empty()) return false;
    std::vector<uint8_t> plain;
    for (const ProtocolMessage* message : messages) {
        const size_t at = plain.size();
        // Makes room for the estimated size, then trims to what was written, so the next message
        // follows directly.
        plain.resize(at + message->SerializedSize());
        size_t written = 0;
        if (!message->Serialize(plain.data() + at, plain.size() - at, &written)) return false;
        plain.resize(at + written);
    }
    std::vector<uint8_t> block(plain.size() + plain.size() / 100 + 1024);
    size_t blockLength = block.size();
    if (!messages[0]->Compress(block.data(), &blockLength, plain.data(), plain.size()))
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_service.m_lock);
    const bool enciphered = m_sendCipher.isSet();
    Queue(block.data(), blockLength, true);
    for (const ProtocolMessage* message : messages)
        m_service.Record(Direction::Sent, *this, *message, true, enciphered);
    return true;
}

// Adds no framing and no log entry. With encipher false the bytes bypass a keyed send cipher, as
// the relay answer needs.
void Peer::SendRaw(const void* bytes, size_t length, bool encipher) {
    Queue(static_cast<const uint8_t*>(bytes), length, encipher);
}

// Once closing is set, ParseInput handles no more input. With flushFirst and output pending,
// WriteTo sets m_closeNow after the buffer drains. Otherwise the peer is removed at the end of the
// next loop turn.
void Peer::Close(bool flushFirst) {
    std::lock_guard<std::recursive_mutex> lock(m_service.m_lock);
    m_closing = true;
    if (!flushFirst || m_outStart >= m_out.size()) m_closeNow = true;
    m_service.Wake();
}

// ---- LocalService ----

LocalService::LocalService(const ServiceOptions& options) : m_options(options) {}

LocalService::~LocalService() {
    Stop();
}

// Binds to the loopback address only. getsockname reads back the actual port (port 0 lets the
// system pick), and Port reports that value. On failure, error gets the step, the kind and the
// errno text, and the socket is closed.
bool LocalService::OpenListener(int32_t kind, uint16_t port, std::string* error) {
    auto fail = [&](const char* what, int s) {
        if (error) *error = std::string(what) + " for " + KindName(kind) + ": " + strerror(errno);
        if (s >= 0) close(s);
        return false;
    };
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return fail("socket", s);
    int on = 1;
    // Lets a restarted service rebind a port still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind", s);
    if (listen(s, 64) != 0) return fail("listen", s);
    socklen_t size = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return fail("getsockname", s);
    Listener listener;
    listener.socket = s;
    listener.kind = kind;
    listener.port = ntohs(address.sin_port);
    if (kind == kRelayPending) m_relayPort = listener.port;
    m_listeners.push_back(listener);
    return true;
}

// Returns true at once while the thread already runs. Opens a listener for every kind from
// kUniverse to kVoipcast using ports[kind], then the relay listener if enabled. Returns false at
// the first failure, before any thread starts.
bool LocalService::Start(std::string* error) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_thread.joinable()) return true;
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        if (error) *error = std::string("eventfd: ") + strerror(errno);
        return false;
    }
    for (int32_t kind = kUniverse; kind <= kVoipcast; ++kind)
        if (!OpenListener(kind, m_options.ports[kind], error)) return false;
    if (m_options.relay && !OpenListener(kRelayPending, m_options.relayPort, error)) return false;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Sets the flag under the lock but joins outside it, because Run must take the lock to see m_stop.
// Peers are then deleted without their closed handlers. A second call, or a call before Start,
// finds nothing left to do.
void LocalService::Stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_stop = true;
        Wake();
    }
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (Peer* peer : m_peers)
        delete peer;
    m_peers.clear();
    for (Listener& listener : m_listeners)
        close(listener.socket);
    m_listeners.clear();
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_wakeFd = -1;
}

// Returns 0 when no listener of that kind exists, e.g. the relay kind when relay is off.
uint16_t LocalService::Port(int32_t kind) const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const Listener& listener : m_listeners)
        if (listener.kind == kind) return listener.port;
    return 0;
}

// Slot 0 holds the fallback handler Deliver uses for kinds without their own.
void LocalService::SetHandler(int32_t kind, MessageHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (kind >= 0 && kind <= kKindCount) m_handlers[kind] = std::move(handler);
}

// ClientPublicKey calls this handler right after finishing a reply for a peer of this kind, if
// keyed() then holds.
void LocalService::SetKeyedHandler(int32_t kind, KeyedHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (kind >= kUniverse && kind <= kKindCount) m_keyedHandlers[kind] = std::move(handler);
}

// Run calls this handler just before it deletes a peer of this kind.
void LocalService::SetClosedHandler(int32_t kind, KeyedHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (kind >= kUniverse && kind <= kKindCount) m_closedHandlers[kind] = std::move(handler);
}

// kind 0 means every kind, and peers marked to close now are skipped. fn runs under the lock, so
// the loop cannot touch peers meanwhile.
void LocalService::ForEachPeer(int32_t kind, const std::function<void(Peer&)>& fn) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (Peer* peer : m_peers)
        if (!peer->m_closeNow && (kind == 0 || peer->m_kind == kind)) fn(*peer);
}

int LocalService::PeerCount(int32_t kind) const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    int count = 0;
    for (const Peer* peer : m_peers)
        if (!peer->m_closeNow && (kind == 0 || peer->m_kind == kind)) ++count;
    return count;
}

// Same selection as PeerCount, further limited to peers whose keyed() holds.
int LocalService::KeyedCount(int32_t kind) const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    int count = 0;
    for (const Peer* peer : m_peers)
        if (!peer->m_closeNow && (kind == 0 || peer->m_kind == kind) && peer->keyed()) ++count;
    return count;
}

std::vector<LogEntry> LocalService::Log() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return {m_log.begin(), m_log.end()};
}

// Both values must match exactly, so kind 0 selects only entries logged with kind 0.
std::vector<LogEntry> LocalService::Log(Direction direction, int32_t kind) const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<LogEntry> out;
    for (const LogEntry& entry : m_log)
        if (entry.direction == direction && entry.kind == kind) out.push_back(entry);
    return out;
}

void LocalService::ClearLog() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_log.clear();
}

std::vector<std::string> LocalService::Notes() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return {m_notes.begin(), m_notes.end()};
}

// Claims and echoes everything except types up to MSG_SESSION_KEY and the exchange start. For
// those it returns false, so Deliver falls through to DefaultBehaviour.
MessageHandler LocalService::Echo() {
    return [](Peer& peer, const ProtocolMessage& message) {
        if (message.Type() <= MSG_SESSION_KEY || message.Type() == kKeyExchangeStart) return false;
        peer.Send(message);
        return true;
    };
}

// Makes the eventfd readable, so poll in Run returns at once instead of waiting out its 100 ms
// timeout. A failed write only costs that timeout.
void LocalService::Wake() {
    if (m_wakeFd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
}

// With logLimit 0 nothing is kept. Without logValues, each field keeps its id and type, but the
// value buffer is swapped for an empty one to free its memory. Every caller holds m_lock.
void LocalService::Record(Direction direction, const Peer& peer, const ProtocolMessage& message,
                          bool compressed, bool enciphered) {
    if (m_options.logLimit == 0) return;
    LogEntry entry;
    entry.direction = direction;
    entry.kind = peer.m_kind;
    entry.peer = peer.m_id;
    entry.compressed = compressed;
    entry.enciphered = enciphered;
    entry.message = MessageRecord::Of(message);
    if (!m_options.logValues)
        for (FieldRecord& field : entry.message.fields)
            std::vector<uint8_t>().swap(field.value);
    Keep(std::move(entry));
}

// Drops the oldest entries until there is room, e.g. with limit 3 and three entries, one is
// dropped before the append.
void LocalService::Keep(LogEntry&& entry) {
    if (m_options.logLimit == 0) return;
    while (m_log.size() >= m_options.logLimit)
        m_log.pop_front();
    m_log.push_back(std::move(entry));
}

void LocalService::Note(const Peer& peer, const std::string& text) {
    // Keeps only the last kNotesKept notes, each prefixed with the peer's kind and id.
    if (m_notes.size() >= kNotesKept) m_notes.pop_front();
    m_notes.push_back(std::string(KindName(peer.m_kind)) + " peer " + std::to_string(peer.m_id) +
                      ": " + text);
}

// Each turn builds fds under the lock, polls without it so other threads can queue and Wake, then
// relocks to act. fds[0] is the eventfd and fds[1..listenerCount] are the listeners. The peers
// follow in the order of polled.
void LocalService::Run() {
    std::vector<pollfd> fds;
    std::vector<Peer*> polled;
    for (;;) {
        fds.clear();
        polled.clear();
        size_t listenerCount;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            if (m_stop) return;
            fds.push_back({m_wakeFd, POLLIN, 0});
            for (const Listener& listener : m_listeners)
                fds.push_back({listener.socket, POLLIN, 0});
            listenerCount = m_listeners.size();
            for (Peer* peer : m_peers) {
                short events = POLLIN;
                // POLLOUT is requested only when output is pending, since a writable idle socket
                // would wake poll constantly.
                if (peer->m_outStart < peer->m_out.size()) events |= POLLOUT;
                fds.push_back({peer->m_socket, events, 0});
                polled.push_back(peer);
            }
        }
        // Any failure other than an interrupt ends the thread.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading resets the counter, so the eventfd stops reporting readable.
            [[maybe_unused]] ssize_t n = read(m_wakeFd, &count, sizeof count);
        }

        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_stop) return;
        // m_listeners changes only before the thread starts or after it is joined, so index i
        // still matches fds[1 + i].
        for (size_t i = 0; i < listenerCount; ++i)
            if (fds[1 + i].revents & POLLIN) Accept(m_listeners[i]);
        // polled is used because peers accepted this turn have no fds entry. Peers are deleted
        // only below, so every pointer is still live.
        for (size_t i = 0; i < polled.size(); ++i) {
            Peer& peer = *polled[i];
            const short revents = fds[1 + listenerCount + i].revents;
            if (!peer.m_closeNow && (revents & (POLLIN | POLLHUP | POLLERR))) ReadFrom(peer);
        }
        // Every peer with pending output gets a write attempt, including replies queued this turn,
        // without waiting for POLLOUT.
        for (Peer* peer : m_peers)
            if (!peer->m_closeNow && peer->m_outStart < peer->m_out.size()) WriteTo(*peer);
        for (size_t i = 0; i < m_peers.size();) {
            if (m_peers[i]->m_closeNow) {
                const int32_t kind = m_peers[i]->m_kind;
                // Erasing without advancing i makes the element shifted into slot i the next one
                // checked.
                if (kind >= 1 && kind <= kKindCount && m_closedHandlers[kind])
                    m_closedHandlers[kind](*m_peers[i]);
                delete m_peers[i];
                m_peers.erase(m_peers.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
}

void LocalService::Accept(const Listener& listener) {
    for (;;) {
        // Drains every pending connection until the non-blocking accept fails. Each peer takes the
        // listener's kind and the next id.
        int s = accept4(listener.socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) return;
        int on = 1;
        // Disables Nagle delay, so small messages and split pieces go out immediately.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_peers.push_back(new Peer(*this, s, listener.kind, m_nextPeerId++));
    }
}

void LocalService::ReadFrom(Peer& peer) {
    // At most four recv calls per readiness event, parsing after each, so one busy peer cannot
    // hold the loop.
    for (int turn = 0; turn < 4; ++turn) {
        // Consumed bytes are compacted only once they are at least half the buffer, e.g. 40000
        // consumed of 70000, which keeps the erase cost amortized.
        if (peer.m_inStart > 0 && peer.m_inStart * 2 >= peer.m_in.size()) {
            peer.m_in.erase(peer.m_in.begin(),
                            peer.m_in.begin() + static_cast<std::ptrdiff_t>(peer.m_inStart));
            peer.m_inStart = 0;
        }
        const size_t at = peer.m_in.size();
        peer.m_in.resize(at + kReadChunk);
        ssize_t got = recv(peer.m_socket, peer.m_in.data() + at, kReadChunk, 0);
        peer.m_in.resize(at + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got == 0) {
            peer.m_closeNow = true;  // the client closed
            break;
        }
        if (got < 0) {
            // Would-block ends the read quietly. Any other error closes the peer.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) peer.m_closeNow = true;
            break;
        }
        ParseInput(peer);
        // Measured after parsing, so only bytes ParseInput could not use count.
        if (peer.m_in.size() - peer.m_inStart > kMaxUnparsed) {
            Note(peer, "input that never forms a message");
            peer.m_closeNow = true;
        }
        if (peer.m_closeNow) break;
    }
}

// Sends from m_outStart until the buffer drains or the socket would block. With splitWrites, each
// send is capped by the next size in kSplitSizes, cycling across calls. Starting from index 0, 20
// pending bytes go out as 1, 7, then 12 under a cap of 13.
void LocalService::WriteTo(Peer& peer) {
    const size_t kinds = sizeof kSplitSizes / sizeof kSplitSizes[0];
    for (int piece = 0; peer.m_outStart < peer.m_out.size(); ++piece) {
        if (m_options.splitWrites && piece == kSplitPiecesPerTurn) break;  // let reads interleave
        size_t length = peer.m_out.size() - peer.m_outStart;
        if (m_options.splitWrites)
            length = std::min(length, kSplitSizes[peer.m_splitIndex++ % kinds]);
        ssize_t sent =
            send(peer.m_socket, peer.m_out.data() + peer.m_outStart, length, MSG_NOSIGNAL);
        if (sent > 0) {
            peer.m_outStart += static_cast<size_t>(sent);
            continue;
        }
        // Would-block leaves the rest for the next turn. A zero-byte send or any other error
        // closes the peer.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        peer.m_closeNow = true;
        return;
    }
    // A fully sent buffer is zeroed and reset. Only here does a flush-first Close finish.
    if (peer.m_outStart >= peer.m_out.size()) {
        Wipe(&peer.m_out);
        peer.m_out.clear();
        peer.m_outStart = 0;
        if (peer.m_closing) peer.m_closeNow = true;
    }
}

// Loops over the buffered input. It returns when a header is incomplete, delivers a plain message,
// inflates a block and delivers each message in it, or closes the peer on a bad header or parse
// failure. A Close from a handler stops the loop before later input is handled.
void LocalService::ParseInput(Peer& peer) {
    // m_decipheredTo is relative to m_inStart, so it shifts down by count, e.g. 100 deciphered
    // minus 60 consumed leaves 40. An emptied buffer is reset to offset 0.
    auto consume = [&peer](size_t count) {
        peer.m_inStart += count;
        peer.m_decipheredTo = peer.m_decipheredTo > count ? peer.m_decipheredTo - count : 0;
        if (peer.m_inStart >= peer.m_in.size()) {
            peer.m_in.clear();
            peer.m_inStart = 0;
        }
    };
    while (!peer.m_closeNow && !peer.m_closing) {
        uint8_t* data = peer.m_in.data() + peer.m_inStart;
        const size_t available = peer.m_in.size() - peer.m_inStart;
        // Deciphered lazily: a message may key the cipher for the bytes after it.
        if (peer.m_recvCipher.isSet() && peer.m_decipheredTo < available) {
            peer.m_recvCipher.Decrypt(data + peer.m_decipheredTo,
                                      static_cast<int32_t>(available - peer.m_decipheredTo), true);
            peer.m_decipheredTo = available;
        }
        ProtocolMessage message;
        uint32_t total = 0;
        const HeaderCheck check = CheckMessageHeader(&message, data, available, &total);
        if (check == HEADER_INCOMPLETE) return;
        // Counts as enciphered only if all total bytes were deciphered on arrival. Bytes that
        // arrived before the receive key was set stay plain.
        const bool enciphered = peer.m_decipheredTo >= total && total > 0;
        if (check == HEADER_MESSAGE) {
            size_t used = 0;
            if (message.Unserialize(data, available, &used) != PARSE_OK) {
                Note(peer, "message does not parse");
                peer.m_closeNow = true;
                return;
            }
            // Consumed before delivery. If the handler keys the receive cipher, the next pass
            // deciphers only the bytes after this message.
            consume(used);
            Deliver(peer, message, false, enciphered);
            continue;
        }
        if (check == HEADER_COMPRESSED) {
            std::vector<uint8_t> inflated;
            // total is the block's length on the wire, and it inflates into a buffer that grows as
            // needed.
            if (!message.DecompressGrowing(&inflated, data, total)) {
                Note(peer, "block does not inflate");
                peer.m_closeNow = true;
                return;
            }
            consume(total);
            // Inner messages share the block's compressed and enciphered flags. A handler that
            // marks the peer to close now stops the rest.
            for (size_t at = 0; at < inflated.size() && !peer.m_closeNow;) {
                ProtocolMessage inner;
                size_t used = 0;
                if (inner.Unserialize(inflated.data() + at, inflated.size() - at, &used) !=
                    PARSE_OK) {
                    Note(peer, "message in a block does not parse");
                    peer.m_closeNow = true;
                    break;
                }
                at += used;
                Deliver(peer, inner, true, enciphered);
            }
            Wipe(&inflated);
            continue;
        }
        Note(peer, "bad header");
        peer.m_closeNow = true;
        return;
    }
}

// Logs before dispatch, so even refused messages appear. Relay peers go only to RelayStep.
// Otherwise a handler returning true claims the message, and false or no handler passes it to
// DefaultBehaviour.
void LocalService::Deliver(Peer& peer, ProtocolMessage& message, bool compressed, bool enciphered) {
    Record(Direction::Received, peer, message, compressed, enciphered);
    if (peer.m_kind == kRelayPending) {
        RelayStep(peer, message);
        return;
    }
    // A copy: the handler may replace itself.
    const MessageHandler handler =
        m_handlers[peer.m_kind] ? m_handlers[peer.m_kind] : m_handlers[0];
    if (handler && handler(peer, message)) return;
    DefaultBehaviour(peer, message);
}

void LocalService::DefaultBehaviour(Peer& peer, const ProtocolMessage& message) {
    // Only the three key exchange types have an effect, and every other type is dropped.
    switch (message.Type()) {
        case kKeyExchangeStart:
            StartKeyExchange(peer);
            break;
        case MSG_SESSION_KEY:
            ClientSessionKey(peer, message);
            break;
        case MSG_PUBLIC_KEY:
            ClientPublicKey(peer, message);
            break;
        default:
            break;
    }
}

// Accepts only MSG_RELAY with int field 67 naming a kind from kUniverse to kVoipcast. The peer
// then takes that kind, and later messages follow the normal path. Anything else is noted with its
// description and closes the peer.
void LocalService::RelayStep(Peer& peer, const ProtocolMessage& message) {
    int32_t connection = 0;
    if (message.Type() != MSG_RELAY || !message.GetInt(67, &connection) || connection < kUniverse ||
        connection > kVoipcast) {
        Note(peer, "not a relay request: " + MessageRecord::Of(message).Describe());
        peer.m_closeNow = true;
        return;
    }
    peer.m_kind = connection;
    const std::vector<uint8_t> answer = RelayAnswer(m_options.relayAnswerVersion);
    peer.SendRaw(answer.data(), answer.size(), false);
    // The raw answer bypasses Send and Record, so a field-less entry with the answer's version is
    // kept by hand. It ignores logValues but still obeys logLimit.
    LogEntry entry;
    entry.direction = Direction::Sent;
    entry.kind = connection;
    entry.peer = peer.m_id;
    entry.message.type = MSG_RELAY;
    entry.message.version = m_options.relayAnswerVersion;
    Keep(std::move(entry));
}

// Resets both ciphers and the own session first, so the offer goes out plain over a fresh key
// pair. On failure only a note is left and nothing is sent.
void LocalService::StartKeyExchange(Peer& peer) {
    peer.m_sendCipher.Reset();
    peer.m_recvCipher.Reset();
    peer.m_ownSession.Reset();
    std::vector<uint8_t> blob;
    if (!peer.m_ownSession.MakeKey() ||
        !MakePublicKeyBlob(peer.m_ownSession, MakeKeyHeaderWord(m_options.sha3, KEY_BITS), &blob)) {
        Note(peer, "no key pair to offer");
        return;
    }
    ProtocolMessage message;
    message.SetHeader(MSG_PUBLIC_KEY, 0, KeyExchangeVersionOf(peer.m_kind));
    message.AddData(FIELD_KEY_BLOB, blob.data(), blob.size());
    peer.Send(message);
}

void LocalService::ClientSessionKey(Peer& peer, const ProtocolMessage& message) {
    // Reset first, so input stays plain on any failure. On success the deciphered secret keys the
    // receive side for all later bytes.
    peer.m_recvCipher.Reset();
    std::vector<uint8_t> blob(KEY_BLOB_BUFFER);
    size_t length = 0;
    if (!message.GetData(FIELD_KEY_BLOB, blob.data(), &length, blob.size()) || length == 0) {
        Note(peer, "session key without a key");
        return;
    }
    if (!peer.m_ownSession.Decrypt(blob.data(), static_cast<int32_t>(length))) {
        Note(peer, "session key does not decipher");
        peer.m_ownSession.Reset();
        return;
    }
    peer.m_recvCipher.SetKey(peer.m_ownSession.OutputData(), peer.m_ownSession.OutputLength());
    peer.m_ownSession.Reset();  // the key pair and the deciphered secret are spent
}

// Imports the client's key, enciphers a fresh random secret to it and sends that back as
// MSG_SESSION_KEY. A refused key or a failed encipher leaves a note and sends nothing.
void LocalService::ClientPublicKey(Peer& peer, const ProtocolMessage& message) {
    std::vector<uint8_t> blob(KEY_BLOB_BUFFER);
    size_t length = 0;
    if (!message.GetData(FIELD_KEY_BLOB, blob.data(), &length, blob.size()) ||
        !WrapKeyBlob(blob.data(), static_cast<int32_t>(length)) ||
        !peer.m_peerSession.ImportPeerKey(blob.data(), static_cast<int32_t>(length))) {
        Note(peer, "public key refused");
        return;
    }
    uint8_t secret[KEY_EXCHANGE_SECRET_SIZE];
    SystemRandomBytes(secret, sizeof secret);
    if (!peer.m_peerSession.Encrypt(secret, sizeof secret)) {
        platform::SecureZero(secret, sizeof secret);
        peer.m_peerSession.Reset();
        Note(peer, "secret does not encipher");
        return;
    }
    ProtocolMessage reply;
    reply.SetHeader(MSG_SESSION_KEY, 0, KeyExchangeVersionOf(peer.m_kind));
    reply.AddData(FIELD_KEY_BLOB, peer.m_peerSession.OutputData(),
                  static_cast<size_t>(peer.m_peerSession.OutputLength()));
    peer.m_sendCipher.Reset();  // the session key itself goes out plain
    peer.Send(reply);
    // The send key is set only after the reply is queued, so the reply stays plain and everything
    // queued later is enciphered.
    peer.m_sendCipher.SetKey(secret, sizeof secret);
    platform::SecureZero(secret, sizeof secret);
    peer.m_peerSession.Reset();
    // The keyed handler runs only if keyed() already holds at this point.
    if (peer.m_kind >= kUniverse && peer.m_kind <= kKindCount && peer.keyed())
        if (const KeyedHandler keyed = m_keyedHandlers[peer.m_kind]) keyed(peer);
}

// A per-kind override of 0, or a kind out of range, falls back to KEY_EXCHANGE_VERSION.
uint16_t LocalService::KeyExchangeVersionOf(int32_t kind) const {
    const uint16_t version =
        kind >= kUniverse && kind <= kKindCount ? m_options.keyExchangeVersion[kind] : 0;
    return version != 0 ? version : KEY_EXCHANGE_VERSION;
}

}  // namespace localservice
