#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/ToneMeter.h"
#include "voice/DmoCapture.h"
#include "voice/LinearResampler.h"

namespace {

using voice::LinearResampler;

std::vector<int16_t> Resample(LinearResampler& r, const std::vector<int16_t>& in) {
    std::vector<int16_t> out(in.size() * 3 + 3);
    out.resize(r.Run(in.data(), in.size(), out.data(), out.size()));
    return out;
}

TEST(LinearResampler, RampInterpolatesAcrossCalls) {
    // Input 0, 3, 6, ... at 16 kHz. Output i sits i/3 inputs past the previous call's last
    // sample (0 at first), so by hand: out[i] = max(0, i - 3), continuing over the next call.
    LinearResampler r;
    std::vector<int16_t> first(480), second(480);
    for (int j = 0; j < 480; ++j)
        first[j] = static_cast<int16_t>(3 * j), second[j] = static_cast<int16_t>(3 * (480 + j));
    std::vector<int16_t> out = Resample(r, first);
    const std::vector<int16_t> more = Resample(r, second);
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_EQ(out.size(), 2880u);
    for (int i = 0; i < 2880; ++i)
        ASSERT_EQ(out[i], std::max(0, i - 3)) << i;
}

TEST(LinearResampler, ExtremesTruncateTowardZero) {
    // Worked by hand: after 0 comes 32767, then -32768; thirds of the way between them.
    LinearResampler r;
    const std::vector<int16_t> out = Resample(r, {32767, -32768});
    const std::vector<int16_t> expected = {0, 10922, 21844, 32767, 10922, -10923};
    EXPECT_EQ(out, expected);
}

TEST(LinearResampler, BlockSizeNeverDrifts) {
    // With a float read position one call in about 18000 came out a sample short; a DSP
    // frame of 960 samples must always give exactly 2880.
    struct Row {
        size_t piece;
        int calls;
    } rows[] = {{480, 40000}, {7, 5000}, {1, 3000}};
    for (const Row& row : rows) {
        LinearResampler r;
        std::vector<int16_t> in(row.piece, 100), out(row.piece * 3 + 3);
        for (int c = 0; c < row.calls; ++c)
            ASSERT_EQ(r.Run(in.data(), in.size(), out.data(), out.size()), row.piece * 3)
                << "piece " << row.piece << " call " << c;
    }
}

TEST(LinearResampler, ToneKeepsItsFrequency) {
    std::vector<int16_t> in(480 * 34);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 1000 * i / 16000.0)));
    LinearResampler r;
    std::vector<int16_t> out;
    for (size_t off = 0; off < in.size(); off += 480) {
        std::vector<int16_t> piece(in.begin() + off, in.begin() + off + 480);
        const auto o = Resample(r, piece);
        out.insert(out.end(), o.begin(), o.end());
    }
    ASSERT_EQ(out.size(), 480u * 34 * 3);
    const double tone = testsupport::ToneAmplitude(out.data(), out.size(), 1000, 48000);
    EXPECT_NEAR(tone, 10000, 300);
    // A frame taken as 48 kHz would put the tone at 333 Hz; linear interpolation leaves a
    // faint image at 15 kHz.
    EXPECT_LT(testsupport::ToneAmplitude(out.data(), out.size(), 1000.0 / 3, 48000), 50);
    EXPECT_LT(testsupport::ToneAmplitude(out.data(), out.size(), 15000, 48000), 200);
}

TEST(DmoFrameResampler, FrameSizesAndLimits) {
    voice::DmoFrameResampler conv;
    std::vector<int16_t> in(23040, 5), out;
    struct Row {
        int bytes;
        int result;
        size_t samples;
    } rows[] = {{1920, 0, 2880}, {46080, 0, 69120}, {2, 0, 3},
                {0, -1, 0},      {-4, -1, 0},       {46082, -1, 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(conv.Convert(in.data(), row.bytes, &out), row.result) << row.bytes;
        EXPECT_EQ(out.size(), row.samples) << row.bytes;
    }
}

}  // namespace
