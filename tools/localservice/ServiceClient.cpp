#include "tools/localservice/ServiceClient.h"

#include <arpa/inet.h>

#include "platform/Clock.h"

namespace localservice {

namespace {

using KeyHandler = void (*)(KeyExchangeHost&, const ProtocolMessage&);

// The key-exchange handlers by connection number (index 0 is the universe).
constexpr KeyHandler kPublicKeyHandlers[4] = {HandleUniversePublicKey, HandleWorldPublicKey,
                                              HandleXferPublicKey, HandleVoipcastPublicKey};
constexpr KeyHandler kSessionKeyHandlers[4] = {HandleUniverseSessionKey, HandleWorldSessionKey,
                                               HandleXferSessionKey, HandleVoipcastSessionKey};

constexpr uint16_t kKeyExchangeStart = 36;

int32_t NumberOf(KeyExchangeLink link) {
    return static_cast<int32_t>(link) + 1;
}

}  // namespace

ServiceClient::ServiceClient() {
    universe.SetOwner(this);
    world.SetOwner(this);
    xfer.SetOwner(this);
    voipcast.SetOwner(this);
}

ServiceClient::~ServiceClient() {
    for (int32_t number = 1; number <= 4; ++number)
        Connection(number).Disconnect();
}

OwnedConnection& ServiceClient::Connection(int32_t number) {
    switch (number) {
        case CONNECTION_UNIVERSE:
            return universe;
        case CONNECTION_WORLD:
            return world;
        case CONNECTION_XFER:
            return xfer;
        default:
            return voipcast;
    }
}

OwnedConnection& ServiceClient::Connection(KeyExchangeLink link) {
    return Connection(NumberOf(link));
}

int ServiceClient::Connect(int32_t number, uint16_t port) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (number == CONNECTION_UNIVERSE) return universe.Connect(loopback, port);
    return Connection(number).Connect(loopback, port);
}

void ServiceClient::Pump() {
    const int64_t now = platform::WallSeconds();
    for (int32_t number = 1; number <= 4; ++number)
        Connection(number).Drain(now);
}

bool ServiceClient::PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const uint64_t end = platform::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        Pump();
        if (done()) return true;
        if (platform::MonotonicMs() >= end) return false;
        platform::SleepMs(1);
    }
}

bool ServiceClient::ConnectAndKey(int32_t number, uint16_t port, int timeoutMs) {
    if (Connect(number, port) != 0) return false;
    OwnedConnection& connection = Connection(number);
    return PumpUntil([&] { return connection.IsSecured(); }, timeoutMs);
}

void ServiceClient::Dispatch(int32_t number, ProtocolMessage& message) {
    OwnedConnection& connection = Connection(number);
    switch (message.Type()) {
        case MSG_PUBLIC_KEY:
            ++events(number).keyMessages;
            kPublicKeyHandlers[number - 1](*this, message);
            return;
        case MSG_SESSION_KEY:
            ++events(number).keyMessages;
            kSessionKeyHandlers[number - 1](*this, message);
            return;
        case MSG_RELAY:
            if (connection.OnRelayAnswer())
                ++events(number).relayAnswers;
            else
                ++events(number).relayIgnored;
            return;
        default:
            break;
    }
    if (recordMessages) events(number).messages.push_back(MessageRecord::Of(message));
    if (onMessage) onMessage(number, message);
}

void ServiceClient::Connected(int32_t number) {
    ++events(number).connected;
    if (!startKeyExchangeOnConnect) return;
    ProtocolMessage start;
    start.SetHeader(kKeyExchangeStart, 0, KEY_EXCHANGE_VERSION);
    Connection(number).SendMessage(start);
}

StreamCipher& ServiceClient::SendCipher(KeyExchangeLink link) {
    return Connection(link).sendCipher();
}

StreamCipher& ServiceClient::RecvCipher(KeyExchangeLink link) {
    return Connection(link).recvCipher();
}

KeySession& ServiceClient::OwnSession(KeyExchangeLink link) {
    return Connection(link).ownSession();
}

KeySession& ServiceClient::PeerSession(KeyExchangeLink link) {
    return Connection(link).peerSession();
}

void ServiceClient::SetLastReason(KeyExchangeLink link, int32_t reason) {
    Connection(link).m_lastReason = reason;
    events(NumberOf(link)).reasons.push_back(reason);
}

void ServiceClient::SendMessage(KeyExchangeLink link, ProtocolMessage& message) {
    Connection(link).SendMessage(message);
}

void ServiceClient::FireUniverseConnectResult(int32_t reason) {
    if (reason == 0) ++events(CONNECTION_UNIVERSE).completions;
}

}  // namespace localservice
