#include "world/transport/KeySession.h"

#define LTM_DESC
#include <tomcrypt.h>
#include <tommath.h>

#include <cstring>
#include <mutex>

#include "platform/DebugOutput.h"
#include "platform/SecureZero.h"
#include "world/transport/Random.h"

namespace {

constexpr int kSeedBytes = 128;  // system entropy fed to each session's PRNG
constexpr int kCompressedPointMax = 1 + 66;
constexpr unsigned long kSharedMax = 66;
constexpr int32_t kMaxPlainLength = 1 << 16;
// A unit at most: SEQUENCE header, an OID of up to 16 arcs, the point and a hash-sized chunk.
constexpr int kUnitMax = 4 + 2 + 16 * 5 + 2 + kCompressedPointMax + 3 + MAXBLOCKSIZE;

// Once per process: the math back end, then the hashes and PRNGs in a fixed order.
void SetUpLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        ltc_mp = ltm_desc;
        register_hash(&sha512_desc);
        register_hash(&sha3_512_desc);
        register_prng(&yarrow_desc);
        register_prng(&rc4_desc);
        // Yarrow registers its own cipher and hash on first start; do it here, once, so later
        // starts only read the tables.
        prng_state probe;
        if (yarrow_start(&probe) == CRYPT_OK) yarrow_done(&probe);
        platform::SecureZero(&probe, sizeof probe);
    });
}

int IndexOr0(int index) {
    return index < 0 ? 0 : index;
}

// Length of the DER element at data (header plus content), or 0 when it is not a whole
// SEQUENCE inside length bytes.
int32_t DerSequenceLength(const uint8_t* data, int32_t length) {
    if (length < 2 || data[0] != 0x30) return 0;
    int32_t header = 2, content = data[1];
    if (data[1] & 0x80) {
        int32_t count = data[1] & 0x7F;
        if (count == 0 || count > 2 || length < 2 + count) return 0;
        content = 0;
        for (int32_t i = 0; i < count; ++i)
            content = content << 8 | data[2 + i];
        header += count;
    }
    if (content > length - header) return 0;
    return header + content;
}

// An affine point on key's curve from a compressed X9.63 encoding, as a public key.
bool ImportCompressedPoint(const uint8_t* point, unsigned long length, const ecc_key& own,
                           ecc_key* out) {
    const ltc_ecc_set_type* dp = own.dp;
    if (length != static_cast<unsigned long>(1 + dp->size)) return false;
    if (point[0] != 0x02 && point[0] != 0x03) return false;

    mp_int p, b, x, rhs, t, y;
    if (mp_init_multi(&p, &b, &x, &rhs, &t, &y, nullptr) != MP_OKAY) return false;
    bool ok = mp_read_radix(&p, dp->prime, 16) == MP_OKAY &&
              mp_read_radix(&b, dp->B, 16) == MP_OKAY &&
              mp_from_ubin(&x, point + 1, static_cast<size_t>(dp->size)) == MP_OKAY &&
              mp_cmp(&x, &p) == MP_LT;
    // y^2 = x^3 - 3x + b (mod p)
    ok = ok && mp_sqrmod(&x, &p, &t) == MP_OKAY && mp_mulmod(&t, &x, &p, &rhs) == MP_OKAY &&
         mp_mul_d(&x, 3, &t) == MP_OKAY && mp_sub(&rhs, &t, &rhs) == MP_OKAY &&
         mp_add(&rhs, &b, &rhs) == MP_OKAY && mp_mod(&rhs, &p, &rhs) == MP_OKAY &&
         mp_sqrtmod_prime(&rhs, &p, &y) == MP_OKAY && mp_sqrmod(&y, &p, &t) == MP_OKAY &&
         mp_cmp(&t, &rhs) == MP_EQ;
    if (ok && (mp_isodd(&y) ? 1 : 0) != (point[0] & 1)) {
        ok = !mp_iszero(&y) && mp_sub(&p, &y, &y) == MP_OKAY;
    }
    if (ok) {
        memset(out, 0, sizeof *out);
        ok = ltc_init_multi(&out->pubkey.x, &out->pubkey.y, &out->pubkey.z, &out->k, nullptr) ==
             CRYPT_OK;
        if (ok) {
            out->type = PK_PUBLIC;
            out->idx = own.idx;
            out->dp = dp;
            ok = mp_copy(&x, static_cast<mp_int*>(out->pubkey.x)) == MP_OKAY &&
                 mp_copy(&y, static_cast<mp_int*>(out->pubkey.y)) == MP_OKAY;
            mp_set(static_cast<mp_int*>(out->pubkey.z), 1);
            if (!ok) ecc_free(out);
        }
    }
    mp_clear_multi(&p, &b, &x, &rhs, &t, &y, nullptr);
    return ok;
}

// ECDH between a private and a public key on one curve, hashed, XORed onto `in` into `out`.
bool MaskWithSharedSecret(ecc_key* priv, ecc_key* pub, int hash, const uint8_t* in,
                          unsigned long length, uint8_t* out) {
    SecretBuffer<kSharedMax + 1> shared;
    SecretBuffer<MAXBLOCKSIZE> mask;
    unsigned long sharedLength = sizeof shared.bytes, maskLength = sizeof mask.bytes;
    if (ecc_shared_secret(priv, pub, shared.bytes, &sharedLength) != CRYPT_OK) return false;
    if (hash_memory(hash, shared.bytes, sharedLength, mask.bytes, &maskLength) != CRYPT_OK)
        return false;
    if (length > maskLength) return false;
    for (unsigned long i = 0; i < length; ++i)
        out[i] = in[i] ^ mask.bytes[i];
    return true;
}

// One unit: SEQUENCE { hash OID, OCTET STRING temporary public key (compressed X9.63),
// OCTET STRING chunk XOR hash(ECDH secret) }.
bool EncodeUnit(int hash, const uint8_t* point, unsigned long pointLength, const uint8_t* masked,
                unsigned long maskedLength, uint8_t* out, unsigned long* outLength) {
    return der_encode_sequence_multi(
               out, outLength, LTC_ASN1_OBJECT_IDENTIFIER, hash_descriptor[hash].OIDlen,
               hash_descriptor[hash].OID, LTC_ASN1_OCTET_STRING, pointLength, point,
               LTC_ASN1_OCTET_STRING, maskedLength, masked, LTC_ASN1_EOL, 0UL, nullptr) == CRYPT_OK;
}

bool EncryptUnit(const uint8_t* in, unsigned long length, uint8_t* out, unsigned long* outLength,
                 prng_state* prng, int prngIndex, int hash, ecc_key* peer) {
    if (hash_is_valid(hash) != CRYPT_OK || length > hash_descriptor[hash].hashsize) return false;
    ecc_key temp;
    if (ecc_make_key_ex(prng, prngIndex, &temp, peer->dp) != CRYPT_OK) return false;

    SecretBuffer<kCompressedPointMax> point;
    SecretBuffer<MAXBLOCKSIZE> masked;
    const unsigned long pointLength = 1 + static_cast<unsigned long>(peer->dp->size);
    bool ok = pointLength <= sizeof point.bytes &&
              ltc_mp.unsigned_size(temp.pubkey.x) <= static_cast<unsigned long>(peer->dp->size);
    if (ok) {
        point.bytes[0] = 0x02 | (ltc_mp.get_digit(temp.pubkey.y, 0) & 1);
        unsigned long xSize = ltc_mp.unsigned_size(temp.pubkey.x);
        ok = ltc_mp.unsigned_write(temp.pubkey.x, point.bytes + pointLength - xSize) == CRYPT_OK;
    }
    ok = ok && MaskWithSharedSecret(&temp, peer, hash, in, length, masked.bytes);
    ok = ok && EncodeUnit(hash, point.bytes, pointLength, masked.bytes, length, out, outLength);
    ecc_free(&temp);
    return ok;
}

bool DecryptUnit(const uint8_t* in, unsigned long length, uint8_t* out, unsigned long* outLength,
                 ecc_key* own) {
    unsigned long oid[16];
    SecretBuffer<kCompressedPointMax + 1> point;
    SecretBuffer<MAXBLOCKSIZE> masked;
    ltc_asn1_list list[3];
    LTC_SET_ASN1(list, 0, LTC_ASN1_OBJECT_IDENTIFIER, oid, 16);
    LTC_SET_ASN1(list, 1, LTC_ASN1_OCTET_STRING, point.bytes, sizeof point.bytes);
    LTC_SET_ASN1(list, 2, LTC_ASN1_OCTET_STRING, masked.bytes, sizeof masked.bytes);
    if (der_decode_sequence(in, length, list, 3) != CRYPT_OK) return false;
    int hash = find_hash_oid(oid, list[0].size);
    if (hash < 0 || list[2].size > hash_descriptor[hash].hashsize || list[2].size > *outLength)
        return false;
    // The decoder tolerates tag class bits and trailing bytes; only the one DER encoding of
    // these values is a unit.
    SecretBuffer<kUnitMax> canonical;
    unsigned long canonicalLength = sizeof canonical.bytes;
    if (!EncodeUnit(hash, point.bytes, list[1].size, masked.bytes, list[2].size, canonical.bytes,
                    &canonicalLength) ||
        canonicalLength != length || memcmp(canonical.bytes, in, length) != 0)
        return false;
    ecc_key temp;
    if (!ImportCompressedPoint(point.bytes, list[1].size, *own, &temp)) return false;
    bool ok = MaskWithSharedSecret(own, &temp, hash, masked.bytes, list[2].size, out);
    ecc_free(&temp);
    if (ok) *outLength = list[2].size;
    return ok;
}

}  // namespace

uint32_t MakeKeyHeaderWord(bool sha3, int32_t keyBits) {
    return KEY_HEADER_FLAG_BITS | (sha3 ? KEY_HEADER_HASH_SHA3 : 0) |
           (static_cast<uint32_t>(keyBits) & 0x00FFFFFFu);
}

struct KeySessionState {
    KeySessionState();
    ~KeySessionState();
    KeySessionState(const KeySessionState&) = delete;
    KeySessionState& operator=(const KeySessionState&) = delete;

    bool StartPrng();
    void EndPrng();
    void FreeKeys();

    ecc_key m_ownKey{};
    ecc_key m_peerKey{};
    bool m_hasOwnKey = false;
    bool m_hasPeerKey = false;
    prng_state m_prng{};
    bool m_prngReady = false;
    int32_t m_hashIndex = 0;
    int32_t m_prngIndex = 0;
    int32_t m_keyBits = KEY_BITS;
};

KeySessionState::KeySessionState() {
    SetUpLibrary();
    m_hashIndex = IndexOr0(find_hash("sha3-512"));
    int prng = find_prng("yarrow");
    if (prng < 0) prng = find_prng("rc4");
    m_prngIndex = IndexOr0(prng);
    StartPrng();
}

KeySessionState::~KeySessionState() {
    FreeKeys();
    EndPrng();
}

bool KeySessionState::StartPrng() {
    EndPrng();
    if (prng_is_valid(m_prngIndex) != CRYPT_OK) return false;
    const ltc_prng_descriptor& d = prng_descriptor[m_prngIndex];
    SecretBuffer<kSeedBytes> seed;
    if (SystemRandomBytes(seed.bytes, kSeedBytes) != kSeedBytes) {
        // No guessable stand-in: without a seed this session makes and encrypts nothing.
        platform::DebugOutput("key session: the system random source failed; no keys");
        return false;
    }
    m_prngReady = d.start(&m_prng) == CRYPT_OK;
    if (!m_prngReady) return false;
    if (d.add_entropy(seed.bytes, kSeedBytes, &m_prng) != CRYPT_OK || d.ready(&m_prng) != CRYPT_OK)
        EndPrng();
    return m_prngReady;
}

void KeySessionState::EndPrng() {
    if (m_prngReady) prng_descriptor[m_prngIndex].done(&m_prng);
    m_prngReady = false;
    platform::SecureZero(&m_prng, sizeof m_prng);
}

void KeySessionState::FreeKeys() {
    if (m_hasOwnKey) ecc_free(&m_ownKey);
    if (m_hasPeerKey) ecc_free(&m_peerKey);
    m_hasOwnKey = m_hasPeerKey = false;
    memset(&m_ownKey, 0, sizeof m_ownKey);
    memset(&m_peerKey, 0, sizeof m_peerKey);
}

KeySession::KeySession() : m_state(std::make_unique<KeySessionState>()) {}

KeySession::~KeySession() {
    FreeOutput();
}

void KeySession::FreeOutput() {
    if (m_output) platform::SecureZero(m_output.get(), static_cast<size_t>(m_outputCapacity));
    m_output.reset();
    m_outputLength = m_outputCapacity = 0;
}

bool KeySession::Fail() {
    if (m_output) platform::SecureZero(m_output.get(), static_cast<size_t>(m_outputCapacity));
    m_outputLength = 0;
    return false;
}

bool KeySession::ReserveOutput(int32_t size) {
    FreeOutput();
    if (size <= 0) return false;
    m_output.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]());
    if (!m_output) return false;
    m_outputCapacity = size;
    return true;
}

void KeySession::Reset() {
    FreeOutput();
    m_state = std::make_unique<KeySessionState>();
}

bool KeySession::MakeKey() {
    KeySessionState& s = *m_state;
    s.FreeKeys();
    if (!s.m_prngReady) return false;
    if (ecc_make_key(&s.m_prng, s.m_prngIndex, s.m_keyBits / 8, &s.m_ownKey) != CRYPT_OK)
        return false;
    s.m_hasOwnKey = true;
    return true;
}

bool KeySession::ExportPublicKey(uint8_t* buffer, int32_t capacity, int32_t* outLength) {
    if (outLength) *outLength = 0;
    if (!buffer || capacity < 40) return false;
    memset(buffer, 0, static_cast<size_t>(capacity));
    KeySessionState& s = *m_state;
    if (!outLength || s.m_keyBits < KEY_BITS_MIN || s.m_keyBits > KEY_BITS_MAX || !s.m_hasOwnKey ||
        ecc_get_size(&s.m_ownKey) < 40)
        return false;
    const bool sha3 = s.m_hashIndex == find_hash("sha3-512");
    const uint32_t word = MakeKeyHeaderWord(sha3, s.m_keyBits);
    for (int i = 0; i < KEY_HEADER_SIZE; ++i)
        buffer[i] = static_cast<uint8_t>(word >> (8 * i));
    unsigned long length = static_cast<unsigned long>(capacity - KEY_HEADER_SIZE);
    if (ecc_export(buffer + KEY_HEADER_SIZE, &length, PK_PUBLIC, &s.m_ownKey) != CRYPT_OK) {
        memset(buffer, 0, static_cast<size_t>(capacity));
        return false;
    }
    *outLength = static_cast<int32_t>(length) + KEY_HEADER_SIZE;
    return true;
}

bool KeySession::ImportPeerKey(const uint8_t* data, int32_t length) {
    KeySessionState& s = *m_state;
    if (!data || length < PEER_KEY_BLOB_MIN || length > PEER_KEY_BLOB_MAX) return false;
    if (s.m_keyBits < KEY_BITS_MIN || s.m_keyBits > KEY_BITS_MAX) return false;
    const uint32_t word = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                          static_cast<uint32_t>(data[2]) << 16 |
                          static_cast<uint32_t>(data[3]) << 24;
    if ((word & KEY_HEADER_FLAG_BITS) == 0) return false;
    const int32_t hash = IndexOr0(find_hash((word & KEY_HEADER_HASH_SHA3) ? "sha3-512" : "sha512"));
    if (hash != s.m_hashIndex) {
        s.m_hashIndex = hash;
        s.StartPrng();
    }
    const uint32_t bits = word & ~(KEY_HEADER_FLAG_BITS | KEY_HEADER_HASH_SHA3);
    if (bits < KEY_BITS_MIN || bits > KEY_BITS_MAX) return false;
    s.FreeKeys();
    if (ecc_import(data + KEY_HEADER_SIZE, static_cast<unsigned long>(length - KEY_HEADER_SIZE),
                   &s.m_peerKey) != CRYPT_OK) {
        memset(&s.m_peerKey, 0, sizeof s.m_peerKey);
        return false;
    }
    s.m_hasPeerKey = true;
    return true;
}

bool KeySession::Encrypt(const uint8_t* data, int32_t length) {
    KeySessionState& s = *m_state;
    if (!data || length <= 0 || !s.m_hasPeerKey || !s.m_prngReady ||
        ecc_get_size(&s.m_peerKey) < 16 || hash_is_valid(s.m_hashIndex) != CRYPT_OK)
        return Fail();
    // Secrets are a few chunks; a bound keeps the output size arithmetic far from overflow.
    if (length > kMaxPlainLength) return Fail();
    const int32_t chunk = static_cast<int32_t>(hash_descriptor[s.m_hashIndex].hashsize);
    const int32_t units = (length + chunk - 1) / chunk;
    if (!ReserveOutput(units * kUnitMax + 128)) return Fail();
    for (int32_t at = 0; at < length; at += chunk) {
        const int32_t take = length - at < chunk ? length - at : chunk;
        unsigned long written = static_cast<unsigned long>(m_outputCapacity - m_outputLength);
        if (!EncryptUnit(data + at, static_cast<unsigned long>(take),
                         m_output.get() + m_outputLength, &written, &s.m_prng, s.m_prngIndex,
                         s.m_hashIndex, &s.m_peerKey))
            return Fail();
        m_outputLength += static_cast<int32_t>(written);
    }
    return true;
}

bool KeySession::Decrypt(const uint8_t* data, int32_t length) {
    KeySessionState& s = *m_state;
    if (!data || length <= 0 || !s.m_hasOwnKey || s.m_ownKey.type != PK_PRIVATE ||
        ecc_get_size(&s.m_ownKey) < 16)
        return Fail();
    // The plain chunks are always shorter than their units.
    if (!ReserveOutput(length)) return Fail();
    for (int32_t at = 0; at < length;) {
        const int32_t unit = DerSequenceLength(data + at, length - at);
        if (unit == 0) return Fail();
        unsigned long written = static_cast<unsigned long>(m_outputCapacity - m_outputLength);
        if (!DecryptUnit(data + at, static_cast<unsigned long>(unit),
                         m_output.get() + m_outputLength, &written, &s.m_ownKey))
            return Fail();
        m_outputLength += static_cast<int32_t>(written);
        at += unit;
    }
    return true;
}

const char* KeySession::HashName() const {
    return hash_is_valid(m_state->m_hashIndex) == CRYPT_OK
               ? hash_descriptor[m_state->m_hashIndex].name
               : "";
}

bool KeySession::HasOwnKey() const {
    return m_state->m_hasOwnKey;
}
bool KeySession::HasPeerKey() const {
    return m_state->m_hasPeerKey;
}
