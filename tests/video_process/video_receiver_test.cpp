// Reassembly and queueing at the receiving side, driven piece by piece without a decode thread
// so every queue state can be read; the map's routing, sweep and limits.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/video_process/VideoTestKit.h"
#include "video_process/VideoPacket.h"
#include "video_process/VideoReceiver.h"

namespace {

using video::VideoReceiver;
constexpr uint32_t A = 0x41, B = 0x42, KEY = 0x1000, PRESENTATION = 0x10000000;

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

class ReceiverTest : public testing::Test {
protected:
    videotest::RecordingHost host;
    video::ReceiverOptions noThread{0, false, 31};
    VideoReceiver receiver{host, 0, "Ann", 7, noThread};

    int Push(uint64_t ts, uint32_t flags, const std::vector<uint8_t>& piece) {
        return receiver.PushPacket(ts, flags, piece.size(), piece.data());
    }
};

TEST_F(ReceiverTest, KeyFrameReplacesWhatWaits) {
    ASSERT_TRUE(receiver.Ok());
    for (uint64_t ts = 1; ts <= 3; ++ts) EXPECT_EQ(Push(ts, A, Bytes(100, 1)), 0);
    ASSERT_EQ(receiver.QueuedFrames().size(), 3u);
    // First piece of a key frame: the queue is emptied, the piece waits as the partial frame.
    EXPECT_EQ(Push(4, B | KEY, Bytes(64000, 2)), 0);
    EXPECT_TRUE(receiver.QueuedFrames().empty());
    EXPECT_EQ(receiver.PartialBytes(), 64000u);
    EXPECT_EQ(Push(4, B | KEY, Bytes(64000, 3)), 0);
    EXPECT_EQ(Push(4, B | KEY, Bytes(500, 4)), 0);
    const auto queued = receiver.QueuedFrames();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first, B | KEY);
    EXPECT_EQ(queued[0].second, 128500u);
    EXPECT_EQ(receiver.PartialBytes(), 0u);
}

TEST_F(ReceiverTest, PieceOfAnotherFrameNeverJoinsThePartialFrame) {
    struct Row {
        const char* what;
        uint32_t lastFlags;
        size_t lastLength;
    } rows[] = {
        // A 64000-byte frame whose empty final piece is not passed on, then a one-piece frame.
        {"multiple of 64000 then single", A, 300},
        // The final piece of a two-piece frame was lost; the next frame is cut too.
        {"lost final piece then cut frame", B, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VideoReceiver r(host, 0, "Ann", 7, noThread);
        EXPECT_EQ(r.PushPacket(10, B, 64000, Bytes(64000, 1).data()), 0);
        EXPECT_EQ(r.PartialBytes(), 64000u);
        EXPECT_EQ(r.PushPacket(11, row.lastFlags, row.lastLength, Bytes(row.lastLength, 2).data()), 0);
        const auto queued = r.QueuedFrames();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].second, row.lastLength);
    }
}

TEST_F(ReceiverTest, FramesOfSeveralPiecesAreJoinedInOrder) {
    EXPECT_EQ(Push(5, B, Bytes(64000, 1)), 0);
    EXPECT_EQ(Push(5, B, Bytes(64000, 2)), 0);
    EXPECT_EQ(Push(5, B, Bytes(1, 3)), 0);
    EXPECT_EQ(Push(6, A, Bytes(9, 4)), 0);
    const auto queued = receiver.QueuedFrames();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].second, 128001u);
    EXPECT_EQ(queued[1].second, 9u);
}

TEST_F(ReceiverTest, EndlessMiddlePiecesStayWithinTheCap) {
    int lost = 0;
    for (int i = 0; i < 400; ++i) {
        const int rc = Push(42, B, Bytes(64000, static_cast<uint8_t>(i)));
        EXPECT_TRUE(rc == 0 || rc == VideoReceiver::kPartialLost) << rc;
        lost += rc != 0;
        ASSERT_LE(receiver.PartialBytes(), video::kMaxPartialFrameBytes);
    }
    EXPECT_GT(lost, 0);
    // The end of the oversized frame is dropped too; the next frame is whole.
    EXPECT_EQ(Push(42, B, Bytes(10, 0)), VideoReceiver::kFrameLost);
    EXPECT_EQ(Push(43, A, Bytes(10, 0)), 0);
    EXPECT_EQ(receiver.QueuedFrames().size(), 1u);
}

TEST_F(ReceiverTest, FloodOfFramesIsBoundedAndWaitsForAKeyFrame) {
    for (uint64_t ts = 1; ts <= 1000; ++ts) {
        Push(ts, A, Bytes(50, 1));
        ASSERT_LE(receiver.QueuedFrames().size(), video::kMaxQueuedFrames);
    }
    // After the overflow nothing but a key frame is queued.
    Push(2000, A, Bytes(50, 1));
    Push(2001, A | KEY, Bytes(60, 1));
    Push(2002, A, Bytes(70, 1));
    const auto queued = receiver.QueuedFrames();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].second, 60u);
    EXPECT_EQ(queued[1].second, 70u);
}

TEST_F(ReceiverTest, ClearQueueKeepsThePartialFrameOnlyForPiecesOfAFrame) {
    Push(1, A, Bytes(10, 1));
    Push(2, B, Bytes(64000, 1));
    receiver.ClearQueue(KEY | A);
    EXPECT_EQ(receiver.PartialBytes(), 64000u);
    receiver.ClearQueue(B);
    EXPECT_EQ(receiver.PartialBytes(), 64000u);
    receiver.ClearQueue(0);
    EXPECT_EQ(receiver.PartialBytes(), 0u);
    EXPECT_TRUE(receiver.QueuedFrames().empty());
}

TEST(VideoReceivers, RoutesBySenderAndRefusesUnknownSenders) {
    videotest::RecordingHost host;
    host.AddUser(7, "Ann");
    video::VideoReceivers receivers(host, {0, false, 31});
    const auto piece = Bytes(20, 9);
    EXPECT_EQ(receivers.OnMessage(1, 8, A, piece.size(), piece.data()), -404);
    EXPECT_EQ(receivers.Count(), 0u);
    EXPECT_EQ(receivers.OnMessage(1, 7, A | PRESENTATION | KEY, piece.size(), piece.data()), 0);
    ASSERT_EQ(receivers.Count(), 1u);
    VideoReceiver* ann = receivers.Find(7);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->Name(), "Ann");
    EXPECT_EQ(ann->Presentation(), 1);
    // The presentation flag is the receiver's, never the queued frame's.
    ASSERT_EQ(ann->QueuedFrames().size(), 1u);
    EXPECT_EQ(ann->QueuedFrames()[0].first, A | KEY);
    EXPECT_EQ(receivers.OnMessage(2, 7, A, piece.size(), piece.data()), 0);
    EXPECT_EQ(ann->Presentation(), 0);
    EXPECT_EQ(receivers.Count(), 1u);
}

TEST(VideoReceivers, ReceiverCountIsBounded) {
    videotest::RecordingHost host;
    for (int id = 1; id <= 100; ++id) host.AddUser(id, "user");
    video::VideoReceivers receivers(host, {2, false, 31});
    const auto piece = Bytes(20, 9);
    int refused = 0;
    for (int id = 1; id <= 100; ++id)
        refused += receivers.OnMessage(1, id, A, piece.size(), piece.data()) == -2;
    EXPECT_EQ(receivers.Count(), video::kMaxReceivers);
    EXPECT_EQ(refused, 100 - static_cast<int>(video::kMaxReceivers));
}

TEST(VideoReceivers, SweepRetiresIdleReceiversWithoutWaitingForTheirThreads) {
    platform::ScopedFakeClock clock(1000, 1700000000000ull);
    videotest::RecordingHost host;
    host.AddUser(7, "Ann");
    host.AddUser(8, "Bob");
    // With no idle steps allowed, a receiver turns inactive after its first empty step.
    video::VideoReceivers receivers(host, {2, true, 0});
    const auto piece = Bytes(20, 9);
    EXPECT_EQ(receivers.OnMessage(1, 7, A, piece.size(), piece.data()), 0);
    VideoReceiver* ann = receivers.Find(7);
    ASSERT_NE(ann, nullptr);
    for (int i = 0; i < 2000 && ann->Active(); ++i) platform::SleepMs(5);
    ASSERT_FALSE(ann->Active());
    // Within 21 s of the last sweep nothing is swept.
    clock.AdvanceMs(20000);
    EXPECT_EQ(receivers.OnMessage(2, 8, A, piece.size(), piece.data()), 0);
    EXPECT_NE(receivers.Find(7), nullptr);
    clock.AdvanceMs(1001);
    EXPECT_EQ(receivers.OnMessage(3, 8, A, piece.size(), piece.data()), 0);
    EXPECT_EQ(receivers.Find(7), nullptr);
    EXPECT_EQ(receivers.Count(), 1u);
    receivers.DropAll();
    EXPECT_EQ(receivers.Count(), 0u);
    EXPECT_EQ(receivers.Retiring(), 0u);
}

}  // namespace
