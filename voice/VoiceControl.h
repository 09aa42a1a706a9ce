#pragma once
// The voice control protocol's wire form: the 20-byte little-endian header in front of every
// control message, the message types and codes, and the packing of the client version that the
// hello carries. Shared by the voice client and the local service's relay.
#include <cstddef>
#include <cstdint>

namespace VoiceClient {

constexpr size_t kControlHeaderSize = 20;
// Largest payload accepted on receipt, and the largest one sent.
constexpr uint32_t kMaxReceivedPayload = 65000;
constexpr uint32_t kMaxSentPayload = 64980;
// Largest control message a data part can carry.
constexpr uint32_t kMaxControlMessage = kMaxReceivedPayload + kControlHeaderSize;

struct VoiceControlHeader {
    uint16_t length = 0;  // header + payload
    uint8_t type = 0;
    uint8_t reserved = 0;
    int32_t code = 0;
    int32_t from = 0;
    int32_t to = 0;
    uint16_t payloadLength = 0;
    uint16_t reserved2 = 0;

    void Pack(uint8_t* bytes) const;
    static VoiceControlHeader Unpack(const uint8_t* bytes);
};

// Message types.
constexpr uint8_t CONTROL_TYPE_JOIN = 1;
constexpr uint8_t CONTROL_TYPE_AUDIO = 3;
constexpr uint8_t CONTROL_TYPE_PARAM = 4;
constexpr uint8_t CONTROL_TYPE_IDENTITY = 6;
constexpr uint8_t CONTROL_TYPE_TALK = 16;
constexpr uint8_t CONTROL_TYPE_REPLY = 17;
constexpr uint8_t CONTROL_TYPE_DENIAL = 18;
constexpr uint8_t CONTROL_TYPE_HELLO = 19;
constexpr uint8_t VOICE_CONTROL_TYPE_VIDEO = 32;
constexpr uint8_t CONTROL_TYPE_RESET = 239;
constexpr uint8_t CONTROL_TYPE_ROOMS_UPDATE = 240;
constexpr uint8_t CONTROL_TYPE_ROOMS_FULL = 241;
constexpr uint8_t CONTROL_TYPE_USERS_REMOVED = 242;
constexpr uint8_t CONTROL_TYPE_USERS_CHANGED = 243;
constexpr uint8_t CONTROL_TYPE_USERS_FULL = 244;

// Codes of types 16, 17 and 18.
constexpr int32_t CODE_JOIN = 1;
constexpr int32_t CODE_MUTE = 128;
constexpr int32_t CODE_UNMUTE = 129;
constexpr int32_t CODE_TALK_START = 130;
constexpr int32_t CODE_TALK_STOP = 131;
constexpr int32_t CODE_MODERATED_START = 133;
constexpr int32_t CODE_MODERATED_STOP = 134;
constexpr int32_t CODE_CHANNEL = 135;
constexpr int32_t CODE_FLOOR_START = 136;
constexpr int32_t CODE_FLOOR_STOP = 137;
constexpr int32_t CODE_VOICE = 145;
constexpr int32_t CODE_VOICE_FOR = 147;
constexpr int32_t CODE_PRIVATE_CALL = 148;
constexpr int32_t CODE_PRIVATE_CALL_END = 149;
constexpr int32_t CODE_REQUEST_CLEAR = 150;
constexpr int32_t CODE_REMOVED = 252;

// Valid voice session ids; the per-session byte tables have one entry more.
constexpr int32_t kMinSession = 1;
constexpr int32_t kMaxSession = 100001;
constexpr size_t kSessionTableSize = 100002;
constexpr bool IsValidSession(int32_t s) {
    return s >= kMinSession && s <= kMaxSession;
}

// |v| without overflow: the most negative value gives the largest positive one.
constexpr int32_t Magnitude(int32_t v) {
    return v >= 0 ? v : (v == INT32_MIN ? INT32_MAX : -v);
}

constexpr const char* VOICE_VERSION_TEXT = "5.0.0.26";
// "a.b.c.d" packed as (a << 24) | (b << 16) | (c << 8) | d, each part modulo 256; when c is 0
// and d is 256 or more, c becomes d / 255 + 127 first. 0 unless the text is exactly four
// dot-separated decimal numbers. The engine's client version word is packed by it too.
uint32_t PackVersion(const char* text);

}  // namespace VoiceClient
