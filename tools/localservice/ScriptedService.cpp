#include "tools/localservice/ScriptedService.h"

#include <algorithm>

#include "world/transport/KeyExchange.h"

namespace localservice {

namespace {

constexpr uint16_t kKeyExchangeStart = 36;

void PutWord(std::vector<uint8_t>* out, uint16_t word) {
    out->push_back(static_cast<uint8_t>(word >> 8));
    out->push_back(static_cast<uint8_t>(word));
}

// A 32-bit length as two big-endian words, the low half first.
void PutLength(std::vector<uint8_t>* out, uint32_t length) {
    PutWord(out, static_cast<uint16_t>(length));
    PutWord(out, static_cast<uint16_t>(length >> 16));
}

}  // namespace

// ---- RawMessage ----

RawMessage::RawMessage(uint16_t type, uint16_t version) : m_type(type), m_version(version) {}

RawMessage& RawMessage::Field(uint16_t id, uint16_t typeCode, const void* value, size_t length) {
    PutWord(&m_fields, 12);
    PutWord(&m_fields, typeCode);
    PutWord(&m_fields, id);
    PutWord(&m_fields, 0);
    PutLength(&m_fields, static_cast<uint32_t>(length));
    const auto* bytes = static_cast<const uint8_t*>(value);
    if (length > 0) m_fields.insert(m_fields.end(), bytes, bytes + length);
    ++m_count;
    return *this;
}

RawMessage& RawMessage::Int(uint16_t id, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return Field(id, FIELD_TYPE_INT, bytes, sizeof bytes);
}

RawMessage& RawMessage::Text(uint16_t id, const std::string& text, bool terminated) {
    return Field(id, FIELD_TYPE_STRING, text.c_str(), text.size() + (terminated ? 1 : 0));
}

std::vector<uint8_t> RawMessage::Bytes() const {
    std::vector<uint8_t> out;
    PutWord(&out, 16);
    PutWord(&out, m_version);
    PutWord(&out, m_type);
    PutWord(&out, DEFAULT_HEADER_WORD);
    PutWord(&out, m_count);
    PutWord(&out, 0);
    PutLength(&out, static_cast<uint32_t>(16 + m_fields.size()));
    out.insert(out.end(), m_fields.begin(), m_fields.end());
    return out;
}

// ---- ScriptedService ----

ScriptedService::ScriptedService(const ServiceOptions& options) : m_service(options) {
    for (int32_t kind = kUniverse; kind <= kVoipcast; ++kind)
        m_service.SetHandler(kind, [this, kind](Peer& peer, const ProtocolMessage& message) {
            return Handle(kind, peer, message);
        });
    m_service.SetKeyedHandler(kUniverse, [this](Peer& peer) { OnKeyed(peer); });
    m_service.SetClosedHandler(kVoipcast, [this](Peer& peer) { m_voice.OnClosed(peer); });
}

ScriptedService::~ScriptedService() {
    Stop();
}

bool ScriptedService::Start(std::string* error) {
    if (!m_service.Start(error)) return false;
    // Voice datagrams use the relay's port number on UDP.
    if (m_service.Port(kVoipcast) != 0 && !m_voice.StartUdp(m_service.Port(kVoipcast), error)) {
        m_service.Stop();
        return false;
    }
    return true;
}

void ScriptedService::Stop() {
    m_service.Stop();
    m_voice.StopUdp();
}

void ScriptedService::Edit(const std::function<void(Script&)>& change) {
    std::lock_guard<std::mutex> lock(m_scriptLock);
    change(m_script);
}

Script ScriptedService::Current() const {
    std::lock_guard<std::mutex> lock(m_scriptLock);
    return m_script;
}

void ScriptedService::Override(int32_t kind, uint16_t type, MessageHandler handler) {
    std::lock_guard<std::mutex> lock(m_scriptLock);
    const auto key = std::make_pair(kind, type);
    std::erase_if(m_overrides, [&](const auto& entry) { return entry.first == key; });
    if (handler) m_overrides.emplace_back(key, std::move(handler));
}

void ScriptedService::Drop(int32_t kind) {
    m_service.ForEachPeer(kind, [](Peer& peer) { peer.Close(false); });
}

int ScriptedService::Send(int32_t kind, const ProtocolMessage& message) {
    int reached = 0;
    m_service.ForEachPeer(kind, [&](Peer& peer) {
        if (peer.keyed() && peer.Send(message)) ++reached;
    });
    return reached;
}

int ScriptedService::SendRaw(int32_t kind, const std::vector<uint8_t>& bytes) {
    int reached = 0;
    m_service.ForEachPeer(kind, [&](Peer& peer) {
        if (!peer.keyed()) return;
        peer.SendRaw(bytes.data(), bytes.size(), true);
        ++reached;
    });
    return reached;
}

std::vector<MessageRecord> ScriptedService::Received(int32_t kind, uint16_t type) const {
    std::vector<MessageRecord> out;
    for (const LogEntry& entry : m_service.Log(Direction::Received, kind))
        if (entry.message.type == type) out.push_back(entry.message);
    return out;
}

int ScriptedService::Count(int32_t kind, uint16_t type) const {
    return static_cast<int>(Received(kind, type).size());
}

int ScriptedService::Connections(int32_t kind) const {
    return Count(kind, kKeyExchangeStart);
}

std::vector<uint8_t> ScriptedService::Ticket(size_t length, uint8_t seed) {
    std::vector<uint8_t> ticket(length);
    for (size_t i = 0; i < length; ++i)
        ticket[i] = static_cast<uint8_t>(seed + i * 7);
    return ticket;
}

bool ScriptedService::Handle(int32_t kind, Peer& peer, const ProtocolMessage& message) {
    // The key exchange is the service's own.
    const uint16_t type = message.Type();
    if (type == MSG_PUBLIC_KEY || type == MSG_SESSION_KEY || type == kKeyExchangeStart)
        return false;
    MessageHandler taken;
    Script script;
    {
        std::lock_guard<std::mutex> lock(m_scriptLock);
        for (const auto& entry : m_overrides)
            if (entry.first == std::make_pair(kind, type)) taken = entry.second;
        script = m_script;
    }
    if (taken && taken(peer, message)) return true;
    if (!peer.keyed()) return true;  // nothing but the key exchange before the ciphers
    switch (kind) {
        case kUniverse:
            return Universe(peer, message, script);
        case kWorld:
            return World(peer, message, script);
        case kVoipcast:
            return Relay(peer, message, script);
        case kXfer:
            return Xfer(peer, message, script);
        default:
            return false;
    }
}

void ScriptedService::OnKeyed(Peer& peer) {
    const UniverseScript script = Current().universe;
    if (script.sendAttributes) SendUniverseAttributes(peer, script);
}

}  // namespace localservice
