#include "voice/PacketCipher.h"

#include "platform/ByteOrder.h"

#include <vector>

namespace voice {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
// A datagram enciphers at most (1456 + 10) / 4 = 366 words.
constexpr size_t kMaxWords = 1488 / 4;

inline uint32_t Mix(uint32_t y, uint32_t z, uint32_t sum, const uint32_t key[4], unsigned p,
                    unsigned e) {
    return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
}

void Apply(uint8_t* bytes, size_t byteCount, const uint8_t key[16], bool encrypt) {
    const size_t count = byteCount / 4;
    if (count < 2) return;
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = platform::LoadLe32(key + 4 * i);
    // Words are loaded into aligned scratch: datagram fields sit at odd offsets.
    uint32_t local[kMaxWords];
    std::vector<uint32_t> large;
    uint32_t* v = local;
    if (count > kMaxWords) {
        large.resize(count);
        v = large.data();
    }
    for (size_t i = 0; i < count; ++i)
        v[i] = platform::LoadLe32(bytes + 4 * i);
    const int n = static_cast<int>(count);
    PacketCipher::Transform(v, encrypt ? n : -n, k);
    for (size_t i = 0; i < count; ++i)
        platform::StoreLe32(bytes + 4 * i, v[i]);
}

}  // namespace

void PacketCipher::Transform(uint32_t* v, int n, const uint32_t key[4], unsigned roundBase) {
    if (n > 1) {
        const unsigned count = static_cast<unsigned>(n);
        unsigned rounds = roundBase + 52 / count;
        uint32_t sum = 0;
        uint32_t z = v[count - 1];
        uint32_t y;
        while (rounds-- > 0) {
            sum += kDelta;
            const unsigned e = (sum >> 2) & 3;
            unsigned p;
            for (p = 0; p < count - 1; ++p) {
                y = v[p + 1];
                z = v[p] += Mix(y, z, sum, key, p, e);
            }
            y = v[0];
            z = v[count - 1] += Mix(y, z, sum, key, p, e);
        }
    } else if (n < -1) {
        const unsigned count = static_cast<unsigned>(-static_cast<int64_t>(n));
        unsigned rounds = roundBase + 52 / count;
        uint32_t sum = rounds * kDelta;
        uint32_t y = v[0];
        uint32_t z;
        while (rounds-- > 0) {
            const unsigned e = (sum >> 2) & 3;
            unsigned p;
            for (p = count - 1; p > 0; --p) {
                z = v[p - 1];
                y = v[p] -= Mix(y, z, sum, key, p, e);
            }
            z = v[count - 1];
            y = v[0] -= Mix(y, z, sum, key, p, e);
            sum -= kDelta;
        }
    }
}

void PacketCipher::Encrypt(uint8_t* bytes, size_t byteCount, const uint8_t key[16]) {
    Apply(bytes, byteCount, key, true);
}

void PacketCipher::Decrypt(uint8_t* bytes, size_t byteCount, const uint8_t key[16]) {
    Apply(bytes, byteCount, key, false);
}

}  // namespace voice
