/*
 * Moves the 20-byte control header to and from little-endian bytes field by field, so the layout
 * does not depend on struct padding or host byte order, and packs dotted version text into one
 * 32-bit number.
 */
#include "voice/VoiceControl.h"

#include <cstdlib>

#include "platform/ByteOrder.h"

namespace VoiceClient {

// Needs 20 writable bytes; Unpack reads the same offsets back.
void VoiceControlHeader::Pack(uint8_t* bytes) const {
    platform::StoreLe16(bytes, length);
    bytes[2] = type;
    bytes[3] = reserved;
    platform::StoreLe32(bytes + 4, static_cast<uint32_t>(code));
    platform::StoreLe32(bytes + 8, static_cast<uint32_t>(from));
    platform::StoreLe32(bytes + 12, static_cast<uint32_t>(to));
    platform::StoreLe16(bytes + 16, payloadLength);
    platform::StoreLe16(bytes + 18, reserved2);
}

VoiceControlHeader VoiceControlHeader::Unpack(const uint8_t* bytes) {
    VoiceControlHeader h;
    h.length = platform::LoadLe16(bytes);
    h.type = bytes[2];
    h.reserved = bytes[3];
    h.code = static_cast<int32_t>(platform::LoadLe32(bytes + 4));
    h.from = static_cast<int32_t>(platform::LoadLe32(bytes + 8));
    h.to = static_cast<int32_t>(platform::LoadLe32(bytes + 12));
    h.payloadLength = platform::LoadLe16(bytes + 16);
    h.reserved2 = platform::LoadLe16(bytes + 18);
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
        // Each part needs one to nine digits, with dots between and nothing after the fourth, so
        // "1.2.3" or null text gives 0.
        if (digits == 0 || *p != (i < 3 ? '.' : '\0')) return 0;
        if (i < 3) ++p;
    }
    // "1.2.0.1000": third part 1000/255+127 = 130, fourth 1000 & 0xFF = 232, packed 0x010282E8.
    if (parts[2] == 0 && parts[3] >= 256) parts[2] = parts[3] / 255 + 127;
    uint32_t packed = 0;
    for (long part : parts)
        packed = (packed << 8) | (static_cast<uint32_t>(part) & 0xFF);
    return packed;
}

}  // namespace VoiceClient
