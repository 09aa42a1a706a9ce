// Window lists and capture on a private X server: fixture windows with known background
// patterns, some owned by other processes (a helper program, also under the names of skipped
// executables), one by this process. Captured frames are kept as PNGs under artifacts/.
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/WindowSystem.h"
#include "tests/support/XvfbFixture.h"
#include "tests/video_process/sharing/FixturePattern.h"
#include "tests/video_process/sharing/ListLabels.h"
#include "video_process/sharing/ScreenCapture.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>

namespace {

using platform::Rect;
using platform::WindowHandle;
using sharing::ScreenCapture;
using sharing::WindowList;
namespace fs = std::filesystem;

// Screen size of the private server; the monitor and desktop tests expect exactly this rectangle,
// and the desktop capture buffers are sized from it.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// Writes a BGRA frame whose rows are stride bytes apart as a tightly packed RGBA PNG under
// ARTIFACT_DIR, creating the folder first if needed.
void SavePng(const std::string& name, const std::vector<uint8_t>& bgra, int width, int height,
             int stride) {
    fs::create_directories(ARTIFACT_DIR);
    // Output rows are packed at width*4 bytes, while source rows are read at stride, which may be
    // larger than width*4 if the capture pads its rows.
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* s = &bgra[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
            uint8_t* d = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            // Blue and red swap places: source byte 0 is blue, output byte 0 must be red; alpha is
            // forced to 255 so the PNG is opaque whatever the capture left there.
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 255;
        }
    stbi_write_png((std::string(ARTIFACT_DIR) + "/" + name).c_str(), width, height, 4, rgba.data(),
                   width * 4);
}

// Pixels of the frame (at x0, y0 of it) that differ from the pattern, alpha aside.
int PatternMismatches(const std::vector<uint8_t>& frame, int stride, int x0, int y0, int width,
                      int height, uint32_t seed) {
    // Pattern coordinates stay relative to the compared area while the frame offset adds x0, y0,
    // so a window's region inside a desktop frame is checked against that window's own pattern;
    // memcpy reads each pixel without an unaligned access, and on a little-endian host the
    // 0xFFFFFF mask drops byte 3, the alpha of a BGRA pixel.
    int bad = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint32_t v = 0;
            std::memcpy(&v, &frame[static_cast<size_t>(y0 + y) * stride + static_cast<size_t>(x0 + x) * 4], 4);
            bad += (v & 0xFFFFFF) != fixture::PatternPixel(x, y, seed);
        }
    return bad;
}

template <typename Condition>
bool WaitFor(Condition condition) {
    // Polls up to 5000 times with 1 ms sleeps, about five seconds at least, and then checks once
    // more, so a condition that turns true during the last sleep still counts.
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

class X11CaptureTest : public ::testing::Test {
protected:
    // The server must be running before a window system can connect to its display, and that
    // window system is installed globally so ScreenCapture and WindowList use it; m_own is a
    // second connection for this process's own windows and for pointer warps.
    void SetUp() override {
        m_xvfb = std::make_unique<testsupport::XvfbServer>(kScreenWidth, kScreenHeight);
        ASSERT_TRUE(m_xvfb->Running());
        m_system = platform::CreateX11WindowSystem(m_xvfb->Display());
        ASSERT_TRUE(m_system);
        platform::SetWindowSystem(m_system.get());
        m_own = XOpenDisplay(m_xvfb->Display().c_str());
        ASSERT_NE(m_own, nullptr);
    }

    // Teardown runs in reverse of setup: capture is shut down and released while the window system
    // is still installed, helpers and m_own go before the server, and copied executables are
    // removed last.
    void TearDown() override {
        ScreenCapture::Shutdown();
        ScreenCapture::ReleaseGdi();
        platform::SetWindowSystem(nullptr);
        m_helpers.clear();
        if (m_own) XCloseDisplay(m_own);
        m_system.reset();
        m_xvfb.reset();
        if (!m_copies.empty()) fs::remove_all(m_copies);
    }

    // The helper program, run under the given executable name.
    testsupport::LineProcess& Helper(const std::string& name = "x11_fixture_window") {
        // Helpers are cached by executable name, so repeated calls with one name reuse the same
        // process and its X connection.
        auto it = m_helpers.find(name);
        if (it != m_helpers.end()) return *it->second;
        std::string path = FIXTURE_WINDOW_PROGRAM;
        // A name other than the built program's file name gets a copy of the program under that
        // name; mkdtemp fills the template in place, and if it fails the copies go straight into
        // /tmp.
        if (fs::path(path).filename() != name) {
            if (m_copies.empty()) {
                char folder[] = "/tmp/tandro-fixture-XXXXXX";
                m_copies = mkdtemp(folder) ? folder : "/tmp";
            }
            path = m_copies + "/" + name;
            fs::copy_file(FIXTURE_WINDOW_PROGRAM, path, fs::copy_options::overwrite_existing);
        }
        // The helper gets DISPLAY set to the private server, so its XOpenDisplay(nullptr) connects
        // there.
        auto process = std::make_unique<testsupport::LineProcess>(
            path, std::vector<std::string>{}, std::vector<std::string>{"DISPLAY=" + m_xvfb->Display()});
        return *(m_helpers[name] = std::move(process));
    }

    WindowHandle Make(testsupport::LineProcess& helper, int x, int y, int w, int h, unsigned seed,
                      const std::string& kind, const std::string& title) {
        // The reply line is the new window's id in decimal; strtoull turns a reply that is not a
        // number into 0, which the list test checks for.
        std::string reply = helper.Ask("window " + std::to_string(x) + " " + std::to_string(y) + " " +
                                       std::to_string(w) + " " + std::to_string(h) + " " +
                                       std::to_string(seed) + " " + kind + " " + title);
        return std::strtoull(reply.c_str(), nullptr, 10);
    }

    // A window of this process.
    WindowHandle MakeOwn(int x, int y, int w, int h, const std::string& title) {
        // Xlib buffers requests, so XSync makes the server create, name and map the window before
        // its handle is used.
        Window window = XCreateSimpleWindow(m_own, DefaultRootWindow(m_own), x, y,
                                            static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0,
                                            0x336699);
        XStoreName(m_own, window, title.c_str());
        XMapRaised(m_own, window);
        XSync(m_own, False);
        return window;
    }

    std::unique_ptr<testsupport::XvfbServer> m_xvfb;
    std::unique_ptr<platform::WindowSystem> m_system;
    Display* m_own = nullptr;
    // Helper processes keyed by the executable name they run under.
    std::map<std::string, std::unique_ptr<testsupport::LineProcess>> m_helpers;
    // Folder holding the renamed copies of the helper; it stays empty until the first copy is
    // needed.
    std::string m_copies;
};

// Only Alpha, Beta, Mine and Legacy are expected. Small, Popup (override-redirect), Tool (utility
// type), Flat, the windows of the helpers run as Explorer.EXE and ServiceHub.Host.exe, and Iconic
// while it is iconified must all be left out.
TEST_F(X11CaptureTest, ListHoldsExactlyTheCapturableWindows) {
    auto& helper = Helper();
    const WindowHandle alpha = Make(helper, 20, 20, 400, 300, 1, "normal", "Alpha");
    Make(helper, 500, 20, 351, 600, 2, "normal", "Small");
    Make(helper, 20, 400, 400, 300, 3, "popup", "Popup");
    const WindowHandle iconic = Make(helper, 600, 400, 400, 300, 4, "normal", "Iconic");
    Make(helper, 100, 100, 400, 300, 5, "utility", "Tool");
    Make(helper, 700, 100, 400, 100, 6, "normal", "Flat");  // 100 rows: too low
    Make(Helper("Explorer.EXE"), 50, 50, 400, 300, 7, "normal", "Files");
    Make(Helper("ServiceHub.Host.exe"), 60, 60, 400, 300, 8, "normal", "Hub");
    const WindowHandle beta = Make(helper, 300, 200, 640, 480, 9, "normal", "Beta");
    // This process's own window is expected under the label "*THIS App", not under its title
    // "Mine".
    const WindowHandle own = MakeOwn(700, 300, 400, 300, "Mine");
    // The helper stores only a Latin-1 WM_NAME for this window; the expected label holds the same
    // text as UTF-8.
    const WindowHandle legacy = Make(helper, 650, 250, 400, 300, 10, "latin1", "Legacy");
    ASSERT_NE(alpha, 0u);
    // Iconic is created mapped and iconified afterwards, so that the same handle can later be
    // restored and expected back.
    helper.Ask("iconify " + std::to_string(iconic));

    // Ordered by handle: each client's ids come from its own range.
    std::vector<std::pair<WindowHandle, std::string>> expected = {
        {alpha, "[x11_fixture_window]: Alpha"},
        {beta, "[x11_fixture_window]: Beta"},
        {own, "[video_process_sharing_x11_capture_test]: *THIS App"},
        {legacy, "[x11_fixture_window]: Caf\xC3\xA9 Legacy"}};
    // Sorting the pairs orders them by handle first; only the labels are kept, so the expected
    // order follows window ids, not creation order.
    auto labelsOf = [](std::vector<std::pair<WindowHandle, std::string>> entries) {
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> labels;
        for (auto& e : entries) labels.push_back(e.second);
        return labels;
    };
    EXPECT_EQ(fixture::RefreshedLabels(), labelsOf(expected));

    WindowList list;
    list.Refresh();
    const sharing::WindowInfo* info = list.Find(alpha);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->className, "FixtureWindow");
    EXPECT_EQ(info->executableName, "x11_fixture_window");
    // The key is expected to be the title, the class and the executable joined by colons; the
    // class is the second field of the helper's class hint.
    EXPECT_EQ(info->key, "Alpha:FixtureWindow:x11_fixture_window");

    // After the restore, Iconic joins the expected set, and labelsOf re-sorts so that its place
    // follows its id.
    helper.Ask("restore " + std::to_string(iconic));
    expected.push_back({iconic, "[x11_fixture_window]: Iconic"});
    EXPECT_EQ(fixture::RefreshedLabels(), labelsOf(expected));
}

TEST_F(X11CaptureTest, OneMonitorTheSizeOfTheScreen) {
    sharing::MonitorList monitors;
    ASSERT_TRUE(monitors.Ok());
    ASSERT_EQ(monitors.Entries().size(), 1u);
    const Rect screen{0, 0, kScreenWidth, kScreenHeight};
    EXPECT_EQ(monitors.Entries()[0].rect, screen);
    Rect desktop;
    // Handle 0 is expected to give the whole screen for both the window rect and the client rect.
    ASSERT_TRUE(WindowList::WindowRect(0, desktop));
    EXPECT_EQ(desktop, screen);
    ASSERT_TRUE(WindowList::ClientRect(0, desktop));
    EXPECT_EQ(desktop, screen);
}

// Cover lies over Beta at screen (400, 300), which is 100, 100 inside Beta, yet the window capture
// must still match Beta's own pattern exactly.
TEST_F(X11CaptureTest, WindowCaptureIsExactAlsoWhileCovered) {
    auto& helper = Helper();
    const WindowHandle beta = Make(helper, 300, 200, 640, 480, 9, "normal", "Beta");
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;

    ASSERT_EQ(ScreenCapture::Start(beta, 640, 480), 0);
    // On success FetchFrame returns the byte count, here 640*480*4 = 1228800.
    ASSERT_EQ(ScreenCapture::FetchFrame(66, 640, 480, buffer, stride, size), 640 * 480 * 4);
    SavePng("x11_window.png", buffer, 640, 480, stride);
    EXPECT_EQ(PatternMismatches(buffer, stride, 0, 0, 640, 480, 9), 0);

    Make(helper, 400, 300, 300, 200, 3, "normal", "Cover");
    ASSERT_EQ(ScreenCapture::Start(beta, 640, 480), 0);  // a frame taken after the cover
    ASSERT_EQ(ScreenCapture::FetchFrame(66, 640, 480, buffer, stride, size), 640 * 480 * 4);
    SavePng("x11_window_covered.png", buffer, 640, 480, stride);
    EXPECT_EQ(PatternMismatches(buffer, stride, 0, 0, 640, 480, 9), 0);

    // The desktop shows the cover on top, where it is.
    ASSERT_EQ(ScreenCapture::Start(WindowList::DesktopWindow(), kScreenWidth, kScreenHeight), 0);
    ASSERT_EQ(ScreenCapture::FetchFrame(66, kScreenWidth, kScreenHeight, buffer, stride, size),
              kScreenWidth * kScreenHeight * 4);
    SavePng("x11_desktop.png", buffer, kScreenWidth, kScreenHeight, stride);
    // In the desktop frame Cover is on top at (400, 300) with size 300x200, so that area must
    // match the seed-3 pattern in the window's own coordinates.
    EXPECT_EQ(PatternMismatches(buffer, stride, 400, 300, 300, 200, 3), 0);
}

TEST_F(X11CaptureTest, ResizedWindowIsNamedAgain) {
    auto& helper = Helper();
    const WindowHandle window = Make(helper, 10, 10, 640, 480, 2, "normal", "Grows");
    ASSERT_EQ(ScreenCapture::Start(window, 640, 480), 0);
    int32_t w = 0, h = 0;
    EXPECT_EQ(ScreenCapture::FrameSize(w, h), 640 * 4);
    helper.Ask("resize " + std::to_string(window) + " 801 500");
    // The 801-wide window is expected to report rows of 802 pixels (802*4 = 3208 bytes); WaitFor
    // allows time for the resize to reach the capture.
    EXPECT_TRUE(WaitFor([&] { return ScreenCapture::FrameSize(w, h) == 802 * 4; }));
    EXPECT_EQ(h, 500);
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    // Asking for 800x500 from a frame 802 wide gives exactly 800*500*4 bytes.
    ASSERT_EQ(ScreenCapture::FetchFrame(66, 800, 500, buffer, stride, size), 800 * 500 * 4);
    // The new frame is cropped (one column wider), not scaled: still the exact pattern.
    EXPECT_TRUE(WaitFor([&] {
        ScreenCapture::FetchFrame(66, 800, 500, buffer, stride, size);
        return PatternMismatches(buffer, stride, 0, 0, 640, 480, 2) == 0;
    }));
}

TEST_F(X11CaptureTest, DestroyedWindowEndsTheCaptureWithAnError) {
    auto& helper = Helper();
    const WindowHandle window = Make(helper, 10, 10, 640, 480, 4, "normal", "Doomed");
    ASSERT_EQ(ScreenCapture::Start(window, 640, 480), 0);
    EXPECT_TRUE(platform::CurrentWindowSystem().IsWindow(window));
    // The counter is read before the destroy, so the later check shows that the capture met X
    // errors on the dead window.
    const uint64_t tolerated = platform::ToleratedX11Errors();
    helper.Ask("destroy " + std::to_string(window));
    EXPECT_TRUE(WaitFor([] { return ScreenCapture::LastError() == sharing::kCaptureVanished; }));
    // The window system says so too: a chosen window that was closed is no window any more.
    EXPECT_FALSE(platform::CurrentWindowSystem().IsWindow(window));
    EXPECT_GT(platform::ToleratedX11Errors(), tolerated);
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    // Once the capture has ended, FetchFrame returns 0 bytes.
    EXPECT_EQ(ScreenCapture::FetchFrame(66, 640, 480, buffer, stride, size), 0);
    // The window is no longer a window: after eight misses the desktop is grabbed.
    Rect source;
    bool grabbed = false;
    // The loop stops at the first successful grab; with the window gone, the source is expected to
    // be the whole screen.
    for (int i = 0; i < sharing::kMissesBeforeGrab && !grabbed; ++i)
        grabbed = ScreenCapture::CaptureFrame(window, source, Rect{0, 0, 640, 400}, buffer, stride, size, 66);
    EXPECT_TRUE(grabbed);
    EXPECT_EQ(source, (Rect{0, 0, kScreenWidth, kScreenHeight}));
}

// Hidden sits at (600, 400), unmapped above a full-screen Backdrop, and the pointer is warped to
// screen (700, 500), which is 100, 100 inside Hidden's area.
TEST_F(X11CaptureTest, FallbackGrabDrawsTheCursorOverTheScreen) {
    auto& helper = Helper();
    const WindowHandle window = Make(helper, 600, 400, 400, 300, 5, "normal", "Hidden");
    Make(helper, 0, 0, 1280, 800, 6, "normal", "Backdrop");
    helper.Ask("raise " + std::to_string(window));
    helper.Ask("iconify " + std::to_string(window));  // unmapped: the session delivers nothing
    XWarpPointer(m_own, None, DefaultRootWindow(m_own), 0, 0, 0, 0, 700, 500);
    XSync(m_own, False);

    ASSERT_EQ(ScreenCapture::Start(window, 400, 300), 0);
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    Rect source;
    const Rect destination{0, 0, 400, 300};
    // The first kMissesBeforeGrab - 1 calls must fail; the next one grabs the screen area the
    // window covers, (600, 400) to (1000, 700), which is 400x300.
    for (int i = 1; i < sharing::kMissesBeforeGrab; ++i)
        EXPECT_FALSE(ScreenCapture::CaptureFrame(window, source, destination, buffer, stride, size, 66));
    ASSERT_TRUE(ScreenCapture::CaptureFrame(window, source, destination, buffer, stride, size, 66));
    EXPECT_EQ(source, (Rect{600, 400, 1000, 700}));
    ASSERT_EQ(size, 400 * 300 * 4);
    SavePng("x11_fallback.png", buffer, 400, 300, stride);
    // Starting at index 3, every fourth byte is alpha, and each must be opaque.
    for (int32_t i = 3; i < size; i += 4) ASSERT_EQ(buffer[static_cast<size_t>(i)], 255);

    // Everything but the cursor is the backdrop behind the hidden window; the cursor sits at
    // the pointer (100, 100 into the area) less its hot spot.
    platform::CursorImage cursor;
    ASSERT_TRUE(m_system->Cursor(cursor));
    // The cursor image is placed at the pointer less its hot spot: with a 16x16 cursor and hot
    // spot (1, 1), for example, it covers columns 99 to 114.
    const Rect box{100 - cursor.hotX, 100 - cursor.hotY, 100 - cursor.hotX + cursor.width,
                   100 - cursor.hotY + cursor.height};
    int outside = 0, inside = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            uint32_t v = 0;
            std::memcpy(&v, &buffer[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4], 4);
            // Backdrop starts at the screen origin, so its pattern coordinate is the screen
            // position, 600 + x and 400 + y.
            bool matches = (v & 0xFFFFFF) == fixture::PatternPixel(600 + x, 400 + y, 6);
            bool inBox = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
            if (!matches) (inBox ? inside : outside)++;
        }
    EXPECT_EQ(outside, 0);
    // Mismatches inside the box prove that the cursor was drawn; mismatches outside would be
    // anything else wrong.
    EXPECT_GT(inside, 0);
}

// Even rounds end with Stop and odd rounds with Shutdown; every start must succeed and deliver a
// full 320*240*4-byte frame, and the last frame must match seed 7.
TEST_F(X11CaptureTest, StartStopShutdownHundredTimesWithFramesFlowing) {
    auto& helper = Helper();
    const WindowHandle window = Make(helper, 10, 10, 320, 240, 7, "normal", "Loop");
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ScreenCapture::Start(window, 320, 240), 0) << i;
        ASSERT_EQ(ScreenCapture::FetchFrame(40, 320, 240, buffer, stride, size), 320 * 240 * 4) << i;
        if (i % 2) ScreenCapture::Shutdown();
        else ScreenCapture::Stop();
    }
    EXPECT_EQ(PatternMismatches(buffer, stride, 0, 0, 320, 240, 7), 0);
}

}  // namespace
