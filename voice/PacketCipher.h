#pragma once
// Block cipher of the voice datagrams: corrected block TEA (XXTEA) over whole
// little-endian words, with more rounds than the published algorithm.
#include <cstddef>
#include <cstdint>

namespace voice {

class PacketCipher {
public:
    // Rounds are kRoundBase + 52 / n. The published algorithm uses 6.
    static constexpr unsigned kRoundBase = 8;
    static constexpr unsigned kPublishedRoundBase = 6;

    // Encipher or decipher `byteCount / 4` whole words at `bytes` (any alignment) in
    // place with a 16-byte key; trailing bytes past the last whole word stay as they
    // are. Fewer than 8 bytes (one word) leave everything unchanged.
    static void Encrypt(uint8_t* bytes, size_t byteCount, const uint8_t key[16]);
    static void Decrypt(uint8_t* bytes, size_t byteCount, const uint8_t key[16]);

    // n > 1 enciphers n words, n < -1 deciphers -n words, anything else does nothing.
    static void Transform(uint32_t* words, int n, const uint32_t key[4],
                          unsigned roundBase = kRoundBase);
};

}  // namespace voice
