// Jitter buffers fed arbitrary packets from arbitrary speakers at arbitrary times, then mixed
// (which hands every queued payload to the Opus decoder).
//
// Input: a program of operations, each an opcode byte and its operands:
//   0 push: speaker byte (speakers 0..79, more than a set holds), 8-byte timestamp, 2-byte
//     length, then that many payload bytes (as many as are left)
//   1 advance the clock by a 2-byte count of 10 ms steps
//   2 mix the next block with a minimum fill byte and an 8-byte clock offset
//   3 pop the oldest packet of a speaker's buffer
//   4 flush a speaker's buffer
//   5 clear the set
// Properties: no buffer holds more than its maximum, no set more buffers than its maximum, and a
// mix never writes beyond one block or reports more than it wrote.
#include <memory>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "voice/JitterBuffer.h"

namespace {

constexpr int kSpeakers = 80;
constexpr size_t kMaxSetSize = 16;
constexpr int kMaxOperations = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::FakeClock* clock = fuzz::Clock();
    clock->SetWallMs(1700000000000ull);
    fuzz::FuzzInput input(data, size);
    voice::JitterBufferSet set(voice::kJitterMaxLength, kMaxSetSize);
    // One block, in its own allocation so ASan sees a write past its end.
    auto output = std::make_unique<int16_t[]>(voice::kVoiceFrameSamples);

    for (int op = 0; op < kMaxOperations && !input.Empty(); ++op) {
        switch (input.Byte() % 6) {
            case 0: {
                const int32_t speaker = input.Byte() % kSpeakers;
                const uint64_t timestamp = input.U64();
                const uint32_t length = input.U16();
                std::vector<uint8_t> payload = input.Bytes(length);
                payload.resize(length);  // a short input pads with zeroes
                const int rc = set.Push(speaker, timestamp, payload.data(), length);
                const bool valid = length >= 1 && length <= voice::kAudioPacketCapacity;
                FUZZ_CHECK(rc == (valid ? 0 : -1));
                auto hold = set.Lock();
                const voice::JitterBuffer* buffer = set.GetOrCreate(speaker);
                FUZZ_CHECK(buffer->Count() <= buffer->MaxLength());
                break;
            }
            case 1:
                clock->AdvanceMs(10ull * input.U16());
                break;
            case 2: {
                int fill = input.Byte() % 20;
                const int before = fill;
                const int64_t offset = static_cast<int64_t>(input.U64());
                voice::MixResult result;
                const int bytes = set.MixNext(output.get(), &fill, offset, &result);
                FUZZ_CHECK(bytes >= 0 && bytes <= voice::kVoiceFrameSamples * 2 && bytes % 2 == 0);
                FUZZ_CHECK(fill == before || (bytes > 0 && fill == before - 1));
                break;
            }
            case 3: {
                auto hold = set.Lock();
                (void)set.GetOrCreate(input.Byte() % kSpeakers)->Pop();
                break;
            }
            case 4: {
                auto hold = set.Lock();
                set.GetOrCreate(input.Byte() % kSpeakers)->Flush();
                break;
            }
            case 5:
                set.Clear();
                break;
        }
        FUZZ_CHECK(set.Size() <= kMaxSetSize);
    }
    return 0;
}
