#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <thread>
#include <vector>

#include "state/FrameStore.h"

namespace {

std::atomic<bool> g_appAlive{false};
bool AppAlive() {
    return g_appAlive.load();
}

class FrameStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAppPresenceCheck(AppAlive);
        g_appAlive = true;
        DrainDecodedFrames(nullptr);
    }
    void TearDown() override {
        DrainDecodedFrames(nullptr);
        g_appAlive = false;
    }

    static std::vector<uint8_t> Pixels(int32_t width, int32_t height, uint8_t fill) {
        return std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, fill);
    }
    static void Store(int32_t id, int32_t width, int32_t height, uint8_t fill) {
        const std::vector<uint8_t> pixels = Pixels(width, height, fill);
        StoreDecodedFrame(nullptr, id, width, height, pixels.data());
    }
    // Takes everything out: id -> copy of the frame.
    static std::map<int32_t, DecodedFrame> Drain() {
        std::map<int32_t, DecodedFrame> frames;
        DrainDecodedFrames([&](const DecodedFrame& frame) { frames[frame.id] = frame; });
        return frames;
    }
    static size_t Count() {
        std::lock_guard<std::mutex> lock(g_frameStoreMutex);
        return g_frameStore.size();
    }
    static const uint8_t* BufferOf(int32_t id) {
        std::lock_guard<std::mutex> lock(g_frameStoreMutex);
        auto found = g_frameStore.find(id);
        return found == g_frameStore.end() ? nullptr : found->second->pixels.data();
    }
};

TEST_F(FrameStoreTest, OnlyTheNewestFrameOfAPresenterIsDrained) {
    Store(7, 4, 2, 0x11);
    Store(7, 4, 2, 0x22);
    Store(9, 1, 1, 0x33);
    auto frames = Drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[7].pixels, Pixels(4, 2, 0x22));
    EXPECT_EQ(frames[7].width, 4);
    EXPECT_EQ(frames[7].height, 2);
    EXPECT_EQ(frames[9].pixels, Pixels(1, 1, 0x33));
    EXPECT_EQ(Count(), 0u);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(FrameStoreTest, SameSizeKeepsTheBufferAndANewSizeGetsAFreshOne) {
    Store(1, 16, 8, 0x01);
    const uint8_t* first = BufferOf(1);
    Store(1, 16, 8, 0x02);
    EXPECT_EQ(BufferOf(1), first);

    Store(1, 8, 16, 0x03);  // same byte count, other shape
    {
        std::lock_guard<std::mutex> lock(g_frameStoreMutex);
        const DecodedFrame& frame = *g_frameStore.at(1);
        EXPECT_EQ(frame.width, 8);
        EXPECT_EQ(frame.height, 16);
    }
    Store(1, 32, 32, 0x04);
    auto frames = Drain();
    EXPECT_EQ(frames[1].pixels, Pixels(32, 32, 0x04));
}

// A store without pixels shows a blank frame, never what was there before.
TEST_F(FrameStoreTest, NullPixelsGiveAZeroedBuffer) {
    StoreDecodedFrame(nullptr, 3, 2, 2, nullptr);
    Store(4, 2, 2, 0x55);
    StoreDecodedFrame(nullptr, 4, 2, 2, nullptr);
    auto frames = Drain();
    EXPECT_EQ(frames[3].pixels, Pixels(2, 2, 0));
    EXPECT_EQ(frames[4].pixels, Pixels(2, 2, 0));
}

TEST_F(FrameStoreTest, NothingIsStoredWithoutTheApplication) {
    g_appAlive = false;
    Store(1, 2, 2, 0x10);
    EXPECT_EQ(Count(), 0u);
    SetAppPresenceCheck(nullptr);
    g_appAlive = true;
    Store(1, 2, 2, 0x10);
    EXPECT_EQ(Count(), 0u);
    SetAppPresenceCheck(AppAlive);
    Store(1, 2, 2, 0x10);
    EXPECT_EQ(Count(), 1u);
}

TEST_F(FrameStoreTest, BadSizesAreRefusedAndLeaveTheStoredFrame) {
    Store(5, 2, 2, 0x66);
    const struct {
        int32_t width, height;
    } refused[] = {{0, 10},           {10, 0},   {-1, 10},     {10, -1},     {-65536, -65536},
                   {8193, 1},         {1, 8193}, {INT_MAX, 2}, {2, INT_MAX}, {INT_MAX, INT_MAX},
                   {INT_MIN, INT_MIN}};
    for (const auto& size : refused) {
        StoreDecodedFrame(nullptr, 5, size.width, size.height, nullptr);
        StoreDecodedFrame(nullptr, 6, size.width, size.height, nullptr);
    }
    auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[5].pixels, Pixels(2, 2, 0x66));

    // The largest sides still fit.
    StoreDecodedFrame(nullptr, 7, kMaxDecodedFrameSide, 1, nullptr);
    StoreDecodedFrame(nullptr, 8, 1, kMaxDecodedFrameSide, nullptr);
    frames = Drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[7].pixels.size(), static_cast<size_t>(kMaxDecodedFrameSide) * 4);
    EXPECT_EQ(frames[8].pixels.size(), static_cast<size_t>(kMaxDecodedFrameSide) * 4);
}

// Two sharing threads store frames while the main thread drains: every drained frame is whole
// (its size matches and all its bytes come from one store).
TEST_F(FrameStoreTest, WritersAndTheDrainDoNotTearFrames) {
    std::atomic<bool> stop{false};
    auto writer = [&](int32_t id) {
        for (int i = 0; i < 400 && !stop; ++i) {
            const int32_t side = 8 + (i % 3) * 8;
            Store(id, side, side, static_cast<uint8_t>(i));
        }
    };
    std::thread a(writer, 1);
    std::thread b(writer, 2);
    for (int round = 0; round < 200; ++round) {
        DrainDecodedFrames([&](const DecodedFrame& frame) {
            ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(frame.width) * frame.height * 4);
            const uint8_t first = frame.pixels.front();
            ASSERT_TRUE(std::all_of(frame.pixels.begin(), frame.pixels.end(),
                                    [&](uint8_t p) { return p == first; }));
        });
        std::this_thread::yield();
    }
    stop = true;
    a.join();
    b.join();
    Drain();
    EXPECT_EQ(Count(), 0u);
}

}  // namespace
