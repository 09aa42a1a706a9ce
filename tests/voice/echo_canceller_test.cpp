#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/support/AudioSignals.h"
#include "voice/EchoCanceller.h"

namespace {

using Samples = std::vector<int16_t>;

class EchoCancellerTest : public ::testing::Test {
protected:
    void SetUp() override { voice::SetEchoPlaybackDelay(4); }
    void TearDown() override { voice::SetEchoPlaybackDelay(2); }

    static constexpr int kF = 160;  // small frames keep the table cases fast
    static Samples Frame(int16_t value) { return Samples(kF, value); }
};

TEST_F(EchoCancellerTest, PlaybackDelayIsClamped) {
    const std::pair<int, int> rows[] = {{0, 2}, {-3, 2}, {1, 1}, {4, 4}, {8, 8}, {9, 8}};
    for (auto [frames, depth] : rows) {
        voice::SetEchoPlaybackDelay(frames);
        EXPECT_EQ(voice::g_echoPlaybackDelay.load(), depth) << frames;
        voice::EchoCanceller canceller(kF, 8 * kF, 8000);
        EXPECT_EQ(canceller.Delay(), depth);
        EXPECT_EQ(canceller.Position(), depth * kF) << "starts with D frames of silence";
    }
}

TEST_F(EchoCancellerTest, FarEndPositionTable) {
    struct Row {
        int bufferedFrames, afterPush;
    };
    // Fills back up when behind, drops when ahead (D = 4, five-frame buffer).
    const Row rows[] = {{0, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}, {5, 5}};
    for (const Row& row : rows) {
        voice::EchoCanceller canceller(kF, 8 * kF, 8000);
        ASSERT_TRUE(canceller);
        Samples mic = Frame(0), out(kF);
        while (canceller.Position() > row.bufferedFrames * kF || !canceller.Started())
            canceller.Capture(mic.data(), out.data());
        while (canceller.Position() < row.bufferedFrames * kF) {
            const Samples f = Frame(1);
            canceller.Playback(f.data());
        }
        ASSERT_EQ(canceller.Position(), row.bufferedFrames * kF);
        const Samples played = Frame(1000);
        canceller.Playback(played.data());
        EXPECT_EQ(canceller.Position(), row.afterPush * kF)
            << row.bufferedFrames << " frames buffered";
    }
}

TEST_F(EchoCancellerTest, SilenceFirstThenThePlayedFramesInOrder) {
    voice::EchoCanceller canceller(kF, 8 * kF, 8000);
    const Samples early = Frame(999);
    canceller.Playback(early.data());
    EXPECT_EQ(canceller.Position(), 4 * kF) << "a played frame before the first capture is ignored";

    Samples mic = Frame(0), out(kF);
    for (int k = 0; k < 8; ++k) {
        // Capture k cancels against silence for k < 4, then against played frame k - 4.
        const int16_t expected = k < 4 ? 0 : static_cast<int16_t>(100 + k - 4);
        EXPECT_EQ(Samples(canceller.NextFarFrame(), canceller.NextFarFrame() + kF), Frame(expected))
            << k;
        canceller.Capture(mic.data(), out.data());
        const Samples played = Frame(static_cast<int16_t>(100 + k));
        canceller.Playback(played.data());
    }
}

TEST_F(EchoCancellerTest, ResetPlaybackPassesTheMicrophoneThrough) {
    voice::EchoCanceller::ResetPlayback(nullptr);
    voice::EchoCanceller canceller(kF, 8 * kF, 8000);
    Samples mic(kF), out(kF);
    for (int i = 0; i < kF; ++i)
        mic[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    for (int k = 0; k < 3; ++k) {
        canceller.Capture(mic.data(), out.data());
        canceller.Playback(mic.data());
    }
    voice::EchoCanceller::ResetPlayback(&canceller);
    EXPECT_EQ(canceller.Position(), 0);
    EXPECT_TRUE(canceller.Started());

    testing::internal::CaptureStderr();
    Samples inPlace = mic;
    canceller.Capture(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, mic) << "passed through unchanged";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    canceller.Playback(mic.data());
    EXPECT_EQ(canceller.Position(), 2 * kF) << "an empty buffer takes the frame twice";

    canceller.ResetFarEnd();
    EXPECT_EQ(canceller.Position(), 4 * kF);
    EXPECT_FALSE(canceller.Started());
    EXPECT_EQ(Samples(canceller.NextFarFrame(), canceller.NextFarFrame() + kF), Frame(0));
}

TEST(EchoCancellerErle, CancelsADelayedEchoWithNearSpeech) {
    voice::SetEchoPlaybackDelay(4);
    constexpr int kFrame = 2880;
    constexpr int kBlocks = 100;  // 6 s: the filter needs a few seconds of speech to converge
    constexpr size_t kTotal = static_cast<size_t>(kFrame) * kBlocks;
    constexpr size_t kDelay = 14400;  // 300 ms from loudspeaker to microphone
    const Samples far = testsupport::SpeechLike(kTotal, 1, 1500);
    const Samples near = testsupport::SpeechLike(kTotal, 2, 300);

    // Echo path: the delay plus a short room response.
    const std::pair<size_t, double> taps[] = {
        {kDelay, 0.5}, {kDelay + 40, -0.2}, {kDelay + 170, 0.1}, {kDelay + 400, 0.05}};
    std::vector<double> echo(kTotal, 0.0);
    for (size_t i = 0; i < kTotal; ++i)
        for (auto [d, g] : taps)
            if (i >= d) echo[i] += g * far[i - d];
    // Near speech talks during the first quarter of each second.
    auto talking = [](size_t i) { return (i % 48000) < 12000; };
    Samples mic(kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        mic[i] = static_cast<int16_t>(std::lround(echo[i] + (talking(i) ? near[i] : 0)));

    voice::EchoCanceller canceller(kFrame, 8 * kFrame, 48000);
    ASSERT_TRUE(canceller);
    Samples out(kTotal);
    for (int k = 0; k < kBlocks; ++k) {
        canceller.Capture(mic.data() + k * kFrame, out.data() + k * kFrame);
        canceller.Playback(far.data() + k * kFrame);
    }
    voice::SetEchoPlaybackDelay(2);

    // Echo return loss enhancement over the second half, where only the echo is heard.
    double echoEnergy = 0, residual = 0, nearIn = 0, nearOut = 0;
    for (size_t i = kTotal / 2; i < kTotal; ++i) {
        if (talking(i)) {
            nearIn += double(near[i]) * near[i];
            nearOut += double(out[i]) * out[i];
        } else {
            echoEnergy += echo[i] * echo[i];
            residual += double(out[i]) * out[i];
        }
    }
    const double erle = 10 * std::log10(echoEnergy / std::max(residual, 1.0));
    std::printf("ERLE over the second half: %.1f dB; near speech kept at %.1f dB\n", erle,
                10 * std::log10(nearOut / nearIn));
    EXPECT_GE(erle, 15.0);
    // The near talker is not cancelled with the echo.
    EXPECT_GT(10 * std::log10(nearOut / nearIn), -6.0);
}

}  // namespace
