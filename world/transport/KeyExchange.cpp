#include "world/transport/KeyExchange.h"

#include <algorithm>

#include "platform/DebugOutput.h"
#include "platform/SecureZero.h"
#include "world/transport/KeyExchangeSettings.h"
#include "world/transport/KeySession.h"
#include "world/transport/ProtocolMessage.h"
#include "world/transport/Random.h"
#include "world/transport/StreamCipher.h"

namespace {

enum class Completion { ConnectCallback, WorldLogin, XferLogin, VoipcastLogin };

// Where the four connections differ.
struct LinkRules {
    bool refuseZeroKey;         // an all-zero key after unwrapping fails before the import
    bool reportsSessionKey;     // session-key failures set 463 (the universe's stay silent)
    bool resetPeerOnEncrypt;    // a failed encryption also drops the peer session
    bool setsCompletionReason;  // completion writes 0 or 58
    bool needsUniverseKeyed;    // completion (else 58) requires both universe ciphers
    bool loginNeedsUniverse;    // the completion action waits for both universe ciphers
    Completion completion;
};

// One row per connection, in KeyExchangeLink order.
constexpr LinkRules kLinkRules[] = {
    {.refuseZeroKey = false,
     .reportsSessionKey = false,
     .resetPeerOnEncrypt = false,
     .setsCompletionReason = false,
     .needsUniverseKeyed = false,
     .loginNeedsUniverse = false,
     .completion = Completion::ConnectCallback},
    {.refuseZeroKey = true,
     .reportsSessionKey = true,
     .resetPeerOnEncrypt = false,
     .setsCompletionReason = true,
     .needsUniverseKeyed = false,
     .loginNeedsUniverse = true,
     .completion = Completion::WorldLogin},
    {.refuseZeroKey = true,
     .reportsSessionKey = true,
     .resetPeerOnEncrypt = true,
     .setsCompletionReason = true,
     .needsUniverseKeyed = true,
     .loginNeedsUniverse = false,
     .completion = Completion::XferLogin},
    {.refuseZeroKey = true,
     .reportsSessionKey = true,
     .resetPeerOnEncrypt = true,
     .setsCompletionReason = true,
     .needsUniverseKeyed = true,
     .loginNeedsUniverse = false,
     .completion = Completion::VoipcastLogin},
};

const LinkRules& Rules(KeyExchangeLink link) {
    return kLinkRules[static_cast<int>(link)];
}

bool AllZero(const uint8_t* data, int32_t length) {
    return std::all_of(data, data + std::max(length, 0), [](uint8_t b) { return b == 0; });
}

// The key blob field, cut to the buffer.
bool ReadKeyBlob(const ProtocolMessage& message, uint8_t* buffer, int32_t* length) {
    size_t got = 0;
    if (!message.GetData(FIELD_KEY_BLOB, buffer, &got, KEY_BLOB_BUFFER)) return false;
    *length = static_cast<int32_t>(std::min<size_t>(got, KEY_BLOB_BUFFER));
    return true;
}

void SendKeyBlob(KeyExchangeHost& host, KeyExchangeLink link, ProtocolMessage& message,
                 uint16_t type, const uint8_t* blob, int32_t length) {
    message.Clear();
    message.SetHeader(type, 0, KEY_EXCHANGE_VERSION);
    message.AddData(FIELD_KEY_BLOB, blob, static_cast<size_t>(length));
    host.SendMessage(link, message);
}

bool BothKeyed(KeyExchangeHost& host, KeyExchangeLink link) {
    return host.SendCipher(link).isSet() && host.RecvCipher(link).isSet();
}

void HandlePublicKey(KeyExchangeHost& host, KeyExchangeLink link, const ProtocolMessage& received) {
    const LinkRules& rules = Rules(link);
    auto fail = [&] { host.SetLastReason(link, RC_KEY_EXCHANGE_FAILED); };
    StreamCipher& sendCipher = host.SendCipher(link);
    KeySession& peer = host.PeerSession(link);
    KeySession& own = host.OwnSession(link);
    sendCipher.Reset();

    SecretBuffer<KEY_BLOB_BUFFER> blob;
    int32_t length = 0;
    if (!ReadKeyBlob(received, blob.bytes, &length)) return fail();
    if (!WrapKeyBlob(blob.bytes, length)) return;
    if (rules.refuseZeroKey && AllZero(blob.bytes + KEY_HEADER_SIZE, length - KEY_HEADER_SIZE))
        return fail();
    if (!peer.ImportPeerKey(blob.bytes, length)) return fail();

    // The secret of this direction comes from the system's cryptographic source; without it
    // the exchange stops here, before anything is sent.
    SecretBuffer<KEY_EXCHANGE_SECRET_SIZE> secret;
    if (SystemRandomBytes(secret.bytes, KEY_EXCHANGE_SECRET_SIZE) != KEY_EXCHANGE_SECRET_SIZE) {
        platform::DebugOutput("key exchange failed: the system random source gave no bytes");
        return fail();
    }
    if (!peer.Encrypt(secret.bytes, KEY_EXCHANGE_SECRET_SIZE)) {
        if (rules.resetPeerOnEncrypt) peer.Reset();
        return fail();
    }
    // The own key pair is made and wrapped before either message leaves, so a failure here
    // leaves nothing half-sent on the wire.
    SecretBuffer<KEY_BLOB_BUFFER> ownBlob;
    int32_t ownLength = 0;
    if (!own.MakeKey() || !own.ExportPublicKey(ownBlob.bytes, KEY_BLOB_BUFFER, &ownLength))
        return fail();
    if (!WrapKeyBlob(ownBlob.bytes, ownLength)) return;

    ProtocolMessage message;
    SendKeyBlob(host, link, message, MSG_SESSION_KEY, peer.OutputData(), peer.OutputLength());
    peer.Reset();
    sendCipher.SetKey(secret.bytes, KEY_EXCHANGE_SECRET_SIZE);
    if (!sendCipher.isSet()) return fail();
    // Leaves enciphered: the first message under the new send key.
    SendKeyBlob(host, link, message, MSG_PUBLIC_KEY, ownBlob.bytes, ownLength);
}

void Complete(KeyExchangeHost& host, KeyExchangeLink link) {
    const LinkRules& rules = Rules(link);
    const bool universeKeyed = BothKeyed(host, KeyExchangeLink::Universe);
    if (!BothKeyed(host, link) || (rules.needsUniverseKeyed && !universeKeyed)) {
        if (rules.setsCompletionReason) host.SetLastReason(link, RC_KEYS_INCOMPLETE);
        return;
    }
    if (rules.setsCompletionReason) host.SetLastReason(link, RC_SUCCESS);
    if (rules.loginNeedsUniverse && !universeKeyed) return;
    switch (rules.completion) {
        case Completion::ConnectCallback:
            host.FireUniverseConnectResult(RC_SUCCESS);
            break;
        case Completion::WorldLogin:
            host.SendWorldLogin();
            break;
        case Completion::XferLogin:
            host.SendXferLogin();
            break;
        case Completion::VoipcastLogin:
            host.SendVoipcastLogin();
            break;
    }
}

void HandleSessionKey(KeyExchangeHost& host, KeyExchangeLink link,
                      const ProtocolMessage& received) {
    const LinkRules& rules = Rules(link);
    auto fail = [&] {
        if (rules.reportsSessionKey) host.SetLastReason(link, RC_KEY_EXCHANGE_FAILED);
    };
    StreamCipher& recvCipher = host.RecvCipher(link);
    KeySession& own = host.OwnSession(link);
    recvCipher.Reset();

    SecretBuffer<KEY_BLOB_BUFFER> blob;
    int32_t length = 0;
    if (!ReadKeyBlob(received, blob.bytes, &length) || AllZero(blob.bytes, length)) return fail();
    if (!own.Decrypt(blob.bytes, length)) {
        own.Reset();  // the key pair is spent; only a new exchange can succeed
        return fail();
    }
    recvCipher.SetKey(own.OutputData(), own.OutputLength());
    own.Reset();
    Complete(host, link);
}

}  // namespace

bool WrapKeyBlob(uint8_t* blob, int32_t length) {
    if (!blob || length <= KEY_HEADER_SIZE) return false;
    SecretBuffer<KEY_EXCHANGE_WRAP_KEY_SIZE> key;
    if (!KeyExchangeWrapKey(key.bytes)) return false;
    StreamCipher wrap;
    wrap.SetKey(key.bytes, KEY_EXCHANGE_WRAP_KEY_SIZE);
    return wrap.Encrypt(blob + KEY_HEADER_SIZE, length - KEY_HEADER_SIZE, false) == 0;
}

void HandleUniversePublicKey(KeyExchangeHost& host, const ProtocolMessage& message) {
    HandlePublicKey(host, KeyExchangeLink::Universe, message);
}
void HandleUniverseSessionKey(KeyExchangeHost& host, const ProtocolMessage& message) {
    HandleSessionKey(host, KeyExchangeLink::Universe, message);
}
void HandleWorldPublicKey(KeyExchangeHost& host, const ProtocolMessage& message) {
    HandlePublicKey(host, KeyExchangeLink::World, message);
}
void HandleWorldSessionKey(KeyExchangeHost& host, const ProtocolMessage& message) {
    HandleSessionKey(host, KeyExchangeLink::World, message);
}
void HandleXferPublicKey(KeyExchangeHost& host, const ProtocolMessage& message) {
    HandlePublicKey(host, KeyExchangeLink::Xfer, message);
}
void HandleXferSessionKey(KeyExchangeHost& host, const ProtocolMessage& message) {
    HandleSessionKey(host, KeyExchangeLink::Xfer, message);
}
void HandleVoipcastPublicKey(KeyExchangeHost& host, const ProtocolMessage& message) {
    HandlePublicKey(host, KeyExchangeLink::Voipcast, message);
}
void HandleVoipcastSessionKey(KeyExchangeHost& host, const ProtocolMessage& message) {
    HandleSessionKey(host, KeyExchangeLink::Voipcast, message);
}
