// Cost of enciphering one voice datagram beside a raw memcpy of the same bytes and the
// published XXTEA round count over the same words.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "voice/PacketCipher.h"
#include "voice/VoicePacket.h"

namespace {

template <typename Work>
double NsPerCall(int calls, Work work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        work();
    const auto spent = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(spent).count() / calls;
}

}  // namespace

int main() {
    constexpr int kCalls = 200000;
    volatile uint8_t sink = 0;
    std::printf("%-8s %14s %14s %18s %14s\n", "payload", "encipher ns", "decipher ns",
                "published XXTEA ns", "memcpy ns");
    for (size_t payload : {0u, 120u, 480u, 1456u}) {
        voice::VoiceSlot slot{};
        std::vector<uint8_t> opus(payload, 0x3c);
        voice::BuildVoiceDatagram(slot, 1700000000000ull, 64, 5, -2, opus.data(), payload);
        const double encipher = NsPerCall(kCalls, [&] {
            voice::EncipherDatagram(slot.data(), slot.size());
            sink = sink + slot[22];
        });
        const double decipher = NsPerCall(kCalls, [&] {
            voice::DecipherDatagram(slot.data(), slot.size());
            sink = sink + slot[22];
        });

        const int n = static_cast<int>(voice::CipherWordCount(static_cast<uint32_t>(payload)));
        std::vector<uint32_t> words(static_cast<size_t>(n), 0x01020304u);
        const uint32_t key[4] = {1, 2, 3, 4};
        const double published = NsPerCall(kCalls, [&] {
            voice::PacketCipher::Transform(words.data(), n, key,
                                           voice::PacketCipher::kPublishedRoundBase);
            sink = sink + static_cast<uint8_t>(words[0]);
        });

        std::vector<uint8_t> target(slot.size());
        const size_t bytes = payload + voice::kVoiceHeaderSize;
        const double copy = NsPerCall(kCalls, [&] {
            std::memcpy(target.data(), slot.data(), bytes);
            sink = sink + target[bytes - 1];
            slot[0] = static_cast<uint8_t>(slot[0] + 1);
        });
        std::printf("%-8zu %14.1f %14.1f %18.1f %14.1f\n", payload, encipher, decipher, published,
                    copy);
    }
    return 0;
}
