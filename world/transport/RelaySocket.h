#pragma once
// The optional relay layer between SOCK and the protocol framing. With a relay set, the
// socket connects to the relay instead of the server and, before anything else, sends the
// relay a plain request naming the real server; the relay's answer (any message 101)
// completes the connection. Without a relay every call and notification passes straight
// through.
#include <cstddef>
#include <cstdint>

#include "world/transport/Sock.h"

class ProtocolMessage;

// Fields of the relay request (message 101, version 3, four integer fields in this order).
constexpr uint16_t FIELD_RELAY_TARGET_ADDRESS = 26;
constexpr uint16_t FIELD_RELAY_TARGET_PORT = 120;
constexpr uint16_t FIELD_RELAY_CONNECTION = 67;
constexpr uint16_t FIELD_RELAY_VIA_PROXY = 6;
constexpr uint16_t RELAY_REQUEST_VERSION = 3;
constexpr size_t RELAY_REQUEST_BUFFER = 128;
constexpr size_t RELAY_REQUEST_LENGTH = 42;

// The four server connections of a client, as the relay request and the dispatcher number them.
enum ConnectionNumber : int32_t {
    CONNECTION_UNIVERSE = 1,
    CONNECTION_WORLD = 2,
    CONNECTION_XFER = 3,
    CONNECTION_VOIPCAST = 4,
};

// Fills `message` with the relay request for an IPv4 target (network order, as s_addr holds
// it), its port and the connection number.
void BuildRelayRequest(ProtocolMessage* message, uint32_t targetAddress, uint16_t targetPort,
                       int32_t connection);

class RelaySocket : public SOCK {
public:
    using SOCK::Log;

    // Relay on when both the address and the connection number are nonzero; otherwise all
    // three settings are cleared and the relay is off.
    void SetRelay(uint32_t address, uint16_t port, int32_t connection);
    // Connects to the relay when it is on, else to the target; 0 or the socket error.
    int Connect(uint32_t address, uint16_t port);
    // SOCK::Send, except that nothing leaves before the relay request: those bytes are
    // dropped and 0 is returned.
    int SendRaw(const uint8_t* bytes, int length);
    int Process(int64_t now) { return SOCK::Process(now); }

    bool relayOn() const { return m_relayOn; }
    uint32_t relayAddress() const { return m_relayAddress; }
    uint16_t relayPort() const { return m_relayPort; }
    int32_t relayConnection() const { return m_relayConnection; }
    bool relaySent() const { return m_relaySent; }

protected:
    // SOCK notifications.
    void OnConnected() final;
    void OnClose(int code) final;
    void Log(int code, const char* text) final;

    // Upward notifications, implemented by the protocol layer and the connection kinds.
    // The connection is up (directly, or when the relay answered).
    virtual void OnConnectedStep() = 0;
    // The socket failed or the peer closed, with the socket's code.
    virtual void OnDisconnected(int code) = 0;
    // A log line; its numeric code is dropped on the way up.
    virtual void Log(const char* text) = 0;

    bool m_relayOn = false;
    uint32_t m_relayAddress = 0;
    uint16_t m_relayPort = 0;
    int32_t m_relayConnection = 0;
    uint32_t m_relayTargetAddress = 0;
    uint16_t m_relayTargetPort = 0;
    bool m_relaySent = false;
};
