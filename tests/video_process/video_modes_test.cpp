// The sender's tables: fitting sizes to the room's limits, the presentation row by the longer
// side, and the adaptation to a scripted relay backlog. Expected values are the worked
// examples of the sender's description, typed here.
#include <gtest/gtest.h>

#include "video_process/VideoModes.h"

namespace {

using namespace video;

// For example, 1922 at 60 fps is expected to fit 1920 at 30, and 5000 at 2 fps to fit 4096 at 4; a
// zero or negative dimension falls back to 1280; fps 0 gives 4 and fps 31 gives 30.
TEST(VideoModes, RoomLimits) {
    const struct {
        int32_t dimension, fps, maxWidth, fitFps;
    } rows[] = {{1000, 15, 1280, 15}, {5000, 2, 4096, 4}, {1922, 60, 1920, 30},
                {1280, 30, 1280, 30}, {1283, 4, 1280, 4}, {0, 0, 1280, 4}, {-5, 31, 1280, 30}};
    for (const auto& row : rows) {
        const ShareLimits limits = FitShareLimits(row.dimension, row.fps);
        EXPECT_EQ(limits.maxWidth, row.maxWidth) << row.dimension;
        EXPECT_EQ(limits.fps, row.fitFps) << row.fps;
    }
}

// Thumbnails are expected to fit 352 on the longer side (1920x1080 gives 352x196, 1000x3000 gives
// 116x352), with 16x16 as the smallest result; presentation fits the room's width, so 1920x1080 in
// 1280 gives 1280x720.
TEST(VideoModes, FitSize) {
    const struct {
        int32_t mode, dimension, width, height, fitWidth, fitHeight;
    } rows[] = {
        {CAPTURE_MODE_THUMBNAIL, 1280, 1000, 3000, 116, 352},
        {CAPTURE_MODE_THUMBNAIL, 1280, 10, 10, 16, 16},
        {CAPTURE_MODE_THUMBNAIL, 1280, 1920, 1080, 352, 196},
        {CAPTURE_MODE_PRESENTATION, 1280, 1920, 1080, 1280, 720},
        {CAPTURE_MODE_PRESENTATION, 1920, 1920, 1080, 1920, 1080},
        {CAPTURE_MODE_PRESENTATION, 1280, 1001, 701, 1000, 700},
        {CAPTURE_MODE_PRESENTATION, 4000, 3000, 5000, 2400, 4000},
        {7, 1280, 1920, 1080, 352, 196},  // unknown modes are thumbnails
        {CAPTURE_MODE_PRESENTATION, 1280, 0, 0, 16, 16},
    };
    for (const auto& row : rows) {
        int32_t w = row.width, h = row.height;
        // FitSize changes w and h in place; fps 15 is held fixed so only the dimension matters.
        FitSize(row.mode, FitShareLimits(row.dimension, 15), &w, &h);
        EXPECT_EQ(w, row.fitWidth) << row.width << "x" << row.height << " mode " << row.mode;
        EXPECT_EQ(h, row.fitHeight) << row.width << "x" << row.height << " mode " << row.mode;
    }
}

TEST(VideoModes, PresentationRowByLongerSide) {
    const struct {
        int32_t longer, minQ, reduced, target;
    } rows[] = {{1280, 25, 1660, 2260}, {1600, 25, 1660, 2260}, {1601, 22, 2260, 3260},
                {1920, 22, 2260, 3260}, {2560, 18, 2860, 4060}, {4000, 15, 3260, 5860}};
    for (const auto& row : rows) {
        VideoModeRow r = kDefaultVideoModes[1];
        // The expected rows step at longer sides above 1600 and at 2560 or more: quantizer 25, 22,
        // 18 and then 15 at 4000, with the bitrates rising alongside.
        SetPresentationRow(&r, row.longer, 15);
        EXPECT_EQ(r.minQuantizer, row.minQ) << row.longer;
        EXPECT_EQ(r.reducedKbps, row.reduced) << row.longer;
        EXPECT_EQ(r.targetKbps, row.target) << row.longer;
        EXPECT_EQ(r.maxKeyBitratePct, 240);
    }
    VideoModeRow r = kDefaultVideoModes[1];
    // At 20 fps the steps are expected at 15 and 10 with congestion 5; at 6 fps the first step
    // becomes 4 and congestion 4.
    SetPresentationRow(&r, 1280, 20);
    EXPECT_EQ(r.fps, 20);
    EXPECT_EQ(r.fpsStep1, 15);
    EXPECT_EQ(r.fpsStep2, 10);
    EXPECT_EQ(r.congestion, 5);
    SetPresentationRow(&r, 1280, 6);
    EXPECT_EQ(r.fpsStep1, 4);
    EXPECT_EQ(r.congestion, 4);
}

// Settings for a 352x196 thumbnail frame under the given row.
EncoderSettings Start(const VideoModeRow& row) { return SettingsForRow(row, 352, 196, 2); }

TEST(VideoModes, CongestionStepsDownAndHolds) {
    const VideoModeRow& row = kDefaultVideoModes[0];
    EncoderSettings s = Start(row);
    const int minQ[] = {43, 48, 53, 58, 63, 63, 63};
    const int fps[] = {7, 6, 5, 4, 3, 3, 3};
    for (int tick = 0; tick < 7; ++tick) {
        // At backlog 5 each tick raises minQuantizer by 5 from 38, up to 63, and lowers fps by 1
        // from 8, down to 3.
        EXPECT_TRUE(AdaptToBacklog(row, 5, true, &s));
        EXPECT_EQ(s.minQuantizer, minQ[tick]) << tick;
        EXPECT_EQ(s.fps, fps[tick]) << tick;
    }
    // After the key-frame time congestion does not apply; a backlog of 5 is no recovery either.
    EncoderSettings after = Start(row);
    // It returns false because nothing changed; minQuantizer keeps its starting 38.
    EXPECT_FALSE(AdaptToBacklog(row, 5, false, &after));
    EXPECT_EQ(after.minQuantizer, 38);
    // In presentation mode at 20 fps the frame rate never drops below 6.
    VideoModeRow presentation = kDefaultVideoModes[1];
    SetPresentationRow(&presentation, 1280, 20);
    EncoderSettings p = Start(presentation);
    // Thirty ticks at backlog 50 would take fps far lower, but the presentation row holds it at 6.
    for (int tick = 0; tick < 30; ++tick) AdaptToBacklog(presentation, 50, true, &p);
    EXPECT_EQ(p.fps, 6);
}

TEST(VideoModes, BacklogOfThreeRunsBothRules) {
    const VideoModeRow& row = kDefaultVideoModes[0];
    EncoderSettings s = Start(row);
    // Backlog 3 raises minQuantizer by 3 (38 to 41, then 44) while fps stays at 8.
    EXPECT_TRUE(AdaptToBacklog(row, 3, true, &s));
    EXPECT_EQ(s.minQuantizer, 41);
    EXPECT_EQ(s.fps, 8);
    EXPECT_TRUE(AdaptToBacklog(row, 3, true, &s));
    EXPECT_EQ(s.minQuantizer, 44);
    EXPECT_EQ(s.fps, 8);
}

TEST(VideoModes, RecoveryFromAScriptedBacklog) {
    const VideoModeRow& row = kDefaultVideoModes[0];
    EncoderSettings s = Start(row);
    // Five ticks at backlog 9 drive the settings to their limits, 63 and 3 fps.
    for (int tick = 0; tick < 5; ++tick) AdaptToBacklog(row, 9, true, &s);
    s.targetKbps = 240;  // the frame bitrate under backlog
    ASSERT_EQ(s.minQuantizer, 63);
    ASSERT_EQ(s.fps, 3);
    const struct {
        int minQ, fps, kbps;
    } ticks[] = {{61, 4, 340}, {59, 5, 440}, {57, 6, 540}, {55, 7, 500}, {53, 8, 500},
                 {51, 8, 500}, {49, 8, 500}, {47, 8, 500}, {45, 8, 500}, {43, 8, 500},
                 {41, 8, 500}, {39, 8, 500}, {37, 8, 500}};
    for (const auto& t : ticks) {
        // Each tick with no backlog lowers minQuantizer by 2 and raises fps by 1 up to 8;
        // targetKbps rises by 100 from 240 to 540, then is expected at 500 once fps reaches 7.
        EXPECT_TRUE(AdaptToBacklog(row, 0, true, &s));
        EXPECT_EQ(s.minQuantizer, t.minQ);
        EXPECT_EQ(s.fps, t.fps);
        EXPECT_EQ(s.targetKbps, t.kbps);
    }
    // Fully recovered: nothing changes and nothing is applied.
    EXPECT_FALSE(AdaptToBacklog(row, 0, true, &s));
    EXPECT_EQ(s.minQuantizer, 37);
}

TEST(VideoModes, KeyFrameUnderBacklog) {
    const VideoModeRow& row = kDefaultVideoModes[0];
    EncoderSettings s = Start(row);
    s.minQuantizer = 58;
    s.maxQuantizer = 40;
    // A backlog of 0 leaves both quantizers alone; backlog 2 sets minQuantizer to 59 and
    // maxQuantizer to 63; backlog 1 raises minQuantizer 40 to 48.
    KeyFrameUnderBacklog(row, 0, &s);
    EXPECT_EQ(s.minQuantizer, 58);
    EXPECT_EQ(s.maxQuantizer, 40);
    KeyFrameUnderBacklog(row, 2, &s);
    EXPECT_EQ(s.minQuantizer, 59);
    EXPECT_EQ(s.maxQuantizer, 63);
    s.minQuantizer = 40;
    KeyFrameUnderBacklog(row, 1, &s);
    EXPECT_EQ(s.minQuantizer, 48);
    // Frame bitrate is expected at 500 kbps for backlog 1 and 240 for backlog 2.
    EXPECT_EQ(FrameBitrate(row, 1), 500);
    EXPECT_EQ(FrameBitrate(row, 2), 240);
}

}  // namespace
