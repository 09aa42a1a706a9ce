#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "platform/EpochClock.h"

namespace {

TEST(EpochClock, FileTimeConversionTruncates) {
    struct Row {
        uint64_t ticksAfterEpoch;
        uint64_t ms;
    };
    const Row rows[] = {{0, 0},     {9000, 0},  {9999, 0},
                        {10000, 1}, {19999, 1}, {17000000000000000ull, 1700000000000ull}};
    for (const Row& row : rows) {
        EXPECT_EQ(voice::FileTimeToEpochMs(voice::kUnixEpochFileTime + row.ticksAfterEpoch), row.ms)
            << row.ticksAfterEpoch;
    }
}

TEST(EpochClock, FollowsTheInjectedWallClockBothWays) {
    platform::ScopedFakeClock clock(5, 1700000000123ull);
    voice::EpochClock local;
    EXPECT_EQ(voice::NowMs(), 1700000000123ull);
    EXPECT_EQ(local.NowMs(), 1700000000123ull);
    EXPECT_EQ(voice::g_processClock.NowMs(), 1700000000123ull);

    clock.AdvanceMs(60);
    EXPECT_EQ(voice::NowMs(), 1700000000183ull);

    // Moving the system clock back makes later readings smaller.
    const uint64_t before = local.NowMs();
    clock.SetWallMs(1700000000000ull);
    const uint64_t after = local.NowMs();
    EXPECT_LT(after, before);
    EXPECT_EQ(static_cast<int64_t>(after - before), -183);

    clock.SetWallMs(1);
    EXPECT_EQ(voice::NowMs(), 1u);
}

TEST(EpochClock, RealClockIsUtcMillisecondsFromAnyThread) {
    const uint64_t expected = static_cast<uint64_t>(std::time(nullptr)) * 1000u;
    std::vector<uint64_t> readings(4);
    std::vector<std::thread> threads;
    for (auto& r : readings)
        threads.emplace_back([&r] { r = voice::NowMs(); });
    for (auto& t : threads)
        t.join();
    for (uint64_t r : readings) {
        EXPECT_GE(r + 2000, expected);
        EXPECT_LE(r, expected + 2000);
    }
}

}  // namespace
