// The control header's wire form, the version packing and the level meter.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/voice/VoiceClientFakes.h"
#include "voice/VoiceClient.h"
#include "voice/VoiceControl.h"

using namespace VoiceClient;

// Pack and Unpack must mirror each other over the control header's little-endian fields. The
// sample datagram carries a one-byte payload after the header.
TEST(VoiceControlHeader, PacksAndUnpacksTheLittleEndianLayout) {
    // length 21, type 16, reserved, code 130, from 5, to -7, payload length 1, reserved, 'C'.
    const std::vector<uint8_t> wire = {0x15, 0x00, 0x10, 0x00, 0x82, 0x00, 0x00,
                                       0x00, 0x05, 0x00, 0x00, 0x00, 0xF9, 0xFF,
                                       0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 'C'};
    // Message builds the whole datagram, header and payload, so it must match all 21 bytes above.
    ASSERT_EQ(voicetest::Message(16, 130, 5, -7, "C"), wire);
    const VoiceControlHeader h = VoiceControlHeader::Unpack(wire.data());
    EXPECT_EQ(h.length, 21);
    EXPECT_EQ(h.type, 16);
    EXPECT_EQ(h.code, 130);
    EXPECT_EQ(h.from, 5);
    EXPECT_EQ(h.to, -7);
    EXPECT_EQ(h.payloadLength, 1);
    uint8_t packed[20] = {};
    // Pack writes only the 20 header bytes, so the comparison stops before the payload byte 'C'.
    h.Pack(packed);
    EXPECT_EQ(std::vector<uint8_t>(packed, packed + 20),
              std::vector<uint8_t>(wire.begin(), wire.begin() + 20));

    // Extreme values survive both ways.
    VoiceControlHeader big;
    big.length = 0xFFFF;
    big.type = 0xF4;
    big.code = INT32_MIN;
    big.from = INT32_MAX;
    big.to = -1;
    big.payloadLength = 65000;
    big.Pack(packed);
    const VoiceControlHeader back = VoiceControlHeader::Unpack(packed);
    EXPECT_EQ(back.length, 0xFFFF);
    EXPECT_EQ(back.code, INT32_MIN);
    EXPECT_EQ(back.from, INT32_MAX);
    EXPECT_EQ(back.to, -1);
    EXPECT_EQ(back.payloadLength, 65000);
    // INT32_MIN in the code field checks that the sign bit survives: its low byte at offset 4 is 0
    // and its top byte at offset 7 is 0x80.
    EXPECT_EQ(packed[4], 0x00);
    EXPECT_EQ(packed[7], 0x80);
}

// Each of the four decimal parts lands in one byte, most significant first, and 258 keeps only its
// low byte, 2. Only a fourth part above 255 with a third part of 0 also sets the third byte; 255
// stays in the last byte alone.
TEST(VoiceControlHeader, VersionPacking) {
    struct Row {
        const char* text;
        uint32_t packed;
    } rows[] = {
        {"5.0.0.26", 0x0500001Au},
        {"1.2.0.300", 0x0102802Cu},  // c = 300 / 255 + 127 = 128, d =
                                     // 300 mod 256 = 44
        {"1.2.3.300", 0x0102032Cu},  // c is not 0: only the modulo
        {"1.2.0.255", 0x010200FFu},
        {"258.1.1.1", 0x02010101u},
        // Only four decimal parts make a version.
        {"7", 0u},
        {"5.0", 0u},
        {"5.0.0.26x", 0u},
        {"5.0.0.-26", 0u},
        {" 5.0.0.26", 0u},
        {"", 0u},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PackVersion(row.text), row.packed) << row.text;
    // The built-in version text must pack to the same value as the first row.
    EXPECT_EQ(PackVersion(VOICE_VERSION_TEXT), 0x0500001Au);
}

// The peak is measured in decibels below full scale (32767) and the meter reads 1 + dB/60, clamped
// to 0..1. For 33: 20·log10(33/32767) ≈ -59.94 dB, giving about 0.00102. A peak of 3 lies near -80
// dB and clamps to 0, as do zero and negative peaks, while peaks above full scale clamp to 1.
TEST(VoiceControlHeader, LevelMeter) {
    EXPECT_EQ(LevelMeter(0), 0.0f);
    EXPECT_EQ(LevelMeter(-3), 0.0f);
    EXPECT_FLOAT_EQ(LevelMeter(32767), 1.0f);
    EXPECT_FLOAT_EQ(LevelMeter(40000), 1.0f);
    // -20 dB (3276.7 of 32767) reads 2/3; -60 dB and below read 0.
    EXPECT_NEAR(LevelMeter(3277), 1.0 - 19.99921 / 60.0, 1e-4);
    EXPECT_NEAR(LevelMeter(33), 0.0010257, 1e-5);
    EXPECT_EQ(LevelMeter(3), 0.0f);
}
