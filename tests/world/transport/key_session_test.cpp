#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/SystemRandom.h"
#include "tests/support/TestSupport.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/KeyExchangeSettings.h"
#include "world/transport/KeySession.h"
#include "world/transport/ProtocolMessage.h"
#include "world/transport/Random.h"
#include "world/transport/StreamCipher.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::FromHex;
using testsupport::ToHex;

constexpr uint32_t kSha3Word = 0xE1000200;
constexpr uint32_t kSha512Word = 0xE0000200;
constexpr char kDefaultWrapKey[] = "tandro-local-service-wrap-key-01";

// Runs the independent implementation; its output without the final newline.
std::string Python(const std::vector<std::string>& args, const std::string& input = "") {
    int status = -1;
    std::string out = testsupport::RunPython("world/transport/ecc_unit.py", args, input, &status);
    EXPECT_EQ(status, 0) << args[0];
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

Bytes Output(const KeySession& s) {
    return Bytes(s.OutputData(), s.OutputData() + s.OutputLength());
}

Bytes WordBytes(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

// The export without its header word, after a header word of our choice.
Bytes Rewrite(const Bytes& blob, uint32_t word) {
    Bytes out = WordBytes(word);
    out.insert(out.end(), blob.begin() + KEY_HEADER_SIZE, blob.end());
    return out;
}

Bytes ExportOf(KeySession& s) {
    Bytes buf(KEY_BLOB_BUFFER);
    int32_t length = 0;
    EXPECT_TRUE(s.ExportPublicKey(buf.data(), KEY_BLOB_BUFFER, &length));
    buf.resize(static_cast<size_t>(length));
    return buf;
}

Bytes FreshExport() {
    KeySession s;
    EXPECT_TRUE(s.MakeKey());
    return ExportOf(s);
}

// Sets or clears TANDRO_WRAP_KEY for one scope.
class ScopedWrapKey {
public:
    explicit ScopedWrapKey(const char* value) {
        if (const char* old = getenv("TANDRO_WRAP_KEY")) m_old = old;
        if (value)
            setenv("TANDRO_WRAP_KEY", value, 1);
        else
            unsetenv("TANDRO_WRAP_KEY");
    }
    ~ScopedWrapKey() {
        if (m_old)
            setenv("TANDRO_WRAP_KEY", m_old->c_str(), 1);
        else
            unsetenv("TANDRO_WRAP_KEY");
    }

private:
    std::optional<std::string> m_old;
};

// ---- the wrap key setting ----

TEST(KeyExchangeSettings, WrapKeyComesFromTheEnvironmentAndBadValuesAreErrors) {
    const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    Bytes counting(32);
    for (int i = 0; i < 32; ++i)
        counting[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    std::string upper = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";
    struct Case {
        const char* what;
        std::optional<std::string> value;
        std::optional<Bytes> key;  // nullopt: an error
    };
    const Case cases[] = {
        {"unset gives the default", std::nullopt, Bytes(kDefaultWrapKey, kDefaultWrapKey + 32)},
        {"64 digits", digits, counting},
        {"upper case", upper, FromHex(upper)},
        {"empty", std::string(), std::nullopt},
        {"63 digits", digits.substr(1), std::nullopt},
        {"65 digits", digits + "0", std::nullopt},
        {"not hexadecimal", "zz" + digits.substr(2), std::nullopt},
        {"trailing blank", digits.substr(0, 63) + " ", std::nullopt},
        {"the default text itself", std::string(kDefaultWrapKey), std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedWrapKey env(c.value ? c.value->c_str() : nullptr);
        uint8_t key[32];
        memset(key, 0x5A, sizeof key);
        const bool ok = KeyExchangeWrapKey(key);
        const std::string error = KeyExchangeSettingsError();
        EXPECT_EQ(ok, c.key.has_value()) << c.what;
        if (c.key) {
            EXPECT_EQ(Bytes(key, key + 32), *c.key) << c.what;
            EXPECT_EQ(error, "") << c.what;
        } else {
            EXPECT_EQ(Bytes(key, key + 32), Bytes(32, 0)) << c.what << ": no fallback key";
            EXPECT_NE(error.find("TANDRO_WRAP_KEY"), std::string::npos) << c.what << ": " << error;
        }
    }
}

// ---- the wrap cipher ----

TEST(KeyExchangeWrap, IsAesOfbUnderTheWrapKeyAfterTheHeaderWordAndRoundTrips) {
    const std::string other = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
    for (const char* setting : {static_cast<const char*>(nullptr), other.c_str()}) {
        ScopedWrapKey env(setting);
        const std::string keyHex = setting ? other : ToHex(kDefaultWrapKey, 32);
        Bytes blob = RandomBytes(149, 7);
        const Bytes plain = blob;
        ASSERT_TRUE(WrapKeyBlob(blob.data(), static_cast<int32_t>(blob.size())));
        EXPECT_EQ(ToHex(blob.data(), blob.size()),
                  Python({"wrap", keyHex}, ToHex(plain.data(), plain.size())));
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4, blob.begin()));
        ASSERT_TRUE(WrapKeyBlob(blob.data(), static_cast<int32_t>(blob.size())));
        EXPECT_EQ(blob, plain);
    }
    Bytes header = WordBytes(kSha3Word);
    EXPECT_FALSE(WrapKeyBlob(header.data(), 4));
    EXPECT_FALSE(WrapKeyBlob(header.data(), 3));
    EXPECT_EQ(header, WordBytes(kSha3Word));

    ScopedWrapKey bad("not a key");
    Bytes blob = RandomBytes(60, 8);
    const Bytes before = blob;
    EXPECT_FALSE(WrapKeyBlob(blob.data(), 60));
    EXPECT_EQ(blob, before);
}

// ---- KeySession ----

// Runs before any other test makes a session.
TEST(KeySession, SessionsAreMadeOnSeveralThreadsAtOnce) {
    // The first sessions of the process race for the library's one-time set-up.
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&made] {
            KeySession s;
            if (s.MakeKey() && std::string(s.HashName()) == "sha3-512") ++made;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 4);
}

TEST(KeySession, HeaderWordFollowsTheHash) {
    EXPECT_EQ(MakeKeyHeaderWord(true, 512), 0xE1000200u);
    EXPECT_EQ(MakeKeyHeaderWord(false, 512), 0xE0000200u);

    KeySession s;
    EXPECT_STREQ(s.HashName(), "sha3-512");
    ASSERT_TRUE(s.MakeKey());
    Bytes blob = ExportOf(s);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x00, 0x02, 0x00, 0xE1}));
    EXPECT_GE(blob.size(), 140u);
    EXPECT_LE(blob.size(), 150u);

    // Importing a sha512 key switches the session's hash, and its own export says so.
    ASSERT_TRUE(
        s.ImportPeerKey(Rewrite(blob, kSha512Word).data(), static_cast<int32_t>(blob.size())));
    EXPECT_STREQ(s.HashName(), "sha512");
    ASSERT_TRUE(s.MakeKey());
    blob = ExportOf(s);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x00, 0x02, 0x00, 0xE0}));
}

TEST(KeySession, ExportIsTheLibraryFormatAndRoundTrips) {
    KeySession own, peer;
    ASSERT_TRUE(own.MakeKey());
    const Bytes blob = ExportOf(own);
    Bytes der(blob.begin() + 4, blob.end());
    EXPECT_EQ(Python({"export-ok"}, ToHex(der.data(), der.size())), "ok");

    ASSERT_TRUE(peer.ImportPeerKey(blob.data(), static_cast<int32_t>(blob.size())));
    EXPECT_TRUE(peer.HasPeerKey());
    const Bytes secret = RandomBytes(KEY_EXCHANGE_SECRET_SIZE, 1);
    ASSERT_TRUE(peer.Encrypt(secret.data(), KEY_EXCHANGE_SECRET_SIZE));
    ASSERT_EQ(peer.OutputLength(), 4 * KEY_SESSION_UNIT);
    ASSERT_TRUE(own.Decrypt(peer.OutputData(), peer.OutputLength()));
    EXPECT_EQ(Output(own), secret);

    // A secret that is not a whole number of chunks: the last unit is shorter.
    const Bytes odd = RandomBytes(100, 2);
    ASSERT_TRUE(peer.Encrypt(odd.data(), 100));
    // 36 bytes left: 28 fewer, and a SEQUENCE length that fits one byte.
    EXPECT_EQ(peer.OutputLength(), KEY_SESSION_UNIT + KEY_SESSION_UNIT - 28 - 1);
    ASSERT_TRUE(own.Decrypt(peer.OutputData(), peer.OutputLength()));
    EXPECT_EQ(Output(own), odd);
}

TEST(KeySession, ExportFailuresClearTheBuffer) {
    KeySession none;
    Bytes buf(KEY_BLOB_BUFFER, 0xAA);
    int32_t length = 77;
    EXPECT_FALSE(none.ExportPublicKey(buf.data(), KEY_BLOB_BUFFER, &length));  // no key made
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buf, Bytes(KEY_BLOB_BUFFER, 0));

    KeySession s;
    ASSERT_TRUE(s.MakeKey());
    for (int32_t capacity : {39, 60, 140}) {
        Bytes small(static_cast<size_t>(capacity), 0xAA);
        length = 77;
        EXPECT_FALSE(s.ExportPublicKey(small.data(), capacity, &length)) << capacity;
        EXPECT_EQ(length, 0);
        EXPECT_EQ(small, Bytes(static_cast<size_t>(capacity), capacity < 40 ? 0xAA : 0))
            << capacity;
    }
}

// Both directions against the independent implementation, for both hashes, with a whole secret
// and with one whose last chunk is short.
TEST(KeySession, UnitsInteroperateWithAnIndependentImplementation) {
    struct HashCase {
        uint32_t word;
        const char* name;
    };
    for (const HashCase& h : {HashCase{kSha3Word, "sha3-512"}, HashCase{kSha512Word, "sha512"}}) {
        SCOPED_TRACE(h.name);
        const std::vector<Bytes> secrets = {RandomBytes(KEY_EXCHANGE_SECRET_SIZE, h.word),
                                            RandomBytes(100, h.word + 1)};

        // Ours to theirs.
        const std::string pair = Python({"keypair"});
        const size_t space = pair.find(' ');
        ASSERT_NE(space, std::string::npos);
        Bytes blob = WordBytes(h.word);
        const Bytes der = FromHex(pair.substr(space + 1));
        blob.insert(blob.end(), der.begin(), der.end());
        KeySession peer;
        ASSERT_TRUE(peer.ImportPeerKey(blob.data(), static_cast<int32_t>(blob.size())));
        EXPECT_STREQ(peer.HashName(), h.name);
        std::string unitsHex, expected;
        for (const Bytes& secret : secrets) {
            ASSERT_TRUE(peer.Encrypt(secret.data(), static_cast<int32_t>(secret.size())));
            const Bytes units = Output(peer);
            if (secret.size() == KEY_EXCHANGE_SECRET_SIZE) {
                ASSERT_EQ(units.size(), 596u);
                for (size_t at = 0; at < units.size(); at += KEY_SESSION_UNIT)
                    EXPECT_EQ(ToHex(&units[at], 3), "308192");
            }
            unitsHex += ToHex(units.data(), units.size()) + " ";
            expected += std::string(expected.empty() ? "" : "\n") + h.name + " " +
                        ToHex(secret.data(), secret.size());
        }
        EXPECT_EQ(Python({"decrypt", pair.substr(0, space)}, unitsHex), expected);

        // Theirs to ours.
        KeySession own;
        ASSERT_TRUE(own.MakeKey());
        const Bytes ours = ExportOf(own);
        std::string input = ToHex(ours.data() + 4, ours.size() - 4);
        for (const Bytes& secret : secrets)
            input += " " + ToHex(secret.data(), secret.size());
        const std::string theirs = Python({"encrypt", h.name}, input);
        const size_t newline = theirs.find('\n');
        ASSERT_NE(newline, std::string::npos);
        const Bytes theirUnits[] = {FromHex(theirs.substr(0, newline)),
                                    FromHex(theirs.substr(newline + 1))};
        EXPECT_EQ(theirUnits[0].size(), 596u);
        for (size_t i = 0; i < secrets.size(); ++i) {
            const Bytes& units = theirUnits[i];
            ASSERT_TRUE(own.Decrypt(units.data(), static_cast<int32_t>(units.size()))) << i;
            EXPECT_EQ(Output(own), secrets[i]);
        }
    }
}

TEST(KeySession, ImportChecksLengthHeaderWordAndKey) {
    const Bytes valid = FreshExport();  // about 150 bytes
    auto padded = [&](size_t n) {
        Bytes b = valid;
        b.resize(n, 0);
        return b;
    };
    struct Case {
        const char* what;
        Bytes blob;
        bool accepted;
    };
    const Case cases[] = {
        {"as exported", valid, true},
        {"sha512 flag", Rewrite(valid, kSha512Word), true},
        {"one flag bit", Rewrite(valid, 0x20000200), true},
        {"256 bits", Rewrite(valid, 0xE0000100), true},
        {"no flag bit", Rewrite(valid, 0x00000200), false},
        {"128 bits", Rewrite(valid, 0xE0000080), false},
        {"1024 bits", Rewrite(valid, 0xE0000400), false},
        {"a reserved bit", Rewrite(valid, 0xE2000200), false},
        {"43 bytes", padded(43), false},
        {"44 bytes, cut export", padded(44), false},
        {"204 bytes", padded(204), true},
        {"205 bytes", padded(205), false},
        {"all zero after the word", Rewrite(Bytes(valid.size(), 0), kSha3Word), false},
    };
    for (const auto& c : cases) {
        KeySession s;
        EXPECT_EQ(s.ImportPeerKey(c.blob.data(), static_cast<int32_t>(c.blob.size())), c.accepted)
            << c.what;
        EXPECT_EQ(s.HasPeerKey(), c.accepted) << c.what;
    }
}

TEST(KeySession, HostileKeyBlobsAreRefusedWithoutHarm) {
    KeySession s;
    EXPECT_FALSE(s.ImportPeerKey(nullptr, 150));
    for (size_t n = 0; n <= 260; ++n) {
        Bytes b = RandomBytes(n, static_cast<uint32_t>(n));
        EXPECT_FALSE(s.ImportPeerKey(b.data(), static_cast<int32_t>(n))) << n;
        if (n >= 4) {
            const Bytes word = WordBytes(kSha3Word);
            std::copy(word.begin(), word.end(), b.begin());
            EXPECT_FALSE(s.ImportPeerKey(b.data(), static_cast<int32_t>(n))) << n;
        }
    }
    // Every byte of a valid export damaged: refused or a usable key, never a crash.
    const Bytes valid = FreshExport();
    for (size_t i = 4; i < valid.size(); ++i) {
        Bytes b = valid;
        b[i] ^= 0xFF;
        if (s.ImportPeerKey(b.data(), static_cast<int32_t>(b.size()))) {
            uint8_t chunk[64] = {1};
            EXPECT_TRUE(s.Encrypt(chunk, 64));
        }
    }
}

TEST(KeySession, HostileUnitsAreRefusedWithoutHarm) {
    KeySession own, peer;
    ASSERT_TRUE(own.MakeKey());
    const Bytes blob = ExportOf(own);
    ASSERT_TRUE(peer.ImportPeerKey(blob.data(), static_cast<int32_t>(blob.size())));
    const Bytes secret = RandomBytes(KEY_EXCHANGE_SECRET_SIZE, 3);
    ASSERT_TRUE(peer.Encrypt(secret.data(), KEY_EXCHANGE_SECRET_SIZE));
    const Bytes units = Output(peer);

    auto refused = [&](const Bytes& data, const char* what) {
        EXPECT_FALSE(own.Decrypt(data.data(), static_cast<int32_t>(data.size()))) << what;
        EXPECT_EQ(own.OutputLength(), 0) << what;
    };
    for (size_t n = 0; n <= 700; n += 7)
        refused(RandomBytes(n, static_cast<uint32_t>(n)), "random bytes");
    refused(Bytes(596, 0), "all zero");
    refused(Bytes(units.begin(), units.end() - 1), "last unit cut");
    Bytes trailing = units;
    trailing.push_back(0x30);
    refused(trailing, "a stray byte after the units");
    Bytes overlong = units;
    overlong[2] = 0x93;  // claims one byte more than the unit has before the next
    refused(Bytes(overlong.begin(), overlong.begin() + KEY_SESSION_UNIT), "overlong DER length");
    Bytes longForm = units;
    longForm[1] = 0x84;  // a length of four bytes
    refused(longForm, "long DER length form");

    // The temporary key: its prefix, an x beyond the field, an x with no point on the curve.
    // The point's OCTET STRING starts at offset 16 of a unit (its tag at 14).
    Bytes prefix = units;
    prefix[16] = 0x04;
    refused(prefix, "uncompressed prefix");
    Bytes beyond = units;
    std::fill(beyond.begin() + 17, beyond.begin() + 17 + 66, 0xFF);
    refused(beyond, "x not below p");
    bool sawNonResidue = false;
    for (uint8_t last = 0; last < 16 && !sawNonResidue; ++last) {
        Bytes offCurve = units;
        offCurve[17 + 65] = last;
        if (!own.Decrypt(offCurve.data(), KEY_SESSION_UNIT)) sawNonResidue = true;
    }
    EXPECT_TRUE(sawNonResidue);

    // Damage anywhere in the header of a unit is refused; damage in the masked chunk only
    // changes the chunk.
    for (size_t i : {0, 1, 2, 3, 4, 5, 12, 13, 14, 15, 83}) {
        Bytes b(units.begin(), units.begin() + KEY_SESSION_UNIT);
        b[i] ^= 0x40;
        refused(b, ("damaged header at " + std::to_string(i)).c_str());
    }
    Bytes chunk(units.begin(), units.begin() + KEY_SESSION_UNIT);
    chunk[100] ^= 0x01;
    ASSERT_TRUE(own.Decrypt(chunk.data(), KEY_SESSION_UNIT));
    Bytes expected(secret.begin(), secret.begin() + 64);
    expected[100 - 85] ^= 0x01;
    EXPECT_EQ(Output(own), expected);

    // The untouched units still decipher.
    ASSERT_TRUE(own.Decrypt(units.data(), static_cast<int32_t>(units.size())));
    EXPECT_EQ(Output(own), secret);
}

TEST(KeySession, OperationsNeedTheirKeyAndResetDropsEverything) {
    KeySession s;
    uint8_t data[64] = {1};
    EXPECT_FALSE(s.Encrypt(data, 64));  // no peer key
    EXPECT_FALSE(s.Decrypt(data, 64));  // no own key
    EXPECT_EQ(s.OutputLength(), 0);

    KeySession other;
    ASSERT_TRUE(other.MakeKey());
    const Bytes blob = ExportOf(other);
    ASSERT_TRUE(s.ImportPeerKey(blob.data(), static_cast<int32_t>(blob.size())));
    EXPECT_FALSE(s.Decrypt(data, 64));  // an imported key is public only
    EXPECT_FALSE(s.Encrypt(data, 0));
    ASSERT_TRUE(s.Encrypt(data, 64));
    EXPECT_GT(s.OutputLength(), 0);

    s.Reset();
    EXPECT_FALSE(s.HasPeerKey());
    EXPECT_EQ(s.OutputLength(), 0);
    EXPECT_EQ(s.OutputData(), nullptr);
    EXPECT_STREQ(s.HashName(), "sha3-512");
    EXPECT_FALSE(s.Encrypt(data, 64));

    // A new key pair frees the imported key too.
    ASSERT_TRUE(s.ImportPeerKey(blob.data(), static_cast<int32_t>(blob.size())));
    ASSERT_TRUE(s.MakeKey());
    EXPECT_TRUE(s.HasOwnKey());
    EXPECT_FALSE(s.HasPeerKey());

    ASSERT_TRUE(s.ReserveOutput(16));
    EXPECT_EQ(Bytes(s.OutputData(), s.OutputData() + 16), Bytes(16, 0));
}

// ---- the handlers ----

constexpr int32_t kNoReason = -12345;
constexpr KeyExchangeLink kLinks[] = {KeyExchangeLink::Universe, KeyExchangeLink::World,
                                      KeyExchangeLink::Xfer, KeyExchangeLink::Voipcast};

using Handler = void (*)(KeyExchangeHost&, const ProtocolMessage&);
struct LinkHandlers {
    Handler publicKey;
    Handler sessionKey;
};
const std::map<KeyExchangeLink, LinkHandlers> kHandlers = {
    {KeyExchangeLink::Universe, {HandleUniversePublicKey, HandleUniverseSessionKey}},
    {KeyExchangeLink::World, {HandleWorldPublicKey, HandleWorldSessionKey}},
    {KeyExchangeLink::Xfer, {HandleXferPublicKey, HandleXferSessionKey}},
    {KeyExchangeLink::Voipcast, {HandleVoipcastPublicKey, HandleVoipcastSessionKey}},
};

const char* Name(KeyExchangeLink link) {
    switch (link) {
        case KeyExchangeLink::Universe:
            return "universe";
        case KeyExchangeLink::World:
            return "world";
        case KeyExchangeLink::Xfer:
            return "transfer";
        case KeyExchangeLink::Voipcast:
            return "voice relay";
    }
    return "?";
}

// The client instance's side: four connections that send the way the protocol connection
// does (serialised, then enciphered while the send cipher is keyed).
class FakeHost : public KeyExchangeHost {
public:
    struct Link {
        StreamCipher send, recv;
        KeySession own, peer;
        int32_t reason = kNoReason;
        std::vector<Bytes> wire;
    };

    StreamCipher& SendCipher(KeyExchangeLink l) override { return At(l).send; }
    StreamCipher& RecvCipher(KeyExchangeLink l) override { return At(l).recv; }
    KeySession& OwnSession(KeyExchangeLink l) override { return At(l).own; }
    KeySession& PeerSession(KeyExchangeLink l) override { return At(l).peer; }
    void SetLastReason(KeyExchangeLink l, int32_t reason) override { At(l).reason = reason; }
    void SendMessage(KeyExchangeLink l, ProtocolMessage& message) override {
        Bytes bytes(message.SerializedSize());
        size_t written = 0;
        ASSERT_TRUE(message.Serialize(bytes.data(), bytes.size(), &written));
        bytes.resize(written);
        if (At(l).send.isSet()) {
            EXPECT_EQ(At(l).send.Encrypt(bytes.data(), static_cast<int32_t>(written), true), 0);
        }
        At(l).wire.push_back(bytes);
    }
    void FireUniverseConnectResult(int32_t reason) override { connectResults.push_back(reason); }
    void SendWorldLogin() override { ++worldLogins; }
    void SendXferLogin() override { ++xferLogins; }
    void SendVoipcastLogin() override { ++voipcastLogins; }

    Link& At(KeyExchangeLink l) { return links[static_cast<int>(l)]; }
    void KeyBoth(KeyExchangeLink l) {
        const Bytes secret = RandomBytes(32, 99);
        At(l).send.SetKey(secret.data(), 32);
        At(l).recv.SetKey(secret.data(), 32);
    }

    std::array<Link, 4> links;
    std::vector<int32_t> connectResults;
    int worldLogins = 0, xferLogins = 0, voipcastLogins = 0;
};

std::unique_ptr<ProtocolMessage> KeyMessage(uint16_t type, const Bytes* blob) {
    auto m = std::make_unique<ProtocolMessage>();
    m->SetHeader(type, 0, KEY_EXCHANGE_VERSION);
    if (blob) m->AddData(FIELD_KEY_BLOB, blob->data(), blob->size());
    return m;
}

Bytes BlobOf(const ProtocolMessage& m) {
    Bytes b(KEY_BLOB_BUFFER);
    size_t n = 0;
    EXPECT_TRUE(m.GetData(FIELD_KEY_BLOB, b.data(), &n, b.size()));
    b.resize(n);
    return b;
}

std::unique_ptr<ProtocolMessage> Parse(const Bytes& bytes) {
    auto m = std::make_unique<ProtocolMessage>();
    size_t used = 0;
    EXPECT_EQ(m->Unserialize(bytes.data(), bytes.size(), &used), PARSE_OK);
    EXPECT_EQ(used, bytes.size());
    return m;
}

// The server's side of one exchange, built on the same primitives.
struct FakeServer {
    KeySession own, peer;
    StreamCipher send, recv;
    Bytes secret = RandomBytes(KEY_EXCHANGE_SECRET_SIZE, 4242);

    std::unique_ptr<ProtocolMessage> PublicKey(uint32_t word) {
        EXPECT_TRUE(own.MakeKey());
        Bytes blob = Rewrite(ExportOf(own), word);
        EXPECT_TRUE(WrapKeyBlob(blob.data(), static_cast<int32_t>(blob.size())));
        return KeyMessage(MSG_PUBLIC_KEY, &blob);
    }

    // Reads the client's two answers; returns the server's session key message.
    std::unique_ptr<ProtocolMessage> Answer(const std::vector<Bytes>& wire, uint32_t word) {
        EXPECT_EQ(wire.size(), 2u);
        if (wire.size() != 2) return nullptr;
        // The client's secret: plain, four units made with the hash the server asked for.
        auto sessionKey = Parse(wire[0]);
        EXPECT_EQ(sessionKey->Type(), MSG_SESSION_KEY);
        EXPECT_EQ(sessionKey->Version(), KEY_EXCHANGE_VERSION);
        const Bytes units = BlobOf(*sessionKey);
        EXPECT_EQ(units.size(), 596u);
        const uint8_t lastOidByte = (word & KEY_HEADER_HASH_SHA3) ? 0x0A : 0x03;
        for (size_t at = 0; at + 14 <= units.size(); at += KEY_SESSION_UNIT)
            EXPECT_EQ(units[at + 13], lastOidByte);
        EXPECT_TRUE(own.Decrypt(units.data(), static_cast<int32_t>(units.size())));
        EXPECT_EQ(own.OutputLength(), KEY_EXCHANGE_SECRET_SIZE);
        recv.SetKey(own.OutputData(), own.OutputLength());

        // The client's key: the first bytes of its send keystream.
        Bytes enciphered = wire[1];
        EXPECT_EQ(recv.Decrypt(enciphered.data(), static_cast<int32_t>(enciphered.size()), true),
                  0);
        auto publicKey = Parse(enciphered);
        EXPECT_EQ(publicKey->Type(), MSG_PUBLIC_KEY);
        Bytes blob = BlobOf(*publicKey);
        EXPECT_TRUE(WrapKeyBlob(blob.data(), static_cast<int32_t>(blob.size())));
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), WordBytes(kSha3Word));
        EXPECT_TRUE(peer.ImportPeerKey(blob.data(), static_cast<int32_t>(blob.size())));
        EXPECT_TRUE(peer.Encrypt(secret.data(), KEY_EXCHANGE_SECRET_SIZE));
        send.SetKey(secret.data(), KEY_EXCHANGE_SECRET_SIZE);
        const Bytes reply = Output(peer);
        return KeyMessage(MSG_SESSION_KEY, &reply);
    }
};

// One whole exchange on a link: both of the host's ciphers end up keyed and in step with the
// server's.
void RunExchange(FakeHost& host, KeyExchangeLink link, uint32_t word) {
    SCOPED_TRACE(Name(link));
    FakeServer server;
    FakeHost::Link& l = host.At(link);
    l.wire.clear();
    kHandlers.at(link).publicKey(host, *server.PublicKey(word));
    EXPECT_TRUE(l.send.isSet());
    EXPECT_FALSE(l.peer.HasPeerKey()) << "the server's key is dropped once used";
    auto reply = server.Answer(l.wire, word);
    ASSERT_TRUE(reply);
    kHandlers.at(link).sessionKey(host, *reply);
    EXPECT_TRUE(l.recv.isSet());
    EXPECT_FALSE(l.own.HasOwnKey()) << "the client's key pair is dropped once used";

    // Both directions now run one keystream each, shared with the server.
    Bytes down = RandomBytes(3000, 5), up = RandomBytes(1500, 6);
    Bytes d = down, u = up;
    server.send.Encrypt(d.data(), 3000, true);
    l.recv.Decrypt(d.data(), 3000, true);
    EXPECT_EQ(d, down);
    l.send.Encrypt(u.data(), 1500, true);
    server.recv.Decrypt(u.data(), 1500, true);
    EXPECT_EQ(u, up);
}

TEST(KeyExchangeHandlers, FullExchangeKeysEveryConnection) {
    FakeHost host;
    for (KeyExchangeLink link : kLinks)
        RunExchange(host, link, kSha3Word);
    EXPECT_EQ(host.connectResults, std::vector<int32_t>{0});
    EXPECT_EQ(host.At(KeyExchangeLink::Universe).reason, kNoReason);
    for (KeyExchangeLink link :
         {KeyExchangeLink::World, KeyExchangeLink::Xfer, KeyExchangeLink::Voipcast})
        EXPECT_EQ(host.At(link).reason, RC_SUCCESS) << Name(link);
    EXPECT_EQ(host.worldLogins, 1);
    EXPECT_EQ(host.xferLogins, 1);
    EXPECT_EQ(host.voipcastLogins, 1);

    // The server's header word picks the hash of the client's units (checked by the server).
    RunExchange(host, KeyExchangeLink::Universe, kSha512Word);
    EXPECT_EQ(host.connectResults, (std::vector<int32_t>{0, 0}));
}

// The server's half alone: a good session key for the host's current key pair.
void DeliverSessionKey(FakeHost& host, KeyExchangeLink link) {
    KeySession serverPeer;
    ASSERT_TRUE(host.At(link).own.MakeKey());
    const Bytes blob = ExportOf(host.At(link).own);
    ASSERT_TRUE(serverPeer.ImportPeerKey(blob.data(), static_cast<int32_t>(blob.size())));
    // One unit keeps the many completion cases quick; any secret of 32 bytes or more keys.
    const Bytes secret = RandomBytes(KEY_SESSION_CHUNK, 12);
    ASSERT_TRUE(serverPeer.Encrypt(secret.data(), KEY_SESSION_CHUNK));
    const Bytes units = Output(serverPeer);
    kHandlers.at(link).sessionKey(host, *KeyMessage(MSG_SESSION_KEY, &units));
    EXPECT_TRUE(host.At(link).recv.isSet());
}

TEST(KeyExchangeHandlers, SecretComesFromTheSystemSourceNotTheGenerator) {
    // The system source hands out a recognisable pattern and counts its 256-byte requests.
    int secrets = 0;
    platform::SetSystemRandomSource([&](void* buffer, size_t length) {
        if (length == KEY_EXCHANGE_SECRET_SIZE) ++secrets;
        auto* b = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < length; ++i)
            b[i] = static_cast<uint8_t>(0xC3 ^ i);
        return true;
    });
    FakeHost host;
    FakeServer server;
    HandleUniversePublicKey(host, *server.PublicKey(kSha3Word));
    platform::SetSystemRandomSource(nullptr);
    EXPECT_EQ(secrets, 1);
    ASSERT_EQ(host.At(KeyExchangeLink::Universe).wire.size(), 2u);
    const Bytes units = BlobOf(*Parse(host.At(KeyExchangeLink::Universe).wire[0]));
    ASSERT_TRUE(server.own.Decrypt(units.data(), static_cast<int32_t>(units.size())));
    Bytes expected(KEY_EXCHANGE_SECRET_SIZE);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<uint8_t>(0xC3 ^ i);
    EXPECT_EQ(Output(server.own), expected);
}

// Replaces the system random source for one scope, whatever way the scope is left.
struct ScopedRandomSource {
    explicit ScopedRandomSource(platform::SystemRandomSource source) {
        platform::SetSystemRandomSource(std::move(source));
    }
    ~ScopedRandomSource() { platform::SetSystemRandomSource(nullptr); }
};

TEST(KeyExchangeHandlers, WithoutTheSystemRandomSourceNoExchangeCompletesAndNothingIsSent) {
    const auto failing = [](void*, size_t) { return false; };
    for (const bool sessionsMadeWhileFailing : {false, true}) {
        for (KeyExchangeLink link : kLinks) {
            SCOPED_TRACE(std::string(Name(link)) +
                         (sessionsMadeWhileFailing ? ", sessions seeded while failing" : ""));
            FakeServer server;
            auto message = server.PublicKey(kSha3Word);
            std::optional<ScopedRandomSource> broken;
            if (sessionsMadeWhileFailing) broken.emplace(failing);
            FakeHost host;
            if (!sessionsMadeWhileFailing) broken.emplace(failing);
            platform::DebugCapture capture;
            kHandlers.at(link).publicKey(host, *message);
            EXPECT_TRUE(host.At(link).wire.empty()) << "nothing may leave without a secret";
            EXPECT_EQ(host.At(link).reason, RC_KEY_EXCHANGE_FAILED);
            EXPECT_FALSE(host.At(link).send.isSet());
            EXPECT_TRUE(capture.Contains("system random source")) << capture.Text();
            EXPECT_TRUE(host.connectResults.empty());
            EXPECT_EQ(host.worldLogins + host.xferLogins + host.voipcastLogins, 0);
        }
    }
    // With the source back, a fresh exchange on the same kind of host goes through.
    FakeHost host;
    RunExchange(host, KeyExchangeLink::Universe, kSha3Word);
    EXPECT_EQ(host.connectResults, std::vector<int32_t>{0});
}

TEST(KeyExchangeHandlers, CompletionByConnection) {
    struct Case {
        KeyExchangeLink link;
        bool sendKeyed;
        bool universeKeyed;
        int32_t reason;
        int actions;  // connect callbacks and logins
    };
    const Case cases[] = {
        {KeyExchangeLink::Universe, true, false, kNoReason, 1},
        {KeyExchangeLink::Universe, false, false, kNoReason, 0},
        {KeyExchangeLink::World, true, true, RC_SUCCESS, 1},
        {KeyExchangeLink::World, true, false, RC_SUCCESS, 0},
        {KeyExchangeLink::World, false, true, RC_KEYS_INCOMPLETE, 0},
        {KeyExchangeLink::Xfer, true, true, RC_SUCCESS, 1},
        {KeyExchangeLink::Xfer, true, false, RC_KEYS_INCOMPLETE, 0},
        {KeyExchangeLink::Xfer, false, true, RC_KEYS_INCOMPLETE, 0},
        {KeyExchangeLink::Voipcast, true, true, RC_SUCCESS, 1},
        {KeyExchangeLink::Voipcast, true, false, RC_KEYS_INCOMPLETE, 0},
        {KeyExchangeLink::Voipcast, false, true, RC_KEYS_INCOMPLETE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Name(c.link)) + (c.sendKeyed ? "" : ", send half not keyed") +
                     (c.universeKeyed ? ", universe keyed" : ""));
        FakeHost host;
        if (c.universeKeyed) host.KeyBoth(KeyExchangeLink::Universe);
        if (c.sendKeyed) host.KeyBoth(c.link);
        DeliverSessionKey(host, c.link);
        EXPECT_EQ(host.At(c.link).reason, c.reason);
        const int actions = static_cast<int>(host.connectResults.size()) + host.worldLogins +
                            host.xferLogins + host.voipcastLogins;
        EXPECT_EQ(actions, c.actions);
        for (int32_t result : host.connectResults)
            EXPECT_EQ(result, 0);
        EXPECT_EQ(host.worldLogins, c.link == KeyExchangeLink::World ? c.actions : 0);
        EXPECT_EQ(host.xferLogins, c.link == KeyExchangeLink::Xfer ? c.actions : 0);
        EXPECT_EQ(host.voipcastLogins, c.link == KeyExchangeLink::Voipcast ? c.actions : 0);
    }
}

TEST(KeyExchangeHandlers, PublicKeyRefusals) {
    const Bytes valid = FreshExport();
    auto wrapped = [](Bytes blob) {
        if (blob.size() > 4) WrapKeyBlob(blob.data(), static_cast<int32_t>(blob.size()));
        return blob;
    };
    auto padded = [&](size_t n) {
        Bytes b = valid;
        b.resize(n, 0);
        return wrapped(b);
    };
    struct Case {
        const char* what;
        std::optional<Bytes> blob;  // nullopt: no key field
        int32_t reason;
    };
    const Case cases[] = {
        {"no key field", std::nullopt, RC_KEY_EXCHANGE_FAILED},
        {"4 bytes", WordBytes(kSha3Word), kNoReason},
        {"1 byte", Bytes{0xE1}, kNoReason},
        {"43 bytes", padded(43), RC_KEY_EXCHANGE_FAILED},
        {"205 bytes", padded(205), RC_KEY_EXCHANGE_FAILED},
        {"no flag bit", wrapped(Rewrite(valid, 0x00000200)), RC_KEY_EXCHANGE_FAILED},
        {"128 bits", wrapped(Rewrite(valid, 0xE0000080)), RC_KEY_EXCHANGE_FAILED},
        {"1024 bits", wrapped(Rewrite(valid, 0xE0000400)), RC_KEY_EXCHANGE_FAILED},
        {"all zero key", wrapped(Rewrite(Bytes(valid.size(), 0), kSha3Word)),
         RC_KEY_EXCHANGE_FAILED},
        {"not wrapped", valid, RC_KEY_EXCHANGE_FAILED},
    };
    for (KeyExchangeLink link : kLinks) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Name(link)) + ": " + c.what);
            FakeHost host;
            host.KeyBoth(link);
            kHandlers.at(link).publicKey(host,
                                         *KeyMessage(MSG_PUBLIC_KEY, c.blob ? &*c.blob : nullptr));
            EXPECT_EQ(host.At(link).reason, c.reason);
            EXPECT_FALSE(host.At(link).send.isSet());
            EXPECT_TRUE(host.At(link).recv.isSet()) << "the other half is left alone";
            EXPECT_TRUE(host.At(link).wire.empty());
        }
    }
}

TEST(KeyExchangeHandlers, SessionKeyRefusalsAreSilentOnlyOnTheUniverse) {
    struct Case {
        const char* what;
        std::optional<Bytes> blob;
        bool spendsKeyPair;  // an undecipherable key drops the own key pair
    };
    const Case cases[] = {
        {"no key field", std::nullopt, false},
        {"596 zero bytes", Bytes(596, 0), false},
        {"596 random bytes", RandomBytes(596, 31), true},
        {"one unit of 148 bytes", RandomBytes(148, 32), true},
    };
    for (KeyExchangeLink link : kLinks) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Name(link)) + ": " + c.what);
            FakeHost host;
            host.KeyBoth(link);
            ASSERT_TRUE(host.At(link).own.MakeKey());
            kHandlers.at(link).sessionKey(
                host, *KeyMessage(MSG_SESSION_KEY, c.blob ? &*c.blob : nullptr));
            EXPECT_EQ(host.At(link).reason,
                      link == KeyExchangeLink::Universe ? kNoReason : RC_KEY_EXCHANGE_FAILED);
            EXPECT_FALSE(host.At(link).recv.isSet());
            EXPECT_TRUE(host.At(link).send.isSet());
            EXPECT_EQ(host.At(link).own.HasOwnKey(), !c.spendsKeyPair);
            EXPECT_TRUE(host.connectResults.empty());
            EXPECT_EQ(host.worldLogins + host.xferLogins + host.voipcastLogins, 0);
        }
    }
}

TEST(KeyExchangeHandlers, MalformedWrapKeySendsNothing) {
    FakeHost host;
    FakeServer server;
    auto message = server.PublicKey(kSha3Word);
    ScopedWrapKey bad("0123");
    HandleWorldPublicKey(host, *message);
    EXPECT_EQ(host.At(KeyExchangeLink::World).reason, kNoReason);
    EXPECT_TRUE(host.At(KeyExchangeLink::World).wire.empty());
    EXPECT_FALSE(host.At(KeyExchangeLink::World).send.isSet());
}

}  // namespace
