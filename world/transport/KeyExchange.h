#pragma once
// The key exchange that keys a protocol connection's two stream ciphers: the handlers for the
// two key messages on each of the four connections, and the wrap of the public keys.
#include <cstdint>

class KeySession;
class ProtocolMessage;
class StreamCipher;

constexpr uint16_t MSG_PUBLIC_KEY = 1;
constexpr uint16_t MSG_SESSION_KEY = 2;
constexpr uint16_t FIELD_KEY_BLOB = 80;
constexpr uint16_t KEY_EXCHANGE_VERSION = 4;
constexpr int32_t KEY_BLOB_BUFFER = 1028;

constexpr int32_t RC_SUCCESS = 0;
constexpr int32_t RC_KEYS_INCOMPLETE = 58;
constexpr int32_t RC_KEY_EXCHANGE_FAILED = 463;

// The four protocol connections of a client instance.
enum class KeyExchangeLink { Universe, World, Xfer, Voipcast };

// What the handlers need of the client instance and its connections.
class KeyExchangeHost {
public:
    virtual ~KeyExchangeHost() = default;
    virtual StreamCipher& SendCipher(KeyExchangeLink link) = 0;
    virtual StreamCipher& RecvCipher(KeyExchangeLink link) = 0;
    virtual KeySession& OwnSession(KeyExchangeLink link) = 0;
    virtual KeySession& PeerSession(KeyExchangeLink link) = 0;
    // The connection's last reason code.
    virtual void SetLastReason(KeyExchangeLink link, int32_t reason) = 0;
    // Through the connection, compression allowed.
    virtual void SendMessage(KeyExchangeLink link, ProtocolMessage& message) = 0;
    // Completion: the universe connect callback (reason 0) and the three logins.
    virtual void FireUniverseConnectResult(int32_t reason) = 0;
    virtual void SendWorldLogin() = 0;
    virtual void SendXferLogin() = 0;
    virtual void SendVoipcastLogin() = 0;
};

// Enciphers, or deciphers, the bytes after a key blob's header word in place with a fresh
// cipher keyed by the wrap key. False (blob untouched) when there are no such bytes or the
// wrap key setting is malformed.
bool WrapKeyBlob(uint8_t* blob, int32_t length);

void HandleUniversePublicKey(KeyExchangeHost& host, const ProtocolMessage& message);
void HandleUniverseSessionKey(KeyExchangeHost& host, const ProtocolMessage& message);
void HandleWorldPublicKey(KeyExchangeHost& host, const ProtocolMessage& message);
void HandleWorldSessionKey(KeyExchangeHost& host, const ProtocolMessage& message);
void HandleXferPublicKey(KeyExchangeHost& host, const ProtocolMessage& message);
void HandleXferSessionKey(KeyExchangeHost& host, const ProtocolMessage& message);
void HandleVoipcastPublicKey(KeyExchangeHost& host, const ProtocolMessage& message);
void HandleVoipcastSessionKey(KeyExchangeHost& host, const ProtocolMessage& message);
