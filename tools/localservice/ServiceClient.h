#pragma once
// A bare client of the local service: the four protocol connections with an owner that runs
// the key exchange through the key-exchange handlers, lets a relay's answer continue its
// connection, and records everything else. For tests and tools that need the transport
// without the world-client API.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/localservice/LocalService.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/ProtocolConnection.h"

namespace localservice {

class ServiceClient : public ConnectionOwner, public KeyExchangeHost {
public:
    // What one connection reported.
    struct Events {
        int connected = 0;
        int disconnected = 0;
        int completions = 0;                  // connect callback (universe) or login (the others)
        int relayAnswers = 0;                 // messages 101 that continued the connection
        int relayIgnored = 0;                 // messages 101 that were ignored
        int keyMessages = 0;                  // key-exchange messages handed to the handlers
        std::vector<int32_t> reasons;         // every reason the key exchange set, in order
        std::vector<MessageRecord> messages;  // everything else delivered, in order
    };

    ServiceClient();
    ~ServiceClient();

    UniverseConnection universe;
    WorldConnection world;
    XferConnection xfer;
    VoipcastConnection voipcast;

    // Connections by number, 1 to 4.
    OwnedConnection& Connection(int32_t number);
    Events& events(int32_t number) { return m_events[number - 1]; }

    // Connects one connection to 127.0.0.1:port; 0 or the socket error.
    int Connect(int32_t number, uint16_t port);
    // Drains every connection once.
    void Pump();
    // Pumps (sleeping 1 ms between passes) until done() holds or the time runs out. The
    // budgets are generous: a key exchange under sanitizers on a busy machine takes seconds.
    bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000);
    // Connects and pumps until the connection's exchange completed.
    bool ConnectAndKey(int32_t number, uint16_t port, int timeoutMs = 30000);

    // Send message 36 when a connection comes up (on by default).
    bool startKeyExchangeOnConnect = true;
    // Called for every recorded message.
    std::function<void(int32_t number, ProtocolMessage& message)> onMessage;
    // Keep the delivered messages in the events (off for bulk traffic).
    bool recordMessages = true;
    std::vector<std::string> logs;  // the connections' log lines

    // ConnectionOwner.
    void OnUniverseMessage(ProtocolMessage& message) override { Dispatch(1, message); }
    void OnUniverseConnected() override { Connected(1); }
    void OnUniverseDisconnected() override { ++events(1).disconnected; }
    void OnWorldMessage(ProtocolMessage& message) override { Dispatch(2, message); }
    void OnWorldConnected() override { Connected(2); }
    void OnWorldDisconnected() override { ++events(2).disconnected; }
    void OnXferMessage(ProtocolMessage& message) override { Dispatch(3, message); }
    void OnXferConnected() override { Connected(3); }
    void OnXferDisconnected() override { ++events(3).disconnected; }
    void OnVoipcastMessage(ProtocolMessage& message) override { Dispatch(4, message); }
    void OnVoipcastConnected() override { Connected(4); }
    void OnVoipcastDisconnected() override { ++events(4).disconnected; }
    void OnConnectionLog(const char* text) override { logs.emplace_back(text); }

    // KeyExchangeHost.
    StreamCipher& SendCipher(KeyExchangeLink link) override;
    StreamCipher& RecvCipher(KeyExchangeLink link) override;
    KeySession& OwnSession(KeyExchangeLink link) override;
    KeySession& PeerSession(KeyExchangeLink link) override;
    void SetLastReason(KeyExchangeLink link, int32_t reason) override;
    void SendMessage(KeyExchangeLink link, ProtocolMessage& message) override;
    void FireUniverseConnectResult(int32_t reason) override;
    void SendWorldLogin() override { ++events(2).completions; }
    void SendXferLogin() override { ++events(3).completions; }
    void SendVoipcastLogin() override { ++events(4).completions; }

private:
    OwnedConnection& Connection(KeyExchangeLink link);
    void Dispatch(int32_t number, ProtocolMessage& message);
    void Connected(int32_t number);

    Events m_events[4];
};

}  // namespace localservice
