#pragma once
// Goertzel measurement of one tone in 16-bit samples: the amplitude a pure sine of that
// frequency would need to give the same power (a full-scale sine of amplitude A reads ~A).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace testsupport {

inline double ToneAmplitude(const int16_t* samples, size_t n, double hz, double rate) {
    if (n == 0) return 0;
    const double w = 2 * M_PI * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

}  // namespace testsupport
