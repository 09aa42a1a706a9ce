#pragma once
// Deterministic screen-like pictures as B, G, R, A bytes (alpha 255), for the scaler test and
// the screen-sharing benches: text pages, a long document to scroll through, a photo-like
// picture, and a mixed screen of all three side by side.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace videotest {

namespace screen_content {

inline void Put(std::vector<uint8_t>& pixels, int width, int x, int y, int r, int g, int b) {
    uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
    p[0] = static_cast<uint8_t>(std::clamp(b, 0, 255));
    p[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<uint8_t>(std::clamp(r, 0, 255));
    p[3] = 255;
}

// Dark ink of glyph-like strokes on a light page: lines of 16-pixel glyph rows every 24 rows,
// words of varying length; `seed` shifts the words so pages differ.
inline bool Ink(int x, int y, uint32_t seed) {
    const int line = y / 24, inLine = y % 24;
    if (inLine >= 16 || x % 640 < 24) return false;
    const uint32_t word = (static_cast<uint32_t>(x / 40) * 2654435761u) ^ (line * 40503u) ^ seed;
    if ((word >> 7) % 7 == 0) return false;  // a gap between words
    return (x / 3) % 5 < 2 && (inLine / 4) % 4 < 3 && ((x * 7 + y * 3 + static_cast<int>(seed)) / 11) % 3 != 0;
}

// A smooth picture with a fixed grain, like a photo.
inline void PhotoPixel(int x, int y, uint32_t grain, int* r, int* g, int* b) {
    const int noise = static_cast<int>((grain >> 16) % 41) - 20;
    *r = 128 + static_cast<int>(60 * std::sin(x * 0.013) * std::cos(y * 0.009)) +
         static_cast<int>(40 * std::sin((x + y) * 0.004)) + noise;
    *g = *r - 30 + noise / 2;
    *b = 200 - *r / 2 + static_cast<int>(30 * std::cos(y * 0.02));
}

}  // namespace screen_content

// A text page; pages with another number carry other words.
inline std::vector<uint8_t> TextPage(int width, int height, int page) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int v = screen_content::Ink(x, y, static_cast<uint32_t>(page) * 977u) ? 25 : 248;
            screen_content::Put(pixels, width, x, y, v, v, v);
        }
    return pixels;
}

// A photo-like picture seen through a window that starts `pan` pixels to the right.
inline std::vector<uint8_t> Photo(int width, int height, int pan) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t grain = (static_cast<uint32_t>(x + pan) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u);
            int r, g, b;
            screen_content::PhotoPixel(x + pan, y, grain * 2654435761u, &r, &g, &b);
            screen_content::Put(pixels, width, x, y, r, g, b);
        }
    return pixels;
}

// A long document: paragraphs of text with a picture every 900 rows, `height` rows in all.
inline std::vector<uint8_t> Document(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int block = y % 900;
            if (block >= 600 && block < 840 && x >= width / 4 && x < width * 3 / 4) {
                const uint32_t grain = (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u);
                int r, g, b;
                screen_content::PhotoPixel(x, y, grain * 2654435761u, &r, &g, &b);
                screen_content::Put(pixels, width, x, y, r, g, b);
            } else {
                const int v = screen_content::Ink(x, y, static_cast<uint32_t>(y / 900)) ? 30 : 250;
                screen_content::Put(pixels, width, x, y, v, v, v);
            }
        }
    return pixels;
}

// Text, a colour gradient and a photo-like area side by side.
inline std::vector<uint8_t> MixedScreen(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int r, g, b;
            if (x < width / 3) {
                const bool ink = (x / 3) % 5 < 2 && (y / 4) % 6 < 4 && ((x * 7 + y * 3) / 11) % 3 != 0 &&
                                 y % 24 < 16;
                r = g = b = ink ? 20 : 245;
            } else if (x < 2 * width / 3) {
                r = x * 255 / width;
                g = y * 255 / height;
                b = (x + y) % 256;
            } else {
                seed = seed * 1103515245u + 12345u;
                const int noise = static_cast<int>((seed >> 16) % 41) - 20;
                r = std::clamp(128 + static_cast<int>(60 * std::sin(x * 0.05) * std::cos(y * 0.03)) + noise, 0, 255);
                g = std::clamp(r - 30 + noise, 0, 255);
                b = std::clamp(200 - r / 2, 0, 255);
            }
            screen_content::Put(pixels, width, x, y, r, g, b);
        }
    return pixels;
}

}  // namespace videotest
