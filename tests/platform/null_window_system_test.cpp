// The window system the programs fall back to without a display: it lists nothing and every
// capture fails, without a fake from test support.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/WindowSystem.h"

namespace {

void ExpectNothingToShare(platform::WindowSystem& system) {
    EXPECT_EQ(system.DesktopWindow(), 0u);
    EXPECT_TRUE(system.TopLevelWindows(platform::TopLevelWalk::Managed).empty());
    EXPECT_TRUE(system.TopLevelWindows(platform::TopLevelWalk::Tree).empty());
    EXPECT_TRUE(system.ChildWindows(1).empty());
    EXPECT_FALSE(system.IsWindow(1));
    platform::WindowAttributes attributes;
    EXPECT_FALSE(system.Attributes(1, attributes));
    std::vector<platform::MonitorInfo> monitors{platform::MonitorInfo{7, "stale", {}}};
    EXPECT_TRUE(system.Monitors(monitors));
    EXPECT_TRUE(monitors.empty());
    EXPECT_FALSE(system.CaptureSupported());
    EXPECT_EQ(system.OpenWindowSource(1), nullptr);
    EXPECT_EQ(system.OpenMonitorSource(7), nullptr);
    std::vector<uint8_t> pixels(16, 0xff);
    EXPECT_FALSE(system.GrabScreen(platform::Rect{0, 0, 2, 2}, pixels));
    EXPECT_TRUE(pixels.empty());
    platform::CursorImage cursor;
    EXPECT_FALSE(system.Cursor(cursor));
}

TEST(NullWindowSystem, ListsNothingAndEveryCaptureFails) {
    ExpectNothingToShare(*platform::CreateNullWindowSystem());
}

TEST(NullWindowSystem, IsTheDefaultWithoutADisplay) {
    ::unsetenv("DISPLAY");
    ExpectNothingToShare(platform::CurrentWindowSystem());
}

}  // namespace
