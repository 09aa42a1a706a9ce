#pragma once
// What the fuzz targets share: a reader that takes values off the front of the input (so seeds
// are easy to write by hand), a check that aborts, so a broken property is a finding, and a
// fake process clock.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/platform/ClockFake.h"

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// AddressSanitizer's defaults for every target (ASAN_OPTIONS still overrides them). Handing
// freed memory back to the system stalls a run for a second and more now and then on a busy
// machine, which libFuzzer would report as a slow input; the memory stays bounded by the
// quarantine and -rss_limit_mb either way. Each target is one source file, so this is defined
// once per program.
extern "C" const char* __asan_default_options() {
    return "allocator_release_to_os_interval_ms=-1";
}

namespace fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t Remaining() const { return m_size - m_pos; }
    bool Empty() const { return m_pos >= m_size; }

    // Integers are little-endian; a short input gives zero bytes for what is missing.
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Unsigned(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
    uint64_t U64() { return Unsigned(8); }

    // Up to `count` bytes, fewer when the input runs out.
    std::vector<uint8_t> Bytes(size_t count) {
        count = count < Remaining() ? count : Remaining();
        std::vector<uint8_t> out(m_data + m_pos, m_data + m_pos + count);
        m_pos += count;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }
    // The rest as text, cut at the first NUL as a C string would be.
    std::string RestAsText() {
        std::vector<uint8_t> rest = Rest();
        std::string text(rest.begin(), rest.end());
        return text.substr(0, text.find('\0'));
    }

private:
    uint64_t Unsigned(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i)
            v |= static_cast<uint64_t>(Byte()) << (8 * i);
        return v;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A fake clock installed as the process clock on first use, so timers run the same way for
// every run of an input.
inline platform::FakeClock* Clock() {
    static platform::FakeClock* clock = [] {
        auto* c = new platform::FakeClock();
        platform::SetClockSource(c);
        return c;
    }();
    return clock;
}

}  // namespace fuzz
