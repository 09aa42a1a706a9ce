#pragma once
// One direction's cipher of a protocol connection: AES-256 in output-feedback mode over the
// byte stream. In segmented mode the keystream register is perturbed after every 1024 bytes,
// so a direction is one continuous keystream across messages however it is cut into calls.
// Enciphering and deciphering are the same operation.
#include <cstdint>

class StreamCipher {
public:
    StreamCipher();
    ~StreamCipher();
    // Holds key material: never duplicated.
    StreamCipher(const StreamCipher&) = delete;
    StreamCipher& operator=(const StreamCipher&) = delete;

    // Disables the cipher and overwrites the key and register with random bytes.
    void Reset();
    // Derives key and IV from a secret of at least 32 bytes, not all zero, and enables the
    // cipher; any other secret leaves it disabled.
    void SetKey(const uint8_t* secret, int32_t length);

    // 0 on success; -1 (data untouched) when disabled or length <= 0; 1 if the block cipher fails.
    int32_t Encrypt(uint8_t* data, int32_t length, bool segmented);
    int32_t Decrypt(uint8_t* data, int32_t length, bool segmented);

    // Advances the perturbation counter, moves the keystream position by it and bumps the
    // register byte there. Does nothing while disabled.
    void Perturb();

    bool isSet() const { return m_enabled; }
    uint32_t perturbCount() const { return m_perturbCount; }

private:
    // Runs the OFB keystream over data in place; false if the block cipher fails.
    bool Keystream(uint8_t* data, uint32_t length);
    void WipeSchedule();

    static constexpr unsigned kScheduleBytes = 4288;

    bool m_enabled = false;
    uint8_t m_key[32] = {};
    alignas(16) uint8_t m_feedback[16] = {};
    // The crypto library's ECB state (AES-256 key schedule), kept opaque here.
    alignas(16) unsigned char m_schedule[kScheduleBytes] = {};
    uint8_t m_position = 0;  // next keystream byte in m_feedback; 0 means a fresh block first
    uint32_t m_segmentFill = 0;
    uint32_t m_perturbCount = 0;
};
