// A datagram from the voice relay's address, through the receive filter, the clock-reply check,
// the deciphering of a queued slot, the addressing check and the speaker's jitter buffer.
//
// Input: the received datagram itself (as much as the transport's receive buffer holds).
//
// Properties: only datagrams whose lengths add up are queued; a queued slot always deciphers
// within its slot; enciphering and deciphering are inverse on any bytes and key; the addressing
// check never lets an invalid sender through; nothing is read or written out of bounds.
#include <cstring>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "voice/JitterBuffer.h"
#include "voice/PacketCipher.h"
#include "voice/VoicePacket.h"
#include "voice/VoiceUdpTransport.h"

namespace {

constexpr int32_t kSessionId = 7;
constexpr int32_t kChannel = 3;

// Whatever bytes and key: deciphering undoes enciphering, and a short span changes nothing.
void CheckCipherInverse(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 16) return;
    uint8_t key[16];
    memcpy(key, bytes.data(), sizeof key);
    std::vector<uint8_t> work(bytes.begin() + 16, bytes.end());
    voice::PacketCipher::Encrypt(work.data(), work.size(), key);
    if (work.size() < 8) FUZZ_CHECK(std::equal(work.begin(), work.end(), bytes.begin() + 16));
    voice::PacketCipher::Decrypt(work.data(), work.size(), key);
    FUZZ_CHECK(std::equal(work.begin(), work.end(), bytes.begin() + 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Clock()->SetWallMs(1700000000000ull);
    // What one receive can return: the transport's buffer size at most.
    const size_t length = std::min(size, voice::VoiceUdpTransport::kReceiveBufferSize);
    std::vector<uint8_t> received(data, data + length);
    CheckCipherInverse(received);

    voice::ClockReply reply;
    if (length >= voice::kMinVoiceDatagram && length <= voice::kVoiceSlotSize) {
        if (!voice::AcceptReceivedDatagram(received.data(), length)) return 0;
        const voice::VoicePacketHeader plain = voice::VoicePacketHeader::Unpack(received.data());
        FUZZ_CHECK(plain.totalLength == length &&
                   plain.payloadLength + voice::kVoiceHeaderSize == length);

        // The queued slot: the datagram, zero-filled to the slot's size.
        voice::VoiceSlot slot{};
        memcpy(slot.data(), received.data(), length);
        voice::VoiceSlot copy = slot;
        FUZZ_CHECK(voice::DecipherDatagram(slot.data(), slot.size()));
        // Deciphering never touches the plain header or the bytes past its span.
        FUZZ_CHECK(memcmp(slot.data(), copy.data(), voice::kCipherOffset) == 0);
        const size_t end = voice::kCipherOffset + 4 * voice::CipherWordCount(plain.payloadLength);
        FUZZ_CHECK(end <= slot.size());
        FUZZ_CHECK(memcmp(slot.data() + end, copy.data() + end, slot.size() - end) == 0);
        voice::VoiceSlot back = slot;
        FUZZ_CHECK(voice::EncipherDatagram(back.data(), back.size()));
        FUZZ_CHECK(back == copy);

        const voice::VoicePacketHeader h = voice::VoicePacketHeader::Unpack(slot.data());
        if (!voice::IsAddressedToUs(h.to, h.from, kSessionId, kChannel)) return 0;
        FUZZ_CHECK(h.from >= 1 && h.from <= voice::kMaxVoiceSessionId);
        voice::JitterBufferSet speakers;
        const int pushed = speakers.Push(h.from, h.timestamp, slot.data() + voice::kVoiceHeaderSize,
                                         h.payloadLength);
        FUZZ_CHECK(pushed == (h.payloadLength == 0 ? -1 : 0));
        int16_t output[voice::kVoiceFrameSamples];
        int fill = 0;
        voice::MixResult result;
        const int bytes = speakers.MixNext(output, &fill, 0, &result);
        FUZZ_CHECK(bytes >= 0 && bytes <= voice::kVoiceFrameSamples * 2);
    } else if (voice::ParseClockReply(received.data(), length, &reply)) {
        FUZZ_CHECK(length == voice::kClockReplySize);
        // Nonsense echoes and timestamps wrap; they must not overflow.
        (void)voice::ComputeClockSync(reply, fuzz::Clock()->WallMs());
        (void)voice::ComputeClockSync(reply, 0);
        (void)voice::ComputeClockSync(reply, UINT64_MAX);
    }
    return 0;
}
