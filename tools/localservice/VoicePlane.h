#pragma once
// The local service's voice relay proper: who is in voice in which channel, the control
// messages between them, and the voice datagrams on UDP at the relay's port.
//
// Control (on the relay connection, as voice data messages of up to four parts, each part one
// control message, passed on one to a message in the order sent): after a relay login it sends
// the identity (type 6) and the join confirmation (17/1); it takes the client's hello (19) and
// join (1), answers the join with the room list (241) and the channel's user list (244) and
// tells the others (243, 240); a closed connection is announced as removed (242). Talk control
// (16), refusals (18) and video pieces (32) are passed on by their recipient: a negative one is
// the other members of the sender's channel, a positive one that session, 0 the sender's
// channel. Moderated and floor talk (16/133, 134, 136, 137) also go back to the sender; a mute
// (16/128) or unmute (16/129) sets what the relay passes on to that listener. Anything else a
// client sends (6, 17, 240 to 244, ...) goes nowhere.
//
// UDP: a keep-alive is answered by a 40-byte clock reply whose time is the service's clock plus
// a skew; voice datagrams go unchanged to the other members of the channel or to one session,
// never back to the sender, and only from the address the sender's keep-alives came from.
//
// The service thread calls the control side with the service lock held; the UDP thread takes
// only this object's lock, which is innermost.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/localservice/LocalService.h"

namespace localservice {

struct VoicePlaneSettings {
    uint16_t version = LONG_FORM_VERSION;  // of the voice data messages it sends
    int32_t permissions = 0x03;            // private and conference talk
    int32_t roomFlags = 0x05;              // all modes, conference
    int32_t streamMode = 0;                // the room lists' code
    int64_t clockSkewMs = 250;             // added to the clock replies' time
};

class VoicePlane {
public:
    explicit VoicePlane(LocalService& service) : m_service(service) {}
    ~VoicePlane() { StopUdp(); }
    VoicePlane(const VoicePlane&) = delete;
    VoicePlane& operator=(const VoicePlane&) = delete;

    // Binds UDP on 127.0.0.1:port and starts its thread; false with the reason on failure.
    bool StartUdp(uint16_t port, std::string* error);
    void StopUdp();
    void SetSettings(const VoicePlaneSettings& settings);

    // Service thread.
    void OnLogin(Peer& peer, int32_t session, const std::string& world);
    void OnVoiceData(Peer& peer, const ProtocolMessage& message);
    void OnClosed(Peer& peer);

    // Channel number of a world's voice (0 when unknown), and the joined sessions of a channel.
    int32_t ChannelOf(const std::string& world) const;
    std::vector<int32_t> Members(int32_t channel) const;
    // When the session's answered keep-alives arrived (platform::MonotonicMs), oldest first;
    // the last kMaxKeepAlivesKept.
    std::vector<uint64_t> KeepAlives(int32_t session) const;
    static constexpr size_t kMaxKeepAlivesKept = 256;

private:
    struct Member {
        int32_t session = 0;
        int32_t channel = 0;
        std::string name;
        bool joined = false;
        bool talking = false;
        std::set<int32_t> muted;  // sessions this listener does not hear
        sockaddr_in udp{};
        bool udpKnown = false;
    };
    struct Outgoing {
        uint32_t peer;
        std::vector<uint8_t> bytes;
    };

    void Join(uint32_t peerId, const std::string& name, std::vector<Outgoing>* out);
    // One control message of a voice data message, checked against the part it came in.
    void HandleControl(uint32_t peerId, const uint8_t* bytes, size_t length,
                   std::vector<Outgoing>* out);
    void Forward(uint32_t peerId, const uint8_t* bytes, size_t length, std::vector<Outgoing>* out);
    // Peers that a message from `from` to `to` reaches (the sender excluded).
    std::vector<uint32_t> RecipientsLocked(uint32_t sender, int32_t to, bool filtered) const;
    std::string UserListLocked(int32_t channel) const;
    std::string RoomListLocked() const;
    void RoomUpdateLocked(int32_t channel, uint32_t except, std::vector<Outgoing>* out) const;
    void Deliver(const std::vector<Outgoing>& out);
    void UdpThread();
    void UdpDatagram(const uint8_t* data, size_t length, const sockaddr_in& source);

    LocalService& m_service;
    mutable std::mutex m_lock;  // innermost
    VoicePlaneSettings m_settings;
    std::map<uint32_t, Member> m_members;  // by peer id
    std::map<std::string, int32_t> m_channels;
    std::map<int32_t, std::string> m_channelNames;
    std::map<int32_t, std::vector<uint64_t>> m_keepAlives;  // by session
    int m_udp = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace localservice
