// Screen sharing end to end on a private X server: a window of class "Dorq" showing a colour
// pattern is chosen automatically, captured by the real capture engine, encoded, cut into
// pieces, passed through the voice client's dispatch (joined, with the presenter in its user
// table) to the process's receivers, decoded and stored in the decoded-frame store for both
// renderer byte orders. The stored picture is compared with the pattern, with the sender's own
// preview, and with what Debian's dav1d program makes of the same stream.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "state/FrameStore.h"
#include "platform/DebugOutput.h"
#include "platform/WindowSystem.h"
#include "tests/support/TestSupport.h"
#include "tests/video_process/VideoTestKit.h"
#include "tests/video_process/XvfbKit.h"
#include "tests/voice/VoiceClientFixture.h"
#include "video_process/ShareCapture.h"
#include "video_process/VideoProcess.h"
#include "video_process/VideoSender.h"
#include "video_process/VideoWorld.h"
#include "voice/VoiceClient.h"

namespace {

constexpr int kWidth = 640, kHeight = 360;
constexpr int32_t kPresenter = voicetest::kBob;

// The world link between sender and receivers: every piece goes to the voice client's dispatch
// as the relay would deliver it, and whole frames are kept for an IVF file. The test clock
// moves on by a frame period after each frame. Called by the capture thread alone.
class PieceRelay : public video::VideoSendLink {
public:
    explicit PieceRelay(platform::FakeClock& clock) : m_clock(clock) {}
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> partial;
    int refused = 0;

    bool VoipcastReady() override { return true; }
    int32_t RelayBacklog() override { return 0; }
    int32_t SendVoipData(const std::array<const uint8_t*, 4>& parts,
                         const std::array<int32_t, 4>& lengths) override {
        for (int i = 0; i < 4; ++i) {
            if (!parts[i]) continue;
            video::VideoPacketHeader h;
            if (!video::ReadVideoPacketHeader(parts[i], lengths[i], &h)) continue;
            const size_t piece = static_cast<size_t>(lengths[i]) - 28;
            partial.insert(partial.end(), parts[i] + 28, parts[i] + lengths[i]);
            if (VoiceClient::Dispatch(parts[i], static_cast<size_t>(lengths[i])) != 0) ++refused;
            if ((h.code & 0xFF) == 0x41 || piece < video::VIDEO_PIECE_MAX) {
                frames.push_back(std::move(partial));
                partial.clear();
                m_clock.AdvanceMs(67);
            }
        }
        return 0;
    }

private:
    platform::FakeClock& m_clock;
};

// The newest frame of a session in the decoded-frame store, taken out of it.
bool TakeStored(int32_t session, std::vector<uint8_t>* pixels) {
    bool found = false;
    DrainDecodedFrames([&](const DecodedFrame& frame) {
        if (frame.id != session || frame.width != kWidth || frame.height != kHeight)
            return false;
        *pixels = frame.pixels;
        found = true;
        return true;
    });
    return found;
}

class PreviewHost : public video::SenderHost {
public:
    explicit PreviewHost(int kind) : m_kind(kind) {}
    std::mutex mutex;
    std::vector<uint8_t> last;
    int previews = 0;
    int32_t RoomDimension() override { return 1280; }
    int32_t RoomFps() override { return 15; }
    int32_t VoiceSessionId() override { return kPresenter; }
    int32_t VoiceChannel() override { return 3; }
    void MarkVoiceSend(uint64_t) override {}
    int BackendKind() override { return m_kind; }
    int32_t OwnSessionId() override { return 1; }
    void StoreFrame(int32_t, int32_t w, int32_t h, const uint8_t* pixels) override {
        std::lock_guard lock(mutex);
        last.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
        ++previews;
    }

private:
    int m_kind;
};

void SavePng(const std::string& name, const std::vector<uint8_t>& pixels, int kind) {
    std::vector<uint8_t> rgba = pixels;
    if (kind == video::kBackendBgra)
        for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    stbi_write_png((videotest::ArtifactDir() + "/" + name).c_str(), kWidth, kHeight, 4, rgba.data(),
                   kWidth * 4);
}

class ShareOnXvfb : public voicetest::VoiceClientTest, public testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        VoiceClientTest::SetUp();
        Join();
        SetAppPresenceCheck([] { return true; });
        video::InstallVideoReceivers();
    }
    void TearDown() override {
        video::InstallVideoReceivers(false);
        video::DropAllReceivers();
        video::SetRendererKind(0);
        SetAppPresenceCheck(nullptr);
        DrainDecodedFrames(nullptr);
        VoiceClientTest::TearDown();
    }
    static void SetUpTestSuite() {
        s_x = new videotest::Xvfb(1600, 900);
        if (!s_x->Ok()) return;
        s_window = s_x->ShowPicture(100, 80, kWidth, kHeight, videotest::CapturePattern(kWidth, kHeight, 0),
                                    "Dorq", "Dorq pattern");
        s_system = platform::CreateX11WindowSystem(s_x->Name()).release();
        platform::SetWindowSystem(s_system);
    }
    static void TearDownTestSuite() {
        platform::SetWindowSystem(nullptr);
        delete s_system;
        delete s_x;
    }
    static videotest::Xvfb* s_x;
    static platform::WindowSystem* s_system;
    static Window s_window;
};
videotest::Xvfb* ShareOnXvfb::s_x = nullptr;
platform::WindowSystem* ShareOnXvfb::s_system = nullptr;
Window ShareOnXvfb::s_window = 0;

TEST_P(ShareOnXvfb, ReceiverShowsTheWindowAsTheSenderPreviewsIt) {
    ASSERT_TRUE(s_x->Ok()) << "no Xvfb";
    ASSERT_NE(s_system, nullptr);
    const int kind = GetParam();
    const auto pattern = videotest::CapturePattern(kWidth, kHeight, 0);

    video::SetRendererKind(kind);
    PieceRelay relay(clock);
    PreviewHost host(kind);
    video::ShareCapture capture;
    video::VideoSender sender(relay, capture, host);
    ASSERT_EQ(sender.Start(video::CAPTURE_MODE_PRESENTATION, 0, 1920, 1080), 0);
    std::vector<uint8_t> received;
    int seen = 0;
    for (int i = 0; i < 6000 && seen < 10; ++i) {
        if (TakeStored(kPresenter, &received)) ++seen;
        platform::SleepMs(5);
    }
    sender.Stop();
    EXPECT_EQ(sender.SharedWindow(), static_cast<video::WindowId>(s_window));
    EXPECT_EQ(sender.Modes()[1].fps, 15);
    EXPECT_EQ(relay.refused, 0);
    ASSERT_GE(relay.frames.size(), 10u);
    ASSERT_EQ(video::ProcessReceivers().Count(), 1u);
    EXPECT_EQ(video::ProcessReceivers().Find(kPresenter)->Name(), "Bob");

    // Once the last frame is decoded the stored picture is the sender's preview, bit for bit.
    std::vector<uint8_t> preview;
    {
        std::lock_guard lock(host.mutex);
        preview = host.last;
    }
    ASSERT_FALSE(preview.empty());
    for (int i = 0; i < 4000 && received != preview; ++i) {
        TakeStored(kPresenter, &received);
        platform::SleepMs(5);
    }
    ASSERT_EQ(received.size(), preview.size());
    EXPECT_TRUE(received == preview);
    SavePng("share_received_kind" + std::to_string(kind) + ".png", received, kind);

    // Close to the window's pattern, and red stays red.
    const int bgra[3] = {0, 1, 2}, rgba[3] = {2, 1, 0};
    const double psnr = videotest::Psnr(pattern.data(), bgra, received.data(),
                                        kind == video::kBackendBgra ? bgra : rgba, kWidth * kHeight);
    EXPECT_GE(psnr, 30.0);
    RecordProperty("psnr", std::to_string(psnr));
    const int red = kind == video::kBackendBgra ? 2 : 0, blue = 2 - red;
    EXPECT_GT(videotest::MeanChannel(received.data(), kWidth, 40, 40, 120, 120, red), 170);
    EXPECT_LT(videotest::MeanChannel(received.data(), kWidth, 40, 40, 120, 120, blue), 70);

    // The reassembled stream decodes with the dav1d program to the same last picture.
    const std::string base = videotest::ArtifactDir() + "/share_kind" + std::to_string(kind);
    {
        videotest::IvfWriter ivf(base + ".ivf", kWidth, kHeight, 15);
        for (const auto& frame : relay.frames) ivf.Frame(frame.data(), frame.size());
    }
    int status = -1;
    testsupport::RunCommand("dav1d -q -i '" + base + ".ivf' -o '" + base + ".yuv'", "", &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(base + ".yuv", std::ios::binary);
    const std::vector<uint8_t> yuv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
    ASSERT_EQ(yuv.size(), frameBytes * relay.frames.size());
    const uint8_t* y = yuv.data() + yuv.size() - frameBytes;
    const uint8_t* u = y + kWidth * kHeight;
    const uint8_t* v = u + kWidth * kHeight / 4;
    std::vector<uint8_t> theirs(static_cast<size_t>(kWidth) * kHeight * 4);
    ASSERT_TRUE(video::I420ToRenderer(y, kWidth, u, v, kWidth / 2, kWidth, kHeight, kind, theirs.data()));
    EXPECT_TRUE(theirs == received);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ShareOnXvfb, testing::Values(video::kBackendRgba, video::kBackendBgra));

}  // namespace
