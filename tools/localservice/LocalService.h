#pragma once
// The local service: our own stand-in for the service's servers, for tests and development.
// It listens on 127.0.0.1 (one port per connection kind, plus an optional relay port), runs
// the server half of the key exchange on every accepted connection, and then exchanges
// framed, compressed, enciphered messages. What it does with the messages of each kind is a
// handler hook; it keeps a record of the last messages it received and sent, for the tests.
//
// One thread of its own serves every socket; handlers run on that thread with the service
// lock held. Everything public may be called from any thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "world/transport/KeySession.h"
#include "world/transport/ProtocolMessage.h"
#include "world/transport/StreamCipher.h"

namespace localservice {

// Connection kinds, numbered as the relay request and the client number them.
constexpr int32_t kRelayPending = 0;  // a relay connection before its request arrived
constexpr int32_t kUniverse = 1;
constexpr int32_t kWorld = 2;
constexpr int32_t kXfer = 3;
constexpr int32_t kVoipcast = 4;
constexpr int32_t kKindCount = 4;
const char* KindName(int32_t kind);

// A field as it was on the wire: id, type code and value bytes.
struct FieldRecord {
    uint16_t id = 0;
    uint16_t type = 0;
    std::vector<uint8_t> value;
    bool operator==(const FieldRecord&) const = default;
};

// A message kept by value, comparable byte for byte.
struct MessageRecord {
    uint16_t type = 0;
    uint16_t version = 0;
    std::vector<FieldRecord> fields;
    bool operator==(const MessageRecord&) const = default;

    static MessageRecord Of(const ProtocolMessage& message);
    // Rebuilds the message (in the record's version).
    void To(ProtocolMessage* message) const;
    std::string Describe() const;
};

enum class Direction { Received, Sent };

struct LogEntry {
    Direction direction = Direction::Received;
    int32_t kind = 0;
    uint32_t peer = 0;        // accepted connections are numbered from 1
    bool compressed = false;  // travelled inside a compressed block
    bool enciphered = false;  // travelled under the stream cipher
    MessageRecord message;
};

// Writes the header word (little-endian) in front of the own key's export and wraps the key
// with the wrap key: the blob of a MSG_PUBLIC_KEY. False when the key cannot be exported.
bool MakePublicKeyBlob(KeySession& own, uint32_t headerWord, std::vector<uint8_t>* blob);

class LocalService;

// One accepted connection, seen from a handler.
class Peer {
public:
    int32_t kind() const { return m_kind; }
    uint32_t id() const { return m_id; }
    // Both ciphers keyed: the key exchange is done.
    bool keyed() const { return m_sendCipher.isSet() && m_recvCipher.isSet(); }
    LocalService& service() { return m_service; }

    // Serializes, compresses as the client does (240 bytes or more, not a never-compressed
    // type, and only when smaller), enciphers when keyed, and queues the bytes.
    bool Send(const ProtocolMessage& message);
    // Several messages in one compressed block (in the first message's form).
    bool SendBlock(const std::vector<const ProtocolMessage*>& messages);
    // Bytes as given, enciphered by the send cipher when asked and keyed.
    void SendRaw(const void* bytes, size_t length, bool encipher);
    // Closes once the queued bytes have gone (or at once).
    void Close(bool flushFirst = true);

    StreamCipher& sendCipher() { return m_sendCipher; }
    StreamCipher& recvCipher() { return m_recvCipher; }
    KeySession& ownSession() { return m_ownSession; }
    KeySession& peerSession() { return m_peerSession; }

private:
    friend class LocalService;
    Peer(LocalService& service, int socket, int32_t kind, uint32_t id);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    void Queue(const uint8_t* bytes, size_t length, bool encipher);

    LocalService& m_service;
    int m_socket;
    int32_t m_kind;
    const uint32_t m_id;
    StreamCipher m_sendCipher;
    StreamCipher m_recvCipher;
    KeySession m_ownSession;   // the server's key pair of this exchange
    KeySession m_peerSession;  // the client's public key
    std::vector<uint8_t> m_in;
    size_t m_inStart = 0;       // first unconsumed byte of m_in
    size_t m_decipheredTo = 0;  // bytes of m_in (from m_inStart) already deciphered
    std::vector<uint8_t> m_out;
    size_t m_outStart = 0;
    size_t m_splitIndex = 0;
    bool m_closing = false;
    bool m_closeNow = false;
};

// Handles a received message; true when it did, false to let the service's own behaviour
// (the key exchange, the relay step) run.
using MessageHandler = std::function<bool(Peer& peer, const ProtocolMessage& message)>;

constexpr size_t kDefaultLogLimit = 10000;
// The most notes kept, the newest.
constexpr size_t kNotesKept = 256;

struct ServiceOptions {
    // Ports per kind (index 1..4) and for the relay; 0 chooses a free port. A relay port of
    // 0 with `relay` false opens no relay listener.
    uint16_t ports[kKindCount + 1] = {};
    bool relay = false;
    uint16_t relayPort = 0;
    // The version of the relay's answer (any value: 4 goes out in the 16-byte form, others in
    // the 10-byte form).
    uint16_t relayAnswerVersion = 3;
    // The hash flag of the service's public-key header word: sha3-512 (0xE1000200) or
    // sha512 (0xE0000200).
    bool sha3 = true;
    // Write the outgoing stream in pieces of odd sizes, so messages arrive split and joined.
    bool splitWrites = false;
    // Keep the field values in the log (off for bulk traffic).
    bool logValues = true;
    // The most entries the log keeps: the oldest go first once it is full; 0 keeps none (the
    // programs, whose log nobody reads). The default covers what a test looks back on.
    size_t logLimit = kDefaultLogLimit;
    // The version of the service's key-exchange messages per kind (index 1..4); 0 gives 4. A
    // server that speaks only an older version sends its whole exchange in it.
    uint16_t keyExchangeVersion[kKindCount + 1] = {};
};

// Called once the service's half of a connection's key exchange is done (its session key went
// out and its ciphers are keyed), before anything else is read from that connection.
using KeyedHandler = std::function<void(Peer& peer)>;

class LocalService {
public:
    explicit LocalService(const ServiceOptions& options = {});
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Opens the listeners and starts the service thread; false with the reason on failure.
    bool Start(std::string* error = nullptr);
    void Stop();

    uint16_t Port(int32_t kind) const;
    uint16_t RelayPort() const { return m_relayPort; }

    // Handler for one kind (1..4), or for all kinds with kind 0.
    void SetHandler(int32_t kind, MessageHandler handler);
    // Keyed handler for one kind (1..4).
    void SetKeyedHandler(int32_t kind, KeyedHandler handler);
    // Told when a connection of one kind (1..4) closes, just before it goes; on the service
    // thread with the service lock held.
    void SetClosedHandler(int32_t kind, KeyedHandler handler);
    // Runs fn on every live connection (of one kind, or all with 0) under the service lock.
    void ForEachPeer(int32_t kind, const std::function<void(Peer&)>& fn);
    int PeerCount(int32_t kind) const;
    int KeyedCount(int32_t kind) const;

    // The last logLimit messages received and sent, oldest first.
    std::vector<LogEntry> Log() const;
    // Of those, the received (or sent) messages of one kind, in order.
    std::vector<LogEntry> Log(Direction direction, int32_t kind) const;
    void ClearLog();
    // The last kNotesKept problems the service met (bad framing, failed key steps), one line
    // each.
    std::vector<std::string> Notes() const;

    // A handler that sends every ordinary message (not one of the key exchange's) back as it came.
    static MessageHandler Echo();

private:
    friend class Peer;
    struct Listener {
        int socket = -1;
        int32_t kind = 0;  // kRelayPending for the relay port
        uint16_t port = 0;
    };

    void Run();
    void Accept(const Listener& listener);
    void ReadFrom(Peer& peer);
    void WriteTo(Peer& peer);
    void ParseInput(Peer& peer);
    void Deliver(Peer& peer, ProtocolMessage& message, bool compressed, bool enciphered);
    void DefaultBehaviour(Peer& peer, const ProtocolMessage& message);
    void RelayStep(Peer& peer, const ProtocolMessage& message);
    void StartKeyExchange(Peer& peer);
    void ClientSessionKey(Peer& peer, const ProtocolMessage& message);
    void ClientPublicKey(Peer& peer, const ProtocolMessage& message);
    uint16_t KeyExchangeVersionOf(int32_t kind) const;
    void Record(Direction direction, const Peer& peer, const ProtocolMessage& message,
                bool compressed, bool enciphered);
    void Keep(LogEntry&& entry);
    void Note(const Peer& peer, const std::string& text);
    void Wake();
    bool OpenListener(int32_t kind, uint16_t port, std::string* error);

    ServiceOptions m_options;
    mutable std::recursive_mutex m_lock;
    std::vector<Listener> m_listeners;
    uint16_t m_relayPort = 0;
    std::vector<Peer*> m_peers;
    uint32_t m_nextPeerId = 1;
    MessageHandler m_handlers[kKindCount + 1];
    KeyedHandler m_keyedHandlers[kKindCount + 1];
    KeyedHandler m_closedHandlers[kKindCount + 1];
    std::deque<LogEntry> m_log;       // at most m_options.logLimit
    std::deque<std::string> m_notes;  // at most kNotesKept
    int m_wakeFd = -1;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace localservice
