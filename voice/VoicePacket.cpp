#include "voice/VoicePacket.h"

#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "platform/Clock.h"
#include "platform/SystemRandom.h"
#include "platform/ByteOrder.h"
#include "voice/PacketCipher.h"

namespace voice {
namespace {

using platform::LoadLe;
using platform::StoreLe;

constexpr uint64_t kNonceMask = (uint64_t{1} << 48) - 1;

// Span of a datagram's enciphered words, or 0 when it would pass `capacity`.
size_t CipherSpan(const uint8_t* datagram, size_t capacity) {
    if (capacity < kVoiceHeaderSize) return 0;
    const size_t bytes = 4 * CipherWordCount(static_cast<uint32_t>(LoadLe(datagram + 12, 2)));
    return kCipherOffset + bytes <= capacity ? bytes : 0;
}

std::mt19937 SeededGenerator() {
    uint32_t seed[4] = {};
    if (!platform::SystemRandom(seed, sizeof seed)) {
        seed[0] = static_cast<uint32_t>(platform::MonotonicMs());
        seed[1] = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    }
    std::seed_seq sequence(std::begin(seed), std::end(seed));
    return std::mt19937(sequence);
}

}  // namespace

VoicePacketHeader VoicePacketHeader::Unpack(const uint8_t* b) {
    VoicePacketHeader h;
    h.totalLength = static_cast<uint32_t>(LoadLe(b, 4));
    h.timestamp = LoadLe(b + 4, 8);
    h.payloadLength = static_cast<uint16_t>(LoadLe(b + 12, 2));
    h.from = static_cast<int32_t>(static_cast<uint32_t>(LoadLe(b + 14, 4)));
    h.to = static_cast<int32_t>(static_cast<uint32_t>(LoadLe(b + 18, 4)));
    h.kind = static_cast<uint32_t>(LoadLe(b + 22, 4));
    h.nonce = LoadLe(b + 26, 6);
    return h;
}

void VoicePacketHeader::Pack(uint8_t* b) const {
    StoreLe(b, totalLength, 4);
    StoreLe(b + 4, timestamp, 8);
    StoreLe(b + 12, payloadLength, 2);
    StoreLe(b + 14, static_cast<uint32_t>(from), 4);
    StoreLe(b + 18, static_cast<uint32_t>(to), 4);
    StoreLe(b + 22, kind, 4);
    StoreLe(b + 26, nonce, 6);
}

uint64_t MakeNonce(uint64_t timestamp, uint32_t factor) {
    return (timestamp * factor) & kNonceMask;
}

uint32_t RandomFactor() {
    // One generator per thread: the capture and playback threads draw concurrently.
    thread_local std::mt19937 generator = SeededGenerator();
    return generator() & 0x7FFFu;
}

size_t CipherWordCount(uint32_t payloadLength) {
    return (static_cast<size_t>(payloadLength) + 10) / 4;
}

bool EncipherDatagram(uint8_t* datagram, size_t capacity) {
    const size_t span = CipherSpan(datagram, capacity);
    if (span == 0) return false;
    PacketCipher::Encrypt(datagram + kCipherOffset, span, datagram + kKeyOffset);
    return true;
}

bool DecipherDatagram(uint8_t* datagram, size_t capacity) {
    const size_t span = CipherSpan(datagram, capacity);
    if (span == 0) return false;
    PacketCipher::Decrypt(datagram + kCipherOffset, span, datagram + kKeyOffset);
    return true;
}

bool BuildVoiceDatagram(VoiceSlot& slot, uint64_t timestamp, int32_t kind, int32_t from, int32_t to,
                        const uint8_t* payload, size_t length) {
    if (length > kMaxVoicePayload) return false;
    VoicePacketHeader h;
    h.totalLength = static_cast<uint32_t>(length + kVoiceHeaderSize);
    h.timestamp = timestamp;
    h.payloadLength = static_cast<uint16_t>(length);
    h.from = from;
    h.to = to == 1 ? from : to;
    h.kind = kind < 1 ? kKindUnspecified : static_cast<uint32_t>(kind);
    h.nonce = MakeNonce(timestamp, RandomFactor());
    h.Pack(slot.data());
    if (length > 0) std::memcpy(slot.data() + kVoiceHeaderSize, payload, length);
    return true;
}

void BuildKeepAlive(VoiceSlot& slot, int32_t sessionId, uint64_t nowMs) {
    VoicePacketHeader h;
    h.totalLength = kVoiceHeaderSize;
    h.timestamp = nowMs;
    h.from = sessionId;
    h.to = sessionId;
    h.kind = RandomFactor() * RandomFactor();
    h.nonce = MakeNonce(nowMs, RandomFactor());
    h.Pack(slot.data());
}

int CheckOutgoingLengths(const VoicePacketHeader& h) {
    if (h.payloadLength != 0 && h.totalLength < kClockReplySize) return -2;
    if (h.totalLength > kVoiceSlotSize || h.payloadLength > kMaxVoicePayload) return -2;
    if (h.totalLength != uint32_t{h.payloadLength} + kVoiceHeaderSize) return -2;
    return 0;
}

bool AcceptReceivedDatagram(const uint8_t* data, size_t length) {
    if (length < kMinVoiceDatagram || length > kVoiceSlotSize) return false;
    const VoicePacketHeader h = VoicePacketHeader::Unpack(data);
    return h.totalLength == length && (h.payloadLength == 0 || h.totalLength >= 44) &&
           h.totalLength <= kVoiceSlotSize && h.payloadLength <= kMaxVoicePayload &&
           h.totalLength == uint32_t{h.payloadLength} + kVoiceHeaderSize;
}

bool IsAddressedToUs(int32_t to, int32_t from, int32_t sessionId, int32_t channel) {
    // 64-bit: the recipient is hostile and may be INT32_MIN.
    const int64_t recipient = to;
    // Without an own session (0) or channel (0) nothing is for us: a zero recipient
    // must not match an empty id.
    const bool forSession = sessionId > 0 && to == sessionId;
    const bool forChannel = channel > 0 && (recipient < 0 ? -recipient : recipient) == channel;
    const bool forUs = forSession || forChannel;
    return forUs && from >= 1 && from <= kMaxVoiceSessionId;
}

bool ParseClockReply(const uint8_t* data, size_t length, ClockReply* reply) {
    if (length != kClockReplySize) return false;
    const VoicePacketHeader plain = VoicePacketHeader::Unpack(data);
    if (plain.totalLength != kClockReplySize || plain.payloadLength != 8 || plain.to <= 0 ||
        plain.to != plain.from) {
        return false;
    }
    uint8_t copy[kClockReplySize];
    std::memcpy(copy, data, sizeof copy);
    DecipherDatagram(copy, sizeof copy);
    if (VoicePacketHeader::Unpack(copy).kind != kKindClockReply) return false;
    reply->serverTimestamp = plain.timestamp;
    reply->echo = LoadLe(copy + kVoiceHeaderSize, 8);
    return true;
}

ClockSync ComputeClockSync(const ClockReply& reply, uint64_t nowMs) {
    // Unsigned arithmetic wraps where a hostile echo would overflow signed values.
    const int64_t roundTrip = static_cast<int64_t>(nowMs - reply.echo);
    const uint64_t serverNow = reply.serverTimestamp + static_cast<uint64_t>(roundTrip / 2);
    return ClockSync{roundTrip, static_cast<int64_t>(serverNow - nowMs)};
}

}  // namespace voice
