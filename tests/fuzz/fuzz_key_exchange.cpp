// The key-exchange handlers of the four connections on arbitrary FIELD_KEY_BLOB contents: a
// server's wrapped public key (message 1) or its units of the session key (message 2).
//
// Input: one control byte, then the blob. Bits 0-1 pick the connection; bit 2 picks the handler
// (clear: public key, set: session key); bit 3 keys the universe connection's ciphers first (so
// the other connections can complete); bit 4 gives the connection an own key pair first, as the
// exchange has made by the time a session key arrives. The system's random source is replaced by
// a counter so each input runs the same way every time.
//
// Properties: whatever the blob, every message the handlers send can be serialized and carries a
// key blob within its bounds; a connection completes only with both ciphers keyed; nothing
// leaks (LeakSanitizer) and nothing is read out of bounds.
#include <array>
#include <memory>
#include <vector>

#include "platform/SystemRandom.h"
#include "tests/fuzz/FuzzInput.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/KeySession.h"
#include "world/transport/ProtocolMessage.h"
#include "world/transport/StreamCipher.h"

namespace {

uint64_t g_randomCounter = 0;

// Deterministic "system entropy": a simple counter-driven mix.
bool CounterRandom(void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < length; ++i) {
        uint64_t v = ++g_randomCounter * 0x9E3779B97F4A7C15ull;
        out[i] = static_cast<uint8_t>(v >> 56);
    }
    return true;
}

struct Link {
    StreamCipher send, recv;
    KeySession own, peer;
    int32_t reason = -1;
    int sent = 0;
};

class Host : public KeyExchangeHost {
public:
    StreamCipher& SendCipher(KeyExchangeLink l) override { return At(l).send; }
    StreamCipher& RecvCipher(KeyExchangeLink l) override { return At(l).recv; }
    KeySession& OwnSession(KeyExchangeLink l) override { return At(l).own; }
    KeySession& PeerSession(KeyExchangeLink l) override { return At(l).peer; }
    void SetLastReason(KeyExchangeLink l, int32_t reason) override { At(l).reason = reason; }
    void SendMessage(KeyExchangeLink l, ProtocolMessage& message) override {
        ++At(l).sent;
        std::vector<uint8_t> wire(message.SerializedSize());
        size_t written = 0;
        FUZZ_CHECK(message.Serialize(wire.data(), wire.size(), &written));
        FUZZ_CHECK(message.Type() == MSG_PUBLIC_KEY || message.Type() == MSG_SESSION_KEY);
        const MessageField* blob = message.FindField(FIELD_KEY_BLOB, FIELD_TYPE_DATA);
        FUZZ_CHECK(blob != nullptr && blob->Length() <= MAX_DATA_FIELD_LENGTH);
        if (message.Type() == MSG_PUBLIC_KEY) FUZZ_CHECK(blob->Length() <= KEY_BLOB_BUFFER);
    }
    void FireUniverseConnectResult(int32_t) override { Completed(KeyExchangeLink::Universe); }
    void SendWorldLogin() override { Completed(KeyExchangeLink::World); }
    void SendXferLogin() override { Completed(KeyExchangeLink::Xfer); }
    void SendVoipcastLogin() override { Completed(KeyExchangeLink::Voipcast); }

    Link& At(KeyExchangeLink l) { return m_links[static_cast<size_t>(l)]; }

private:
    void Completed(KeyExchangeLink l) { FUZZ_CHECK(At(l).send.isSet() && At(l).recv.isSet()); }

    std::array<Link, 4> m_links;
};

using Handler = void (*)(KeyExchangeHost&, const ProtocolMessage&);
constexpr Handler kPublicKey[] = {HandleUniversePublicKey, HandleWorldPublicKey,
                                  HandleXferPublicKey, HandleVoipcastPublicKey};
constexpr Handler kSessionKey[] = {HandleUniverseSessionKey, HandleWorldSessionKey,
                                   HandleXferSessionKey, HandleVoipcastSessionKey};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::SetSystemRandomSource(CounterRandom);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_randomCounter = 0;
    fuzz::FuzzInput input(data, size);
    const uint8_t control = input.Byte();
    const auto link = static_cast<KeyExchangeLink>(control & 3);
    const bool sessionKey = control & 4;
    const std::vector<uint8_t> blob = input.Rest();

    auto host = std::make_unique<Host>();
    if (control & 8) {
        uint8_t secret[32];
        CounterRandom(secret, sizeof secret);
        host->At(KeyExchangeLink::Universe).send.SetKey(secret, sizeof secret);
        host->At(KeyExchangeLink::Universe).recv.SetKey(secret, sizeof secret);
    }
    if (control & 16) FUZZ_CHECK(host->At(link).own.MakeKey());

    ProtocolMessage message;
    message.SetHeader(sessionKey ? MSG_SESSION_KEY : MSG_PUBLIC_KEY, 0, KEY_EXCHANGE_VERSION);
    if (!blob.empty()) message.AddData(FIELD_KEY_BLOB, blob.data(), blob.size());
    (sessionKey ? kSessionKey : kPublicKey)[static_cast<size_t>(link)](*host, message);

    const Link& l = host->At(link);
    if (sessionKey) {
        FUZZ_CHECK(l.sent == 0);
        if (l.recv.isSet()) FUZZ_CHECK(!l.own.HasOwnKey());  // a key pair serves one exchange
    } else {
        FUZZ_CHECK(l.sent <= 2);
        if (l.send.isSet()) FUZZ_CHECK(l.sent >= 1);  // the secret went out before it is used
    }
    return 0;
}
