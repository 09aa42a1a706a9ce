// Header checks, message parsing and compressed blocks on arbitrary bytes, in every version.
//
// Input: one mode byte, then bytes. Mode bit 7 clear: the bytes are a received stream, walked
// message by message as a receive buffer would be. Set: the bytes are compressed by the library
// into a block of version (mode & 3) + 1 first, so the messages inside a block are reached too.
//
// Properties: the header check and the parser agree; a message parses the same with or without
// the bytes that follow it; a parsed message serializes and parses back to the same message; the
// two inflaters agree; nothing inflates beyond its limit.
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "world/transport/ProtocolMessage.h"

namespace {

// Inflated bytes the fixed-buffer inflater is compared on.
constexpr size_t kFixedInflateSize = 65536;

bool SameFields(const ProtocolMessage& a, const ProtocolMessage& b) {
    if (a.Fields().size() != b.Fields().size()) return false;
    for (size_t i = 0; i < a.Fields().size(); ++i) {
        const MessageField& x = a.Fields()[i];
        const MessageField& y = b.Fields()[i];
        if (x.Id() != y.Id() || x.Type() != y.Type() || x.Length() != y.Length()) return false;
        if (x.Length() && memcmp(x.Value(), y.Value(), x.Length()) != 0) return false;
    }
    return true;
}

// Reads back every getter, as handlers do; ASan checks the copies stay in bounds.
void ReadEveryField(const ProtocolMessage& m) {
    for (const MessageField& f : m.Fields()) {
        uint8_t byte;
        int32_t integer;
        float real;
        char text[64];
        std::string longText;
        uint8_t data[64];
        size_t length = 0;
        m.GetByte(f.Id(), &byte);
        m.GetInt(f.Id(), &integer);
        m.GetFloat(f.Id(), &real);
        m.GetString(f.Id(), text, sizeof text);
        m.GetString(f.Id(), &longText, 4096);
        FUZZ_CHECK(longText.size() < 4096);
        m.GetData(f.Id(), data, &length, sizeof data);
        FUZZ_CHECK(length <= sizeof data);
        (void)f.InlineValue();
    }
}

void CheckRoundTrip(const ProtocolMessage& parsed) {
    std::vector<uint8_t> first(parsed.SerializedSize());
    size_t written = 0;
    if (parsed.Version() == 0) {
        // The relay's message is taken in any version, 0 included; it is never sent back.
        FUZZ_CHECK(parsed.Type() == MSG_RELAY);
        FUZZ_CHECK(!parsed.Serialize(first.data(), first.size(), &written));
        return;
    }
    FUZZ_CHECK(parsed.Serialize(first.data(), first.size(), &written));
    FUZZ_CHECK(written == first.size());

    ProtocolMessage again;
    size_t used = 0;
    FUZZ_CHECK(again.Unserialize(first.data(), first.size(), &used) == PARSE_OK);
    FUZZ_CHECK(used == first.size());
    FUZZ_CHECK(again.Type() == parsed.Type() && again.Version() == parsed.Version() &&
               again.HeaderWord() == parsed.HeaderWord());
    FUZZ_CHECK(SameFields(parsed, again));

    std::vector<uint8_t> second(again.SerializedSize());
    FUZZ_CHECK(again.Serialize(second.data(), second.size(), &written));
    FUZZ_CHECK(second == first);
}

void WalkStream(const uint8_t* bytes, size_t size, int depth);

// A block the header check accepted: both inflaters, then the messages inside.
void Inflate(const ProtocolMessage& header, const uint8_t* block, size_t length, int depth) {
    std::vector<uint8_t> grown;
    const bool grew = header.DecompressGrowing(&grown, block, length);
    FUZZ_CHECK(grown.size() <= MAX_INFLATED_LENGTH);
    if (!grew) FUZZ_CHECK(grown.empty());

    std::vector<uint8_t> fixed(kFixedInflateSize);
    size_t capacity = fixed.size();
    const bool fit = header.Decompress(fixed.data(), &capacity, block, length);
    if (fit) {
        FUZZ_CHECK(grew && grown.size() == capacity &&
                   std::equal(grown.begin(), grown.end(), fixed.begin()));
    } else if (grew) {
        FUZZ_CHECK(grown.size() > kFixedInflateSize);
    }

    // A small limit must refuse what does not fit, never truncate it.
    std::vector<uint8_t> small;
    const size_t limit = 1 + length % 1024;
    if (header.DecompressGrowing(&small, block, length, limit)) {
        FUZZ_CHECK(grew && small == grown);
    } else {
        FUZZ_CHECK(small.empty() && (!grew || grown.size() > limit));
    }

    if (grew) WalkStream(grown.data(), grown.size(), depth + 1);
}

void WalkStream(const uint8_t* bytes, size_t size, int depth) {
    size_t pos = 0;
    while (pos < size) {
        const uint8_t* p = bytes + pos;
        const size_t available = size - pos;
        ProtocolMessage header;
        uint32_t total = 0;
        const HeaderCheck verdict = CheckMessageHeader(&header, p, available, &total);

        ProtocolMessage message;
        size_t used = 0;
        const ParseResult parsed = message.Unserialize(p, available, &used);
        ReadEveryField(message);  // a failed parse keeps what it read so far
        switch (verdict) {
            case HEADER_INCOMPLETE:
                FUZZ_CHECK(parsed == PARSE_INCOMPLETE);
                return;
            case HEADER_BAD:
                FUZZ_CHECK(parsed == PARSE_BAD);
                return;
            case HEADER_COMPRESSED:
                FUZZ_CHECK(total <= available);
                if (total < header.HeaderSize()) return;  // a block that cannot hold itself
                if (depth < 2) Inflate(header, p, total, depth);
                break;
            case HEADER_MESSAGE: {
                FUZZ_CHECK(total <= available);
                // The bytes behind a message, there or not yet arrived, change nothing (when
                // its header alone still reads as the same header).
                ProtocolMessage alone;
                size_t aloneUsed = 0;
                uint32_t aloneTotal = 0;
                if (CheckMessageHeader(nullptr, p, total, &aloneTotal) == HEADER_MESSAGE &&
                    aloneTotal == total) {
                    FUZZ_CHECK(alone.Unserialize(p, total, &aloneUsed) == parsed);
                    FUZZ_CHECK(SameFields(alone, message));
                }
                if (parsed != PARSE_OK) {
                    FUZZ_CHECK(parsed == PARSE_BAD);
                    return;
                }
                FUZZ_CHECK(used == total && message.TotalLength() == total);
                FUZZ_CHECK(message.Version() == header.Version());
                CheckRoundTrip(message);
                break;
            }
        }
        if (total == 0) return;
        pos += total;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const uint8_t mode = input.Byte();
    std::vector<uint8_t> bytes = input.Rest();
    if (!(mode & 0x80)) {
        WalkStream(bytes.data(), bytes.size(), 0);
        return 0;
    }
    ProtocolMessage block;
    block.SetHeader(1, 0, static_cast<uint16_t>((mode & 3) + 1));
    std::vector<uint8_t> compressed(compressBound(bytes.size()) + LONG_HEADER_SIZE);
    size_t capacity = compressed.size();
    if (!block.Compress(compressed.data(), &capacity, bytes.data(), bytes.size())) return 0;
    ProtocolMessage header;
    uint32_t total = 0;
    FUZZ_CHECK(CheckMessageHeader(&header, compressed.data(), capacity, &total) ==
               HEADER_COMPRESSED);
    FUZZ_CHECK(total == capacity);
    WalkStream(compressed.data(), capacity, 0);
    return 0;
}
