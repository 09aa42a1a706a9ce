#include "voice/Mixing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Samples = std::vector<int16_t>;

Samples Mix(const std::vector<Samples>& streams, float gain, int* rc = nullptr) {
    std::vector<const int16_t*> ptrs;
    for (const auto& s : streams)
        ptrs.push_back(s.data());
    Samples out(streams.empty() ? 0 : streams[0].size(), 777);
    const int r =
        voice::MixStreams(ptrs.data(), static_cast<int>(ptrs.size()), out.data(), out.size(), gain);
    if (rc) *rc = r;
    return out;
}

TEST(MixStreams, Table) {
    struct Row {
        const char* name;
        std::vector<Samples> streams;
        float gain;
        Samples expected;
    };
    const Row rows[] = {
        {"one stream is copied", {{100, -200, 32767, -32768}}, 1.0f, {100, -200, 32767, -32768}},
        {"one stream scaled by the gain", {{100, -201, 1000}}, 0.5f, {50, -100, 500}},
        {"two equal streams at half each",
         {{1000, -1000, 3}, {1000, -1000, 3}},
         1.0f,
         {1000, -1000, 2}},
        // energies 3000 and 1000: weights 0.75 and 0.25.
        {"loud stream dominates", {{3000, 0, 0}, {0, 1000, 0}}, 1.0f, {2250, 250, 0}},
        // a silent stream gets 0.001 and the other stays at 1.
        {"silent stream", {{20000, -20000}, {0, 0}}, 1.0f, {20000, -20000}},
        {"all silent: weights 1", {{0, 0}, {0, 0}}, 1.0f, {0, 0}},
        // each truncation happens before the sum: 3 x 0.5 -> 1 twice.
        {"truncate before summing", {{3}, {3}}, 1.0f, {2}},
        {"saturates",
         {{32767, -32768}, {32767, -32768}, {32767, -32768}, {32767, -32768}},
         1.0f,
         {32764, -32768}},
        {"gain 0 gives silence", {{5000, -5000}}, 0.0f, {0, 0}},
    };
    for (const Row& row : rows) {
        int rc = -1;
        EXPECT_EQ(Mix(row.streams, row.gain, &rc), row.expected) << row.name;
        EXPECT_EQ(rc, 0) << row.name;
    }
}

TEST(MixStreams, RefusesGainOutsideZeroToOne) {
    for (float gain : {-0.01f, 1.01f}) {
        int rc = 0;
        Samples out = Mix({{1, 2}}, gain, &rc);
        EXPECT_EQ(rc, voice::kBadGain) << gain;
        EXPECT_EQ(out, (Samples{777, 777})) << "output untouched";
    }
}

TEST(MixStreamsWithGains, PerStreamGainsAndFlooredWeights) {
    Samples a = {1000, -1000, 0};
    Samples b = {1000, -1000, 0};
    const int16_t* streams[] = {a.data(), b.data()};
    const float gains[] = {2.0f, 0.5f};
    Samples out(3);
    ASSERT_EQ(voice::MixStreamsWithGains(streams, 2, out.data(), 3, gains), 0);
    // weights 0.5 each: 1000 x 2 x 0.5 + 1000 x 0.5 x 0.5.
    EXPECT_EQ(out, (Samples{1250, -1250, 0}));

    Samples loud(100, 1000);
    Samples quiet(100, 0);
    quiet[0] = 50;  // energy 50 against 100000: a share of 0.0005, floored to 0.001
    const int16_t* s2[] = {loud.data(), quiet.data()};
    const float unit[] = {1.0f, 1000.0f};
    Samples out2(100);
    ASSERT_EQ(voice::MixStreamsWithGains(s2, 2, out2.data(), 100, unit), 0);
    // quiet: 50 x 1000 x 0.001 = 50 (floored weight); loud: 1000 x w ~ 0.9995 -> 999.
    EXPECT_EQ(out2[0], 999 + 50);
    EXPECT_EQ(out2[1], 999);

    // Gains above 1 saturate.
    Samples c = {20000, -20000};
    const int16_t* s3[] = {c.data(), c.data()};
    const float loudGains[] = {4.0f, 4.0f};
    Samples out3(2);
    ASSERT_EQ(voice::MixStreamsWithGains(s3, 2, out3.data(), 2, loudGains), 0);
    EXPECT_EQ(out3, (Samples{32767, -32768}));

    EXPECT_EQ(voice::MixStreamsWithGains(streams, 2, out.data(), 3, nullptr), voice::kBadGain);
}

TEST(MixStreamsWithGains, OutputMayBeAnInput) {
    Samples a = {100, 200, 300, -400};
    Samples b = {100, 200, 300, -400};
    const int16_t* streams[] = {a.data(), b.data()};
    const float gains[] = {1.0f, 1.0f};
    ASSERT_EQ(voice::MixStreamsWithGains(streams, 2, a.data(), a.size(), gains), 0);
    EXPECT_EQ(a, (Samples{100, 200, 300, -400}));
}

TEST(ApplyGain, ClampsTheGainAndSaturates) {
    struct Row {
        float gain;
        Samples in, expected;
    };
    const Row rows[] = {
        {5.0f, {100, -100, 20000, -20000}, {200, -200, 32767, -32768}},
        {0.5f, {101, -101, 3}, {50, -50, 1}},
        {-1.0f, {100, -100}, {0, 0}},
        {1.0f, {32767, -32768}, {32767, -32768}},
    };
    for (const Row& row : rows) {
        Samples out(row.in.size());
        EXPECT_EQ(voice::ApplyGain(row.in.data(), out.data(), out.size(), row.gain), 0);
        EXPECT_EQ(out, row.expected) << row.gain;
        Samples inPlace = row.in;
        voice::ApplyGain(inPlace.data(), inPlace.data(), inPlace.size(), row.gain);
        EXPECT_EQ(inPlace, row.expected) << "in place, gain " << row.gain;
    }
}

TEST(MeasureLevel, Table) {
    struct Row {
        Samples in;
        int rms, peak;
    };
    const Row rows[] = {
        {{3, -4}, 3, 4},
        {{}, 0, 0},
        {{-32768, -32768}, 32768, 32768},
        {Samples(2880, 1000), 1000, 1000},
    };
    for (const Row& row : rows) {
        int peak = -1;
        EXPECT_EQ(voice::MeasureLevel(row.in.data(), row.in.size(), &peak), row.rms);
        EXPECT_EQ(peak, row.peak);
    }
}

}  // namespace
