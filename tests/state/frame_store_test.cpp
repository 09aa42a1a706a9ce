#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "state/FrameStore.h"

// The counting operator new pairs with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of at least g_bigBytes bytes is counted: a frame buffer made anew shows here.
std::atomic<size_t> g_bigBytes{SIZE_MAX};
std::atomic<int> g_bigAllocations{0};

void* operator new(size_t size) {
    if (size >= g_bigBytes.load()) ++g_bigAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// Counts the frame-sized allocations made while it lives.
class BigAllocations {
public:
    explicit BigAllocations(size_t bytes) {
        g_bigAllocations = 0;
        g_bigBytes = bytes;
    }
    ~BigAllocations() { g_bigBytes = SIZE_MAX; }
    int Count() const { return g_bigAllocations.load(); }
};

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
        StoreDecodedFrame(id, width, height, pixels.data());
    }
    // Takes everything out: id -> copy of the frame; `used` is what the consumer reports back.
    static std::map<int32_t, DecodedFrame> Drain(bool used = true) {
        std::map<int32_t, DecodedFrame> frames;
        DrainDecodedFrames([&](const DecodedFrame& frame) {
            frames[frame.id] = frame;
            return used;
        });
        return frames;
    }
    static size_t Count() { return WaitingDecodedFrames(); }
    static const uint8_t* BufferOf(int32_t id) {
        const uint8_t* buffer = nullptr;
        InspectWaitingFrame(id, [&](const DecodedFrame& frame) { buffer = frame.pixels.data(); });
        return buffer;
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
    EXPECT_TRUE(InspectWaitingFrame(1, [](const DecodedFrame& frame) {
        EXPECT_EQ(frame.width, 8);
        EXPECT_EQ(frame.height, 16);
    }));
    Store(1, 32, 32, 0x04);
    auto frames = Drain();
    EXPECT_EQ(frames[1].pixels, Pixels(32, 32, 0x04));
}

// A store without pixels shows a blank frame, never what was there before.
TEST_F(FrameStoreTest, NullPixelsGiveAZeroedBuffer) {
    StoreDecodedFrame(3, 2, 2, nullptr);
    Store(4, 2, 2, 0x55);
    StoreDecodedFrame(4, 2, 2, nullptr);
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
        StoreDecodedFrame(5, size.width, size.height, nullptr);
        StoreDecodedFrame(6, size.width, size.height, nullptr);
    }
    auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[5].pixels, Pixels(2, 2, 0x66));

    // The largest sides still fit.
    StoreDecodedFrame(7, kMaxDecodedFrameSide, 1, nullptr);
    StoreDecodedFrame(8, 1, kMaxDecodedFrameSide, nullptr);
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
    const auto whole = [](const DecodedFrame& frame) {
        ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(frame.width) * frame.height * 4);
        const uint8_t first = frame.pixels.front();
        ASSERT_TRUE(std::all_of(frame.pixels.begin(), frame.pixels.end(),
                                [&](uint8_t p) { return p == first; }));
    };
    for (int round = 0; round < 200; ++round) {
        DrainDecodedFrames([&](const DecodedFrame& frame) {
            whole(frame);
            return true;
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

namespace {

// Frames of one size that differ from each other, made before any counting starts.
std::vector<std::vector<uint8_t>> DistinctFrames(int32_t width, int32_t height, int count) {
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < count; ++i)
        frames.emplace_back(static_cast<size_t>(width) * height * 4, static_cast<uint8_t>(i + 1));
    return frames;
}

// A presenter whose size stays costs no new buffer per frame: not for a frame stored after a
// drain, not for one replacing a frame still waiting, not for one stored while the panel is busy
// with the last. A new size gets its own buffers, and then those are reused.
TEST_F(FrameStoreTest, BuffersAreReusedWhileTheSizeStays) {
    for (const auto& [width, height] : {std::pair{64, 36}, std::pair{36, 64}}) {
        const size_t bytes = static_cast<size_t>(width) * height * 4;
        const auto frames = DistinctFrames(width, height, 8);
        int next = 0;
        std::vector<uint8_t> drained;
        const auto round = [&](int r) {
            StoreDecodedFrame(1, width, height, frames[next++ % 8].data());
            if (r % 3 == 0) StoreDecodedFrame(1, width, height, frames[next++ % 8].data());
            const uint8_t* expected = frames[(next - 1) % 8].data();
            DrainDecodedFrames([&](const DecodedFrame& frame) {
                drained = frame.pixels;
                // The decoder goes on while the panel uploads.
                if (r % 2 == 0)
                    StoreDecodedFrame(1, width, height, frames[next++ % 8].data());
                return true;
            });
            ASSERT_EQ(drained.size(), bytes);
            EXPECT_EQ(std::memcmp(drained.data(), expected, bytes), 0) << "round " << r;
        };
        for (int r = 0; r < 4; ++r) round(r);  // the pool fills
        BigAllocations big(bytes);
        for (int r = 0; r < 30; ++r) round(r);
        EXPECT_EQ(big.Count(), 0) << width << "x" << height;
    }
}

// The flag tells the panel whether the texture it made from the last frame handed over still
// shows these pixels; it is never false for pixels that differ, nor after a frame the panel
// reported as not used (dropped, or its upload failed): its texture may show an older picture.
TEST_F(FrameStoreTest, AFrameLikeTheLastOneHandedOverComesUnchanged) {
    struct Step {
        std::vector<int> stores;  // fills stored before the drain; -1 stores no pixels, -2 2x1
        bool changed;             // the flag of the drained frame
        int fill;                 // and its bytes
        bool used = true;         // what the drain's consumer reports for it
    };
    const Step steps[] = {
        {{1}, true, 1},      {{1}, false, 1},    {{2}, true, 2},     {{2, 3}, true, 3},
        {{3}, false, 3},     {{3, 4}, true, 4},  {{4, 4}, false, 4}, {{-1}, true, 0},
        {{-1}, false, 0},    {{0}, false, 0},    {{-2}, true, 7},    {{5}, true, 5},
        {{6}, true, 6, false},                   {{6}, true, 6},     {{6}, false, 6},
        {{6}, false, 6, false},                  {{6}, true, 6},
    };
    int index = 0;
    for (const Step& step : steps) {
        int32_t width = 1, height = 2;
        for (int fill : step.stores) {
            if (fill == -1) {
                StoreDecodedFrame(9, 1, 2, nullptr);
            } else if (fill == -2) {
                width = 2, height = 1;
                Store(9, 2, 1, 7);
            } else {
                Store(9, 1, 2, static_cast<uint8_t>(fill));
            }
        }
        auto frames = Drain(step.used);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[9].changed, step.changed) << "step " << index;
        EXPECT_EQ(frames[9].pixels, Pixels(width, height, static_cast<uint8_t>(step.fill)))
            << "step " << index;
        ++index;
    }
}

// The buffers of a presenter who stops sending are freed after a while of drains without him;
// until then his next frame needs none.
TEST_F(FrameStoreTest, AnIdlePresentersBuffersAreFreedAfterAWhile) {
    const auto frames = DistinctFrames(16, 16, 3);
    for (int wait : {static_cast<int>(kDecodedFramePoolDrains),
                     static_cast<int>(kDecodedFramePoolDrains) + 1}) {
        StoreDecodedFrame(4, 16, 16, frames[0].data());
        Drain();
        for (int i = 0; i < wait; ++i) Drain();
        BigAllocations big(16 * 16 * 4);
        StoreDecodedFrame(4, 16, 16, frames[1].data());
        EXPECT_EQ(big.Count(), wait > static_cast<int>(kDecodedFramePoolDrains) ? 1 : 0)
            << wait << " idle drains";
        Drain();
        ReleaseDecodedFramePools();
    }
}

// A steady stream runs on two buffers; a third, made for a frame that came while the panel held
// the one before, is kept for the next such frame but not for long when none comes.
TEST_F(FrameStoreTest, TheSpareBufferGoesWhenItIsNotNeeded) {
    const auto frames = DistinctFrames(16, 16, 4);
    int next = 0;
    const auto store = [&] { StoreDecodedFrame(3, 16, 16, frames[next++ % 4].data()); };
    const auto overlap = [&] {
        DrainDecodedFrames([&](const DecodedFrame&) {
            store();
            return true;
        });
    };
    for (int steady : {static_cast<int>(kDecodedFrameSpareDrains) - 2,
                       static_cast<int>(kDecodedFrameSpareDrains) + 2}) {
        store();
        Drain();
        store();
        overlap();  // the third buffer is made here
        Drain();
        for (int i = 0; i < steady; ++i) {
            store();
            Drain();
        }
        BigAllocations big(16 * 16 * 4);
        store();
        overlap();
        EXPECT_EQ(big.Count(), steady > static_cast<int>(kDecodedFrameSpareDrains) ? 1 : 0)
            << steady << " steady frames";
        Drain();
        ReleaseDecodedFramePools();
    }
}

}  // namespace
