#pragma once
// Sample functions shared by capture and playback: 16-bit mono samples.
#include <cstddef>
#include <cstdint>

namespace voice {

inline constexpr int kBadGain = -103;

// Mixes n streams of count samples into output with a loudness weighting (a loud
// stream dominates, a silent one gets 0.001). 0; -103 when gain is outside 0..1.
int MixStreams(const int16_t* const* streams, int n, int16_t* output, size_t count, float gain);
// Like MixStreams with one gain per stream; output may be one of the streams.
// 0; -103 without gains.
int MixStreamsWithGains(const int16_t* const* streams, int n, int16_t* output, size_t count,
                        const float* gains);
// output = input x gain (gain clamped to 0..2), saturated; output may equal input. 0.
int ApplyGain(const int16_t* input, int16_t* output, size_t count, float gain);
// RMS of the samples; *peak (when given) gets the largest magnitude. 0 and 0 for no samples.
int MeasureLevel(const int16_t* samples, size_t count, int* peak);

}  // namespace voice
