#pragma once
// One side of a connection's key exchange: a P-521 key pair made here, or the peer's imported
// public key, with a PRNG of its own. The secrets travel as units enciphered to a public key.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/SecureZero.h"

// Header word in front of every exported public key (little-endian on the wire): flag bits 29 to
// 31 (the client writes all three, a peer's word needs one), the hash flag in bit 24 (set:
// sha3-512, clear: sha512) and the key size in bits in the low bits.
constexpr uint32_t KEY_HEADER_FLAG_BITS = 0xE0000000u;
constexpr uint32_t KEY_HEADER_HASH_SHA3 = 0x01000000u;
constexpr int32_t KEY_HEADER_SIZE = 4;
constexpr int32_t KEY_BITS = 512;
constexpr int32_t KEY_BITS_MIN = 256;
constexpr int32_t KEY_BITS_MAX = 512;

// A peer's exported key with its header word, as accepted.
constexpr int32_t PEER_KEY_BLOB_MIN = 44;
constexpr int32_t PEER_KEY_BLOB_MAX = 204;

// One unit of a session key: the encryption of one 64-byte chunk to a P-521 key.
constexpr int32_t KEY_SESSION_CHUNK = 64;
constexpr int32_t KEY_SESSION_UNIT = KEY_SESSION_CHUNK + 85;
// The secret each side sends, four chunks.
constexpr int32_t KEY_EXCHANGE_SECRET_SIZE = 256;

uint32_t MakeKeyHeaderWord(bool sha3, int32_t keyBits);

// A stack buffer for key material, wiped whatever path leaves its scope.
template <size_t N>
struct SecretBuffer {
    uint8_t bytes[N] = {};
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { platform::SecureZero(bytes, N); }
};

struct KeySessionState;

class KeySession {
public:
    KeySession();
    ~KeySession();
    KeySession(const KeySession&) = delete;
    KeySession& operator=(const KeySession&) = delete;

    // Drops the output and both keys and starts over with a freshly seeded PRNG.
    void Reset();

    // A new key pair of KEY_BITS / 8 bytes, which the library serves with P-521.
    bool MakeKey();

    // Header word then the public key into buffer; on failure the buffer is cleared and
    // *outLength is 0.
    bool ExportPublicKey(uint8_t* buffer, int32_t capacity, int32_t* outLength);

    // Header word plus export, as the peer sent it; the header word picks the hash.
    bool ImportPeerKey(const uint8_t* data, int32_t length);

    // Enciphers data to the imported key, one unit per 64-byte chunk, into the output.
    bool Encrypt(const uint8_t* data, int32_t length);

    // Deciphers consecutive units with the own key into the output.
    bool Decrypt(const uint8_t* data, int32_t length);

    const uint8_t* OutputData() const { return m_output.get(); }
    int32_t OutputLength() const { return m_outputLength; }
    // Wipes and frees the old output and gives a zeroed buffer of size bytes.
    bool ReserveOutput(int32_t size);

    // "sha3-512" or "sha512": the hash the units are made with.
    const char* HashName() const;
    bool HasOwnKey() const;
    bool HasPeerKey() const;

private:
    void FreeOutput();
    bool Fail();

    std::unique_ptr<KeySessionState> m_state;
    std::unique_ptr<uint8_t[]> m_output;
    int32_t m_outputLength = 0;
    int32_t m_outputCapacity = 0;
};
