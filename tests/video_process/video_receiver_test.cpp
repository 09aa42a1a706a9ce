// Reassembly and queueing at the receiving side, driven piece by piece without a decode thread
// so every queue state can be read; the map's routing, sweep and limits; and real coded frames
// through the voice client's dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "platform/DebugOutput.h"
#include "tests/support/TestSupport.h"
#include "tests/video_process/VideoTestKit.h"
#include "tests/voice/VoiceClientFixture.h"
#include "video_process/Av1Encoder.h"
#include "video_process/VideoModes.h"
#include "video_process/VideoDecoder.h"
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

// A frame of whole 64000-byte pieces ends with an empty piece that the voice dispatch does not
// pass on; it is queued whole when the next frame's first piece comes, ahead of that frame.
TEST_F(ReceiverTest, FrameOfWholePiecesIsQueuedWhenTheNextFrameStarts) {
    using Queued = std::vector<std::pair<uint32_t, size_t>>;
    struct Row {
        const char* what;
        size_t wholePieces;  // of the first frame, 64000 bytes each, timestamp 10
        uint32_t firstFlags;
        std::vector<std::pair<uint32_t, size_t>> next;  // pieces of the frame at timestamp 11
        Queued queued;
        size_t partial;
    } rows[] = {
        {"64000 then a one-piece frame", 1, B, {{A, 300}}, {{B, 64000}, {A, 300}}, 0},
        {"128000 then a cut frame", 2, B, {{B, 64000}, {B, 300}}, {{B, 128000}, {B, 64300}}, 0},
        {"key frame of 64000 then another frame", 1, B | KEY, {{A, 300}},
         {{B | KEY, 64000}, {A, 300}}, 0},
        {"next frame not yet whole", 3, B, {{B, 64000}}, {{B, 192000}}, 64000},
        // A key frame deletes whatever waits, the frame before it included.
        {"then a key frame", 1, B, {{B | KEY, 64000}, {B | KEY, 5}}, {{B | KEY, 64005}}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VideoReceiver r(host, 0, "Ann", 7, noThread);
        for (size_t i = 0; i < row.wholePieces; ++i)
            EXPECT_EQ(r.PushPacket(10, row.firstFlags, 64000, Bytes(64000, 1).data()), 0);
        EXPECT_TRUE(r.QueuedFrames().empty());
        for (const auto& [flags, length] : row.next)
            EXPECT_EQ(r.PushPacket(11, flags, length, Bytes(length, 2).data()), 0);
        EXPECT_EQ(r.QueuedFrames(), row.queued);
        EXPECT_EQ(r.PartialBytes(), row.partial);
    }
    // Should the empty piece come after all, it ends the frame at once, and only once.
    EXPECT_EQ(Push(20, B, Bytes(64000, 1)), 0);
    EXPECT_EQ(Push(20, B, {}), 0);
    EXPECT_EQ(receiver.QueuedFrames(), (Queued{{B, 64000}}));
    EXPECT_EQ(Push(21, A, Bytes(9, 1)), 0);
    EXPECT_EQ(receiver.QueuedFrames(), (Queued{{B, 64000}, {A, 9}}));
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
    // The end of the oversized frame is dropped too, and so is every frame up to the next key
    // frame: they refer to the lost one.
    EXPECT_EQ(Push(42, B, Bytes(10, 0)), VideoReceiver::kFrameLost);
    EXPECT_EQ(Push(43, A, Bytes(10, 0)), 0);
    EXPECT_TRUE(receiver.QueuedFrames().empty());
    EXPECT_EQ(Push(44, A | KEY, Bytes(10, 0)), 0);
    EXPECT_EQ(Push(45, A, Bytes(10, 0)), 0);
    EXPECT_EQ(receiver.QueuedFrames().size(), 2u);
}

// A sender of endless frames of the largest size, faster than they are decoded: what waits
// stays within the byte limit of a presenter, and of all presenters together.
TEST(ReceiveBytes, LargestFramesStayWithinThePresenterAndTotalLimits) {
    constexpr size_t kFrame = video::kMaxPartialFrameBytes;  // 262 pieces of 64000, the last one shorter
    const auto piece = Bytes(64000, 5);
    const auto send = [&](video::VideoReceivers& receivers, int32_t from, uint64_t ts) {
        int lost = 0;
        for (size_t sent = 0; sent < kFrame; sent += 64000) {
            const size_t n = std::min<size_t>(64000, kFrame - 1 - sent);
            lost += receivers.OnMessage(ts, from, B, n, piece.data()) != 0;
        }
        return lost;
    };
    videotest::RecordingHost host;
    for (int32_t id = 1; id <= 3; ++id) host.AddUser(id, "user");
    video::VideoReceivers receivers(host, {2, false, 31});
    int lost = 0;
    for (uint64_t ts = 1; ts <= 6; ++ts) {
        lost += send(receivers, 1, ts);
        ASSERT_LE(receivers.Find(1)->HeldBytes(), video::kMaxPresenterBytes);
    }
    EXPECT_GT(lost, 0);  // far fewer than 64 frames: bytes, not frames, held them back
    EXPECT_LE(receivers.Find(1)->QueuedFrames().size(), 4u);
    // Two more presenters do the same: together they stay within the total.
    for (uint64_t ts = 1; ts <= 6; ++ts)
        for (int32_t id = 2; id <= 3; ++id) {
            send(receivers, id, ts);
            ASSERT_LE(receivers.Find(id)->HeldBytes(), video::kMaxPresenterBytes);
            ASSERT_LE(receivers.HeldBytes(), video::kMaxReceiveBytes);
        }
    size_t held = 0;
    for (int32_t id = 1; id <= 3; ++id) held += receivers.Find(id)->HeldBytes();
    EXPECT_EQ(held, receivers.HeldBytes());
    // Gone with the receivers.
    receivers.DropAll();
    EXPECT_EQ(receivers.HeldBytes(), 0u);
}

// Presenters at one watcher each send one real key frame just under the frame cap (grown by a
// padding unit), decoded in turn, then small frames. What the receivers keep for frames (partial
// frames, queues, the input being decoded and the decoder's copy of it) is what they count, stays
// within the presenter's and the total limit at every step, and once the large frame is gone
// shrinks back to small blocks.
TEST(ReceiveBytes, LargeKeyFramesLeaveNothingLargeBehind) {
    constexpr int kWidth = 320, kHeight = 180, kPresenters = 12;  // 12 large frames: 192 MiB
    constexpr size_t kLarge = video::kMaxPartialFrameBytes - 4096;
    std::vector<std::vector<uint8_t>> coded = videotest::CodedPattern(kWidth, kHeight, 3, 15, 2);
    ASSERT_EQ(coded.size(), 3u);
    coded[0] = videotest::PadTo(coded[0], kLarge);
    ASSERT_EQ(coded[0].size(), kLarge);

    videotest::RecordingHost host;
    for (int32_t id = 1; id <= kPresenters; ++id) host.AddUser(id, "user");
    video::VideoReceivers receivers(host, {2, false, 31});
    const auto send = [&](int32_t id, int frame) {
        const std::vector<uint8_t>& bytes = coded[frame];
        const uint32_t code = (frame == 0 ? KEY : 0) | (bytes.size() < 64000 ? A : B);
        for (size_t at = 0; at <= bytes.size(); at += 64000) {
            const size_t n = std::min<size_t>(64000, bytes.size() - at);
            if (n == 0) break;  // the dispatch passes no empty piece
            ASSERT_EQ(receivers.OnMessage(1700000000000ull + frame, id, code, n, bytes.data() + at), 0);
        }
    };
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        size_t kept = 0;
        for (int32_t id = 1; id <= kPresenters; ++id)
            if (const VideoReceiver* r = receivers.Find(id)) {
                ASSERT_LE(r->KeptBytes(), video::kMaxPresenterBytes);
                EXPECT_EQ(r->KeptBytes(), r->HeldBytes()) << "receiver " << id;
                kept += r->KeptBytes();
            }
        ASSERT_LE(kept, video::kMaxReceiveBytes);
        EXPECT_EQ(kept, receivers.HeldBytes());
    };
    for (int32_t id = 1; id <= kPresenters; ++id) {
        send(id, 0);
        check("large frame queued");
        EXPECT_GT(receivers.Find(id)->DecodeStep(false), 0);
        EXPECT_EQ(host.Stored(id), 1) << "the large key frame of " << id << " did not show";
        check("large frame decoded");
    }
    for (int frame = 1; frame < 3; ++frame)
        for (int32_t id = 1; id <= kPresenters; ++id) {
            send(id, frame);
            EXPECT_GT(receivers.Find(id)->DecodeStep(false), 0);
            check("small frame decoded");
        }
    for (int32_t id = 1; id <= kPresenters; ++id) {
        EXPECT_EQ(host.Stored(id), 3);
        EXPECT_LT(receivers.Find(id)->KeptBytes(), video::kMappedBlockBytes) << "receiver " << id;
    }
    receivers.DropAll();
    EXPECT_EQ(receivers.HeldBytes(), 0u);
}

// Frames from Debian's aomenc in random resize mode: every frame at a size of its own within one
// sequence, as a real-time encoder makes them when it scales down for its bandwidth, so that
// pictures of several sizes are alive at once as references.
std::vector<std::vector<uint8_t>> ResizingStream(int width, int height, int frames) {
    const std::string base = videotest::ArtifactDir() + "/resizing";
    {
        std::ofstream raw(base + ".yuv", std::ios::binary);
        for (int n = 0; n < frames; ++n) {
            std::vector<uint8_t> planes(static_cast<size_t>(width) * height * 3 / 2);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    planes[static_cast<size_t>(y) * width + x] =
                        static_cast<uint8_t>(((x * 3 + y * 2 + n * 7) ^ (x / 8 * (y / 8))) & 255);
            std::fill(planes.begin() + static_cast<ptrdiff_t>(width) * height, planes.end(), 128);
            raw.write(reinterpret_cast<const char*>(planes.data()), static_cast<std::streamsize>(planes.size()));
        }
    }
    int status = -1;
    testsupport::RunCommand("aomenc --i420 -w " + std::to_string(width) + " -h " + std::to_string(height) +
                                " --limit=" + std::to_string(frames) +
                                " --kf-max-dist=1000 --resize-mode=2 --rt --cpu-used=8 --ivf -o '" +
                                base + ".ivf' '" + base + ".yuv' 2>&1",
                            "", &status);
    EXPECT_EQ(status, 0);
    std::ifstream in(base + ".ivf", std::ios::binary);
    const std::vector<uint8_t> ivf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 32; at + 12 <= ivf.size();) {
        const size_t size = ivf[at] | ivf[at + 1] << 8 | ivf[at + 2] << 16 | size_t{ivf[at + 3]} << 24;
        if (at + 12 + size > ivf.size()) break;
        out.emplace_back(ivf.begin() + static_cast<ptrdiff_t>(at + 12),
                         ivf.begin() + static_cast<ptrdiff_t>(at + 12 + size));
        at += 12 + size;
    }
    return out;
}

// A stream whose frames change size: with a total that has room for the working set and the
// converted picture at the largest size, plus two pictures for a changeover, every frame shows.
// The pictures of the other sizes still alive count towards each new size's reservation.
TEST(ReceivePictures, AStreamThatChangesSizeShowsEveryFrame) {
    constexpr int kW = 640, kH = 480, kFrames = 24;
    const auto coded = ResizingStream(kW, kH, kFrames);
    ASSERT_EQ(coded.size(), size_t{kFrames});
    // Planes of whole 128-pixel blocks, ten pictures a stream, the 32-bit copy with its sixteen
    // rows of margin.
    const size_t picture = size_t{kW} * ((kH + 127) / 128 * 128) * 3 / 2;
    const size_t limit = 12 * picture + size_t{kW} * (kH + 16) * 4;
    videotest::RecordingHost host;
    video::ByteBudget total(limit);
    VideoReceiver receiver(host, 1, "Ann", 7, {2, false, 31, nullptr, &total});
    std::set<std::pair<int, int>> sizes;
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(receiver.PushPacket(i + 1, (i == 0 ? KEY : 0) | A, coded[i].size(), coded[i].data()), 0);
        receiver.DecodeStep(false);
        EXPECT_EQ(host.Stored(7), i + 1) << "frame " << i << " did not show";
        sizes.insert({host.Last(7).width, host.Last(7).height});
        EXPECT_LE(total.Used(), limit);
    }
    EXPECT_GE(sizes.size(), 3u) << "the stream did not change size";
}

// The decoder's copy of its input exists beside the input while it is submitted: a budget with
// room for the frame but not for both refuses to decode it, and gives everything back.
TEST(ReceiveBytes, TheDecodersCopyIsCountedBeforeItIsMade) {
    const auto coded = videotest::CodedPattern(320, 180, 1, 15, 2);
    ASSERT_EQ(coded.size(), 1u);
    const std::vector<uint8_t> frame = videotest::PadTo(coded[0], 600000);
    ASSERT_EQ(frame.size(), 600000u);
    const size_t block = video::BlockCapacity(frame.size());
    struct Row {
        size_t limit;
        int stored;
    } rows[] = {{block + block / 2, 0}, {2 * block, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        videotest::RecordingHost host;
        video::ByteBudget budget(row.limit);
        VideoReceiver receiver(host, 1, "Ann", 7, {2, false, 31, &budget});
        EXPECT_EQ(receiver.PushPacket(1, A | KEY, frame.size(), frame.data()), 0);
        EXPECT_EQ(budget.Used(), block);
        receiver.DecodeStep(false);
        receiver.DecodeStep(true);
        EXPECT_EQ(host.Stored(7), row.stored);
        EXPECT_EQ(receiver.HeldBytes(), receiver.KeptBytes());
        EXPECT_LE(budget.Used(), row.limit);
    }
}

// Decoded pictures are counted from the decoder's own allocations, and a stream reserves its
// working set with its first picture. A room of presenters at one size gets pictures for as
// many as the total holds, each of them every frame, and the rest are refused before their
// pictures exist: two at the largest size a sender makes, sixteen at the room's default. A
// picture with a side beyond any sender's, or too large for one presenter's share, is refused
// outright.
TEST(ReceivePictures, PresentersGetPicturesWithinThePresenterAndTotalLimits) {
    constexpr int kFrames = 4;
    struct Row {
        int width, height, presenters, shown;
    } rows[] = {{4096, 2304, 4, 2}, {1280, 720, 16, 16}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
        const auto coded = videotest::CodedPattern(row.width, row.height, kFrames, 15, 4);
        ASSERT_EQ(coded.size(), size_t{kFrames});
        videotest::RecordingHost host;
        for (int32_t id = 1; id <= row.presenters; ++id) host.AddUser(id, "user");
        video::VideoReceivers receivers(host, {2, false, 31});
        uint64_t ts = 1700000000000ull;
        for (int frame = 0; frame < kFrames; ++frame) {
            ++ts;
            for (int32_t id = 1; id <= row.presenters; ++id) {
                const std::vector<uint8_t>& bytes = coded[frame];
                for (size_t at = 0; at < bytes.size(); at += 64000) {
                    const size_t n = std::min<size_t>(64000, bytes.size() - at);
                    const uint32_t code = (frame == 0 ? KEY : 0) | PRESENTATION | (n < 64000 ? A : B);
                    receivers.OnMessage(ts, id, code, n, bytes.data() + at);
                }
                receivers.Find(id)->DecodeStep(false);
                ASSERT_LE(receivers.Find(id)->PictureBytes(), video::kMaxPresenterPictureBytes);
                ASSERT_LE(receivers.PictureBytes(), video::kMaxPictureBytes);
            }
        }
        size_t held = 0;
        for (int32_t id = 1; id <= row.presenters; ++id) {
            EXPECT_EQ(host.Stored(id), id <= row.shown ? kFrames : 0) << "presenter " << id;
            held += receivers.Find(id)->PictureBytes();
        }
        EXPECT_EQ(held, receivers.PictureBytes());
        receivers.DropAll();
        EXPECT_EQ(receivers.PictureBytes(), 0u);
    }

    // Refused outright: one pixel wider than any sender's cap; and a square picture whose
    // working set (ten pictures of 3584 x 3584, 1.5 bytes a pixel, about 184 MiB, and the
    // converted picture, about 49 MiB) is more than one presenter's share.
    for (const auto& [width, height] : {std::pair{4100, 64}, std::pair{3584, 3584}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        const auto coded = videotest::CodedPattern(width, height, 1, 15, 4);
        ASSERT_EQ(coded.size(), 1u);
        videotest::RecordingHost host;
        VideoReceiver receiver(host, 1, "Ann", 7, {2, false, 31});
        EXPECT_EQ(receiver.PushPacket(1, A | KEY, coded[0].size(), coded[0].data()), 0);
        receiver.DecodeStep(false);
        receiver.DecodeStep(true);
        EXPECT_EQ(host.Stored(7), 0);
        EXPECT_EQ(receiver.PictureBytes(), 0u);
    }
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

// ---- real coded frames, one decode step at a time ----

// Every OBU's payload scrambled after the temporal delimiter, headers and sizes kept, so the
// decoder reads a frame of nonsense rather than skipping an unknown unit.
std::vector<uint8_t> Scrambled(std::vector<uint8_t> frame) {
    std::mt19937 random(11);
    for (size_t at = 0; at < frame.size();) {
        const int type = (frame[at] >> 3) & 15;
        size_t payload = at + 1 + ((frame[at] >> 2) & 1), size = 0;
        for (int shift = 0; payload < frame.size(); shift += 7) {
            const uint8_t b = frame[payload++];
            size |= size_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) break;
        }
        const size_t end = std::min(frame.size(), payload + size);
        if (type != 2)
            for (size_t i = payload; i < end; ++i) frame[i] ^= static_cast<uint8_t>(random() | 1);
        at = end;
    }
    return frame;
}

// The pattern's seven different pictures coded as a key frame, four frames each referring to
// the one before, a forced key frame and a frame referring to it, with the sender's
// reconstruction of each as the renderer gets it. Frame 2 reaches the receiver scrambled;
// frames 3 and 4 refer to it.
class LostReference : public testing::Test {
protected:
    static constexpr int kWidth = 320, kHeight = 180, kFrames = 7, kBad = 2, kKey = 5;

    void SetUp() override {
        video::VideoModeRow row = video::kDefaultVideoModes[1];
        video::SetPresentationRow(&row, kWidth, 15);
        video::Av1Encoder encoder;
        ASSERT_EQ(encoder.Init(video::SettingsForRow(row, kWidth, kHeight, 2)), 0);
        for (int frame = 0; frame < kFrames; ++frame) {
            captured.push_back(videotest::CapturePattern(kWidth, kHeight, frame));
            ASSERT_TRUE(videotest::LoadSource(encoder, captured.back(), kWidth, kHeight));
            bool key = false;
            ASSERT_EQ(encoder.Encode(frame, frame == 0 || frame == kKey,
                                     [&](const uint8_t* d, size_t n, bool k) {
                                         coded.emplace_back(d, d + n);
                                         key = k;
                                     }), 1);
            ASSERT_EQ(key, frame == 0 || frame == kKey) << frame;
            const video::I420Planes p = encoder.Preview();
            ASSERT_TRUE(p);
            previews.emplace_back(static_cast<size_t>(kWidth) * kHeight * 4);
            ASSERT_TRUE(video::I420ToRenderer(p.y, p.yStride, p.u, p.v, p.uvStride, kWidth, kHeight,
                                              host.BackendKind(), previews.back().data()));
        }
        coded[kBad] = Scrambled(coded[kBad]);
    }

    // The pictures Debian's dav1d program makes of these frames in an IVF file.
    std::vector<uint8_t> Dav1dProgram(const std::vector<int>& frames) {
        const std::string base = videotest::ArtifactDir() + "/lost_reference";
        {
            videotest::IvfWriter ivf(base + ".ivf", kWidth, kHeight, 15);
            for (int f : frames) ivf.Frame(coded[f].data(), coded[f].size());
        }
        std::filesystem::remove(base + ".yuv");
        int status = -1;
        testsupport::RunCommand("dav1d -q -i '" + base + ".ivf' -o '" + base + ".yuv' 2>&1", "", &status);
        EXPECT_EQ(status, 0);
        std::ifstream in(base + ".yuv", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // An I420 picture of the stand-alone decoder's output as the renderer gets it.
    std::vector<uint8_t> AsShown(const uint8_t* y) {
        std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
        EXPECT_TRUE(video::I420ToRenderer(y, kWidth, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4,
                                          kWidth / 2, kWidth, kHeight, host.BackendKind(), pixels.data()));
        return pixels;
    }

    int Push(VideoReceiver& r, int frame) {
        const uint32_t flags = (frame == 0 || frame == kKey) ? A | KEY : A;
        return r.PushPacket(1700000000000ull + 67 * frame, flags, coded[frame].size(), coded[frame].data());
    }

    videotest::RecordingHost host;
    std::vector<std::vector<uint8_t>> coded, captured, previews;
};

// Once the decoder refuses a frame, the frames that refer to it are neither decoded nor shown,
// queued or arriving later, until the next key frame, which shows as it should.
TEST_F(LostReference, NothingIsDecodedAfterARefusedFrameUntilTheNextKeyFrame) {
    const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
    // The stand-alone decoder makes no picture of the scrambled frame.
    EXPECT_EQ(Dav1dProgram({0, 1, kBad}).size(), 2 * frameBytes);
    // The key frame alone, as the stand-alone decoder shows it.
    const std::vector<uint8_t> key = Dav1dProgram({kKey});
    ASSERT_EQ(key.size(), frameBytes);
    const std::vector<uint8_t> keyPicture = AsShown(key.data());

    const struct Row {
        const char* what;
        int processors;  // more than 4: one frame a step; else two frames merged
        int burstFrom;   // frames burstFrom..3 wait together for one step
        bool refused;    // that step reports the decoder's error (else the frame ahead of it showed)
    } rows[] = {
        {"one frame a step, the next one waiting", 8, kBad, true},
        {"scrambled frame merged with the next", 2, kBad, true},
        {"scrambled frame merged behind a good one", 2, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int id = row.processors * 10 + row.burstFrom;
        VideoReceiver r(host, 1, "Ann", id, {row.processors, false, 31});
        platform::DebugCapture log;
        for (int frame = 0; frame < row.burstFrom; ++frame) {
            ASSERT_EQ(Push(r, frame), 0);
            ASSERT_GT(r.DecodeStep(false), 0);
        }
        ASSERT_EQ(host.Stored(id), row.burstFrom);
        for (int frame = row.burstFrom; frame <= 3; ++frame) ASSERT_EQ(Push(r, frame), 0);
        const int result = r.DecodeStep(false);
        if (row.refused) EXPECT_EQ(result, -4);
        else EXPECT_GT(result, 0);
        EXPECT_TRUE(log.Contains("AV1 decoder: ")) << "the scrambled frame was not refused";
        // What came before the scrambled frame showed; what waited behind it is gone.
        EXPECT_EQ(host.Stored(id), kBad);
        EXPECT_TRUE(host.Last(id).pixels == previews[kBad - 1]);
        EXPECT_TRUE(r.QueuedFrames().empty());
        // A frame referring to the lost one that arrives later is not queued or decoded either.
        EXPECT_EQ(Push(r, 4), 0);
        EXPECT_TRUE(r.QueuedFrames().empty());
        for (int step = 0; step < 3; ++step) r.DecodeStep(true);
        EXPECT_EQ(host.Stored(id), kBad);
        // The key frame shows, as the stand-alone decoder and the sender have it.
        EXPECT_EQ(Push(r, kKey), 0);
        EXPECT_GT(r.DecodeStep(false), 0);
        EXPECT_EQ(host.Stored(id), kBad + 1);
        const auto shown = host.Last(id);
        EXPECT_TRUE(shown.pixels == keyPicture);
        const int bgra[3] = {0, 1, 2}, rgba[3] = {2, 1, 0};
        EXPECT_GE(videotest::Psnr(captured[kKey].data(), bgra, shown.pixels.data(), rgba,
                                  shown.pixels.size() / 4), 30.0);
    }
}

// One input may hold several frames; the decoder takes the first and keeps the rest, so the next
// draining submission empties it first. A frame it refuses on the way is reported by that
// submission, and nothing behind it or in the new input (all referring to the lost frame) comes
// out; the next key frame decodes as the stand-alone decoder has it.
TEST_F(LostReference, ADrainingDecodeReportsAFrameRefusedWhileEmptyingTheDecoder) {
    const std::vector<uint8_t> key = Dav1dProgram({kKey});
    ASSERT_EQ(key.size(), static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    std::vector<uint8_t> burst;  // frames 0 to 3 in one input, the scrambled one among them
    for (int frame = 0; frame <= 3; ++frame)
        burst.insert(burst.end(), coded[frame].begin(), coded[frame].end());
    for (const int processors : {2, 16}) {  // one decoding thread, and several
        SCOPED_TRACE(processors);
        video::VideoDecoder decoder(processors);
        platform::DebugCapture log;
        ASSERT_EQ(decoder.Decode(burst.data(), burst.size(), false), 0);
        // The rest of the burst is still held: a send now is answered "busy", so a draining one
        // takes the held pictures out first.
        ASSERT_EQ(decoder.Decode(coded[4].data(), coded[4].size(), false),
                  video::VideoDecoder::kBusy);
        ASSERT_FALSE(log.Contains("AV1 decoder: "));
        bool earlierLost = false;
        EXPECT_LT(decoder.Decode(coded[4].data(), coded[4].size(), true, &earlierLost), 0);
        EXPECT_TRUE(earlierLost) << "the refusal was not told apart from this input's own";
        EXPECT_TRUE(log.Contains("AV1 decoder: ")) << "the scrambled frame was not refused";
        video::DecodedPicture picture;
        EXPECT_EQ(decoder.GetFrame(&picture), video::VideoDecoder::kBusy);

        ASSERT_EQ(decoder.Decode(coded[kKey].data(), coded[kKey].size(), true), 0);
        ASSERT_EQ(decoder.GetFrame(&picture), 0);
        ASSERT_EQ(picture.width, kWidth);
        ASSERT_EQ(picture.height, kHeight);
        const uint8_t* expected = key.data();
        bool same = true;
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? kWidth / 2 : kWidth, h = plane ? kHeight / 2 : kHeight;
            const uint8_t* rows = plane == 0 ? picture.y : plane == 1 ? picture.u : picture.v;
            const ptrdiff_t stride = plane ? picture.uvStride : picture.yStride;
            for (int row = 0; row < h; ++row, expected += w)
                same = same && std::equal(expected, expected + w, rows + row * stride);
        }
        EXPECT_TRUE(same) << "the key frame differs from the stand-alone decoder's picture";
    }
}

// The same held frames at the receiver: one queued frame carries frames 0 to 3, of which only
// the first comes out in its step; then a key frame arrives, and its submission meets the
// scrambled frame's refusal. The loss is reported, yet the key frame is decoded, as the
// stand-alone decoder has it, and the frame after it is queued and shown: the receiver does not
// wait for another key frame.
TEST_F(LostReference, AKeyFrameMeetingAHeldFramesRefusalIsStillDecoded) {
    const std::vector<uint8_t> theirs = Dav1dProgram({kKey, kKey + 1});
    const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
    ASSERT_EQ(theirs.size(), 2 * frameBytes);
    const std::vector<uint8_t> expected[2] = {AsShown(theirs.data()), AsShown(theirs.data() + frameBytes)};
    std::vector<uint8_t> burst;
    for (int frame = 0; frame <= 3; ++frame)
        burst.insert(burst.end(), coded[frame].begin(), coded[frame].end());
    for (const int processors : {2, 16}) {  // merging inputs with one decoding thread; neither
        SCOPED_TRACE(processors);
        const int id = 100 + processors;
        VideoReceiver r(host, 1, "Ann", id, {processors, false, 31});
        platform::DebugCapture log;
        ASSERT_EQ(r.PushPacket(1700000000000ull, A | KEY, burst.size(), burst.data()), 0);
        ASSERT_GT(r.DecodeStep(false), 0);
        ASSERT_EQ(host.Stored(id), 1);
        ASSERT_FALSE(log.Contains("AV1 decoder: "));
        ASSERT_EQ(Push(r, kKey), 0);
        EXPECT_GT(r.DecodeStep(false), 0);
        EXPECT_TRUE(log.Contains("AV1 decoder: ")) << "the scrambled frame was not refused";
        EXPECT_TRUE(log.Contains("video from " + std::to_string(id) + ": a held frame was refused"))
            << log.Text();
        EXPECT_EQ(host.Stored(id), 2);
        EXPECT_TRUE(host.Last(id).pixels == expected[0]) << "the key frame did not show as it should";
        EXPECT_EQ(Push(r, kKey + 1), 0);
        EXPECT_EQ(r.QueuedFrames().size(), 1u) << "the frame after the key frame was not queued";
        EXPECT_GT(r.DecodeStep(false), 0);
        EXPECT_EQ(host.Stored(id), 3);
        EXPECT_TRUE(host.Last(id).pixels == expected[1]);
    }
}

namespace dispatched {

// ---- through the voice client's dispatch ----

using voicetest::kBob;
using voicetest::kChannel;

video::VideoReceivers* g_receivers = nullptr;

int ToReceivers(uint64_t ts, int32_t from, int32_t code, uint32_t length, const uint8_t* data) {
    return g_receivers->OnMessage(ts, from, static_cast<uint32_t>(code), length, data);
}

// Keeps every stored picture, in order.
class HistoryHost : public videotest::RecordingHost {
public:
    void StoreFrame(int32_t id, int32_t w, int32_t h, const uint8_t* pixels) override {
        {
            std::lock_guard lock(m_mutex);
            m_history.emplace_back(pixels, pixels + static_cast<size_t>(w) * h * 4);
        }
        RecordingHost::StoreFrame(id, w, h, pixels);
    }
    std::vector<std::vector<uint8_t>> History() {
        std::lock_guard lock(m_mutex);
        return m_history;
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_history;
};

// Receivers whose making fails as asked: a throw of either kind, or no receiver.
class RefusingReceivers : public video::VideoReceivers {
public:
    using VideoReceivers::VideoReceivers;
    enum Failure { kNone, kNoMemory, kNoThread, kNothing };
    Failure failure = kNone;

protected:
    std::unique_ptr<VideoReceiver> MakeReceiver(int bit, std::string name, int32_t id) override {
        switch (failure) {
            case kNoMemory: throw std::bad_alloc();
            case kNoThread:
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            case kNothing: return nullptr;
            case kNone: break;
        }
        return VideoReceivers::MakeReceiver(bit, std::move(name), id);
    }
};

class DispatchToReceivers : public voicetest::VoiceClientTest {
protected:
    void SetUp() override {
        VoiceClientTest::SetUp();
        Join();  // Bob is in the voice user table
        host.AddUser(kBob, "Bob");
        g_receivers = &receivers;
        VoiceClient::SetVideoPieceHandler(&ToReceivers);
    }
    void TearDown() override {
        VoiceClient::SetVideoPieceHandler(nullptr);
        receivers.DropAll();
        g_receivers = nullptr;
        VoiceClientTest::TearDown();
    }
    // Every recorded part to the voice client's dispatch, as the relay delivers each.
    void Relay(videotest::RecordingLink& link) {
        for (const auto& call : link.calls)
            for (int slot = 0; slot < video::kVideoSendBuffers; ++slot)
                if (call.present[slot]) {
                    EXPECT_EQ(VoiceClient::Dispatch(call.parts[slot].data(), call.parts[slot].size()), 0);
                }
        link.calls.clear();
    }

    HistoryHost host;
    RefusingReceivers receivers{host, {2, true, 31}};
};

// A frame of 64000 or 128000 bytes goes out with an empty last piece that the dispatch does not
// pass on; one of 64001 ends with a piece of one byte. Each shows, and so does the frame after.
TEST_F(DispatchToReceivers, FramesAroundWholePiecesAllDecode) {
    constexpr int kWidth = 640, kHeight = 360;
    for (const size_t size : {size_t{64000}, size_t{128000}, size_t{64001}}) {
        SCOPED_TRACE(size);
        receivers.DropAll();  // each stream starts afresh
        video::VideoModeRow row = video::kDefaultVideoModes[1];
        video::SetPresentationRow(&row, kWidth, 15);
        video::Av1Encoder encoder;
        ASSERT_EQ(encoder.Init(video::SettingsForRow(row, kWidth, kHeight, 2)), 0);
        video::VideoPieceWriter writer;
        videotest::RecordingLink link;
        std::vector<std::vector<uint8_t>> previews;
        const size_t before = host.History().size();
        // A key frame, the frame grown to the size under test, and one more.
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(videotest::LoadSource(encoder, videotest::CapturePattern(kWidth, kHeight, frame),
                                              kWidth, kHeight));
            std::vector<uint8_t> coded;
            bool key = false;
            ASSERT_EQ(encoder.Encode(frame, frame == 0, [&](const uint8_t* d, size_t n, bool k) {
                coded.assign(d, d + n);
                key = k;
            }), 1);
            ASSERT_LT(coded.size(), 64000u);
            if (frame == 1) {
                coded = videotest::PadTo(coded, size);
                ASSERT_EQ(coded.size(), size);
            }
            const video::I420Planes p = encoder.Preview();
            ASSERT_TRUE(p);
            previews.emplace_back(static_cast<size_t>(kWidth) * kHeight * 4);
            ASSERT_TRUE(video::I420ToRenderer(p.y, p.yStride, p.u, p.v, p.uvStride, kWidth, kHeight,
                                              host.BackendKind(), previews.back().data()));
            writer.SendFrame(link, coded.data(), coded.size(), key, true, kBob, -kChannel,
                             1700000000000ull + 67 * frame);
            Relay(link);
        }
        ASSERT_TRUE(host.WaitStored(kBob, static_cast<int>(before) + 3));
        const auto history = host.History();
        ASSERT_EQ(history.size(), before + 3);
        for (int frame = 0; frame < 3; ++frame)
            EXPECT_TRUE(history[before + frame] == previews[frame]) << "frame " << frame;
    }
}

TEST_F(DispatchToReceivers, ReceiverThatCannotBeMadeRefusesThePieceWithoutThrowing) {
    std::string piece(8, '\0');
    piece += "coded bytes";
    for (const auto failure : {RefusingReceivers::kNoMemory, RefusingReceivers::kNoThread,
                               RefusingReceivers::kNothing}) {
        SCOPED_TRACE(failure);
        platform::DebugCapture log;
        receivers.failure = failure;
        EXPECT_NO_THROW(EXPECT_EQ(Deliver(32, A | KEY, kBob, -kChannel, piece), 0));
        EXPECT_EQ(receivers.Count(), 0u);
        EXPECT_EQ(receivers.OnMessage(1, kBob, A | KEY, 5, reinterpret_cast<const uint8_t*>("bytes")), -2);
        EXPECT_TRUE(log.Contains(std::to_string(kBob))) << log.Text();
    }
    // Once a receiver can be made, the next piece makes it.
    receivers.failure = RefusingReceivers::kNone;
    Deliver(32, A | KEY, kBob, -kChannel, piece);
    ASSERT_EQ(receivers.Count(), 1u);
}

}  // namespace dispatched

}  // namespace

