// The sender's ticks against a fake window system and capture engine, a recording world link
// and a recording host, on a test clock: the automatic choice, restarts on a change of window
// or size, the pause while a chosen window is unfit, a closed chosen window giving way to the
// automatic choice, the retry of a failed restart, the relay backlog, key frames, capture at
// the content size, the capture buffer kept across ticks by the real capture engine, and the
// thread's start and stop.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "tests/support/platform/ClockFake.h"
#include "platform/DebugOutput.h"
#include "tests/video_process/VideoTestKit.h"
#include "tests/support/TestSupport.h"
#include "tests/support/platform/WindowSystemFake.h"
#include "video_process/ShareCapture.h"
#include "video_process/VideoSender.h"

namespace {

using video::ScreenRect;
using video::WindowId;
constexpr WindowId kDesktop = 1;
constexpr uint32_t KEY = 0x1000;

class FakeCapture : public video::CaptureBackend {
public:
    struct Win {
        std::string className;
        ScreenRect rect;  // frame rectangle; the shared area is the same here
        bool unfit = false;
        bool listed = true;
    };
    std::mutex mutex;
    std::map<WindowId, Win> windows;
    ScreenRect desktop{0, 0, 1920, 1080};
    bool desktopReadable = true;
    int32_t contentWidth = 0, contentHeight = 0;
    std::vector<std::tuple<WindowId, int32_t, int32_t>> starts;
    std::vector<std::pair<int32_t, int32_t>> captures;
    int stops = 0, shutdowns = 0, frame = 0;

    std::vector<Window> ListWindows() override {
        std::lock_guard lock(mutex);
        std::vector<Window> out;
        for (auto& [id, w] : windows)
            if (w.listed) out.push_back({id, w.className});
        return out;
    }
    WindowId Desktop() override { return kDesktop; }
    bool Exists(WindowId id) override {
        std::lock_guard lock(mutex);
        return id == kDesktop || windows.count(id) != 0;
    }
    bool IsUnfit(WindowId id) override {
        std::lock_guard lock(mutex);
        if (id == kDesktop) return false;
        auto it = windows.find(id);
        return it == windows.end() || it->second.unfit;
    }
    bool ShareRect(WindowId id, ScreenRect* rect) override { return WindowRect(id, rect); }
    bool WindowRect(WindowId id, ScreenRect* rect) override {
        std::lock_guard lock(mutex);
        if (id == kDesktop) {
            *rect = desktop;
            return desktopReadable;
        }
        auto it = windows.find(id);
        if (it == windows.end()) return false;
        *rect = it->second.rect;
        return true;
    }
    int Start(WindowId id, int32_t w, int32_t h) override {
        std::lock_guard lock(mutex);
        starts.emplace_back(id, w, h);
        return 0;
    }
    bool FrameSize(int32_t* w, int32_t* h) override {
        std::lock_guard lock(mutex);
        *w = contentWidth;
        *h = contentHeight;
        return contentWidth > 0;
    }
    bool CaptureFrame(WindowId, ScreenRect*, int32_t w, int32_t h, std::vector<uint8_t>& buffer,
                      int32_t* stride, int32_t) override {
        std::lock_guard lock(mutex);
        buffer = videotest::CapturePattern(w, h, frame++);
        *stride = w * 4;
        captures.emplace_back(w, h);
        return true;
    }
    void Stop() override {
        std::lock_guard lock(mutex);
        ++stops;
    }
    void Shutdown() override {
        std::lock_guard lock(mutex);
        ++shutdowns;
    }
    std::tuple<WindowId, int32_t, int32_t> LastStart() {
        std::lock_guard lock(mutex);
        return starts.empty() ? std::tuple<WindowId, int32_t, int32_t>{} : starts.back();
    }
    size_t StartCount() {
        std::lock_guard lock(mutex);
        return starts.size();
    }
};

class FakeSenderHost : public video::SenderHost {
public:
    std::atomic<int32_t> dimension{1280}, fps{15}, sessionId{77}, channel{5};
    std::atomic<uint64_t> lastVoiceSend{0};
    std::mutex mutex;
    std::vector<std::tuple<int32_t, int32_t, int32_t>> stored;

    int32_t RoomDimension() override { return dimension; }
    int32_t RoomFps() override { return fps; }
    int32_t VoiceSessionId() override { return sessionId; }
    int32_t VoiceChannel() override { return channel; }
    void MarkVoiceSend(uint64_t ms) override { lastVoiceSend = ms; }
    int BackendKind() override { return video::kBackendRgba; }
    int32_t OwnSessionId() override { return 4242; }
    void StoreFrame(int32_t id, int32_t w, int32_t h, const uint8_t*) override {
        std::lock_guard lock(mutex);
        stored.emplace_back(id, w, h);
    }
};

uint32_t CodeOf(const videotest::RecordingLink::Call& call) {
    const auto& b = call.parts[0];
    return b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t(b[7]) << 24);
}

class SenderTicks : public testing::Test {
protected:
    void SetUp() override {
        capture.windows[10] = {"Other", {0, 0, 640, 480}};
        capture.windows[20] = {"Dorq", {100, 50, 900, 650}};
        capture.windows[30] = {"Dorq", {200, 50, 1000, 650}};
    }
    // Starts as a capture thread would, on this thread.
    void Begin(int32_t mode, WindowId window) {
        sender.Prepare(mode, window, 1920, 1080);
        sender.ResetTickState();
        ASSERT_EQ(sender.InitEncoder(mode, window), 0);
    }
    int Tick(uint64_t advanceMs = 67) {
        clock.AdvanceMs(advanceMs);
        return sender.ProcessFrame();
    }
    platform::ScopedFakeClock clock{1000, 1700000000000ull};
    platform::DebugCapture quiet;
    FakeCapture capture;
    FakeSenderHost host;
    videotest::RecordingLink link;
    video::VideoSender sender{link, capture, host, 2};
};

TEST_F(SenderTicks, AutomaticChoiceSharesTheLowestDorqAndFollowsChanges) {
    Begin(video::CAPTURE_MODE_PRESENTATION, 0);
    // The first tick restarts on the first "Dorq" window by handle, at its size.
    EXPECT_EQ(Tick(), 0);
    EXPECT_EQ(capture.LastStart(), std::make_tuple(WindowId{20}, 800, 600));
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(Tick(), 0);
    ASSERT_EQ(link.calls.size(), 1u);
    EXPECT_EQ(CodeOf(link.calls[0]), 0x10000000u | KEY | 0x41);
    EXPECT_EQ(sender.SharedWindow(), 20u);
    {
        std::lock_guard lock(host.mutex);
        ASSERT_EQ(host.stored.size(), 1u);
        EXPECT_EQ(host.stored[0], std::make_tuple(4242, 800, 600));
    }
    // The lower one turns unfit: the desktop is shared even though the other is fit.
    capture.windows[20].unfit = true;
    Tick(1001);
    EXPECT_EQ(capture.LastStart(), std::make_tuple(kDesktop, 1280, 720));
    // It is gone from the list: the other window of the same size is a new window.
    capture.windows[20].listed = false;
    Tick(1001);
    EXPECT_EQ(capture.LastStart(), std::make_tuple(WindowId{30}, 800, 600));
    const size_t starts = capture.StartCount();
    Tick();
    Tick();
    EXPECT_EQ(capture.StartCount(), starts);
    // One pixel more restarts encoder and capture.
    capture.windows[30].rect.right += 1;
    Tick();
    EXPECT_EQ(capture.StartCount(), starts + 1);
    EXPECT_EQ(capture.LastStart(), std::make_tuple(WindowId{30}, 800, 600));
}

TEST_F(SenderTicks, ChosenWindowThatTurnsUnfitPausesInsteadOfSharingTheScreen) {
    Begin(video::CAPTURE_MODE_THUMBNAIL, 10);
    Tick();
    EXPECT_EQ(capture.LastStart(), std::make_tuple(WindowId{10}, 352, 264));
    Tick();
    ASSERT_EQ(link.calls.size(), 1u);
    capture.windows[10].unfit = true;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Tick(400), 0);
    EXPECT_TRUE(sender.Paused());
    EXPECT_EQ(link.calls.size(), 1u);
    EXPECT_EQ(capture.StartCount(), 1u);
    capture.windows[10].unfit = false;
    Tick();
    EXPECT_FALSE(sender.Paused());
    EXPECT_EQ(link.calls.size(), 2u);
    EXPECT_EQ(capture.StartCount(), 1u);
}

TEST_F(SenderTicks, ClosedChosenWindowGivesWayToTheAutomaticChoice) {
    Begin(video::CAPTURE_MODE_THUMBNAIL, 10);
    Tick();
    Tick();
    ASSERT_EQ(link.calls.size(), 1u);
    {
        std::lock_guard lock(capture.mutex);
        capture.windows.erase(10);  // closed
    }
    Tick(1001);
    EXPECT_FALSE(sender.Paused());
    EXPECT_EQ(sender.ChosenWindow(), 0u);
    EXPECT_EQ(capture.LastStart(), std::make_tuple(WindowId{20}, 352, 264));  // the lower "Dorq"
    Tick();
    EXPECT_EQ(link.calls.size(), 2u);
    EXPECT_EQ(sender.SharedWindow(), 20u);

    // Closed before a capture thread starts: the encoder is set up for the automatic choice at
    // once instead of waiting for the window forever.
    sender.StopEncoder();
    sender.Prepare(video::CAPTURE_MODE_THUMBNAIL, 10, 1920, 1080);
    sender.ResetTickState();
    EXPECT_EQ(sender.InitEncoder(video::CAPTURE_MODE_THUMBNAIL, 10), 0);
    EXPECT_EQ(sender.ChosenWindow(), 0u);
    EXPECT_EQ(sender.CaptureWidth(), 352);  // the desktop's 1920 x 1080 as a thumbnail
    EXPECT_EQ(sender.CaptureHeight(), 196);
}

TEST_F(SenderTicks, ChosenWindowUnfitAtStartIsWaitedFor) {
    capture.windows[10].unfit = true;
    sender.ResetTickState();
    EXPECT_EQ(sender.InitEncoder(video::CAPTURE_MODE_THUMBNAIL, 10), video::VideoSender::kNotReady);
    EXPECT_FALSE(sender.EncoderReady());
    capture.windows[10].unfit = false;
    EXPECT_EQ(sender.InitEncoder(video::CAPTURE_MODE_THUMBNAIL, 10), 0);
}

TEST_F(SenderTicks, FailedRestartIsRetriedOnTheNextTick) {
    Begin(video::CAPTURE_MODE_PRESENTATION, 0);
    Tick();
    Tick();
    ASSERT_EQ(link.calls.size(), 1u);
    // The window grows while the desktop cannot be read: the restart fails.
    capture.windows[20].rect.right += 40;
    capture.desktopReadable = false;
    EXPECT_EQ(Tick(), video::VideoSender::kNotReady);
    EXPECT_FALSE(sender.EncoderReady());
    EXPECT_EQ(Tick(), video::VideoSender::kNotReady);
    capture.desktopReadable = true;
    EXPECT_EQ(Tick(), 0);
    EXPECT_TRUE(sender.EncoderReady());
    EXPECT_EQ(capture.LastStart(), std::make_tuple(WindowId{20}, 840, 600));
    Tick();
    EXPECT_EQ(link.calls.size(), 2u);
}

// The own preview, which is also what tandro-headless counts as sent, follows only frames that
// went out: not one the relay connection refused.
TEST_F(SenderTicks, OnlyFramesThatWentOutArePreviewed) {
    Begin(video::CAPTURE_MODE_THUMBNAIL, 0);
    Tick();  // the first tick restarts on the window
    Tick();
    link.refuseFrom = link.calls.size();
    Tick();
    link.refuseFrom = SIZE_MAX;
    Tick();
    EXPECT_EQ(link.calls.size(), 3u);
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.stored.size(), 2u);
}

TEST_F(SenderTicks, RelayDownResetsTheFrameCounter) {
    Begin(video::CAPTURE_MODE_THUMBNAIL, 0);
    Tick();
    Tick();
    Tick();
    EXPECT_EQ(sender.FrameCounter(), 2);
    link.ready = false;
    Tick();
    EXPECT_EQ(sender.FrameCounter(), 0);
    EXPECT_EQ(link.calls.size(), 2u);
    link.ready = true;
    Tick();
    EXPECT_EQ(sender.FrameCounter(), 1);
    EXPECT_EQ(link.calls.size(), 3u);
    // Pieces go to the negated channel from the own voice id.
    const auto& b = link.calls.back().parts[0];
    EXPECT_EQ(b[8] | (b[9] << 8), 77);
    EXPECT_EQ(static_cast<int32_t>(b[12] | (b[13] << 8) | (b[14] << 16) | (uint32_t(b[15]) << 24)), -5);
}

TEST_F(SenderTicks, BacklogLowersQualityAndKeyFramesComeOnTime) {
    Begin(video::CAPTURE_MODE_THUMBNAIL, 0);
    Tick();
    Tick();  // the first frame: a key frame
    ASSERT_EQ(link.calls.size(), 1u);
    EXPECT_TRUE(CodeOf(link.calls[0]) & KEY);
    link.backlog = 5;
    const int minQ[] = {43, 48, 53, 58};
    for (int q : minQ) {
        Tick();
        EXPECT_EQ(sender.Settings().minQuantizer, q);
        EXPECT_EQ(sender.Settings().targetKbps, 240);
    }
    EXPECT_EQ(sender.Settings().fps, 4);
    EXPECT_FALSE(CodeOf(link.calls.back()) & KEY);
    // The key-frame time comes under backlog: congestion rules pause, the key frame takes a
    // coarser minimum quantizer (58 + 8 is past 63, so 59).
    Tick(10000);
    EXPECT_TRUE(CodeOf(link.calls.back()) & KEY);
    EXPECT_EQ(sender.Settings().minQuantizer, 59);
    EXPECT_EQ(sender.Settings().maxQuantizer, 63);
    link.backlog = 0;
    Tick();
    EXPECT_EQ(sender.Settings().minQuantizer, 57);
    EXPECT_EQ(sender.Settings().targetKbps, 500);
}

TEST_F(SenderTicks, CapturesAtTheLiveContentSizeWithinTheEncodeSize) {
    capture.windows[20].rect = {0, 0, 1280, 720};
    Begin(video::CAPTURE_MODE_PRESENTATION, 20);
    Tick();
    capture.contentWidth = 1002;
    capture.contentHeight = 702;
    Tick();
    EXPECT_EQ(capture.captures.back(), std::make_pair(1002, 702));
    EXPECT_EQ(sender.Settings().width, 1002);
    EXPECT_EQ(sender.Settings().height, 702);
    // Larger content than the encoder is captured at the encode size.
    capture.contentWidth = 1300;
    Tick();
    EXPECT_EQ(capture.captures.back(), std::make_pair(1280, 720));
}

// The real capture engine over the in-memory window system: at a steady size every tick
// fills the same capture buffer (no new allocation, no clearing); a new content size gives it
// the new size. Ticks run on this thread; the engine's worker delivers frames in real time.
TEST(SenderOnTheCaptureEngine, CaptureBufferIsKeptWhileTheSizeStays) {
    platform::FakeWindowSystem system;
    platform::ScopedWindowSystem scope(&system);
    system.SetMonitors({{1, "screen", {0, 0, 1920, 1080}}});
    platform::FakeWindow dorq;
    dorq.attributes.visible = true;
    dorq.attributes.style = platform::kStyleCaption;
    dorq.attributes.window = {0, 0, 640, 480};
    dorq.attributes.client = {0, 0, 640, 480};
    dorq.className = "Dorq";
    dorq.title = "Slides";
    dorq.pid = 99;
    system.AddWindow(0x20, dorq);
    std::atomic<int32_t> contentWidth{640}, contentHeight{480};
    system.SetFrameScript(0x20, [&](std::vector<uint8_t>& pixels, int32_t& w, int32_t& h,
                                    int32_t& pitch) {
        w = contentWidth;
        h = contentHeight;
        pitch = w * 4;
        pixels = videotest::CapturePattern(w, h, 0);
        return platform::GrabResult::Frame;
    });

    platform::ScopedFakeClock clock{1000, 1700000000000ull};
    platform::DebugCapture quiet;
    video::ShareCapture capture;
    FakeSenderHost host;
    videotest::RecordingLink link;
    {
        video::VideoSender sender{link, capture, host, 2};
        sender.Prepare(video::CAPTURE_MODE_PRESENTATION, 0, 1920, 1080);
        sender.ResetTickState();
        ASSERT_EQ(sender.InitEncoder(video::CAPTURE_MODE_PRESENTATION, 0), 0);
        auto tick = [&] {
            clock.AdvanceMs(67);
            return sender.ProcessFrame();
        };
        ASSERT_EQ(tick(), 0);  // restarts on the window and starts the engine
        ASSERT_EQ(tick(), 0);
        ASSERT_EQ(link.calls.size(), 1u);
        const std::vector<uint8_t>& buffer = sender.CaptureBuffer();
        ASSERT_EQ(buffer.size(), 640u * 480u * 4u);
        const uint8_t* data = buffer.data();
        const size_t capacity = buffer.capacity();
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(tick(), 0);
            EXPECT_EQ(buffer.data(), data) << "tick " << i;
            EXPECT_EQ(buffer.capacity(), capacity) << "tick " << i;
            EXPECT_EQ(buffer.size(), 640u * 480u * 4u) << "tick " << i;
        }
        EXPECT_EQ(link.calls.size(), 5u);

        // The content shrinks inside the encode size: the buffer follows it.
        contentWidth = 600;
        contentHeight = 400;
        EXPECT_TRUE(testsupport::WaitFor([&] {
            tick();
            return buffer.size() == 600u * 400u * 4u;
        }));
        EXPECT_EQ(sender.Settings().width, 600);
        sender.StopEncoder();
    }
    capture.Stop();
    capture.Shutdown();
}

TEST(VideoSenderThread, StartsOnceSendsAndStops) {
    FakeCapture capture;
    capture.windows[20] = {"Dorq", {0, 0, 320, 240}};
    FakeSenderHost host;
    platform::DebugCapture quiet;
    struct Link : video::VideoSendLink {
        std::atomic<int> sends{0};
        bool VoipcastReady() override { return true; }
        int32_t RelayBacklog() override { return 0; }
        int32_t SendVoipData(const std::array<const uint8_t*, 4>&, const std::array<int32_t, 4>&) override {
            ++sends;
            return 0;
        }
    } link;
    video::VideoSender sender(link, capture, host, 2);
    EXPECT_EQ(sender.Start(video::CAPTURE_MODE_PRESENTATION, 0, 1920, 1080), 0);
    EXPECT_TRUE(sender.Running());
    // The capture thread may restart the encoder on the first frame's size; it comes back.
    EXPECT_TRUE(testsupport::WaitFor([&] { return sender.EncoderReady(); }));
    EXPECT_EQ(sender.Start(video::CAPTURE_MODE_PRESENTATION, 0, 1920, 1080), video::VideoSender::kBusy);
    // Row 1 follows the fitted 1280 x 720 and the room's 15 fps.
    EXPECT_EQ(sender.Modes()[1].minQuantizer, 25);
    EXPECT_EQ(sender.Modes()[1].targetKbps, 2260);
    for (int i = 0; i < 2000 && link.sends < 3; ++i) platform::SleepMs(5);
    EXPECT_GE(link.sends, 3);
    EXPECT_NE(host.lastVoiceSend, 0u);
    EXPECT_EQ(sender.Stop(), 0);
    EXPECT_FALSE(sender.Running());
    EXPECT_FALSE(sender.EncoderReady());
    EXPECT_EQ(capture.shutdowns, 1);
    // And again.
    EXPECT_EQ(sender.Start(video::CAPTURE_MODE_THUMBNAIL, 20, 320, 240), 0);
    EXPECT_EQ(sender.Stop(), 0);
}

}  // namespace
