#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "platform/SystemRandom.h"

namespace {

TEST(Clock, FakeClockDrivesBothClocksUntilRemoved) {
    uint64_t realBefore = platform::MonotonicMs();
    {
        platform::ScopedFakeClock clock(5000, 1700000000123ull);
        EXPECT_EQ(platform::MonotonicMs(), 5000u);
        EXPECT_EQ(platform::WallSeconds(), 1700000000);
        clock.AdvanceMs(91000);
        EXPECT_EQ(platform::MonotonicMs(), 96000u);
        EXPECT_EQ(platform::WallMs(), 1700000091123ull);
        // A wall-clock step leaves the monotonic clock alone.
        clock.SetWallMs(0);
        EXPECT_EQ(platform::MonotonicMs(), 96000u);
    }
    EXPECT_GE(platform::MonotonicMs(), realBefore);
    EXPECT_GT(platform::WallSeconds(), 1700000000);
}

TEST(DebugOutput, CaptureCollectsFormattedLinesFromAnyThread) {
    platform::DebugCapture capture;
    std::thread t([] { platform::DebugPrintf("%s [%d] : %s", "TCP::Send", 10054, "closed"); });
    t.join();
    platform::DebugOutput("Poll: Socket failed [10038]");
    EXPECT_EQ(capture.Text(), "TCP::Send [10054] : closed\nPoll: Socket failed [10038]\n");
}

TEST(DebugOutput, CaptureEndingWhileAnotherThreadLogsIsSafe) {
    // A writer that took the sink just before a capture ended still writes into it; under
    // AddressSanitizer a freed capture shows here.
    platform::DebugCapture outer;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load())
            platform::DebugOutput("tick");
    });
    for (int i = 0; i < 200; ++i) {
        platform::DebugCapture capture;
        std::this_thread::yield();
    }
    stop.store(true);
    writer.join();
    outer.Clear();
    {
        platform::DebugCapture inner;
        platform::DebugOutput("inner");
        EXPECT_EQ(inner.Text(), "inner\n");
    }
    platform::DebugOutput("outer again");
    EXPECT_EQ(outer.Text(), "outer again\n");
}

TEST(SystemRandom, KernelSourceFillsAndFakeCanFail) {
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_TRUE(platform::SystemRandom(a, sizeof a));
    ASSERT_TRUE(platform::SystemRandom(b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    platform::SetSystemRandomSource([](void*, size_t) { return false; });
    EXPECT_FALSE(platform::SystemRandom(a, sizeof a));
    platform::SetSystemRandomSource(nullptr);
    EXPECT_TRUE(platform::SystemRandom(a, sizeof a));
}

}  // namespace
