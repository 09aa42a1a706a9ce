// Cutting coded frames into pieces: piece lengths, header bytes, code words and the grouping of
// pieces into sends. The expected pieces are typed from the format's description, and the
// headers are read byte by byte here, not with the code under test.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/video_process/VideoTestKit.h"
#include "video_process/Av1Encoder.h"
#include "video_process/VideoPacket.h"
#include "tests/support/platform/ClockFake.h"

namespace {

// Reads n bytes at offset at as a little-endian number, walking from the highest byte down and
// shifting each in; bytes {0x34, 0x12} with n = 2 give 0x1234.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// One frame size and the code letter its pieces should carry: 'A' when the whole frame fits one
// piece, 'B' when it is cut.
struct CutRow {
    size_t size;
    // Piece lengths of each send, slots in order; -1 marks a slot passed as null.
    std::vector<std::vector<int>> sends;
    char letter;
};

// Pieces hold at most 64000 bytes and a send has four slots. A frame that is an exact multiple of
// 64000 still ends with an empty piece, so 64000 gives {64000, 0}, and 256000 fills one send and
// puts its empty piece alone in a second. 200000 is 3 x 64000 + 8000.
const CutRow kCutRows[] = {
    {1, {{1, -1, -1, -1}}, 'A'},
    {63999, {{63999, -1, -1, -1}}, 'A'},
    {64000, {{64000, 0, -1, -1}}, 'B'},
    {64001, {{64000, 1, -1, -1}}, 'B'},
    {200000, {{64000, 64000, 64000, 8000}}, 'B'},
    {256000, {{64000, 64000, 64000, 64000}, {0, -1, -1, -1}}, 'B'},
    {300000, {{64000, 64000, 64000, 64000}, {44000, -1, -1, -1}}, 'B'},
};

TEST(VideoPieces, CutTableForEveryFrameKindAndMode) {
    for (const CutRow& row : kCutRows) {
        for (int key = 0; key < 2; ++key) {
            for (int presentation = 0; presentation < 2; ++presentation) {
                SCOPED_TRACE(testing::Message() << "size " << row.size << " key " << key
                                                << " presentation " << presentation);
                std::vector<uint8_t> frame(row.size);
                // Each byte depends on its position, so a piece copied from the wrong offset fails
                // the comparison below.
                for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
                videotest::RecordingLink link;
                video::VideoPieceWriter writer;
                // Both 32-bit halves differ, so the header checks at bytes 20 and 24 catch swapped
                // or truncated halves.
                const uint64_t ts = 0x0123456789ABCDEFull;
                EXPECT_EQ(writer.SendFrame(link, frame.data(), frame.size(), key, presentation,
                                           4711, -9, ts),
                          static_cast<int64_t>(row.size));
                ASSERT_EQ(link.calls.size(), row.sends.size());
                // The expected code word is the letter in the low byte, 0x1000 for a key frame and
                // 0x10000000 for presentation. A cut key frame without presentation gives 'B' |
                // 0x1000 = 0x1042.
                const uint32_t code = static_cast<uint32_t>(row.letter) | (key ? 0x1000u : 0u) |
                                      (presentation ? 0x10000000u : 0u);
                // Counts the frame bytes checked so far across sends and slots in order, so pieces
                // must follow each other without gaps or overlap.
                size_t offset = 0;
                for (size_t c = 0; c < row.sends.size(); ++c) {
                    for (int slot = 0; slot < 4; ++slot) {
                        const int piece = row.sends[c][slot];
                        const auto& call = link.calls[c];
                        if (piece < 0) {
                            EXPECT_FALSE(call.present[slot]);
                            EXPECT_EQ(call.lengths[slot], 0);
                            continue;
                        }
                        ASSERT_TRUE(call.present[slot]);
                        // Every piece carries a 28-byte header, read below field by field: total
                        // length, two fixed bytes, the code word, the two ids given to SendFrame,
                        // the piece length plus 8, a zero word, then the timestamp as its low and
                        // high halves.
                        ASSERT_EQ(call.lengths[slot], piece + 28);
                        const std::vector<uint8_t>& b = call.parts[slot];
                        EXPECT_EQ(Le(b, 0, 2), static_cast<uint32_t>(piece + 28));
                        EXPECT_EQ(b[2], 32);
                        EXPECT_EQ(b[3], 0);
                        EXPECT_EQ(Le(b, 4, 4), code);
                        EXPECT_EQ(Le(b, 8, 4), 4711u);
                        EXPECT_EQ(static_cast<int32_t>(Le(b, 12, 4)), -9);
                        EXPECT_EQ(Le(b, 16, 2), static_cast<uint32_t>(piece + 8));
                        EXPECT_EQ(Le(b, 18, 2), 0u);
                        EXPECT_EQ(Le(b, 20, 4), 0x89ABCDEFu);
                        EXPECT_EQ(Le(b, 24, 4), 0x01234567u);
                        EXPECT_TRUE(std::equal(b.begin() + 28, b.end(), frame.begin() + offset));
                        offset += piece;
                    }
                }
                // Together the pieces cover the whole frame, including the empty trailing piece of
                // exact multiples.
                EXPECT_EQ(offset, row.size);
            }
        }
    }
}

TEST(VideoPieces, BuffersAreReusedAcrossFrames) {
    videotest::RecordingLink link;
    video::VideoPieceWriter writer;
    std::vector<uint8_t> big(200000, 0xAA), small(10, 0x55);
    writer.SendFrame(link, big.data(), big.size(), true, false, 1, 0, 1);
    writer.SendFrame(link, small.data(), small.size(), false, false, 1, 0, 2);
    ASSERT_EQ(link.calls.size(), 2u);
    // The second frame leaves the other three slots empty, not holding the first frame's pieces.
    EXPECT_EQ(link.calls[1].lengths[0], 38);
    for (int slot = 1; slot < 4; ++slot) EXPECT_FALSE(link.calls[1].present[slot]);
    // 0x41 is 'A' with no key or presentation bit, so nothing is left over from the first frame's
    // key flag.
    EXPECT_EQ(Le(link.calls[1].parts[0], 4, 4), 0x41u);
}

// A call the link refuses has closed its connection: the frame did not go out, so none of it
// counts, and its later pieces are not offered. A 300000-byte frame takes two calls.
TEST(VideoPieces, ARefusedCallLeavesTheFrameUnsent) {
    // refuseFrom is the index of the first call the link refuses. With 1, the first call's 256000
    // bytes went out but the result is still 0, and no third call is made. With 2, both calls are
    // accepted and all 300000 bytes count.
    const struct {
        size_t refuseFrom;
        size_t calls;
        int64_t result;
    } rows[] = {{0, 1, 0}, {1, 2, 0}, {2, 2, 300000}};
    const std::vector<uint8_t> frame(300000, 0x5A);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.refuseFrom);
        videotest::RecordingLink link;
        link.refuseFrom = row.refuseFrom;
        video::VideoPieceWriter writer;
        EXPECT_EQ(writer.SendFrame(link, frame.data(), frame.size(), false, false, 4711, -9, 1),
                  row.result);
        EXPECT_EQ(link.calls.size(), row.calls);
    }
}

// Encodes a 64 x 48 pattern at 8 fps under a fake clock set to 1700000000000. The key-frame
// callback and the header timestamp both report that clock value.
class EncodeAndSendTest : public testing::Test {
protected:
    void SetUp() override {
        video::EncoderSettings s;
        s.width = 64;
        s.height = 48;
        s.fps = 8;
        ASSERT_EQ(encoder.Init(s), 0);
        ASSERT_TRUE(videotest::LoadSource(encoder, videotest::CapturePattern(64, 48, 0), 64, 48));
    }
    platform::ScopedFakeClock clock{1000, 1700000000000ull};
    video::Av1Encoder encoder;
    video::VideoPieceWriter writer;
    videotest::RecordingLink link;
};

TEST_F(EncodeAndSendTest, SendsOnlyWithRelayAndVoiceIds) {
    struct Row {
        bool ready;
        int32_t from, to;
        bool sends;
    } rows[] = {{true, 5, -3, true}, {true, 5, 0, true}, {false, 5, -3, false},
                {true, 0, -3, false}, {true, 5, 2, false}};
    int64_t pts = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.ready << " " << row.from << " " << row.to);
        link.calls.clear();
        link.ready = row.ready;
        std::vector<uint64_t> keys;
        const int64_t sent = video::EncodeAndSend(link, writer, encoder, pts++, true, false,
                                                  row.from, row.to,
                                                  [&](uint64_t ts) { keys.push_back(ts); });
        // A key frame moves the key-frame time whether or not it is sent.
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0], 1700000000000ull);
        EXPECT_EQ(!link.calls.empty(), row.sends);
        if (row.sends) {
            EXPECT_GT(sent, 0);
            const auto& b = link.calls[0].parts[0];
            // 0x1041 is 'A' with the key bit: a one-piece key frame without presentation.
            EXPECT_EQ(Le(b, 4, 4), 0x1041u);
            EXPECT_EQ(Le(b, 20, 4) | (uint64_t(Le(b, 24, 4)) << 32), 1700000000000ull);
            // The returned count excludes the 28-byte header.
            EXPECT_EQ(static_cast<size_t>(sent) + 28, b.size());
        } else {
            EXPECT_EQ(sent, 0);
        }
    }
}

// Only the first of three frames is asked to be a key frame, and presentation is set on all of
// them.
TEST_F(EncodeAndSendTest, OtherFramesAreNotKeyFrames) {
    std::vector<uint64_t> keys;
    for (int pts = 0; pts < 3; ++pts)
        video::EncodeAndSend(link, writer, encoder, pts, pts == 0, true, 5, -1,
                             [&](uint64_t ts) { keys.push_back(ts); });
    // The key-frame callback fires once, for frame 0 only.
    EXPECT_EQ(keys.size(), 1u);
    ASSERT_EQ(link.calls.size(), 3u);
    EXPECT_EQ(Le(link.calls[0].parts[0], 4, 4), 0x10001041u);
    // The second frame keeps the presentation bit but has no key bit.
    EXPECT_EQ(Le(link.calls[1].parts[0], 4, 4), 0x10000041u);
}

}  // namespace
