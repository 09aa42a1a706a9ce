#pragma once
// Voice datagrams: the 32-byte header, the builders the audio engine uses, the
// checks applied to what the relay sends, and the relay's clock replies.
#include <array>
#include <cstddef>
#include <cstdint>

namespace voice {

inline constexpr size_t kVoiceHeaderSize = 32;
inline constexpr size_t kVoiceSlotSize = 1488;  // also the largest datagram
inline constexpr size_t kMaxVoicePayload = kVoiceSlotSize - kVoiceHeaderSize;  // 1456
inline constexpr size_t kClockReplySize = 40;
// Smallest received datagram that is queued.
inline constexpr size_t kMinVoiceDatagram = 45;
inline constexpr size_t kKeyOffset = 6;      // 16 key bytes: 6 to 21
inline constexpr size_t kCipherOffset = 22;  // enciphered words start at the kind
inline constexpr uint32_t kKindVoice = 64;
inline constexpr uint32_t kKindUnspecified = 32;
inline constexpr uint32_t kKindClockReply = 253;
inline constexpr int32_t kMaxVoiceSessionId = 100001;

// One datagram at the start of a fixed-size buffer; the bytes behind it are not sent.
using VoiceSlot = std::array<uint8_t, kVoiceSlotSize>;

struct VoicePacketHeader {
    uint32_t totalLength = 0;  // header + payload
    uint64_t timestamp = 0;    // epoch milliseconds
    uint16_t payloadLength = 0;
    int32_t from = 0;  // sender session id
    int32_t to = 0;    // session id, negative channel number, or 0
    uint32_t kind = 0;
    uint64_t nonce = 0;  // 48 bits

    // Little-endian, kVoiceHeaderSize bytes.
    static VoicePacketHeader Unpack(const uint8_t* bytes);
    void Pack(uint8_t* bytes) const;
};

// Low 48 bits of timestamp × factor.
uint64_t MakeNonce(uint64_t timestamp, uint32_t factor);

// A pseudo-random factor in 0..32767 for nonces and keep-alive kinds; any thread.
uint32_t RandomFactor();

// Number of whole words enciphered for a payload length: (length + 10) / 4.
size_t CipherWordCount(uint32_t payloadLength);

// Encipher / decipher a datagram in place. The span is taken from its plain
// payload-length field, the key from its bytes 6 to 21; `capacity` bounds the span.
// False, and nothing changed, when the span would pass `capacity`.
bool EncipherDatagram(uint8_t* datagram, size_t capacity);
bool DecipherDatagram(uint8_t* datagram, size_t capacity);

// Fills a slot with a plain voice datagram. A kind below 1 becomes 32 and a `to`
// of 1 becomes `from`. False (slot untouched) when the payload exceeds 1456 bytes.
bool BuildVoiceDatagram(VoiceSlot& slot, uint64_t timestamp, int32_t kind, int32_t from, int32_t to,
                        const uint8_t* payload, size_t length);

// Fills a slot with a plain keep-alive: 32 bytes, no payload, from = to = session id,
// a random kind and nonce, stamped with the client's own clock.
void BuildKeepAlive(VoiceSlot& slot, int32_t sessionId, uint64_t nowMs);

// Timestamp of outgoing voice: the given one, or the relay's clock when 0.
inline uint64_t VoiceTimestamp(uint64_t given, int64_t clockOffset, uint64_t nowMs) {
    return given != 0 ? given : nowMs + static_cast<uint64_t>(clockOffset);
}

// 0 when a slot may be queued for sending, -2 when its lengths are impossible.
int CheckOutgoingLengths(const VoicePacketHeader& header);

// Whether `length` received bytes form a voice datagram worth queueing.
bool AcceptReceivedDatagram(const uint8_t* data, size_t length);

// Whether an accepted datagram is addressed to us (our session, or our channel as
// a negative recipient) and comes from a valid session id.
bool IsAddressedToUs(int32_t to, int32_t from, int32_t sessionId, int32_t channel);

struct ClockReply {
    uint64_t serverTimestamp = 0;
    uint64_t echo = 0;  // the keep-alive timestamp it answers
};

// A 40-byte clock reply from the relay; deciphers a copy, leaves `data` alone.
bool ParseClockReply(const uint8_t* data, size_t length, ClockReply* reply);

struct ClockSync {
    int64_t roundTrip = 0;
    int64_t offset = 0;  // server clock − our clock
};

// Offsets from a reply received at `nowMs`; wraps rather than overflows on nonsense.
ClockSync ComputeClockSync(const ClockReply& reply, uint64_t nowMs);

}  // namespace voice
