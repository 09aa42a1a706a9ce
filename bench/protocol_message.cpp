// Putting a message on the wire as a compressed block (build, serialize, compress) beside
// zlib's compress2 at the same level over the same serialized bytes. The sizes start above the
// length from which a connection compresses at all.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchKit.h"
#include "world/transport/ProtocolConnection.h"
#include "world/transport/ProtocolMessage.h"

namespace {

// Chat-like text: compressible, not trivially so.
std::vector<uint8_t> Payload(size_t n) {
    // Ten words; each step's upper bits of x pick one, so the text repeats words in a varied
    // order.
    static const char* words[] = {"hello ", "world ",   "avatar ", "teleport ", "room ",
                                  "42 ",    "citizen ", "voice ",  "share ",    "screen "};
    std::vector<uint8_t> out;
    // A fixed seed makes every run build the same payload, so all runs compress the same bytes.
    uint32_t x = 12345;
    while (out.size() < n) {
        // Unsigned arithmetic wraps modulo 2^32; taking bits 16 and up in the next line avoids the
        // short cycles of this generator's low bits.
        x = x * 1103515245 + 12345;
        const char* w = words[(x >> 16) % 10];
        out.insert(out.end(), w, w + strlen(w));
    }
    // The last word usually overshoots, and this cuts the text to exactly n bytes.
    out.resize(n);
    return out;
}

}  // namespace

int main() {
    // block has 512 bytes of room past the longest message, for compressed output that comes out
    // longer than its input.
    std::vector<uint8_t> wire(MAX_MESSAGE_LENGTH), block(MAX_MESSAGE_LENGTH + 512);
    for (size_t total : {COMPRESS_THRESHOLD + 60, size_t{4096}, size_t{60000}}) {
        // The payload is shortened by both header sizes, so the serialized message comes out near
        // total bytes.
        const std::vector<uint8_t> payload =
            Payload(total - LONG_HEADER_SIZE - LONG_FIELD_HEADER_SIZE);
        // Fewer calls as messages grow: 400 bytes gets 300 calls, 4096 gets 60 and 60000 gets 6.
        const int calls = total < 1000 ? 300 : total < 10000 ? 60 : 6;
        size_t written = 0;
        {
            ProtocolMessage m;
            m.SetHeader(64, 0, 0);
            m.AddData(5, payload.data(), payload.size());
            // This untimed serialization yields the exact bytes the zlib side compresses; a
            // failure ends the program with 1.
            if (!m.Serialize(wire.data(), wire.size(), &written)) return 1;
        }
        std::vector<uint8_t> serialized(wire.begin(), wire.begin() + written);
        benchkit::Compare(
            "protocol_message: " + std::to_string(written) + "-byte message to a block",
            benchkit::Timed("build + Serialize + Compress",
                            [&] {
                                for (int i = 0; i < calls; ++i) {
                                    ProtocolMessage m;
                                    m.SetHeader(64, 0, 0);
                                    m.AddData(5, payload.data(), payload.size());
                                    size_t n = 0;
                                    if (!m.Serialize(wire.data(), wire.size(), &n)) std::abort();
                                    // blockLength goes in as the capacity and comes back as the
                                    // compressed length, so it is reset on every call.
                                    size_t blockLength = block.size();
                                    if (!m.Compress(block.data(), &blockLength, wire.data(), n))
                                        std::abort();
                                    benchkit::Keep(static_cast<long>(blockLength));
                                }
                            }),
            benchkit::Timed("zlib compress2 level 9, same bytes",
                            [&] {
                                for (int i = 0; i < calls; ++i) {
                                    // compress2 replaces length with the output size, so each call
                                    // starts again from the full capacity.
                                    uLongf length = block.size();
                                    if (compress2(block.data(), &length, serialized.data(),
                                                  serialized.size(), 9) != Z_OK)
                                        std::abort();
                                    benchkit::Keep(static_cast<long>(length));
                                }
                            }),
            {"us per message", 1e6, static_cast<double>(calls)});
    }
    return 0;
}
