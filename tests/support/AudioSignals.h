#pragma once
// Test signals at 48 kHz, 16-bit mono, shared by the voice tests and benchmarks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

// A sine of `samples` samples starting at sample `offset` of an endless tone.
inline std::vector<int16_t> Tone(double hz, double amplitude, int samples, int offset = 0) {
    std::vector<int16_t> s(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        s[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * M_PI * hz * (i + offset) / 48000.0)));
    }
    return s;
}

// Speech-like noise: low-passed, with a syllable-rate envelope (swing 0 for none).
inline std::vector<int16_t> SpeechLike(size_t n, uint32_t seed, double level, double swing = 0.45) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 1);
    std::vector<int16_t> s(n);
    double y1 = 0, y2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double y = noise(rng) + 1.3 * y1 - 0.5 * y2;
        y2 = y1, y1 = y;
        const double envelope =
            1.0 - swing +
            swing * std::sin(2 * M_PI * 3.7 * static_cast<double>(i) / 48000.0 + seed);
        s[i] = static_cast<int16_t>(std::clamp(level * envelope * y, -32000.0, 32000.0));
    }
    return s;
}

}  // namespace testsupport
