#include <gtest/gtest.h>

#include <vector>

#include "app/FrameRules.h"

namespace {

using namespace frame_rules;

TEST(SharingControl, RoomValuesAreClampedIntoTheCaptureOfEachMode) {
    struct Row {
        int32_t mode, roomWidth, roomFps;
        CaptureRequest expected;
    };
    const Row rows[] = {
        {kCaptureModePresentation, 8000, 60, {4048, 2277, 30}},
        {kCaptureModePresentation, 0, 0, {1280, 720, 4}},
        {kCaptureModePresentation, -5, -1, {1280, 720, 4}},
        {kCaptureModePresentation, 1920, 15, {1920, 1080, 15}},
        {kCaptureModeThumbnail, 8000, 60, {352, 198, 8}},
        {kCaptureModeThumbnail, 0, 0, {352, 198, 8}},
    };
    for (const Row& row : rows) {
        SharingControl control;
        const SharingActions a =
            control.Step(1000, true, true, false, row.mode, [&](int32_t* w, int32_t* f) {
                *w = row.roomWidth;
                *f = row.roomFps;
            });
        EXPECT_FALSE(a.stop);
        ASSERT_TRUE(a.start) << row.roomWidth;
        EXPECT_EQ(a.request.width, row.expected.width) << row.roomWidth;
        EXPECT_EQ(a.request.height, row.expected.height) << row.roomWidth;
        EXPECT_EQ(a.request.fps, row.expected.fps) << row.roomWidth;
    }
}

TEST(SharingControl, RestartsOnlyWhenTheRoomChangesAndChecksEvery62Ms) {
    SharingControl control;
    int32_t width = 1920, fps = 20, reads = 0;
    auto room = [&](int32_t* w, int32_t* f) {
        ++reads;
        *w = width;
        *f = fps;
    };
    const int32_t mode = kCaptureModePresentation;
    SharingActions a = control.Step(1000, true, true, false, mode, room);
    EXPECT_TRUE(a.start);
    // Before the next check nothing is read or done.
    a = control.Step(1061, true, true, true, mode, room);
    EXPECT_FALSE(a.start || a.stop);
    EXPECT_EQ(reads, 1);
    // Unchanged values leave the running capture alone.
    a = control.Step(1062, true, true, true, mode, room);
    EXPECT_FALSE(a.start || a.stop);
    EXPECT_EQ(reads, 2);
    // A new width stops and starts again in the same pass.
    width = 2560;
    a = control.Step(1124, true, true, true, mode, room);
    EXPECT_TRUE(a.stop);
    EXPECT_TRUE(a.start);
    EXPECT_EQ(a.request.width, 2560);
    EXPECT_EQ(a.request.height, 1440);
    // A capture stopped from elsewhere (the settings popup) is started again, unchanged values.
    a = control.Step(1186, true, true, false, mode, room);
    EXPECT_FALSE(a.stop);
    EXPECT_TRUE(a.start);
    // Not talking, or sharing off: stop on every pass without reading the room.
    reads = 0;
    EXPECT_TRUE(control.Step(1300, true, false, true, mode, room).stop);
    EXPECT_TRUE(control.Step(1301, false, true, false, mode, room).stop);
    EXPECT_EQ(reads, 0);
}

TEST(AwayState, GoesAwayFiveMinutesAfterTheLastActivityAndBackAtOnce) {
    AwayState s;
    const uint64_t t0 = 5000000;
    // Away at start; the first pass without activity arms the deadline and stays away.
    EXPECT_EQ(s.Step(t0, false), AwayChange::kNone);
    s.activity = true;
    EXPECT_EQ(s.Step(t0 + 100, false), AwayChange::kSendBack);
    EXPECT_FALSE(s.away);
    // Activity while present moves the deadline: a busy user is never marked away.
    s.activity = true;
    EXPECT_EQ(s.Step(t0 + 200000, false), AwayChange::kNone);
    EXPECT_EQ(s.Step(t0 + 300100 + 1, false), AwayChange::kNone);
    EXPECT_EQ(s.Step(t0 + 500000, false), AwayChange::kNone);
    EXPECT_EQ(s.Step(t0 + 500001, false), AwayChange::kSendAway);
    EXPECT_TRUE(s.away);
    // Talking also counts as presence.
    EXPECT_EQ(s.Step(t0 + 600000, true), AwayChange::kSendBack);
    EXPECT_EQ(s.Step(t0 + 900000, true), AwayChange::kNone);
    EXPECT_EQ(s.Step(t0 + 1200001, false), AwayChange::kSendAway);
    // A click leaves it again at once.
    s.activity = true;
    EXPECT_EQ(s.Step(t0 + 1200002, false), AwayChange::kSendBack);
    EXPECT_FALSE(s.activity);
}

TEST(Pacing, SleepsTheRestOfTheFrameWithABusyPeriodOfFinerSteps) {
    struct Row {
        uint64_t busyUntil, elapsed;
        bool hidden;
        uint32_t sleep;
        uint64_t busyAfter;  // with now = 10000
    };
    const uint64_t now = 10000;
    const Row rows[] = {
        {0, 40, false, 1, now + 1500},   // outside: a slow frame starts the busy period
        {0, 10, false, 23, now + 1500},  // outside: a normal frame does too
        {now + 1, 5, false, 28, now + 1},
        {now + 1, 14, false, 19, now + 1},
        {now + 1, 20, false, 10, now + 1},
        {now + 1, 40, false, 10, now + 1},
        {0, 2, true, 60, 0},             // hidden: long sleep, no busy period
        {now, 2, true, 60, 0},           // busy period over: ended
        {now, 40, true, 26, now + 1500},
    };
    for (const Row& row : rows) {
        uint64_t busy = row.busyUntil;
        EXPECT_EQ(PaceSleepMs(now, row.elapsed, row.hidden, &busy), row.sleep) << row.elapsed;
        EXPECT_EQ(busy, row.busyAfter) << row.elapsed;
    }
}

TEST(Layout, ScaleStyleAndWindowFit) {
    EXPECT_FLOAT_EQ(UiScaleFor(1200, 680), 1.0f);
    EXPECT_FLOAT_EQ(UiScaleFor(2400, 1360), 2.0f);

    const StyleSizes two = StyleSizesFor(2.0f, false);
    EXPECT_EQ(two.itemSpacingX, 16);
    EXPECT_EQ(two.itemSpacingY, 12);
    EXPECT_EQ(two.scrollbarSize, 56);
    EXPECT_EQ(two.framePaddingX, 16);
    EXPECT_EQ(two.frameRounding, 8);
    const StyleSizes touch = StyleSizesFor(2.0f, true);
    EXPECT_EQ(touch.itemSpacingX, 16);
    EXPECT_EQ(touch.itemSpacingY, 24);
    // Rounded to the nearest pixel: 28 x 1.25 = 35, 6 x 1.25 = 7.5 -> 8.
    const StyleSizes odd = StyleSizesFor(1.25f, false);
    EXPECT_EQ(odd.scrollbarSize, 35);
    EXPECT_EQ(odd.itemSpacingY, 8);

    struct Row {
        float scale;
        int displayW, displayH, width, height;
    };
    const Row rows[] = {
        {1.5f, 1366, 768, 1326, 728},
        {1.0f, 1920, 1080, 1200, 680},
        {1.0f, 1280, 800, 1200, 680},
        {1.0f, 1024, 768, 984, 680},
        {1.0f, 0, 0, 1200, 680},  // bounds unknown
        {1.25f, 1920, 1080, 1500, 850},
    };
    for (const Row& row : rows) {
        const WindowSize size = FitWindow(row.scale, row.displayW, row.displayH);
        EXPECT_EQ(size.width, row.width) << row.displayW;
        EXPECT_EQ(size.height, row.height) << row.displayW;
    }
}

TEST(Layout, ZoomShiftNeverDividesByZero) {
    EXPECT_FLOAT_EQ(ZoomShift(50, 100, 800, 2), 200);
    EXPECT_FLOAT_EQ(ZoomShift(0, 0, 800, 2), 0);
    EXPECT_FLOAT_EQ(ZoomShift(10, 0, 800, 2), 0);
    EXPECT_FLOAT_EQ(ZoomShift(10, 100, 800, 0), 0);
}

}  // namespace
