#pragma once
// The local service playing the service's four servers for a world client: the universe server
// (attributes after the key exchange, the login, the world address with its ticket, the voice
// relay ticket, the password-reset and new-account replies, heartbeats, a transfer offer), the
// world server (attributes with the voice relay's host and port, the world login reply,
// capabilities), the voice relay (its login reply) and the transfer server (its login and
// world replies). What each answers is a script that tests change between steps: reasons,
// ticket lengths, protocol versions, omitted fields, message order, silence; a test can also
// drop connections, send any message, or take over a message type.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/localservice/LocalService.h"
#include "tools/localservice/VoicePlane.h"

namespace localservice {

// A text field by id, as the attribute messages carry their values.
using TextField = std::pair<uint16_t, std::string>;

struct UniverseScript {
    // Universe attributes (message 6) right after the key exchange.
    bool sendAttributes = true;
    std::vector<TextField> attributes = {{0, "1"}, {5, "1938"}, {12, "Welcome"}, {17, "1"}};
    // The login reply (47).
    bool answerLogin = true;
    int32_t loginReason = 0;
    bool sendSession = true;
    int32_t session = 4711;
    int32_t citizen = 1234;
    // Empty: the login name as sent (field 96).
    std::string citizenName;
    // The world address reply (98).
    bool answerWorldAddress = true;
    int32_t worldAddressReason = 0;
    bool sendWorldAddress = true;
    bool sendWorldPort = true;
    bool sendWorldTicket = true;
    uint32_t worldAddress = 0;  // 0: 127.0.0.1
    int32_t worldPort = 0;      // 0: the service's world port
    size_t worldTicketLength = 40;
    // The voice relay ticket reply (184).
    bool answerRelayTicket = true;
    int32_t relayTicketReason = 0;
    size_t relayTicketLength = 255;
    // Replies 122 and 156.
    int32_t passwordResetReason = 0;
    int32_t newAccountReason = 0;
    bool answerHeartbeats = true;
    // A transfer offer (171) after an accepted login.
    bool offerXfer = false;
    int32_t xferOfferReason = 0;
    size_t xferTicketLength = 255;
};

struct WorldScript {
    uint16_t version = LONG_FORM_VERSION;  // of every message this server sends
    bool answerLogin = true;
    int32_t loginReason = 0;
    bool sendAttributes = true;
    bool attributesFirst = true;  // before the login reply, else after it
    // The voice relay's host and port in the attributes (0: the service's relay port).
    bool sendVoipcast = true;
    std::string voipcastHost = "127.0.0.1";
    int32_t voipcastPort = 0;
    std::vector<TextField> attributes = {{112, "Local world"}, {47, "1N 1W"}};
    bool sendCapabilities = true;
    bool answerHeartbeats = true;
};

struct RelayScript {
    uint16_t version = LONG_FORM_VERSION;
    bool answerLogin = true;
    int32_t loginReason = 0;
    bool echoVoipData = false;  // voice data (94) goes back to its sender
    // The voice plane (VoicePlane.h): identity and join after a login, control messages
    // between the members, voice datagrams and clock replies on UDP.
    bool voicePlane = false;
    int32_t permissions = 0x03;
    int32_t roomFlags = 0x05;
    int32_t streamMode = 0;
    int64_t clockSkewMs = 250;
};

struct XferScript {
    uint16_t version = LONG_FORM_VERSION;
    bool answerLogin = true;
    int32_t loginReason = 0;
    int32_t showCapability = 1;
};

struct Script {
    UniverseScript universe;
    WorldScript world;
    RelayScript relay;
    XferScript xfer;
};

// A message written field by field as raw bytes (16-byte header, long field form), so hostile
// input can break every rule a ProtocolMessage keeps: strings without their NUL, lengths beyond
// the limits, unknown type codes, any number of fields.
class RawMessage {
public:
    explicit RawMessage(uint16_t type, uint16_t version = LONG_FORM_VERSION);
    RawMessage& Field(uint16_t id, uint16_t typeCode, const void* value, size_t length);
    RawMessage& Int(uint16_t id, int32_t value);
    RawMessage& Text(uint16_t id, const std::string& text, bool terminated = true);
    std::vector<uint8_t> Bytes() const;

private:
    uint16_t m_type;
    uint16_t m_version;
    uint16_t m_count = 0;
    std::vector<uint8_t> m_fields;
};

class ScriptedService {
public:
    explicit ScriptedService(const ServiceOptions& options = {});
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    bool Start(std::string* error = nullptr);
    void Stop();
    LocalService& service() { return m_service; }
    uint16_t Port(int32_t kind) const { return m_service.Port(kind); }
    VoicePlane& voice() { return m_voice; }

    // Changes the script; the servers read it afresh for every message.
    void Edit(const std::function<void(Script&)>& change);
    Script Current() const;
    // Takes over one message type of a kind: the handler runs instead of the script (return
    // false to let the script answer after all). A null handler gives the type back.
    void Override(int32_t kind, uint16_t type, MessageHandler handler);

    // Closes every connection of a kind (all kinds with 0).
    void Drop(int32_t kind);
    // Sends to every keyed connection of a kind; the number of connections reached.
    int Send(int32_t kind, const ProtocolMessage& message);
    int SendRaw(int32_t kind, const std::vector<uint8_t>& bytes);

    // What the servers received, in order.
    std::vector<MessageRecord> Received(int32_t kind, uint16_t type) const;
    int Count(int32_t kind, uint16_t type) const;
    // Connections of a kind that started a key exchange so far (closed ones included).
    int Connections(int32_t kind) const;

    // The bytes of a ticket the servers hand out: a pattern of the given length and seed.
    static std::vector<uint8_t> Ticket(size_t length, uint8_t seed);

private:
    bool Handle(int32_t kind, Peer& peer, const ProtocolMessage& message);
    void OnKeyed(Peer& peer);
    bool Universe(Peer& peer, const ProtocolMessage& message, const Script& script);
    bool World(Peer& peer, const ProtocolMessage& message, const Script& script);
    bool Relay(Peer& peer, const ProtocolMessage& message, const Script& script);
    bool Xfer(Peer& peer, const ProtocolMessage& message, const Script& script);
    void SendUniverseAttributes(Peer& peer, const UniverseScript& script);

    LocalService m_service;
    VoicePlane m_voice{m_service};
    mutable std::mutex m_scriptLock;  // innermost: held only to copy or change the script
    Script m_script;
    std::vector<std::pair<std::pair<int32_t, uint16_t>, MessageHandler>> m_overrides;
};

}  // namespace localservice
