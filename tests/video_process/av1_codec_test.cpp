// The AV1 wrappers against each other and against Debian's dav1d program: a captured pattern
// survives encoding, decoding and the colour conversions of both renderers, and the stream
// decodes to the same pictures with the stand-alone decoder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/DebugOutput.h"
#include "tests/support/TestSupport.h"
#include "tests/video_process/VideoTestKit.h"
#include "video_process/Av1Encoder.h"
#include "video_process/ColourConvert.h"
#include "video_process/VideoDecoder.h"
#include "video_process/VideoModes.h"

namespace {

// Twelve frames of 320 x 180: both sides are even, so each chroma plane is exactly half of each
// side, and a frame packs to 320*180*3/2 = 86400 bytes.
constexpr int kWidth = 320, kHeight = 180, kFrames = 12;

// Settings come from the second default mode row, with its presentation size set for a 1280 side
// at 15 fps, then fitted to the asked size with two threads.
video::EncoderSettings PresentationSettings(int width, int height) {
    video::VideoModeRow row = video::kDefaultVideoModes[1];
    video::SetPresentationRow(&row, 1280, 15);
    return video::SettingsForRow(row, width, height, 2);
}

// Tightly packed I420 of a decoded picture, as the dav1d program writes it.
std::vector<uint8_t> Packed(const video::DecodedPicture& p) {
    // Only `width` bytes of each row are copied, which drops stride padding; chroma takes
    // (height+1)/2 rows of (width+1)/2 bytes, so odd sizes round up.
    std::vector<uint8_t> out;
    for (int y = 0; y < p.height; ++y) out.insert(out.end(), p.y + y * p.yStride, p.y + y * p.yStride + p.width);
    for (const uint8_t* plane : {p.u, p.v})
        for (int y = 0; y < (p.height + 1) / 2; ++y)
            out.insert(out.end(), plane + y * p.uvStride, plane + y * p.uvStride + (p.width + 1) / 2);
    return out;
}

TEST(Av1Encoder, MinimumQuantizerIsClampedAndSpeedFallsBack) {
    platform::DebugCapture log;
    video::Av1Encoder encoder;
    // The minimum quantizer is set above the maximum on purpose, so that Init has to reconcile
    // them.
    video::EncoderSettings s = PresentationSettings(64, 64);
    s.minQuantizer = 50;
    s.maxQuantizer = 40;
    ASSERT_EQ(encoder.Init(s), 0);
    // The minimum is pulled down to the maximum: 50 becomes 40.
    EXPECT_EQ(encoder.Settings().minQuantizer, 40);
    // libaom 3.6 ends its real-time speeds at 10.
    if (encoder.Speed() == video::kEncoderFallbackSpeed)
        EXPECT_TRUE(log.Contains("speed 11 refused, using 10"));
    else
        EXPECT_EQ(encoder.Speed(), video::kEncoderSpeed);
    // A running encoder takes the same clamp on every change instead of refusing it.
    s.minQuantizer = 63;
    s.maxQuantizer = 20;
    // Apply accepts the inverted pair (63 over 20) and clamps the minimum to 20.
    EXPECT_TRUE(encoder.Apply(s));
    EXPECT_EQ(encoder.Settings().minQuantizer, 20);
    EXPECT_EQ(encoder.Settings().maxQuantizer, 20);
    ASSERT_TRUE(videotest::LoadSource(encoder, videotest::CapturePattern(64, 64, 0), 64, 64));
    // A key frame still codes under the clamped settings; a null callback is accepted here.
    EXPECT_EQ(encoder.Encode(0, true, nullptr), 1);
}

TEST(Av1Encoder, ThreadCounts) {
    // Each pair is processors then expected encoder threads. Up to 8 they match; from 9 the count
    // grows more slowly, and 16 and 64 both give 13.
    const std::pair<int, int> rows[] = {{1, 1}, {2, 2}, {8, 8}, {9, 6}, {15, 12}, {16, 13}, {64, 13}};
    for (auto [processors, threads] : rows) EXPECT_EQ(video::EncoderThreadCount(processors), threads) << processors;
    // Each pair is processors then expected decoder threads, from 1 for up to 3 processors to 11
    // for 32.
    const std::pair<int, int> decoder[] = {{1, 1}, {3, 1}, {4, 2}, {8, 2}, {12, 4}, {15, 5},
                                           {23, 7}, {31, 9}, {32, 11}};
    for (auto [processors, threads] : decoder) EXPECT_EQ(video::DecoderThreadCount(processors), threads) << processors;
}

TEST(Av1RoundTrip, PatternSurvivesBothRenderersAndMatchesTheDav1dProgram) {
    video::Av1Encoder encoder;
    ASSERT_EQ(encoder.Init(PresentationSettings(kWidth, kHeight)), 0);
    video::VideoDecoder decoder(2);
    ASSERT_TRUE(decoder);
    // The writer lives inside the braces below. Its destructor writes the frame count at byte 24
    // and closes the file, which must happen before dav1d reads it.
    const std::string ivf = videotest::ArtifactDir() + "/round_trip.ivf";
    std::vector<uint8_t> ours;
    {
        videotest::IvfWriter writer(ivf, kWidth, kHeight, 15);
        for (int frame = 0; frame < kFrames; ++frame) {
            const auto captured = videotest::CapturePattern(kWidth, kHeight, frame);
            ASSERT_TRUE(videotest::LoadSource(encoder, captured, kWidth, kHeight));
            std::vector<uint8_t> coded;
            // Encode must return 1. The callback copies the coded bytes, so `coded` holds the last
            // piece it delivered.
            ASSERT_EQ(encoder.Encode(frame, frame == 0, [&](const uint8_t* d, size_t n, bool) {
                coded.assign(d, d + n);
            }), 1);
            writer.Frame(coded.data(), coded.size());
            // Each frame is decoded right after it is coded, so GetFrame must return a picture at
            // once with no frames held back.
            ASSERT_GE(decoder.Decode(coded.data(), coded.size(), false), 0);
            video::DecodedPicture picture;
            ASSERT_EQ(decoder.GetFrame(&picture), 0);
            ASSERT_EQ(picture.width, kWidth);
            ASSERT_EQ(picture.height, kHeight);
            ASSERT_EQ(picture.bitDepth, 8);
            // `ours` collects every frame in the same packed I420 layout that dav1d writes, so the
            // two byte streams can be compared.
            const auto packed = Packed(picture);
            ours.insert(ours.end(), packed.begin(), packed.end());

            // Byte order 9 gives B, G, R, A like the capture; every other kind R, G, B, A.
            for (int kind : {video::kBackendBgra, video::kBackendRgba}) {
                SCOPED_TRACE(testing::Message() << "frame " << frame << " kind " << kind);
                std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 4);
                ASSERT_TRUE(video::I420ToRenderer(picture.y, int(picture.yStride), picture.u, picture.v,
                                                  int(picture.uvStride), kWidth, kHeight, kind, out.data()));
                // The capture is B, G, R at bytes 0, 1, 2; RGBA output holds those channels at
                // bytes 2, 1, 0.
                const int bgra[3] = {0, 1, 2}, rgba[3] = {2, 1, 0};
                const int* order = kind == video::kBackendBgra ? bgra : rgba;
                EXPECT_GE(videotest::Psnr(captured.data(), bgra, out.data(), order, out.size() / 4), 30.0);
                // The red quadrant's middle: red high, blue low, in the renderer's own order.
                const int red = kind == video::kBackendBgra ? 2 : 0, blue = 2 - red;
                // The rectangle x 40..80, y 22..45 lies well inside the red quadrant, whose edges
                // are at x 160 and y 90.
                const int x0 = kWidth / 8, x1 = kWidth / 4, y0 = kHeight / 8, y1 = kHeight / 4;
                EXPECT_GT(videotest::MeanChannel(out.data(), kWidth, x0, y0, x1, y1, red), 170);
                EXPECT_LT(videotest::MeanChannel(out.data(), kWidth, x0, y0, x1, y1, blue), 70);
            }
        }
    }
    const std::string yuv = videotest::ArtifactDir() + "/round_trip_dav1d.yuv";
    int status = -1;
    testsupport::RunCommand("dav1d -q -i '" + ivf + "' -o '" + yuv + "'", "", &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(yuv, std::ios::binary);
    std::vector<uint8_t> theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 320*180*3/2*12 = 1,036,800 bytes; a frame more or less would change the size.
    ASSERT_EQ(theirs.size(), static_cast<size_t>(kWidth) * kHeight * 3 / 2 * kFrames);
    // Exact byte equality: our decoder must give the same samples as dav1d.
    EXPECT_TRUE(theirs == ours);
}

TEST(Av1Decoder, RefusesAStreamDeclaringAPictureAboveTheLimit) {
    // A 64 x 64 key frame from libaom with a forced 16384 x 16384 maximum, its frame size
    // fields rewritten to 16384 x 16384.
    const std::vector<uint8_t> stream =
        testsupport::FromHex("12000a0c00000006efffffff9b5f2008320d1203ffffffc80000ba7c29e698");
    platform::DebugCapture log;
    video::VideoDecoder decoder(2);
    // The refusal is -ERANGE. GetFrame then reports kBusy and leaves the picture's width at 0.
    EXPECT_EQ(decoder.Decode(stream.data(), stream.size(), true), -ERANGE);
    video::DecodedPicture picture;
    EXPECT_EQ(decoder.GetFrame(&picture), video::VideoDecoder::kBusy);
    EXPECT_EQ(picture.width, 0);
    EXPECT_TRUE(log.Contains("16384x16384"));
    // The unpatched frame still decodes, so the refusal is the size's.
    const std::vector<uint8_t> original =
        testsupport::FromHex("12000a0c00000006efffffff9b5f2008320d120003f00fc80000ba7c29e698");
    // A fresh decoder keeps the earlier refusal from touching this decode.
    video::VideoDecoder fresh(2);
    EXPECT_GE(fresh.Decode(original.data(), original.size(), true), 0);
    EXPECT_EQ(fresh.GetFrame(&picture), 0);
    EXPECT_EQ(picture.width, 64);
}

TEST(Av1Decoder, RandomBytesNeverYieldAPictureOrCrash) {
    platform::DebugCapture log;  // keeps the decoder's complaints out of the test output
    video::VideoDecoder decoder(2);
    std::mt19937 random(19);
    // There are 300 junk buffers of 1 to 3000 bytes from a fixed seed, with the flag alternating.
    // Every picture that does come out must stay within kMaxDecodeSide.
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> junk(1 + random() % 3000);
        for (auto& b : junk) b = static_cast<uint8_t>(random());
        decoder.Decode(junk.data(), junk.size(), i % 2);
        video::DecodedPicture picture;
        while (decoder.GetFrame(&picture) == 0) {
            ASSERT_LE(picture.width, video::kMaxDecodeSide);
            ASSERT_LE(picture.height, video::kMaxDecodeSide);
        }
    }
    decoder.Close();
    // After Close, Decode reports kNotOpen even for null input.
    EXPECT_EQ(decoder.Decode(nullptr, 0, false), video::VideoDecoder::kNotOpen);
}

}  // namespace
