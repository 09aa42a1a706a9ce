// Cost of putting a message on the wire (build, serialize, compress into a block) for small,
// medium and large messages, beside zlib's compress2 of the same serialized bytes.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "world/transport/ProtocolMessage.h"

namespace {

// Chat-like text: compressible, not trivially so.
std::vector<uint8_t> Payload(size_t n) {
    static const char* words[] = {"hello ", "world ",   "avatar ", "teleport ", "room ",
                                  "42 ",    "citizen ", "voice ",  "share ",    "screen "};
    std::vector<uint8_t> out;
    uint32_t x = 12345;
    while (out.size() < n) {
        x = x * 1103515245 + 12345;
        const char* w = words[(x >> 16) % 10];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(n);
    return out;
}

// Best of five rounds, so a busy machine disturbs the figures less.
template <typename F>
double MicrosPerCall(int iterations, F&& f) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i)
            f();
        std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
        best = std::min(best, d.count() / iterations);
    }
    return best;
}

}  // namespace

int main() {
    std::vector<uint8_t> wire(MAX_MESSAGE_LENGTH), block(MAX_MESSAGE_LENGTH + 512);
    std::printf("%-9s %8s %12s %12s %14s %14s\n", "message", "bytes", "block bytes", "zlib bytes",
                "ours us/msg", "compress2 us");
    for (size_t total : {size_t{100}, size_t{4096}, size_t{60000}}) {
        std::vector<uint8_t> payload = Payload(total - LONG_HEADER_SIZE - LONG_FIELD_HEADER_SIZE);
        int iterations = total < 1000 ? 2000 : total < 10000 ? 500 : 50;
        size_t written = 0, blockLength = 0;

        double ours = MicrosPerCall(iterations, [&] {
            ProtocolMessage m;
            m.SetHeader(64, 0, 0);
            m.AddData(5, payload.data(), payload.size());
            if (!m.Serialize(wire.data(), wire.size(), &written)) std::abort();
            blockLength = block.size();
            if (!m.Compress(block.data(), &blockLength, wire.data(), written)) std::abort();
        });

        uLongf zlibLength = 0;
        double raw = MicrosPerCall(iterations, [&] {
            zlibLength = block.size();
            if (compress2(block.data(), &zlibLength, wire.data(), written, 9) != Z_OK) std::abort();
        });
        std::printf("%-9s %8zu %12zu %12lu %14.2f %14.2f\n",
                    total == 100    ? "100 B"
                    : total == 4096 ? "4 KB"
                                    : "60 KB",
                    written, blockLength, static_cast<unsigned long>(zlibLength), ours, raw);
    }
    return 0;
}
