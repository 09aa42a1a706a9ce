#pragma once
// The local service as a small universe for a whole world session: citizens with passwords,
// several rooms (with and without a voice relay) listed in pages, one contact list served in
// pages, telegrams that wait and a telegram journal, room chat passed between the citizens of a
// room (and repeated by an echo citizen), and drops of any connection on request. It sits on
// the scripted service: what it does not take over (heartbeats, tickets, the voice relay, the
// transfer server) the script still answers. Its voice relay is a voice plane (VoicePlane.h).
//
// Everything public may be called from any thread. The service thread calls in with the
// service lock held and then takes this object's lock; calls from other threads take this
// object's lock only to copy or change the scenario, never while reaching the service.
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/localservice/ScriptedService.h"

namespace localservice {

struct SessionCitizen {
    std::string name;
    std::string password;
    int32_t number = 0;
};

struct SessionRoom {
    std::string name;
    bool relay = true;  // the attributes name the voice relay
    std::string welcome;
    std::string entryPoint = "1N 1W";
    std::string title;
    int32_t status = 1;  // room-list status and rating
    int32_t rating = 0;
    int32_t users = 0;
    bool sendCapabilities = false;  // a capability message after the world login reply
    int32_t enterReason = 0;        // the world login reply's reason
};

struct SessionContact {
    std::string name;
    uint32_t number = 0;
    int32_t state = 1;
    std::string world;
    uint32_t options = 0;
    int32_t lastSeen = 0;
};

struct SessionTelegram {
    std::string from;
    std::string text;
    uint32_t sent = 0;
    int32_t status = 0;
};

struct SessionScenario {
    std::vector<SessionCitizen> citizens;
    std::vector<SessionRoom> rooms;
    size_t worldListPage = 3;
    // One list for every citizen: this is a stand-in, not a directory.
    std::vector<SessionContact> contacts;
    size_t contactPage = 2;
    uint32_t ownOptions = 0;
    // Delivered one at a time on request (message 76); announced after each accepted login.
    std::vector<SessionTelegram> waiting;
    std::vector<SessionTelegram> journal;
    size_t journalPage = 4;
    // The citizen that repeats every chat line in its room; empty for none.
    std::string echoName = "Echo";
};

// The full default: the citizens Alice (password "wonderland") and Bob ("builder1"); the rooms
// VXWelcome (with a relay and a welcome line), Garden, Library, Harbour, Attic and Cellar with
// a relay, and Silent without one; three contacts; one waiting telegram; a journal of five
// telegrams in the last days before `now` (Unix seconds).
SessionScenario DefaultSessionScenario(int64_t now);

constexpr const char* kDefaultCitizen = "Alice";
constexpr const char* kDefaultPassword = "wonderland";

class SessionWorld {
public:
    explicit SessionWorld(SessionScenario scenario, const ServiceOptions& options = {});
    ~SessionWorld();
    SessionWorld(const SessionWorld&) = delete;
    SessionWorld& operator=(const SessionWorld&) = delete;

    bool Start(std::string* error = nullptr);
    void Stop();
    ScriptedService& scripted() { return m_scripted; }
    uint16_t Port(int32_t kind) const { return m_scripted.Port(kind); }
    // "127.0.0.1:<universe port>", the client's universe setting.
    std::string UniverseSetting() const;

    void Edit(const std::function<void(SessionScenario&)>& change);
    SessionScenario Current() const;

    // Drops every connection of one kind (kUniverse, kWorld, kVoipcast).
    void Drop(int32_t kind) { m_scripted.Drop(kind); }

    // The voice relay of `room` moves mid-call: its datagrams go to a fresh port (the old one
    // closes) and the world connections are sent the room's attributes with that port. The
    // relay connection stays where it is; the relay tells its members their identity again
    // with voice().AnnounceIdentity(). The new port, or 0 with the reason.
    uint16_t MoveVoiceRelay(const std::string& room, std::string* error = nullptr);

    // Messages to every keyed connection of a kind; the number reached. Chat on the
    // universe-wide channel (0x1000000) goes out on the universe connections, other chat and
    // console messages on the world connections, the rest on the universe connections.
    int SendChat(const std::string& name, const std::string& text, int32_t type, int32_t channel);
    int SendConsole(const std::string& text);
    int SendContact(const SessionContact& contact);
    int SendOwnContact(uint32_t options, bool more);
    int SendTelegram(const SessionTelegram& telegram, bool more);
    int NotifyTelegram();
    int SendJournalEntry(const SessionTelegram& telegram);
    int SendJournalRange(uint32_t start, uint32_t end);
    // A message 78 (the reply to a sent telegram).
    int SendTelegramResult(int32_t reason, uint32_t sent);

private:
    struct WorldPeer {
        std::string room;
        std::string name;
        int32_t session = 0;
        int32_t citizen = 0;
    };
    struct UniversePeer {
        std::string name;
        int32_t session = 0;
        int32_t citizen = 0;
    };

    void Install();
    bool Login(Peer& peer, const ProtocolMessage& message);
    bool WorldAddress(Peer& peer, const ProtocolMessage& message);
    bool WorldList(Peer& peer, const ProtocolMessage& message);
    bool ContactQuery(Peer& peer, const ProtocolMessage& message);
    bool ContactAdd(Peer& peer, const ProtocolMessage& message);
    bool ContactDelete(Peer& peer, const ProtocolMessage& message);
    bool NextTelegram(Peer& peer, const ProtocolMessage& message);
    bool TelegramSend(Peer& peer, const ProtocolMessage& message);
    bool JournalQuery(Peer& peer, const ProtocolMessage& message);
    bool WorldLogin(Peer& peer, const ProtocolMessage& message);
    bool WorldChat(Peer& peer, const ProtocolMessage& message);
    bool RelayHeartbeat(Peer& peer, const ProtocolMessage& message);

    ScriptedService m_scripted;
    mutable std::mutex m_lock;  // innermost
    SessionScenario m_scenario;
    std::map<uint32_t, UniversePeer> m_universePeers;  // by peer id
    std::map<uint32_t, WorldPeer> m_worldPeers;
    int32_t m_nextSession = 5001;
};

// The program's --session mode: serves the default scenario until one of `signals` arrives.
// Prints each listener as "<kind> 127.0.0.1:<port>", then "ready".
int RunSessionWorld(const ServiceOptions& options, const sigset_t& signals);

}  // namespace localservice
