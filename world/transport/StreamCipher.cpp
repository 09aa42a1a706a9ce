#include "world/transport/StreamCipher.h"

#include <tomcrypt.h>

#include <cstring>

#include "platform/SecureZero.h"
#include "world/transport/Random.h"

namespace {

constexpr uint32_t kSegmentBytes = 1024;
constexpr uint32_t kPerturbWrap = 3863;  // the counter runs 1 .. 3862, then 0

static_assert(sizeof(symmetric_ECB) <= 4288, "grow StreamCipher::kScheduleBytes");
static_assert(alignof(symmetric_ECB) <= 16, "StreamCipher schedule alignment");

// The library's cipher table is process-wide; register AES once.
int AesCipherIndex() {
    static const int index = register_cipher(&aes_desc);
    return index;
}

symmetric_ECB* Schedule(unsigned char* storage) {
    return reinterpret_cast<symmetric_ECB*>(storage);
}

}  // namespace

StreamCipher::StreamCipher() = default;

StreamCipher::~StreamCipher() {
    platform::SecureZero(m_key, sizeof m_key);
    platform::SecureZero(m_feedback, sizeof m_feedback);
    WipeSchedule();
}

void StreamCipher::WipeSchedule() {
    platform::SecureZero(m_schedule, sizeof m_schedule);
}

void StreamCipher::Reset() {
    m_enabled = false;
    FillRandomBytes(m_key, sizeof m_key);
    FillRandomBytes(m_feedback, sizeof m_feedback);
    WipeSchedule();
    m_position = 0;
    m_segmentFill = 0;
    m_perturbCount = 0;
}

void StreamCipher::SetKey(const uint8_t* secret, int32_t length) {
    m_enabled = false;
    if (!secret || length < 32) return;
    bool allZero = true;
    for (int32_t i = 0; i < length && allZero; ++i)
        allZero = secret[i] == 0;
    if (allZero) return;

    // Fold the secret from its end onto 32 key bytes.
    memset(m_key, 0, sizeof m_key);
    for (int32_t j = 0; j < length; ++j)
        m_key[j % 32] = static_cast<uint8_t>(m_key[j % 32] + secret[length - 1 - j]);
    memcpy(m_feedback, secret + 16, sizeof m_feedback);
    m_position = 0;
    m_segmentFill = 0;
    m_perturbCount = 0;

    WipeSchedule();
    int cipher = AesCipherIndex();
    if (cipher < 0 ||
        ecb_start(cipher, m_key, sizeof m_key, 14, Schedule(m_schedule)) != CRYPT_OK) {
        WipeSchedule();
        return;
    }
    m_enabled = true;
}

bool StreamCipher::Keystream(uint8_t* data, uint32_t length) {
    symmetric_ECB* ecb = Schedule(m_schedule);
    uint8_t block[16];
    bool ok = true;
    while (length > 0) {
        if (m_position == 0) {
            if (ecb_encrypt(m_feedback, block, sizeof block, ecb) != CRYPT_OK) {
                ok = false;
                break;
            }
            memcpy(m_feedback, block, sizeof block);
            if (length >= 16) {
                // A whole block at once: two words rather than sixteen byte loads that
                // the compiler must repeat in case data overlaps the register.
                uint64_t words[2], stream[2];
                memcpy(words, data, sizeof words);
                memcpy(stream, block, sizeof stream);
                words[0] ^= stream[0];
                words[1] ^= stream[1];
                memcpy(data, words, sizeof words);
                data += 16;
                length -= 16;
                continue;
            }
        }
        *data++ ^= m_feedback[m_position];
        m_position = static_cast<uint8_t>((m_position + 1) & 15);
        --length;
    }
    platform::SecureZero(block, sizeof block);
    return ok;
}

int32_t StreamCipher::Encrypt(uint8_t* data, int32_t length, bool segmented) {
    if (!m_enabled || !data || length <= 0) return -1;
    uint32_t remaining = static_cast<uint32_t>(length);
    if (!segmented) return Keystream(data, remaining) ? 0 : 1;

    while (remaining > 0) {
        uint32_t chunk = remaining < kSegmentBytes ? remaining : kSegmentBytes;
        uint32_t before = m_segmentFill;
        m_segmentFill += chunk;
        if (m_segmentFill > kSegmentBytes) {
            // Stop at the segment's end; a segment filled exactly by the previous call
            // gives an empty chunk here and is perturbed before any new byte.
            chunk = kSegmentBytes - before;
            m_segmentFill = 0;
        }
        if (!Keystream(data, chunk)) return 1;
        data += chunk;
        remaining -= chunk;
        if (m_segmentFill == 0) Perturb();
    }
    return 0;
}

int32_t StreamCipher::Decrypt(uint8_t* data, int32_t length, bool segmented) {
    return Encrypt(data, length, segmented);
}

void StreamCipher::Perturb() {
    if (!m_enabled) return;
    m_perturbCount = (m_perturbCount + 1) % kPerturbWrap;
    m_position = static_cast<uint8_t>((m_position + m_perturbCount) % 16);
    m_feedback[m_position] = static_cast<uint8_t>(m_feedback[m_position] + 1);
}
