#pragma once
// The background of the fixture windows: every pixel differs from its neighbours, so a shifted,
// scaled or mixed-up capture cannot match by accident. 0x00RRGGBB.
#include <cstdint>

namespace fixture {

inline uint32_t PatternPixel(int32_t x, int32_t y, uint32_t seed) {
    const uint32_t r = (static_cast<uint32_t>(x) * 3u + seed * 50u) & 0xFF;
    const uint32_t g = (static_cast<uint32_t>(y) * 5u + static_cast<uint32_t>(x >> 8)) & 0xFF;
    const uint32_t b = (static_cast<uint32_t>(x ^ y) + seed) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

}  // namespace fixture
