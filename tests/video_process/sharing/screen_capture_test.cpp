// The capture engine over the in-memory window system: start results, the frame period
// and pacing, the crop and scale rules, the screen-grab fallback with the cursor, session
// lifetime and a window that vanishes mid-capture, the caller's buffer kept at the frame's size,
// and the scaler against ImageMagick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/platform/WindowSystemFake.h"
#include "tests/support/TestSupport.h"
#include "tests/video_process/ScreenContent.h"
#include "video_process/sharing/ScreenCapture.h"

namespace {

using platform::FakeWindow;
using platform::FrameView;
using platform::GrabResult;
using platform::Rect;
using sharing::ScreenCapture;

// A pattern no scaler reproduces by accident: every pixel differs from its neighbours.
uint32_t PatternPixel(int32_t x, int32_t y, uint32_t seed) {
    // Puts x*7+y*13 in byte 0, x^y in byte 1 and seed+y in byte 2, with the top byte fixed at
    // 0x80, so on a little-endian host every pattern pixel has a non-zero alpha byte and can be
    // told apart from zero padding.
    return (static_cast<uint32_t>(x * 7 + y * 13) & 0xFF) | ((static_cast<uint32_t>(x ^ y) & 0xFF) << 8) |
           (((seed + static_cast<uint32_t>(y)) & 0xFF) << 16) | 0x80000000u;
}

// Builds a width×height pattern in rows of pitch bytes; when pitch exceeds width*4 the bytes past
// each row's pixels stay zero. The buffer is pitch*height bytes, so pitch must be at least
// width*4.
std::vector<uint8_t> Pattern(int32_t width, int32_t height, int32_t pitch, uint32_t seed) {
    std::vector<uint8_t> pixels(static_cast<size_t>(pitch) * height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint32_t v = PatternPixel(x, y, seed);
            std::memcpy(&pixels[static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * 4], &v, 4);
        }
    return pixels;
}

platform::FakeFrameScript Deliver(int32_t width, int32_t height, uint32_t seed,
                                  std::atomic<int>* calls = nullptr) {
    // The pattern is built once and held by a shared_ptr, so every copy of the returned script
    // hands out the same bytes without rebuilding them.
    auto frame = std::make_shared<std::vector<uint8_t>>(Pattern(width, height, width * 4, seed));
    // Each call copies the whole frame into the fake's buffer, reports an unpadded pitch of
    // width*4 and always answers Frame; when a counter is given it counts the calls, so the
    // counter must outlive the script.
    return [=](std::vector<uint8_t>& pixels, int32_t& w, int32_t& h, int32_t& pitch) {
        if (calls) ++*calls;
        pixels = *frame;
        w = width;
        h = height;
        pitch = width * 4;
        return GrabResult::Frame;
    };
}

// A visible captioned window, top-level unless a parent is given, whose client area has the outer
// size, with fixed class, title and process id.
FakeWindow Window(Rect rect, platform::WindowHandle parent = 0) {
    FakeWindow w;
    w.parent = parent;
    w.attributes.visible = true;
    w.attributes.style = platform::kStyleCaption;
    w.attributes.window = rect;
    w.attributes.client = Rect{0, 0, rect.Width(), rect.Height()};
    w.className = "Editor";
    w.title = "Editor";
    w.pid = 99;
    return w;
}

class ScreenCaptureTest : public ::testing::Test {
protected:
    // One 1920×1080 monitor and a framebuffer of the same size with no pixel data; tests that need
    // other monitors or pixels replace them.
    ScreenCaptureTest() : m_scope(&m_system) {
        m_system.SetMonitors({{1, "screen", Rect{0, 0, 1920, 1080}}});
        m_system.SetFramebuffer(1920, 1080, {});
    }
    // The capture engine is reached through static calls, so its session and GDI state would carry
    // into the next test without this teardown.
    ~ScreenCaptureTest() override { ScreenCapture::Shutdown(); ScreenCapture::ReleaseGdi(); }

    platform::FakeWindowSystem m_system;
    // Declared after m_system, so it is built after the fake and torn down before it, routing
    // platform calls to m_system for the whole test.
    platform::ScopedWindowSystem m_scope;
};

// The expected periods are 1000/hz rounded to the nearest millisecond (144 → 6.94 → 7, 15 → 66.7 →
// 67, 75 → 13.3 → 13, 250 → 4); 300, 10 and 0 Hz fall outside the accepted range and get the 60 Hz
// period of 17.
TEST(DisplayFramePeriod, RefreshRatesOutsideTheUsualRangeCountAsSixty) {
    const std::pair<int, int> cases[] = {{144, 7}, {300, 17}, {10, 17}, {0, 17}, {60, 17},
                                         {15, 67}, {250, 4}, {75, 13}, {120, 8}};
    for (auto [hz, ms] : cases) EXPECT_EQ(sharing::DisplayFramePeriodMs(hz), ms) << hz << " Hz";
}

TEST(Pacing, SleepIsTheRestOfThePeriodLessSevenAtMost250) {
    struct Case {
        int32_t pacing;
        uint64_t elapsed;
        int sleep;
    };
    // Worked: 49 − 2 − 7 = 40 and 49 − 41 − 7 = 1, and anything lower clamps to 0. The cap acts on
    // the result: 300 − 40 − 7 = 253 becomes 243, whereas capping the period first would give 203.
    const Case cases[] = {{49, 2, 40}, {49, 41, 1}, {49, 42, 0}, {49, 49, 0}, {49, 60, 0},
                          {0, 0, 0},   {400, 0, 243}, {300, 40, 243}, {15, 0, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(sharing::PacingSleepMs(c.pacing, c.elapsed), c.sleep) << c.pacing << "/" << c.elapsed;
}

TEST(CopyOrScale, CropsWithinEightAndScalesBeyond) {
    // Left part one colour, right part another, the border at 965: a crop keeps the border at
    // 965, a scale to 1920 moves it to 960.
    auto halves = [](int32_t width, int32_t height) {
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
                p[0] = x < 965 ? 200 : 10;
                p[1] = static_cast<uint8_t>(y);
                p[2] = x < 965 ? 10 : 200;
                p[3] = 255;
            }
        return pixels;
    };
    // A 1920×1040 target with an unpadded stride; the same buffer serves all three cases.
    const int32_t w = 1920, h = 1040, stride = w * 4;
    std::vector<uint8_t> out(static_cast<size_t>(stride) * h);

    // Eight pixels too wide and eight rows too tall: within the crop margin, so each output row
    // must equal the first 1920 pixels of the same source row.
    auto crop = halves(1928, 1048);
    ASSERT_TRUE(sharing::CopyOrScaleFrame(FrameView{crop.data(), 1928, 1048, 1928 * 4}, out.data(), w, h, stride));
    for (int32_t y : {0, 517, 1039})
        EXPECT_EQ(0, std::memcmp(&out[static_cast<size_t>(y) * stride], &crop[static_cast<size_t>(y) * 1928 * 4], stride)) << y;

    // Ten pixels too wide: past the margin, so the frame is scaled by 1920/1930 and the border at
    // 965 moves to about 960.
    auto wide = halves(1930, 1040);
    ASSERT_TRUE(sharing::CopyOrScaleFrame(FrameView{wide.data(), 1930, 1040, 1930 * 4}, out.data(), w, h, stride));
    // The bilinear scaler weighs neighbours in 1/128 steps and loses up to 1 % on a flat area.
    EXPECT_NEAR(out[(500 * static_cast<size_t>(w) + 962) * 4], 10, 2);   // scaled: already right part
    EXPECT_NEAR(out[(500 * static_cast<size_t>(w) + 957) * 4], 200, 2);  // still left part

    // Smaller frames sit at the top left with zeros around them.
    auto small = Pattern(100, 50, 400, 3);
    // Filling with 0xEE first shows that the zeros around the small frame are written by the copy
    // and are not left over from the allocation.
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_TRUE(sharing::CopyOrScaleFrame(FrameView{small.data(), 100, 50, 400}, out.data(), 200, 100, 800));
    // Row 49 is the last frame row: its first 400 bytes equal the source row, and byte 400, just
    // right of it, is zero.
    EXPECT_EQ(0, std::memcmp(&out[49 * 800], &small[49 * 400], 400));
    EXPECT_EQ(out[49 * 800 + 400], 0);
    // The last byte of the last output row lies below and to the right of the frame.
    EXPECT_EQ(out[99 * 800 + 799], 0);
}

// Peak signal-to-noise ratio over the colour bytes only, skipping every fourth (alpha) byte,
// across the shorter of the two buffers; identical inputs report 99 instead of dividing by zero.
double ColourPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double squares = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = static_cast<double>(a[i]) - b[i];
        squares += d * d;
        ++count;
    }
    return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * count / squares);
}

// The scaler against ImageMagick's Lanczos resize of the same picture (text, a gradient and a
// photo-like area side by side): a 1080p screen to the
// 720p presentation size and to a thumbnail. A scaler that skips source pixels (nearest
// neighbour: 22 and 17 dB; bilinear at the thumbnail's ratio: 18 dB) stays far below the bound;
// stb's Mitchell filter, used before, reached 32 and 30 dB. Flat areas keep their colour.
TEST(ScaleBgra, MatchesAnIndependentResize) {
    const int32_t sw = 1920, sh = 1080;
    const std::vector<uint8_t> picture = videotest::MixedScreen(sw, sh);
    // ImageMagick reads this raw picture from its standard input as 8-bit bgra at 1920×1080; the
    // trailing "!" in the geometry forces the exact target size.
    const std::string input(picture.begin(), picture.end());
    const std::pair<int32_t, int32_t> targets[] = {{1280, 720}, {352, 198}};
    for (auto [w, h] : targets) {
        std::vector<uint8_t> ours(static_cast<size_t>(w) * h * 4);
        // Unpadded source pitch; both targets keep the 16:9 ratio of the source.
        ASSERT_TRUE(ScreenCapture::ScaleBgra(sw, sh, sw * 4, picture.data(), w, h, w * 4, ours.data()));
        int status = -1;
        const std::string reference = testsupport::RunCommand(
            "convert -size 1920x1080 -depth 8 bgra:- -filter Lanczos -resize " + std::to_string(w) +
                "x" + std::to_string(h) + "! -depth 8 bgra:-",
            input, &status);
        // A non-zero status means the convert run failed, and no comparison is attempted.
        ASSERT_EQ(status, 0);
        // Equal sizes confirm that the reference came back as raw bgra of the same dimensions.
        ASSERT_EQ(reference.size(), ours.size());
        EXPECT_GE(ColourPsnr(ours, std::vector<uint8_t>(reference.begin(), reference.end())), 27.0)
            << w << "x" << h;
    }
    // One colour stays that colour, within the scalers' rounding down: 1 level on the area
    // path, 1 % on the bilinear one.
    std::vector<uint8_t> flat(static_cast<size_t>(sw) * sh * 4);
    // Every pixel is opaque with blue 10, green 100 and red 200.
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 10;
        flat[i + 1] = 100;
        flat[i + 2] = 200;
        flat[i + 3] = 255;
    }
    std::vector<uint8_t> thumb(352 * 198 * 4);
    ASSERT_TRUE(ScreenCapture::ScaleBgra(sw, sh, sw * 4, flat.data(), 352, 198, 352 * 4, thumb.data()));
    // First, middle and last pixel of the thumbnail; thumb.size()/2 is a multiple of 4, so each i
    // starts a pixel.
    for (size_t i : {size_t{0}, thumb.size() / 2, thumb.size() - 4}) {
        EXPECT_NEAR(thumb[i], 10, 1) << i;
        EXPECT_NEAR(thumb[i + 1], 100, 1) << i;
        EXPECT_NEAR(thumb[i + 2], 200, 1) << i;
        EXPECT_NEAR(thumb[i + 3], 255, 1) << i;
    }
    std::vector<uint8_t> big(1280 * 720 * 4);
    ASSERT_TRUE(ScreenCapture::ScaleBgra(sw, sh, sw * 4, flat.data(), 1280, 720, 1280 * 4, big.data()));
    // Offset 2 from the middle pixel is its red byte; the looser bound of 2 covers 1 % of 200.
    EXPECT_NEAR(big[big.size() / 2 + 2], 200, 2);
}

TEST(CopyOrScale, TinyFramesAreScaled) {
    // Eight pixels wide (pitch 32) or eight rows: scaled even into a larger frame.
    auto narrow = Pattern(8, 40, 32, 1);
    // A 64-pixel-wide output with stride 256, all zero, so any pixel left unfilled keeps alpha 0.
    std::vector<uint8_t> out(64 * 4 * 40, 0);
    ASSERT_TRUE(sharing::CopyOrScaleFrame(FrameView{narrow.data(), 8, 40, 32}, out.data(), 64, 40, 256));
    // Pattern pixels carry a non-zero alpha byte, so a non-zero alpha near the right edge shows
    // the eight-pixel source was stretched rather than copied to the top left.
    EXPECT_NE(out[(10 * 64 + 60) * 4 + 3], 0);  // filled to the right edge
    auto flat = Pattern(40, 8, 160, 1);
    std::vector<uint8_t> out2(40 * 4 * 64, 0);
    ASSERT_TRUE(sharing::CopyOrScaleFrame(FrameView{flat.data(), 40, 8, 160}, out2.data(), 40, 64, 160));
    // The same check vertically: row 60 of 64 lies far below the eight source rows.
    EXPECT_NE(out2[(60 * 40 + 10) * 4 + 3], 0);  // filled to the bottom
}

TEST_F(ScreenCaptureTest, StartResults) {
    // Handle 0 and an unknown handle both count as no window, before capture support is consulted.
    EXPECT_EQ(ScreenCapture::Start(0, 640, 480), sharing::kCaptureNoWindow);
    EXPECT_EQ(ScreenCapture::Start(0x777, 640, 480), sharing::kCaptureNoWindow);
    m_system.AddWindow(0x100, Window(Rect{0, 0, 640, 480}));
    m_system.SetCaptureSupported(false);
    // Capture support is only checked once the window exists.
    EXPECT_EQ(ScreenCapture::Start(0x100, 640, 480), sharing::kCaptureUnsupported);
    m_system.SetCaptureSupported(true);
    m_system.SetMonitors({}, false);
    // With capture supported but no monitors, the desktop gives nothing to capture.
    EXPECT_EQ(ScreenCapture::Start(m_system.DesktopWindow(), 640, 480), sharing::kCaptureNoItem);
    int32_t w = -1, h = -1;
    // After the failed starts there is no session, so FrameSize returns 0 and zeroes the width.
    EXPECT_EQ(ScreenCapture::FrameSize(w, h), 0);
    EXPECT_EQ(w, 0);
}

TEST_F(ScreenCaptureTest, WindowFrameAtItsOwnSizeIsExact) {
    // The window sits at 30,40, but its script delivers exactly the requested 640×480, so no
    // scaling applies.
    m_system.AddWindow(0x100, Window(Rect{30, 40, 670, 520}));
    m_system.SetFrameScript(0x100, Deliver(640, 480, 5));
    ASSERT_EQ(ScreenCapture::Start(0x100, 640, 480), 0);
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    // FetchFrame returns the frame's byte count; the first argument is the caller's tick in
    // milliseconds.
    ASSERT_EQ(ScreenCapture::FetchFrame(66, 640, 480, buffer, stride, size), 640 * 480 * 4);
    EXPECT_EQ(stride, 640 * 4);
    EXPECT_EQ(size, 640 * 480 * 4);
    // Exactly the frame's bytes: the sender keeps a buffer of this size from tick to tick.
    EXPECT_EQ(buffer.size(), static_cast<size_t>(size));
    // The expected bytes come from the same pattern and seed, so any crop, scale or channel change
    // shows up.
    EXPECT_EQ(0, std::memcmp(buffer.data(), Pattern(640, 480, 2560, 5).data(), static_cast<size_t>(size)));
    const uint8_t* data = buffer.data();
    ASSERT_EQ(ScreenCapture::FetchFrame(66, 640, 480, buffer, stride, size), 640 * 480 * 4);
    // An unchanged size keeps the vector's storage, so the data pointer must not move between
    // fetches.
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(buffer.size(), static_cast<size_t>(size));
    // The same frame again until a newer one arrives; a smaller request gets it scaled.
    ASSERT_EQ(ScreenCapture::FetchFrame(66, 320, 240, buffer, stride, size), 320 * 240 * 4);
    EXPECT_EQ(stride, 320 * 4);
    // The buffer shrinks to the scaled frame instead of keeping the earlier 640×480 allocation.
    EXPECT_EQ(buffer.size(), 320u * 240u * 4u);
}

TEST_F(ScreenCaptureTest, FrameSizeRoundsTheLiveContentUpToEven) {
    m_system.AddWindow(0x100, Window(Rect{0, 0, 1001, 701}));
    m_system.SetFrameScript(0x100, Deliver(1001, 701, 1));
    ASSERT_EQ(ScreenCapture::Start(0x100, 1280, 720), 0);
    int32_t w = 0, h = 0;
    // 1001×701 rounds up to 1002×702; the return value is the stride, 1002 × 4 bytes.
    EXPECT_EQ(ScreenCapture::FrameSize(w, h), 1002 * 4);
    EXPECT_EQ(w, 1002);
    EXPECT_EQ(h, 702);
}

TEST_F(ScreenCaptureTest, DesktopCapturesTheFirstMonitorAndChildrenTheirTopLevel) {
    m_system.SetMonitors({{1, "left", Rect{0, 0, 320, 200}}, {2, "right", Rect{320, 0, 640, 200}}});
    // Each monitor delivers a pattern with its own seed, so the compared bytes show which monitor
    // was captured.
    m_system.SetFrameScript(1, Deliver(320, 200, 11));
    m_system.SetFrameScript(2, Deliver(320, 200, 22));
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    ASSERT_EQ(ScreenCapture::Start(m_system.DesktopWindow(), 320, 200), 0);
    ASSERT_GT(ScreenCapture::FetchFrame(66, 320, 200, buffer, stride, size), 0);
    // Seed 11 matches monitor 1, the first one in the list.
    EXPECT_EQ(0, std::memcmp(buffer.data(), Pattern(320, 200, 1280, 11).data(), static_cast<size_t>(size)));

    m_system.AddWindow(0x100, Window(Rect{0, 0, 400, 300}));
    m_system.AddWindow(0x101, Window(Rect{10, 10, 100, 100}, 0x100));
    // Only the top-level window has a script, so the child's capture can only succeed through its
    // parent.
    m_system.SetFrameScript(0x100, Deliver(400, 300, 33));
    ASSERT_EQ(ScreenCapture::Start(0x101, 400, 300), 0);
    ASSERT_GT(ScreenCapture::FetchFrame(66, 400, 300, buffer, stride, size), 0);
    // The frame is the parent's full 400×300, not the child's 90×90 area.
    EXPECT_EQ(0, std::memcmp(buffer.data(), Pattern(400, 300, 1600, 33).data(), static_cast<size_t>(size)));
}

TEST_F(ScreenCaptureTest, StartingAgainEndsTheRunningSession) {
    m_system.AddWindow(0x100, Window(Rect{0, 0, 400, 300}));
    m_system.AddWindow(0x200, Window(Rect{0, 0, 500, 300}));
    m_system.SetFrameScript(0x100, Deliver(400, 300, 1));
    m_system.SetFrameScript(0x200, Deliver(500, 300, 2));
    ASSERT_EQ(ScreenCapture::Start(0x100, 400, 300), 0);
    ASSERT_EQ(ScreenCapture::Start(0x200, 500, 300), 0);
    // The second Start closed the first window's source before opening its own.
    EXPECT_EQ(m_system.OpenSources(), 1);
    int32_t w = 0, h = 0;
    ScreenCapture::FrameSize(w, h);
    EXPECT_EQ(w, 500);
    ScreenCapture::Stop();
    EXPECT_EQ(m_system.OpenSources(), 0);
}

TEST_F(ScreenCaptureTest, PacingFollowsTheCallersTick) {
    // A 66 ms tick on a 60 Hz display: pacing 49 ms; a handler that took 2 ms sleeps 40.
    platform::ScopedFakeClock clock;
    m_system.SetRefreshRate(60);
    m_system.AddWindow(0x100, Window(Rect{0, 0, 64, 64}));
    std::atomic<bool> paced{false};
    auto base = Deliver(64, 64, 1);
    // Once paced is set, each delivery advances the clock by 2 ms, which the worker counts as time
    // spent in the handler.
    m_system.SetFrameScript(0x100, [&](std::vector<uint8_t>& p, int32_t& w, int32_t& h, int32_t& pitch) {
        if (paced) clock.AdvanceMs(2);
        return base(p, w, h, pitch);
    });
    ASSERT_EQ(ScreenCapture::Start(0x100, 64, 64), 0);
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    // This fetch runs before paced is set, so the deliveries behind it advance no time.
    ScreenCapture::FetchFrame(66, 64, 64, buffer, stride, size);
    paced = true;
    // The worker runs on its own thread; this polls for about two seconds of real time until its
    // last sleep reads 40 (49 − 2 − 7).
    for (int i = 0; i < 2000 && ScreenCapture::LastPacingSleepMs() != 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ScreenCapture::LastPacingSleepMs(), 40);
    ScreenCapture::Stop();
}

TEST_F(ScreenCaptureTest, FallbackAfterEightMissesDrawsTheCursorOpaque) {
    // The framebuffer is grey with alpha 0; the window covers 100..2200 on a 1920 desktop.
    std::vector<uint8_t> screen(1920u * 1080u * 4u);
    // Grey colour bytes with alpha 0, so the later check for alpha 255 shows the grab makes every
    // pixel opaque.
    for (size_t i = 0; i < screen.size(); i += 4) { screen[i] = screen[i + 1] = screen[i + 2] = 0x40; screen[i + 3] = 0; }
    m_system.SetFramebuffer(1920, 1080, screen);
    m_system.AddWindow(0x100, Window(Rect{100, 50, 2200, 650}));
    platform::CursorImage cursor;
    cursor.x = 300;  // 200 pixels into the source
    cursor.y = 150;  // 100 rows into the source
    cursor.hotX = cursor.hotY = 1;
    cursor.width = cursor.height = 4;
    // Sixteen ARGB words fill the 4×4 cursor.
    cursor.argb.assign(16, 0xFFFF0000u);  // opaque red
    m_system.SetCursor(&cursor);

    // No frame script is set for 0x100, so each CaptureFrame here is a miss.
    ASSERT_EQ(ScreenCapture::Start(0x100, 960, 300), 0);  // the window delivers nothing
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    Rect source, destination{0, 0, 960, 300};
    // The first seven misses return false and grab nothing from the screen.
    for (int i = 1; i < 8; ++i) {
        EXPECT_FALSE(ScreenCapture::CaptureFrame(0x100, source, destination, buffer, stride, size, 66)) << i;
        EXPECT_EQ(m_system.GrabCalls(), 0);
    }
    // The eighth miss falls back to grabbing the framebuffer.
    ASSERT_TRUE(ScreenCapture::CaptureFrame(0x100, source, destination, buffer, stride, size, 66));
    // The source keeps the window's left edge and is 1920 wide: 100 + 1920 = 2020.
    EXPECT_EQ(source, (Rect{100, 50, 2020, 650}));  // cut to the desktop's width
    EXPECT_EQ(stride, 960 * 4);
    // 1920×600 scaled into 960×300 gives the factor 0.5 used for the cursor below.
    EXPECT_EQ(size, 960 * 300 * 4);
    ASSERT_GE(buffer.size(), static_cast<size_t>(size));
    for (int32_t i = 3; i < size; i += 4) ASSERT_EQ(buffer[static_cast<size_t>(i)], 255) << i;
    // Factor 0.5: the cursor lands at (200 - 1) * 0.5, (100 - 1) * 0.5 = 99, 49, 2 × 2 pixels.
    auto pixel = [&](int x, int y) { return &buffer[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4]; };
    // Byte 2 is red in BGRA: the cursor pixel is full red with blue 0.
    EXPECT_EQ(pixel(100, 50)[2], 0xFF);
    EXPECT_EQ(pixel(100, 50)[0], 0x00);
    // Far from the cursor the grey framebuffer shows through.
    EXPECT_EQ(pixel(400, 200)[2], 0x40);
    // Every further miss grabs again; a delivered frame resets the count.
    EXPECT_TRUE(ScreenCapture::CaptureFrame(0x100, source, destination, buffer, stride, size, 66));
    // The ninth call is another miss and takes the second grab, so misses are not reset by a grab.
    EXPECT_EQ(m_system.GrabCalls(), 2);
    // From here the window delivers frames; the worker picks them up on its own thread, so
    // FetchFrame is polled until it returns bytes.
    m_system.SetFrameScript(0x100, Deliver(2100, 600, 3));
    for (int i = 0; i < 3000 && ScreenCapture::FetchFrame(66, 960, 300, buffer, stride, size) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ScreenCapture::CaptureFrame(0x100, source, destination, buffer, stride, size, 66));
    // Removing the script stops deliveries before the session is ended.
    m_system.SetFrameScript(0x100, nullptr);
    ScreenCapture::StopSession();
    // Without a session CaptureFrame returns false.
    EXPECT_FALSE(ScreenCapture::CaptureFrame(0x100, source, destination, buffer, stride, size, 66));
}

TEST_F(ScreenCaptureTest, VanishedWindowEndsTheSessionWithAnError) {
    m_system.AddWindow(0x100, Window(Rect{0, 0, 400, 300}));
    m_system.SetFrameScript(0x100, Deliver(400, 300, 1));
    ASSERT_EQ(ScreenCapture::Start(0x100, 400, 300), 0);
    EXPECT_EQ(ScreenCapture::LastError(), 0);
    m_system.RemoveWindow(0x100);
    // The worker notices the missing window on its own thread; this polls for about three seconds.
    for (int i = 0; i < 3000 && ScreenCapture::LastError() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ScreenCapture::LastError(), sharing::kCaptureVanished);
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0, w = 0, h = 0;
    // Once the window has vanished, fetching and size queries both report nothing.
    EXPECT_EQ(ScreenCapture::FetchFrame(66, 400, 300, buffer, stride, size), 0);
    EXPECT_EQ(ScreenCapture::FrameSize(w, h), 0);
    ScreenCapture::Stop();
    // Stop leaves the error readable.
    EXPECT_EQ(ScreenCapture::LastError(), sharing::kCaptureVanished);
    EXPECT_EQ(m_system.OpenSources(), 0);
    EXPECT_EQ(ScreenCapture::Start(0x100, 400, 300), sharing::kCaptureNoWindow);
    // The new Start clears the earlier error even though it fails with no window.
    EXPECT_EQ(ScreenCapture::LastError(), 0);
}

TEST_F(ScreenCaptureTest, StopWaitsForTheWorker) {
    // The frame source is slow: Stop returns only after the worker left it.
    m_system.AddWindow(0x100, Window(Rect{0, 0, 400, 300}));
    // Set while the worker is inside the script and cleared on its way out.
    std::atomic<bool> inside{false};
    auto base = Deliver(400, 300, 1);
    m_system.SetFrameScript(0x100, [&](std::vector<uint8_t>& p, int32_t& w, int32_t& h, int32_t& pitch) {
        inside = true;
        // 20 ms inside the script makes it likely that Stop is called while the worker is there.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        GrabResult r = base(p, w, h, pitch);
        inside = false;
        return r;
    });
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(ScreenCapture::Start(0x100, 400, 300), 0);
        ScreenCapture::Stop();
        // False only if Stop waited for the worker to leave the script.
        EXPECT_FALSE(inside);
        EXPECT_EQ(m_system.OpenSources(), 0);
    }
}

TEST_F(ScreenCaptureTest, StartStopShutdownHundredTimesWithFramesFlowing) {
    m_system.AddWindow(0x100, Window(Rect{0, 0, 320, 240}));
    std::atomic<int> calls{0};
    m_system.SetFrameScript(0x100, Deliver(320, 240, 9, &calls));
    std::vector<uint8_t> buffer;
    int32_t stride = 0, size = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ScreenCapture::Start(0x100, 320, 240), 0);
        // Each round must receive the full 320×240 frame before it is torn down.
        ASSERT_EQ(ScreenCapture::FetchFrame(40, 320, 240, buffer, stride, size), 320 * 240 * 4);
        // Every third round ends with Shutdown instead of Stop, so both teardown paths must leave
        // the engine ready for the next Start.
        if (i % 3 == 0) ScreenCapture::Shutdown();
        else ScreenCapture::Stop();
    }
    // At least one delivery per round.
    EXPECT_GE(calls.load(), 100);
    EXPECT_EQ(m_system.OpenSources(), 0);
}

}  // namespace
