// Pieces of shared screens from arbitrary senders with arbitrary code words, timestamps and
// lengths, reassembled by the receivers and now and then decoded.
//
// Input: a program of operations, each an opcode byte and its operands:
//   0 piece: sender byte (senders 0..5; 1..4 are in the user table), a kind byte (low two bits:
//     'A', 'B', other; bit 2 key frame; bit 3 presentation), a timestamp byte, a 2-byte length
//     (a kind bit 4 makes it exactly 64000), then that many bytes (zeroes when the input ends),
//     or with kind bit 5 one byte that fills the piece (so frames of whole 64000-byte pieces
//     followed by further frames fit in a short input)
//   1 decode step of a sender's receiver: sender byte, drain byte
//   2 advance the clock by 5 s
//   3 clear a sender's queue with a 4-byte flag word
// Properties: results are the documented ones, a partial frame never exceeds its cap, no queue
// holds more than its cap, the bytes each receiver counts are what its buffers (and its
// decoder's copy of an input) hold, stay within its limit and add up to
// what the map counts, which is nothing once the receivers are gone; and the map holds no more
// receivers than there are users.
#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "tests/fuzz/FuzzInput.h"
#include "video_process/VideoPacket.h"
#include "video_process/VideoReceiver.h"

namespace {

constexpr int kMaxOperations = 256;

class Host : public video::VideoReceiverHost {
public:
    bool UserName(int32_t id, std::string* name) override {
        if (id < 1 || id > 4) return false;
        *name = "user" + std::to_string(id);
        return true;
    }
    int32_t RoomFps() override { return 15; }
    int BackendKind() override { return 11; }
    void StoreFrame(int32_t, int32_t width, int32_t height, const uint8_t* pixels) override {
        FUZZ_CHECK(width > 0 && width <= video::kMaxDecodeSide);
        FUZZ_CHECK(height > 0 && height <= video::kMaxDecodeSide);
        // Touch the whole picture so ASan sees a short buffer.
        volatile uint8_t sink = pixels[static_cast<size_t>(width) * height * 4 - 1];
        (void)sink;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        platform::SetDebugSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    platform::FakeClock* clock = fuzz::Clock();
    fuzz::FuzzInput input(data, size);
    Host host;
    video::VideoReceivers receivers(host, {2, false, 31});

    for (int op = 0; op < kMaxOperations && !input.Empty(); ++op) {
        switch (input.Byte() % 4) {
            case 0: {
                const int32_t from = input.Byte() % 6;
                const uint8_t kind = input.Byte();
                static const uint32_t kLow[] = {0x41, 0x42, 0x42, 0x43};
                uint32_t code = kLow[kind & 3];
                if (kind & 4) code |= video::VIDEO_FLAG_KEYFRAME;
                if (kind & 8) code |= video::VIDEO_FLAG_PRESENTATION;
                const uint64_t timestamp = input.Byte();
                size_t length = input.U16();
                if (kind & 16) length = video::VIDEO_PIECE_MAX;
                std::vector<uint8_t> piece;
                if (kind & 32)
                    piece.assign(length, input.Byte());
                else
                    piece = input.Bytes(length);
                piece.resize(length);
                const int rc = receivers.OnMessage(timestamp, from, code, length, piece.data());
                FUZZ_CHECK(rc == 0 || rc == -404 || rc == -2 || rc == -11 || rc == -12);
                FUZZ_CHECK((rc == -404) == (from < 1 || from > 4));
                break;
            }
            case 1: {
                const int32_t from = input.Byte() % 6;
                const bool drain = input.Byte() & 1;
                if (video::VideoReceiver* r = receivers.Find(from)) {
                    const int rc = r->DecodeStep(drain);
                    FUZZ_CHECK(rc == -4 || rc == 0 || rc == 1);
                }
                break;
            }
            case 2:
                clock->AdvanceMs(5000);
                break;
            case 3: {
                const int32_t from = input.Byte() % 6;
                const uint32_t flags = input.U32();
                if (video::VideoReceiver* r = receivers.Find(from)) r->ClearQueue(flags);
                break;
            }
        }
        FUZZ_CHECK(receivers.Count() <= 4);
        size_t held = 0;
        for (int32_t id = 1; id <= 4; ++id)
            if (video::VideoReceiver* r = receivers.Find(id)) {
                FUZZ_CHECK(r->PartialBytes() <= video::kMaxPartialFrameBytes);
                FUZZ_CHECK(r->QueuedFrames().size() <= video::kMaxQueuedFrames);
                FUZZ_CHECK(r->HeldBytes() <= video::kMaxPresenterBytes);
                FUZZ_CHECK(r->HeldBytes() >= r->PartialBytes());
                FUZZ_CHECK(r->HeldBytes() == r->KeptBytes());  // every buffer counted
                held += r->HeldBytes();
            }
        FUZZ_CHECK(held == receivers.HeldBytes());  // swept receivers hold nothing
        FUZZ_CHECK(held <= video::kMaxReceiveBytes);
    }
    receivers.DropAll();
    FUZZ_CHECK(receivers.HeldBytes() == 0);
    return 0;
}
