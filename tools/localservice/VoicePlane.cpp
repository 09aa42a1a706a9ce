#include "tools/localservice/VoicePlane.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Clock.h"
#include "voice/PacketCipher.h"
#include "voice/VoiceControl.h"
#include "voice/VoicePacket.h"

namespace localservice {

namespace {

using VoiceClient::VoiceControlHeader;

constexpr uint16_t kVoipData = 94;
constexpr uint16_t kVoipPart = 16;  // the first part; the others follow as 17 to 19
constexpr size_t kMaxVoipParts = 4;
constexpr size_t kMaxName = 63;
constexpr int kPollMs = 50;

std::vector<uint8_t> Control(uint8_t type, int32_t code, int32_t from, int32_t to,
                             const std::string& payload = "") {
    std::vector<uint8_t> bytes(VoiceClient::kControlHeaderSize + payload.size());
    VoiceControlHeader h;
    h.length = static_cast<uint16_t>(bytes.size());
    h.type = type;
    h.code = code;
    h.from = from;
    h.to = to;
    h.payloadLength = static_cast<uint16_t>(payload.size());
    h.Pack(bytes.data());
    std::memcpy(bytes.data() + VoiceClient::kControlHeaderSize, payload.data(), payload.size());
    return bytes;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// ---- UDP ----

bool VoicePlane::StartUdp(uint16_t port, std::string* error) {
    StopUdp();
    m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_udp < 0 || bind(m_udp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error) *error = std::string("voice UDP: ") + std::strerror(errno);
        if (m_udp >= 0) close(m_udp);
        m_udp = -1;
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { UdpThread(); });
    return true;
}

void VoicePlane::StopUdp() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_udp >= 0) close(m_udp);
    m_udp = -1;
}

void VoicePlane::SetSettings(const VoicePlaneSettings& settings) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_settings = settings;
}

void VoicePlane::UdpThread() {
    uint8_t buffer[voice::kVoiceSlotSize + 1];
    while (!m_stop.load()) {
        pollfd fd{m_udp, POLLIN, 0};
        if (poll(&fd, 1, kPollMs) <= 0) continue;
        for (;;) {
            sockaddr_in source{};
            socklen_t sourceLength = sizeof source;
            const ssize_t got = recvfrom(m_udp, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&source), &sourceLength);
            if (got < 0) break;
            UdpDatagram(buffer, static_cast<size_t>(got), source);
        }
    }
}

std::vector<uint64_t> VoicePlane::KeepAlives(int32_t session) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_keepAlives.find(session);
    return it == m_keepAlives.end() ? std::vector<uint64_t>{} : it->second;
}

void VoicePlane::UdpDatagram(const uint8_t* data, size_t length, const sockaddr_in& source) {
    if (length < voice::kVoiceHeaderSize || length > voice::kVoiceSlotSize) return;
    const voice::VoicePacketHeader h = voice::VoicePacketHeader::Unpack(data);
    std::vector<sockaddr_in> targets;
    if (length == voice::kVoiceHeaderSize && h.totalLength == length && h.payloadLength == 0 &&
        h.from == h.to && h.from > 0) {
        // A keep-alive: it tells where the session listens; the answer carries our clock.
        int64_t skew;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            Member* member = nullptr;
            for (auto& [id, m] : m_members)
                if (m.session == h.from) member = &m;
            if (!member) return;
            member->udp = source;
            member->udpKnown = true;
            skew = m_settings.clockSkewMs;
            std::vector<uint64_t>& times = m_keepAlives[h.from];
            if (times.size() >= kMaxKeepAlivesKept) times.erase(times.begin());
            times.push_back(platform::MonotonicMs());
        }
        uint8_t reply[voice::kClockReplySize] = {};
        voice::VoicePacketHeader r;
        r.totalLength = voice::kClockReplySize;
        r.timestamp = platform::WallMs() + static_cast<uint64_t>(skew);
        r.payloadLength = 8;
        r.from = h.from;
        r.to = h.from;
        r.kind = voice::kKindClockReply;
        r.nonce = voice::MakeNonce(r.timestamp, voice::RandomFactor());
        r.Pack(reply);
        for (int i = 0; i < 8; ++i)
            reply[voice::kVoiceHeaderSize + i] = static_cast<uint8_t>(h.timestamp >> (8 * i));
        voice::EncipherDatagram(reply, sizeof reply);
        sendto(m_udp, reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&source),
               sizeof source);
        return;
    }
    if (!voice::AcceptReceivedDatagram(data, length)) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        uint32_t sender = 0;
        for (const auto& [id, m] : m_members)
            if (m.session == h.from && m.udpKnown && SameAddress(m.udp, source)) sender = id;
        if (sender == 0) return;
        for (const uint32_t id : RecipientsLocked(sender, h.to, true)) {
            const Member& m = m_members.at(id);
            if (m.udpKnown) targets.push_back(m.udp);
        }
    }
    for (const sockaddr_in& target : targets)
        sendto(m_udp, data, length, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

// ---- control ----

std::vector<uint32_t> VoicePlane::RecipientsLocked(uint32_t sender, int32_t to,
                                                   bool filtered) const {
    std::vector<uint32_t> out;
    const auto from = m_members.find(sender);
    if (from == m_members.end()) return out;
    const int32_t channel = from->second.channel;
    // Only the sender's own channel can be addressed.
    if (to < 0 && VoiceClient::Magnitude(to) != channel) return out;
    for (const auto& [id, m] : m_members) {
        if (id == sender || !m.joined) continue;
        if (to > 0 ? m.session != to : m.channel != channel) continue;
        if (filtered && m.muted.count(from->second.session)) continue;
        out.push_back(id);
    }
    return out;
}

std::string VoicePlane::UserListLocked(int32_t channel) const {
    std::string list;
    for (const auto& [id, m] : m_members) {
        if (!m.joined || m.channel != channel) continue;
        const int32_t flags = 0x10 | (m.talking ? 0x02 : 0);  // may talk, talking
        list += std::to_string(m.session) + "=" + std::to_string(flags) + "~" + m.name + ";";
    }
    return list;
}

std::string VoicePlane::RoomListLocked() const {
    std::string list;
    for (const auto& [channel, name] : m_channelNames) {
        int count = 0;
        for (const auto& [id, m] : m_members)
            count += m.joined && m.channel == channel;
        list += std::to_string(channel) + "=" + std::to_string(count) + "|" +
                std::to_string(m_settings.roomFlags) + "|0~" + name + ";";
    }
    return list;
}

void VoicePlane::RoomUpdateLocked(int32_t channel, uint32_t except,
                                  std::vector<Outgoing>* out) const {
    int count = 0;
    for (const auto& [id, m] : m_members)
        count += m.joined && m.channel == channel;
    const auto name = m_channelNames.find(channel);
    const std::string entry = std::to_string(channel) + "=" + std::to_string(count) + "|" +
                              std::to_string(m_settings.roomFlags) + "|0~" +
                              (name == m_channelNames.end() ? "" : name->second) + ";";
    for (const auto& [id, m] : m_members)
        if (m.joined && id != except)
            out->push_back({id, Control(VoiceClient::CONTROL_TYPE_ROOMS_UPDATE,
                                        m_settings.streamMode, 0, 0, entry)});
}

void VoicePlane::Deliver(const std::vector<Outgoing>& out) {
    if (out.empty()) return;
    uint16_t version;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        version = m_settings.version;
    }
    m_service.ForEachPeer(kVoipcast, [&](Peer& peer) {
        for (const Outgoing& o : out) {
            if (o.peer != peer.id()) continue;
            ProtocolMessage message;
            message.SetHeader(kVoipData, 0, version);
            message.AddData(kVoipPart, o.bytes.data(), o.bytes.size());
            peer.Send(message);
        }
    });
}

void VoicePlane::OnLogin(Peer& peer, int32_t session, const std::string& world) {
    std::vector<Outgoing> out;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!VoiceClient::IsValidSession(session)) return;
        auto [it, added] =
            m_channels.try_emplace(world, static_cast<int32_t>(m_channels.size() + 1));
        if (added) m_channelNames[it->second] = world;
        Member& member = m_members[peer.id()];
        member = Member{};
        member.session = session;
        member.channel = it->second;
        const int32_t permissions = m_settings.permissions;
        out.push_back({peer.id(), Control(VoiceClient::CONTROL_TYPE_IDENTITY, permissions,
                                          -member.channel, session)});
        out.push_back({peer.id(), Control(VoiceClient::CONTROL_TYPE_REPLY, VoiceClient::CODE_JOIN,
                                          permissions, session)});
    }
    Deliver(out);
}

void VoicePlane::Join(uint32_t peerId, const std::string& name, std::vector<Outgoing>* out) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_members.find(peerId);
    if (it == m_members.end()) return;
    Member& joiner = it->second;
    joiner.name = name.substr(0, kMaxName);
    joiner.joined = true;
    out->push_back({peerId, Control(VoiceClient::CONTROL_TYPE_ROOMS_FULL, m_settings.streamMode, 0,
                                    0, RoomListLocked())});
    out->push_back({peerId, Control(VoiceClient::CONTROL_TYPE_USERS_FULL, 0, 0, 0,
                                    UserListLocked(joiner.channel))});
    const std::string entry = std::to_string(joiner.session) + "=16~" + joiner.name + ";";
    for (const uint32_t id : RecipientsLocked(peerId, 0, false))
        out->push_back({id, Control(VoiceClient::CONTROL_TYPE_USERS_CHANGED, 0, 0, 0, entry)});
    RoomUpdateLocked(joiner.channel, peerId, out);
}

void VoicePlane::Forward(uint32_t peerId, const uint8_t* bytes, size_t length,
                         std::vector<Outgoing>* out) {
    const VoiceControlHeader h = VoiceControlHeader::Unpack(bytes);
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_members.find(peerId);
    if (it == m_members.end() || !it->second.joined) return;
    Member& sender = it->second;
    if (h.type == VoiceClient::CONTROL_TYPE_TALK) {
        switch (h.code) {
            case VoiceClient::CODE_MUTE:
                if (VoiceClient::IsValidSession(h.to)) sender.muted.insert(h.to);
                return;
            case VoiceClient::CODE_UNMUTE:
                sender.muted.erase(h.to);
                return;
            case VoiceClient::CODE_TALK_START:
                sender.talking = true;
                break;
            case VoiceClient::CODE_TALK_STOP:
                sender.talking = false;
                break;
            default:
                break;
        }
    }
    std::vector<uint8_t> message(bytes, bytes + length);
    // Others hear it from the sender; a message to oneself passes as it is.
    if (h.to != sender.session) {
        VoiceControlHeader fixed = h;
        fixed.from = sender.session;
        fixed.Pack(message.data());
    }
    const bool filtered = h.type == VoiceClient::VOICE_CONTROL_TYPE_VIDEO;
    std::vector<uint32_t> recipients;
    if (h.to == sender.session)
        recipients.push_back(peerId);
    else
        recipients = RecipientsLocked(peerId, h.to, filtered);
    const bool echo =
        h.type == VoiceClient::CONTROL_TYPE_TALK &&
        (h.code == VoiceClient::CODE_MODERATED_START ||
         h.code == VoiceClient::CODE_MODERATED_STOP || h.code == VoiceClient::CODE_FLOOR_START ||
         h.code == VoiceClient::CODE_FLOOR_STOP);
    if (echo && h.to != sender.session) recipients.push_back(peerId);
    for (const uint32_t id : recipients)
        out->push_back({id, message});
}

void VoicePlane::OnVoiceData(Peer& peer, const ProtocolMessage& message) {
    // A voice data message carries up to four control messages, one a part (the pieces of a
    // large video frame go out four to a message); each is handled in turn, so the others get
    // them in the order sent. Parts past the fourth are not read.
    std::vector<Outgoing> out;
    size_t parts = 0;
    for (const MessageField& field : message.Fields()) {
        if (parts == kMaxVoipParts) break;
        if (field.Type() != FIELD_TYPE_DATA || field.Id() < kVoipPart ||
            field.Id() >= kVoipPart + kMaxVoipParts)
            continue;
        ++parts;
        HandleControl(peer.id(), field.Value(), field.Length(), &out);
    }
    Deliver(out);
}

void VoicePlane::HandleControl(uint32_t peerId, const uint8_t* bytes, size_t length,
                           std::vector<Outgoing>* out) {
    if (!bytes || length < VoiceClient::kControlHeaderSize) return;
    const VoiceControlHeader h = VoiceControlHeader::Unpack(bytes);
    if (h.payloadLength > length - VoiceClient::kControlHeaderSize) return;
    const size_t whole = VoiceClient::kControlHeaderSize + h.payloadLength;
    switch (h.type) {
        case VoiceClient::CONTROL_TYPE_JOIN: {
            const char* name =
                reinterpret_cast<const char*>(bytes + VoiceClient::kControlHeaderSize);
            Join(peerId, std::string(name, strnlen(name, h.payloadLength)), out);
            break;
        }
        case VoiceClient::CONTROL_TYPE_TALK:
        case VoiceClient::CONTROL_TYPE_DENIAL:
        case VoiceClient::VOICE_CONTROL_TYPE_VIDEO:
            Forward(peerId, bytes, whole, out);
            break;
        default:  // hello, and nothing a client may send to others
            break;
    }
}

void VoicePlane::OnClosed(Peer& peer) {
    std::vector<Outgoing> out;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_members.find(peer.id());
        if (it == m_members.end()) return;
        const Member gone = it->second;
        if (gone.joined) {
            const std::string entry = std::to_string(gone.session) + "=0~" + gone.name + ";";
            for (const uint32_t id : RecipientsLocked(peer.id(), 0, false))
                out.push_back(
                    {id, Control(VoiceClient::CONTROL_TYPE_USERS_REMOVED, 0, 0, 0, entry)});
        }
        m_members.erase(it);
        if (gone.joined) RoomUpdateLocked(gone.channel, 0, &out);
    }
    Deliver(out);
}

int32_t VoicePlane::ChannelOf(const std::string& world) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_channels.find(world);
    return it == m_channels.end() ? 0 : it->second;
}

std::vector<int32_t> VoicePlane::Members(int32_t channel) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<int32_t> out;
    for (const auto& [id, m] : m_members)
        if (m.joined && m.channel == channel) out.push_back(m.session);
    return out;
}

}  // namespace localservice
