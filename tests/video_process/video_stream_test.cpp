// Coded frames through the whole piece road: the encoder's output cut into pieces, the pieces
// read back from the recorded sends (empty ones left out, as the voice dispatch does), handed
// to the receivers, decoded on their threads and stored. Also hostile piece streams.
#include <gtest/gtest.h>

#include <random>

#include "platform/DebugOutput.h"
#include "tests/video_process/VideoTestKit.h"
#include "video_process/Av1Encoder.h"
#include "video_process/ColourConvert.h"
#include "video_process/VideoModes.h"
#include "video_process/VideoPacket.h"
#include "video_process/VideoReceiver.h"

namespace {

constexpr int32_t kPresenter = 31;

// Hands every recorded piece to the receivers the way the voice dispatch does. The number of
// pieces handed over.
int Deliver(videotest::RecordingLink& link, video::VideoReceivers& receivers) {
    int pieces = 0;
    for (const auto& call : link.calls)
        for (int slot = 0; slot < video::kVideoSendBuffers; ++slot) {
            if (!call.present[slot]) continue;
            const std::vector<uint8_t>& b = call.parts[slot];
            video::VideoPacketHeader h;
            EXPECT_TRUE(video::ReadVideoPacketHeader(b.data(), b.size(), &h));
            // A payload of 8 bytes or less counts as an empty piece. It is skipped without
            // reaching the receivers and is not counted, so the result is the number of pieces
            // actually handed over.
            if (h.payloadLength <= 8) continue;
            // The receivers get only what follows the 28-byte header, with timestamp, sender and
            // code taken from the parsed header; every delivered piece must be accepted with 0.
            EXPECT_EQ(receivers.OnMessage(h.timestamp, h.from, h.code, b.size() - 28, b.data() + 28), 0);
            ++pieces;
        }
    // Clearing the record makes the next call see only the next frame's sends, so the count
    // applies to one frame.
    link.calls.clear();
    return pieces;
}

struct StreamCase {
    int kind;
    int width, height;
    bool noisy;  // noise makes key frames larger than one piece
};

class PieceRoad : public testing::TestWithParam<StreamCase> {};

TEST_P(PieceRoad, ReceiverShowsExactlyTheSendersPreview) {
    const StreamCase c = GetParam();
    videotest::RecordingHost host(c.kind);
    host.AddUser(kPresenter, "Ann");
    video::VideoReceivers receivers(host, {2, true, 31});
    video::VideoModeRow row = video::kDefaultVideoModes[1];
    video::SetPresentationRow(&row, c.width, 15);
    video::Av1Encoder encoder;
    ASSERT_EQ(encoder.Init(video::SettingsForRow(row, c.width, c.height, 2)), 0);
    video::VideoPieceWriter writer;
    videotest::RecordingLink link;
    // A fixed seed makes the noise, and therefore the frame sizes and piece counts, the same on
    // every run.
    std::mt19937 random(7);
    int multiPieceFrames = 0;
    for (int frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        auto captured = videotest::CapturePattern(c.width, c.height, frame);
        if (c.noisy)
            for (size_t i = 0; i < captured.size() / 2; ++i) captured[i] = static_cast<uint8_t>(random());
        ASSERT_TRUE(videotest::LoadSource(encoder, captured, c.width, c.height));
        ASSERT_GT(video::EncodeAndSend(link, writer, encoder, frame, frame == 0, true, kPresenter, -4, nullptr), 0);
        // The comparison adds 1 only for a frame that needed more than one piece.
        multiPieceFrames += Deliver(link, receivers) > 1;
        // Decoding happens on the receivers' threads, so the test waits until frame + 1 frames are
        // stored before it reads the last one.
        ASSERT_TRUE(host.WaitStored(kPresenter, frame + 1));

        // The encoder's own reconstruction goes through the same conversion as the receiver's
        // output, so the stored picture must match it byte for byte.
        video::I420Planes preview = encoder.Preview();
        ASSERT_TRUE(preview);
        std::vector<uint8_t> own(static_cast<size_t>(c.width) * c.height * 4);
        ASSERT_TRUE(video::I420ToRenderer(preview.y, preview.yStride, preview.u, preview.v, preview.uvStride,
                                          c.width, c.height, c.kind, own.data()));
        const auto stored = host.Last(kPresenter);
        ASSERT_EQ(stored.width, c.width);
        ASSERT_EQ(stored.height, c.height);
        EXPECT_TRUE(stored.pixels == own);
        if (!c.noisy) {
            // These give the byte positions of blue, green and red for each order, so the BGRA
            // pattern can be compared with either renderer's output.
            const int bgra[3] = {0, 1, 2}, rgba[3] = {2, 1, 0};
            // The last argument is the pixel count, e.g. 640 * 360 = 230400.
            EXPECT_GE(videotest::Psnr(captured.data(), bgra, stored.pixels.data(),
                                      c.kind == video::kBackendBgra ? bgra : rgba, own.size() / 4),
                      30.0);
        }
    }
    if (c.noisy) {
        // Without at least one multi-piece frame, reassembly across pieces would go untested.
        EXPECT_GT(multiPieceFrames, 0);
    }
    ASSERT_NE(receivers.Find(kPresenter), nullptr);
    EXPECT_EQ(receivers.Find(kPresenter)->Presentation(), 1);
}

// Both byte orders are tested at 640x360 on a clean pattern, and RGBA at 1280x720 with noise.
INSTANTIATE_TEST_SUITE_P(Renderers, PieceRoad,
                         testing::Values(StreamCase{video::kBackendBgra, 640, 360, false},
                                         StreamCase{video::kBackendRgba, 640, 360, false},
                                         StreamCase{video::kBackendRgba, 1280, 720, true}));

TEST(HostilePieces, RandomPiecesAndFlagsFromKnownAndUnknownSenders) {
    platform::DebugCapture quiet;
    videotest::RecordingHost host;
    for (int32_t id = 1; id <= 3; ++id) host.AddUser(id, "user");
    video::VideoReceivers receivers(host, {2, true, 31});
    std::mt19937 random(1234);
    std::vector<uint8_t> piece(70000);
    for (int i = 0; i < 3000; ++i) {
        // Senders range over 0 to 4. Only 1 to 3 have users, so 0 and 4 must always be refused
        // with -404.
        const int32_t from = static_cast<int32_t>(random() % 5);
        uint32_t code = random();
        // Every third message has its low code byte forced to 0x42, so many messages reach that
        // code's handling instead of being random codes.
        if (i % 3 == 0) code = (code & 0xFFFFFF00u) | 0x42;
        // Every fifth piece is 64000 to 64999 bytes and the rest are under 3000; the 70000-byte
        // buffer holds the largest.
        const size_t length = (i % 5 == 0) ? 64000 + random() % 1000 : random() % 3000;
        for (size_t k = 0; k < length; ++k) piece[k] = static_cast<uint8_t>(random());
        // Only four timestamp values are used, so pieces from the same sender often share one.
        const uint64_t ts = random() % 4;
        const int rc = receivers.OnMessage(ts, from, code, length, piece.data());
        EXPECT_TRUE(rc == 0 || rc == -404 || rc == -11 || rc == -12) << rc;
        if (from < 1 || from > 3) {
            EXPECT_EQ(rc, -404);
        }
        // The bounds are checked after every message, so any moment where a receiver's partial
        // frame or frame queue grows past its limit fails the test.
        for (int32_t id = 1; id <= 3; ++id)
            if (video::VideoReceiver* r = receivers.Find(id)) {
                ASSERT_LE(r->PartialBytes(), video::kMaxPartialFrameBytes);
                ASSERT_LE(r->QueuedFrames().size(), video::kMaxQueuedFrames);
            }
    }
    // There is at most one receiver per known sender.
    EXPECT_LE(receivers.Count(), 3u);
    receivers.DropAll();
}

}  // namespace
