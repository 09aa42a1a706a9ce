/*
 * Tests AppState's process-wide getters and setters: the defaults on first use, clamping of the
 * three levels to the range 0 to 1, stored copies of texts with null clearing them, the
 * main-window pointer, and reads made while another thread writes. The state is shared by every
 * test in this program, so the first test only passes when it runs before any setter, and each
 * later test sees whatever the previous one left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "core/AppState/AppState.h"

namespace {

// Runs first in this program: nothing has been set yet.
TEST(AppState, StartsWithDefaultsAndEmptyTexts) {
    EXPECT_EQ(AppState::CaptureLevel(), 1.0f);
    EXPECT_EQ(AppState::PlaybackLevel(), 1.0f);
    EXPECT_EQ(AppState::MixLevel(), 0.3f);
    EXPECT_EQ(AppState::WorldName(), "");
    EXPECT_EQ(AppState::OwnName(), "");
    EXPECT_EQ(AppState::CaptureDevice(), "");
    EXPECT_EQ(AppState::PlaybackDevice(), "");
    EXPECT_EQ(AppState::MainWindow(), nullptr);
}

// A table of getter and setter pointers, so one loop checks every level the same way; start is the
// default that NaN falls back to.
struct Level {
    const char* name;
    float (*get)();
    void (*set)(float);
    float start;
};

const Level kLevels[] = {
    {"capture", AppState::CaptureLevel, AppState::SetCaptureLevel, 1.0f},
    {"playback", AppState::PlaybackLevel, AppState::SetPlaybackLevel, 1.0f},
    {"mix", AppState::MixLevel, AppState::SetMixLevel, 0.3f},
};

TEST(AppState, LevelsAreClampedToZeroOne) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        float stored;
    } cases[] = {{1.5f, 1.0f},  {-3.0f, 0.0f}, {0.25f, 0.25f}, {0.0f, 0.0f},    {1.0f, 1.0f},
                 {-0.0f, 0.0f}, {inf, 1.0f},   {-inf, 0.0f},   {1e-30f, 1e-30f}};
    for (const Level& level : kLevels) {
        for (const auto& c : cases) {
            level.set(c.in);
            EXPECT_EQ(level.get(), c.stored) << level.name << " " << c.in;
        }
        // NaN does not keep the previous value: right after 1e-30 was stored, the capture level
        // reads 1.0 again and the mix level 0.3.
        level.set(std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(level.get(), level.start) << level.name << " NaN";
    }
}

// The texts have the same kind of table: a getter that returns a string and a setter that takes a
// C string.
struct Text {
    const char* name;
    std::string (*get)();
    void (*set)(const char*);
};

const Text kTexts[] = {
    {"capture device", AppState::CaptureDevice, AppState::SetCaptureDevice},
    {"playback device", AppState::PlaybackDevice, AppState::SetPlaybackDevice},
    {"own name", AppState::OwnName, AppState::SetOwnName},
    {"world name", AppState::WorldName, AppState::SetWorldName},
};

TEST(AppState, TextsAreCopiedAndNullUnsets) {
    for (const Text& text : kTexts) {
        // A writable buffer, so changing it afterwards shows whether the stored value depends on
        // the caller's memory.
        char buffer[] = "*Tester";
        text.set(buffer);
        buffer[0] = 'X';  // the stored value is a copy
        EXPECT_EQ(text.get(), "*Tester") << text.name;
        text.set("");
        EXPECT_EQ(text.get(), "") << text.name;
        text.set("again");
        // Null clears a value that was set before, just as an empty string does.
        text.set(nullptr);
        EXPECT_EQ(text.get(), "") << text.name;
    }
    // Each text is its own value.
    AppState::SetCaptureDevice("mic");
    AppState::SetPlaybackDevice("speakers");
    EXPECT_EQ(AppState::CaptureDevice(), "mic");
    EXPECT_EQ(AppState::PlaybackDevice(), "speakers");
}

TEST(AppState, MainWindowRoundTrips) {
    int window = 0;
    AppState::SetMainWindow(&window);
    EXPECT_EQ(AppState::MainWindow(), &window);
    AppState::SetMainWindow(nullptr);
    EXPECT_EQ(AppState::MainWindow(), nullptr);
}

// One thread replaces texts and levels while another reads them: every read is one whole value
// that was written (ThreadSanitizer and AddressSanitizer watch the rest).
TEST(AppState, ReadersSeeWholeValuesWhileTextsAreReplaced) {
    // 300 characters live on the heap, so a read racing a replacement would touch freed or partly
    // written memory.
    const std::string longName(300, 'L');  // beyond any small-string buffer
    const std::string shortName = "VXWelcome";
    AppState::SetWorldName(shortName.c_str());
    AppState::SetOwnName(nullptr);
    AppState::SetCaptureLevel(1.0f);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            AppState::SetWorldName((i & 1) ? longName.c_str() : shortName.c_str());
            AppState::SetOwnName((i % 3 == 0) ? nullptr : "*Someone");
            // 2.0 is stored clamped to 1.0, which is why the reader accepts only 0.25 or 1.0.
            AppState::SetCaptureLevel((i & 1) ? 0.25f : 2.0f);
        }
        done = true;
    });
    int reads = 0;
    // The reader goes on until the writer has finished and at least 1000 reads have been made.
    while (!done || reads < 1000) {
        const std::string world = AppState::WorldName();
        ASSERT_TRUE(world == longName || world == shortName) << world.size();
        const std::string own = AppState::OwnName();
        ASSERT_TRUE(own.empty() || own == "*Someone");
        const float level = AppState::CaptureLevel();
        ASSERT_TRUE(level == 0.25f || level == 1.0f) << level;
        ++reads;
    }
    writer.join();
}

}  // namespace
