// One whole key exchange of a connection (the client's handlers against a server made of the
// same parts) beside the raw library calls it is made of.
#define LTM_DESC
#include <tomcrypt.h>
#include <tommath.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchKit.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/KeySession.h"
#include "world/transport/ProtocolMessage.h"
#include "world/transport/Random.h"
#include "world/transport/StreamCipher.h"

namespace {

// The connection as the handlers see it: messages are serialised and, once the send cipher is
// keyed, enciphered, then handed to the server.
class BenchHost : public KeyExchangeHost {
public:
    // One pair of ciphers and one pair of sessions serve every link, so one host stands in for any
    // connection kind.
    StreamCipher send, recv;
    KeySession own, peer;
    // Holds every message the handlers send, in order, as the server would receive it.
    std::vector<std::vector<uint8_t>> wire;
    int completions = 0;

    StreamCipher& SendCipher(KeyExchangeLink) override { return send; }
    StreamCipher& RecvCipher(KeyExchangeLink) override { return recv; }
    KeySession& OwnSession(KeyExchangeLink) override { return own; }
    KeySession& PeerSession(KeyExchangeLink) override { return peer; }
    void SetLastReason(KeyExchangeLink, int32_t) override {}
    // Only messages sent after the send cipher is keyed are enciphered. A message that fails to
    // serialise is dropped without a trace.
    void SendMessage(KeyExchangeLink, ProtocolMessage& message) override {
        std::vector<uint8_t> bytes(message.SerializedSize());
        size_t written = 0;
        if (!message.Serialize(bytes.data(), bytes.size(), &written)) return;
        bytes.resize(written);
        if (send.isSet()) send.Encrypt(bytes.data(), static_cast<int32_t>(written), true);
        wire.push_back(std::move(bytes));
    }
    // The server side checks that this is called exactly once per exchange.
    void FireUniverseConnectResult(int32_t) override { ++completions; }
    void SendWorldLogin() override {}
    void SendXferLogin() override {}
    void SendVoipcastLogin() override {}
};

std::unique_ptr<ProtocolMessage> KeyMessage(uint16_t type, const uint8_t* blob, int32_t length) {
    auto m = std::make_unique<ProtocolMessage>();
    m->SetHeader(type, 0, KEY_EXCHANGE_VERSION);
    m->AddData(FIELD_KEY_BLOB, blob, static_cast<size_t>(length));
    return m;
}

// Reads the key blob field into a KEY_BLOB_BUFFER-sized buffer, then trims it to the length that
// was read.
std::vector<uint8_t> BlobOf(const ProtocolMessage& m) {
    std::vector<uint8_t> b(KEY_BLOB_BUFFER);
    size_t n = 0;
    m.GetData(FIELD_KEY_BLOB, b.data(), &n, b.size());
    b.resize(n);
    return b;
}

// Both sides of one exchange on the universe connection; true when it completed.
bool FullExchange() {
    BenchHost client;
    KeySession serverOwn, serverPeer;
    StreamCipher serverRecv;

    // The server's long-lived key is exported, wrapped and handed to the client's public-key
    // handler. That handler must send exactly two messages.
    serverOwn.MakeKey();
    uint8_t blob[KEY_BLOB_BUFFER];
    int32_t length = 0;
    serverOwn.ExportPublicKey(blob, KEY_BLOB_BUFFER, &length);
    WrapKeyBlob(blob, length);
    HandleUniversePublicKey(client, *KeyMessage(MSG_PUBLIC_KEY, blob, length));
    if (client.wire.size() != 2) return false;

    ProtocolMessage m;
    size_t used = 0;
    // The first message is parsed as it stands. Its blob, opened with the server's own key, keys
    // the server's receive cipher.
    if (m.Unserialize(client.wire[0].data(), client.wire[0].size(), &used) != PARSE_OK)
        return false;
    std::vector<uint8_t> units = BlobOf(m);
    serverOwn.Decrypt(units.data(), static_cast<int32_t>(units.size()));
    serverRecv.SetKey(serverOwn.OutputData(), serverOwn.OutputLength());
    std::vector<uint8_t>& second = client.wire[1];
    // The second message was enciphered by the client's now-keyed send cipher, so it is deciphered
    // in place before parsing.
    serverRecv.Decrypt(second.data(), static_cast<int32_t>(second.size()), true);
    if (m.Unserialize(second.data(), second.size(), &used) != PARSE_OK) return false;
    // The second blob is the client's key. It is wrapped the same way and imported as the server's
    // peer key.
    std::vector<uint8_t> key = BlobOf(m);
    WrapKeyBlob(key.data(), static_cast<int32_t>(key.size()));
    serverPeer.ImportPeerKey(key.data(), static_cast<int32_t>(key.size()));
    // A fresh random secret is enciphered for the client and delivered as the session key. This
    // completes the exchange on the client side.
    uint8_t secret[KEY_EXCHANGE_SECRET_SIZE];
    SystemRandomBytes(secret, sizeof secret);
    serverPeer.Encrypt(secret, KEY_EXCHANGE_SECRET_SIZE);
    HandleUniverseSessionKey(
        client, *KeyMessage(MSG_SESSION_KEY, serverPeer.OutputData(), serverPeer.OutputLength()));
    return client.completions == 1;
}

}  // namespace

int main() {
    { KeySession setUp; }  // the library's one-time set-up (math back end, hashes, PRNGs)
    // The raw calls use a Yarrow generator seeded once with 64 system-random bytes.
    const int prngIndex = find_prng("yarrow");
    prng_state prng;
    uint8_t seed[64];
    SystemRandomBytes(seed, sizeof seed);
    yarrow_start(&prng);
    yarrow_add_entropy(seed, sizeof seed, &prng);
    yarrow_ready(&prng);

    ecc_key a, b;
    // Asks libtomcrypt for a 64-byte key size. Its smallest curve of at least that size is P-521.
    ecc_make_key(&prng, prngIndex, 64, &a);
    ecc_make_key(&prng, prngIndex, 64, &b);
    uint8_t exported[256];
    unsigned long exportedLength = sizeof exported;
    // Exported once. Every raw import below reads this same buffer.
    ecc_export(exported, &exportedLength, PK_PUBLIC, &a);

    // Recovering a unit's temporary key from its x: one square root modulo the P-521 prime.
    mp_int p, square, root;
    // Squaring y modulo p gives a value whose square root is known to exist. That is why a failed
    // mp_sqrtmod_prime in the loop aborts.
    if (mp_init_multi(&p, &square, &root, nullptr) != MP_OKAY ||
        mp_read_radix(&p, a.dp->prime, 16) != MP_OKAY ||
        mp_sqrmod(static_cast<mp_int*>(a.pubkey.y), &p, &square) != MP_OKAY)
        return 1;

    // Per exchange, both sides: 10 key pairs (2 long-lived, 8 temporary for the units),
    // 16 ECDH secrets (8 to encipher, 8 to decipher), 8 square roots, 2 exports and 2 imports.
    auto rawCalls = [&] {
        for (int i = 0; i < 10; ++i) {
            ecc_key k;
            if (ecc_make_key(&prng, prngIndex, 64, &k) == CRYPT_OK) ecc_free(&k);
        }
        for (int i = 0; i < 16; ++i) {
            uint8_t out[128];
            unsigned long len = sizeof out;
            // Only the cost is wanted. The shared secret and its status are not used.
            ecc_shared_secret(&b, &a, out, &len);
        }
        for (int i = 0; i < 8; ++i)
            if (mp_sqrtmod_prime(&square, &p, &root) != MP_OKAY) std::abort();
        for (int i = 0; i < 2; ++i) {
            uint8_t out[256];
            unsigned long len = sizeof out;
            ecc_export(out, &len, PK_PUBLIC, &a);
            ecc_key k;
            if (ecc_import(exported, exportedLength, &k) == CRYPT_OK) ecc_free(&k);
        }
    };
    // Each timed side runs 4 exchanges, reported as milliseconds per exchange.
    constexpr int kExchanges = 4;
    int completed = 0, attempted = 0;
    benchkit::Compare("key_exchange: one whole exchange, both sides (P-521)",
                      benchkit::Timed("handlers + a server of the same parts",
                                      [&] {
                                          // `attempted` counts every run of this side, so
                                          // `completed` must match it over all repetitions.
                                          for (int i = 0; i < kExchanges; ++i, ++attempted)
                                              completed += FullExchange() ? 1 : 0;
                                      }),
                      benchkit::Timed("its raw calls: 10 make, 16 ECDH, 8 sqrt, 2+2 export/import",
                                      [&] {
                                          for (int i = 0; i < kExchanges; ++i)
                                              rawCalls();
                                      }),
                      {"ms per exchange", 1e3, kExchanges}, 5);
    std::printf("  (%d of %d exchanges completed)\n", completed, attempted);

    mp_clear_multi(&p, &square, &root, nullptr);
    ecc_free(&a);
    ecc_free(&b);
    yarrow_done(&prng);
    // Exit code 1 if any exchange failed to complete.
    return completed == attempted ? 0 : 1;
}
