#include "world/transport/RelaySocket.h"

#include <cstring>

#include "world/transport/ProtocolMessage.h"

void BuildRelayRequest(ProtocolMessage* message, uint32_t targetAddress, uint16_t targetPort,
                       int32_t connection) {
    // The address goes out as its four bytes in network order whatever the host's order.
    uint8_t bytes[4];
    std::memcpy(bytes, &targetAddress, sizeof bytes);
    const uint32_t wire = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 |
                          static_cast<uint32_t>(bytes[3]) << 24;
    message->Clear();
    message->SetHeader(MSG_RELAY, 0, RELAY_REQUEST_VERSION);
    message->AddInt(FIELD_RELAY_TARGET_ADDRESS, static_cast<int32_t>(wire));
    message->AddInt(FIELD_RELAY_TARGET_PORT, targetPort);
    message->AddInt(FIELD_RELAY_CONNECTION, connection);
    message->AddInt(FIELD_RELAY_VIA_PROXY, 0);
}

void RelaySocket::SetRelay(uint32_t address, uint16_t port, int32_t connection) {
    if (address != 0 && connection != 0) {
        m_relayAddress = address;
        m_relayPort = port;
        m_relayConnection = connection;
        m_relayOn = true;
    } else {
        m_relayAddress = 0;
        m_relayPort = 0;
        m_relayConnection = 0;
        m_relayOn = false;
    }
}

int RelaySocket::Connect(uint32_t address, uint16_t port) {
    m_relaySent = false;
    m_relayTargetAddress = address;
    m_relayTargetPort = port;
    if (m_relayOn) return SOCK::Connect(m_relayAddress, m_relayPort);
    return SOCK::Connect(address, port);
}

int RelaySocket::SendRaw(const uint8_t* bytes, int length) {
    if (m_relayOn && !m_relaySent) return 0;
    return SOCK::Send(bytes, length);
}

void RelaySocket::OnConnected() {
    if (!m_relayOn) {
        OnConnectedStep();
        return;
    }
    // Plain and uncompressed: the relay reads it before any cipher exists.
    ProtocolMessage request;
    BuildRelayRequest(&request, m_relayTargetAddress, m_relayTargetPort, m_relayConnection);
    uint8_t buffer[RELAY_REQUEST_BUFFER];
    size_t written = 0;
    if (request.Serialize(buffer, sizeof buffer, &written))
        SOCK::Send(buffer, static_cast<int>(written));
    m_relaySent = true;
}

void RelaySocket::OnClose(int code) {
    OnDisconnected(code);
}

void RelaySocket::Log(int, const char* text) {
    Log(text);
}
