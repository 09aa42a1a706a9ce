#include "voice/LinearResampler.h"

#include <algorithm>
#include <numeric>

namespace voice {

LinearResampler::LinearResampler(int inRate, int outRate) : m_phase(0), m_last(0) {
    const int64_t g = std::gcd(static_cast<int64_t>(std::max(inRate, 1)),
                               static_cast<int64_t>(std::max(outRate, 1)));
    m_in = std::max(inRate, 1) / g;
    m_out = std::max(outRate, 1) / g;
}

size_t LinearResampler::OutputCount(size_t n) const {
    // Outputs j with m_phase + j * m_in < n * m_out.
    const int64_t span = static_cast<int64_t>(n) * m_out - m_phase;
    if (span <= 0) return 0;
    return static_cast<size_t>((span + m_in - 1) / m_in);
}

size_t LinearResampler::Run(const int16_t* in, size_t n, int16_t* out, size_t capacity) {
    if (n == 0) return 0;
    const size_t count = OutputCount(n);
    const size_t written = std::min(count, capacity);
    for (size_t j = 0; j < written; ++j) {
        const int64_t pos = m_phase + static_cast<int64_t>(j) * m_in;
        const size_t k = static_cast<size_t>(pos / m_out);
        const int64_t r = pos % m_out;
        const int64_t a = k == 0 ? m_last : in[k - 1];
        const int64_t b = in[k];
        // Exact value a + (b - a) * r / m_out, truncated toward zero.
        const int64_t v = (a * m_out + (b - a) * r) / m_out;
        out[j] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
    }
    m_phase += static_cast<int64_t>(count) * m_in - static_cast<int64_t>(n) * m_out;
    m_last = in[n - 1];
    return written;
}

}  // namespace voice
