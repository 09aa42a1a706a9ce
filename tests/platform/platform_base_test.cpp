#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>
#include <thread>

#include "tests/support/platform/ClockFake.h"
#include "platform/DebugOutput.h"
#include "platform/SystemRandom.h"
#include "platform/ByteOrder.h"
#include "platform/Utf8.h"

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

// Cuts worked out by hand from the byte values: never inside a character, and a run of
// continuation bytes longer than any character (no UTF-8) is cut at the limit, not dropped.
TEST(Utf8Cut, TableOfCuts) {
    struct Case {
        std::string_view text;
        size_t limit;
        size_t expected;
    } cases[] = {
        {"abc", 5, 3},
        {"abc", 3, 3},
        {"abcdef", 4, 4},
        {"ab\xC3\xA9", 3, 2},                // e-acute would be split
        {"ab\xC3\xA9", 4, 4},
        {"a\xE2\x82\xAC", 3, 1},            // euro sign, one byte short
        {"a\xE2\x82\xAC", 2, 1},
        {"\xF0\x9F\x98\x80z", 4, 4},       // a four-byte character kept whole
        {"\xF0\x9F\x98\x80z", 3, 0},
        {"\x80\x80\x80\x80\x80", 2, 2},   // no character at all
        {"x\x80\x80\x80\x80\x80", 4, 4},
        {"\xC3\xA9\x80\x80\x80\x80", 4, 4},
        {"", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::Utf8CutLength(c.text, c.limit), c.expected)
            << c.limit << " of " << c.text.size() << " bytes";
}

TEST(ByteOrder, LittleEndianFields) {
    const uint8_t bytes[8] = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90};
    EXPECT_EQ(platform::LoadLe32(bytes), 0x12345678u);
    EXPECT_EQ(platform::LoadLe(bytes + 2, 2), 0x1234u);
    EXPECT_EQ(platform::LoadLe(bytes, 8), 0x90ABCDEF12345678ull);
    uint8_t out[8] = {};
    platform::StoreLe(out, 0x90ABCDEF12345678ull, 8);
    EXPECT_EQ(0, std::memcmp(out, bytes, 8));
    std::vector<uint8_t> appended;
    platform::AppendLe(appended, 0x1234, 3);
    EXPECT_EQ(appended, (std::vector<uint8_t>{0x34, 0x12, 0x00}));
}
