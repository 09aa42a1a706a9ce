#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "state/AppState.h"

namespace {

// A fresh process, whatever ran before in this one: nothing has been set yet. The check runs in
// a re-executed copy of this program (threadsafe style), so test order does not matter.
TEST(AppState, StartsWithDefaultsAndEmptyTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool defaults =
                AppState::CaptureLevel() == 1.0f && AppState::PlaybackLevel() == 1.0f &&
                AppState::MixLevel() == 0.3f && AppState::WorldName().empty() &&
                AppState::OwnName().empty() && AppState::CaptureDevice().empty() &&
                AppState::PlaybackDevice().empty() && AppState::MainWindow() == nullptr;
            if (!defaults) std::fputs("not the defaults\n", stderr);
            std::_Exit(defaults ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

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
        level.set(std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(level.get(), level.start) << level.name << " NaN";
    }
}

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
        char buffer[] = "*Tester";
        text.set(buffer);
        buffer[0] = 'X';  // the stored value is a copy
        EXPECT_EQ(text.get(), "*Tester") << text.name;
        text.set("");
        EXPECT_EQ(text.get(), "") << text.name;
        text.set("again");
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
            AppState::SetCaptureLevel((i & 1) ? 0.25f : 2.0f);
        }
        done = true;
    });
    // Failures are counted, not asserted, while the writer runs: an assertion here would leave
    // the thread running when the test ends.
    int reads = 0, badWorld = 0, badOwn = 0, badLevel = 0;
    while (!done || reads < 1000) {
        const std::string world = AppState::WorldName();
        badWorld += !(world == longName || world == shortName);
        const std::string own = AppState::OwnName();
        badOwn += !(own.empty() || own == "*Someone");
        const float level = AppState::CaptureLevel();
        badLevel += !(level == 0.25f || level == 1.0f);
        ++reads;
    }
    writer.join();
    EXPECT_EQ(badWorld, 0) << "of " << reads << " reads";
    EXPECT_EQ(badOwn, 0) << "of " << reads << " reads";
    EXPECT_EQ(badLevel, 0) << "of " << reads << " reads";
}

}  // namespace
