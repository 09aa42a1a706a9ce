#include "voice/VoiceControl.h"

#include <cstdlib>

namespace VoiceClient {

namespace {

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
int32_t Get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return static_cast<int32_t>(v);
}

}  // namespace

void VoiceControlHeader::Pack(uint8_t* bytes) const {
    Put16(bytes, length);
    bytes[2] = type;
    bytes[3] = reserved;
    Put32(bytes + 4, code);
    Put32(bytes + 8, from);
    Put32(bytes + 12, to);
    Put16(bytes + 16, payloadLength);
    Put16(bytes + 18, reserved2);
}

VoiceControlHeader VoiceControlHeader::Unpack(const uint8_t* bytes) {
    VoiceControlHeader h;
    h.length = Get16(bytes);
    h.type = bytes[2];
    h.reserved = bytes[3];
    h.code = Get32(bytes + 4);
    h.from = Get32(bytes + 8);
    h.to = Get32(bytes + 12);
    h.payloadLength = Get16(bytes + 16);
    h.reserved2 = Get16(bytes + 18);
    return h;
}

uint32_t PackVersion(const char* text) {
    uint32_t parts[4] = {0, 0, 0, 0};
    const char* p = text ? text : "";
    for (int i = 0; i < 4; ++i) {
        // Digits only, at most nine of them, dots between: anything else is no version.
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            if (digits == 9) return 0;
            parts[i] = parts[i] * 10 + static_cast<uint32_t>(*p - '0');
        }
        if (digits == 0 || *p != (i < 3 ? '.' : '\0')) return 0;
        if (i < 3) ++p;
    }
    if (parts[2] == 0 && parts[3] >= 256) parts[2] = parts[3] / 255 + 127;
    uint32_t packed = 0;
    for (long part : parts)
        packed = (packed << 8) | (static_cast<uint32_t>(part) & 0xFF);
    return packed;
}

}  // namespace VoiceClient
