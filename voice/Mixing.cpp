#include "voice/Mixing.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace voice {
namespace {

int16_t Saturate(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// Truncation toward zero that stays defined for any product (NaN gives 0).
int64_t Truncate(float v) {
    if (!(v == v)) return 0;
    return static_cast<int64_t>(std::clamp(v, -1.0e12f, 1.0e12f));
}

// Each stream's share of the total energy in single precision: 1 for all when there
// is none; a stream without energy gets 0.001; at most 1, and at least 0.001 when
// floorShares is set.
std::vector<float> Weights(const std::vector<int64_t>& energies, bool floorShares) {
    int64_t total = 0;
    for (int64_t e : energies)
        total += e;
    std::vector<float> weights(energies.size(), 1.0f);
    if (total == 0) return weights;
    for (size_t k = 0; k < energies.size(); ++k) {
        float w =
            energies[k] <= 0
                ? 0.001f
                : static_cast<float>(static_cast<double>(energies[k]) / static_cast<double>(total));
        w = std::min(w, 1.0f);
        if (floorShares) w = std::max(w, 0.001f);
        weights[k] = w;
    }
    return weights;
}

// output[i] = saturated sum over k of trunc(s_k[i] x gain_k x weight_k); all inputs
// at i are read before output[i] is written, so output may be one of the streams.
void WeightedSum(const int16_t* const* streams, int n, int16_t* output, size_t count,
                 const std::vector<float>& gains, const std::vector<float>& weights) {
    for (size_t i = 0; i < count; ++i) {
        int64_t sum = 0;
        for (int k = 0; k < n; ++k)
            sum += Truncate(static_cast<float>(streams[k][i]) * gains[k] * weights[k]);
        output[i] = Saturate(sum);
    }
}

}  // namespace

int MixStreams(const int16_t* const* streams, int n, int16_t* output, size_t count, float gain) {
    if (!(gain >= 0.0f && gain <= 1.0f)) return kBadGain;
    n = std::max(n, 0);
    std::vector<int64_t> energies(n, 0);
    for (int k = 0; k < n; ++k) {
        for (size_t i = 0; i < count; ++i) {
            energies[k] += std::abs(Truncate(static_cast<float>(streams[k][i]) * gain));
        }
    }
    WeightedSum(streams, n, output, count, std::vector<float>(n, gain), Weights(energies, false));
    return 0;
}

int MixStreamsWithGains(const int16_t* const* streams, int n, int16_t* output, size_t count,
                        const float* gains) {
    if (!gains) return kBadGain;
    n = std::max(n, 0);
    std::vector<int64_t> energies(n, 0);
    for (int k = 0; k < n; ++k) {
        for (size_t i = 0; i < count; ++i)
            energies[k] += std::abs(static_cast<int32_t>(streams[k][i]));
    }
    WeightedSum(streams, n, output, count, std::vector<float>(gains, gains + n),
                Weights(energies, true));
    return 0;
}

int ApplyGain(const int16_t* input, int16_t* output, size_t count, float gain) {
    const float g = std::clamp(std::isnan(gain) ? 0.0f : gain, 0.0f, 2.0f);
    for (size_t i = 0; i < count; ++i)
        output[i] = Saturate(Truncate(static_cast<float>(input[i]) * g));
    return 0;
}

int MeasureLevel(const int16_t* samples, size_t count, int* peak) {
    if (peak) *peak = 0;
    if (count == 0) return 0;
    uint64_t squares = 0;
    int largest = 0;
    for (size_t i = 0; i < count; ++i) {
        const int32_t s = samples[i];
        squares += static_cast<uint64_t>(s * s);
        largest = std::max(largest, s < 0 ? -s : s);
    }
    if (peak) *peak = largest;
    return static_cast<int>(std::sqrt(static_cast<double>(squares / count)));
}

}  // namespace voice
