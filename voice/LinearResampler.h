#pragma once
// Linear-interpolation resampler for the 16 kHz voice-capture DSP frames. The read position
// is kept as an exact fraction, so 480 samples in always give 1440 out at 16000 -> 48000 Hz:
// no drift ever shortens a block.
#include <cstddef>
#include <cstdint>

namespace voice {

class LinearResampler {
public:
    explicit LinearResampler(int inRate = 16000, int outRate = 48000);

    // Output samples the next Run of n input samples produces.
    size_t OutputCount(size_t n) const;
    // Resamples n samples into out (room for `capacity`; samples beyond it are dropped).
    // Each output lies between two neighbouring inputs, the first between the previous
    // call's last sample (0 at first) and in[0]. Returns the count written.
    size_t Run(const int16_t* in, size_t n, int16_t* out, size_t capacity);

private:
    int64_t m_in;     // input rate, reduced
    int64_t m_out;    // output rate, reduced
    int64_t m_phase;  // next output's distance past the previous last sample, in 1/m_out inputs
    int16_t m_last;
};

}  // namespace voice
