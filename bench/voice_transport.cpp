// Enciphering one voice datagram in place (header checks, key from the header, the word
// cipher) beside the bare word cipher with the same round count over the same words.
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchKit.h"
#include "voice/PacketCipher.h"
#include "voice/VoicePacket.h"

int main() {
    constexpr int kCalls = 20000;
    for (size_t payload : {120u, 480u, 1456u}) {
        // The slot starts zeroed, and BuildVoiceDatagram then fills in header and payload.
        voice::VoiceSlot slot{};
        std::vector<uint8_t> opus(payload, 0x3c);
        voice::BuildVoiceDatagram(slot, 1700000000000ull, 64, 5, -2, opus.data(), payload);
        // n is the cipher's word count for this payload, and the bare side copies that many 4-byte
        // words starting at byte 22.
        const int n = static_cast<int>(voice::CipherWordCount(static_cast<uint32_t>(payload)));
        std::vector<uint32_t> words(static_cast<size_t>(n));
        std::memcpy(words.data(), slot.data() + 22, words.size() * 4);
        uint32_t key[4];
        // The bare side's 16-byte key is copied from byte 6 of the built datagram.
        std::memcpy(key, slot.data() + 6, sizeof key);
        benchkit::Compare(
            "voice_transport: encipher a datagram of payload " + std::to_string(payload),
            benchkit::Timed("EncipherDatagram",
                            [&] {
                                // Each call enciphers the slot in place, so every call works on
                                // the previous call's output; the words on the other side are
                                // likewise transformed over and over.
                                for (int i = 0; i < kCalls; ++i)
                                    voice::EncipherDatagram(slot.data(), slot.size());
                                // Keeping a byte of the result stops the loop from being discarded
                                // as unused.
                                benchkit::Keep(slot[22]);
                            }),
            benchkit::Timed("PacketCipher::Transform, same words and rounds",
                            [&] {
                                for (int i = 0; i < kCalls; ++i)
                                    voice::PacketCipher::Transform(words.data(), n, key);
                                benchkit::Keep(static_cast<long>(words[0]));
                            }),
            {"ns per datagram", 1e9, kCalls});
    }
    return 0;
}
