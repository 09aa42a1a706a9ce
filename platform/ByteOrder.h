#pragma once
// Little-endian integers in byte buffers, the order of every binary field on the voice wire.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// The `size` bytes at `p` (at most 8), lowest first.
inline uint64_t LoadLe(const uint8_t* p, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(LoadLe(p, 2)); }
inline uint32_t LoadLe32(const uint8_t* p) { return static_cast<uint32_t>(LoadLe(p, 4)); }

// Writes the low `size` bytes of `v` (at most 8) at `p`, lowest first.
inline void StoreLe(uint8_t* p, uint64_t v, size_t size) {
    for (size_t i = 0; i < size; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void StoreLe16(uint8_t* p, uint16_t v) { StoreLe(p, v, 2); }
inline void StoreLe32(uint8_t* p, uint32_t v) { StoreLe(p, v, 4); }

// Appends the low `size` bytes of `v` to `out`, lowest first.
inline void AppendLe(std::vector<uint8_t>& out, uint64_t v, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace platform
