#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "voice/PacketCipher.h"
#include "voice/VoicePacket.h"

namespace {

using testsupport::FromHex;
using testsupport::ToHex;
using voice::PacketCipher;

std::vector<uint32_t> Words(const std::string& hex) {
    const std::vector<uint8_t> bytes = FromHex(hex);
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                   static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    return words;
}

std::string Hex(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return ToHex(bytes.data(), bytes.size());
}

struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Published XXTEA test vectors (key, plaintext, ciphertext; little-endian words).
const Vector kPublished[] = {
    {"00000000000000000000000000000000", "0000000000000000", "ab043705808c5d57"},
    {"0102040810204080fffefcf8f0e0c080", "0000000000000000", "d1e78be2c746728a"},
    {"9e3779b99b9773e9b979379e6b695156", "ffffffffffffffff", "67ed0ea8e8973fc5"},
    {"0102040810204080fffefcf8f0e0c080", "fffefcf8f0e0c080", "8c3707c01c7fccc4"},
    {"ffffffffffffffffffffffffffffffff", "157c13a850ba5e57306d7791", "b2601cefb078b772abccba6a"},
    {"9e3779b99b9773e9b979379e6b695156", "157c13a850ba5e57306d7791", "579016d143ed6247ac6710dd"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "0102040810204080fffefcf8f0e0c080",
     "c0a19f06ebb0d63925aa27f74cc6b2d0"},
    {"9e3779b99b9773e9b979379e6b695156", "0102040810204080fffefcf8f0e0c080",
     "01b815fd2e4894d13555da434c9d868a"},
    {"0102040810204080fffefcf8f0e0c080", "157c13a850ba5e57306d77916fa2c37be1949616",
     "51f0ffeb46012a245e0c6c4fa097db27caec698d"},
    {"9e3779b99b9773e9b979379e6b695156", "690342f45054a708c475c91db77761bc01b815fd2e4894d1",
     "759e5b212ee58be734d610248e1daa1c9d0647d428b4f95a"},
    {"9e3779b99b9773e9b979379e6b695156", "3555da434c9d868a1431e73e73372fc0688e09ce11d00b6fd936a764",
     "8e63ae7d8a119566990eb756f16abf94ff87359803ca12fbaa03fdfb"},
    {"0102040810204080fffefcf8f0e0c080",
     "db9af3c96e36a30c643c6e97f4d75b7a4b51a40e9d8759e581e3c40b341b4436",
     "5ef1b6e010a2227ba337374b59beffc5263503054745fb513000641e2c7dd107"},
};

TEST(PacketCipher, PublishedVectorsAtThePublishedRoundCount) {
    for (const Vector& v : kPublished) {
        const std::vector<uint32_t> key = Words(v.key);
        std::vector<uint32_t> words = Words(v.plain);
        const int n = static_cast<int>(words.size());
        PacketCipher::Transform(words.data(), n, key.data(), PacketCipher::kPublishedRoundBase);
        EXPECT_EQ(Hex(words), v.cipher) << v.plain;
        PacketCipher::Transform(words.data(), -n, key.data(), PacketCipher::kPublishedRoundBase);
        EXPECT_EQ(Hex(words), v.plain);

        // Two more base rounds give another cipher text that still round-trips.
        PacketCipher::Transform(words.data(), n, key.data());
        EXPECT_NE(Hex(words), v.cipher);
        PacketCipher::Transform(words.data(), -n, key.data());
        EXPECT_EQ(Hex(words), v.plain);
    }
}

TEST(PacketCipher, SingleWordsAndShortSpansAreLeftAlone) {
    const uint32_t key[4] = {1, 2, 3, 4};
    uint32_t word = 0x12345678;
    for (int n : {1, 0, -1}) {
        PacketCipher::Transform(&word, n, key);
        EXPECT_EQ(word, 0x12345678u);
    }
    const uint8_t byteKey[16] = {9};
    uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    for (size_t count = 0; count <= sizeof bytes; ++count) {
        PacketCipher::Encrypt(bytes, count, byteKey);
        EXPECT_EQ(ToHex(bytes, sizeof bytes), "01020304050607");
    }
}

// Every word count a datagram can have, at an odd offset like the datagram's, with
// trailing bytes that must stay plain.
TEST(PacketCipher, RoundTripsFromTwoTo366WordsAndKeepsTrailingBytes) {
    std::mt19937 rng(7);
    uint8_t key[16];
    for (auto& b : key)
        b = static_cast<uint8_t>(rng());
    for (size_t n = 2; n <= 366; ++n) {
        for (size_t tail = 0; tail < 4; ++tail) {
            std::vector<uint8_t> buffer(1 + 4 * n + tail + 8);
            for (auto& b : buffer)
                b = static_cast<uint8_t>(rng());
            const std::vector<uint8_t> original = buffer;
            PacketCipher::Encrypt(buffer.data() + 1, 4 * n + tail, key);
            ASSERT_NE(0, memcmp(buffer.data() + 1, original.data() + 1, 4 * n)) << n;
            EXPECT_EQ(buffer[0], original[0]);
            EXPECT_TRUE(
                std::equal(buffer.begin() + 1 + 4 * n, buffer.end(), original.begin() + 1 + 4 * n))
                << n << " words, " << tail << " trailing bytes";
            PacketCipher::Decrypt(buffer.data() + 1, 4 * n + tail, key);
            ASSERT_EQ(buffer, original) << n;
        }
    }
}

// A datagram enciphers whole words from byte 22 for payload + 10 bytes; the header's
// first 22 bytes, up to three trailing bytes and the slot behind stay as they were.
TEST(PacketCipher, DatagramPlainRegions) {
    struct Case {
        size_t payload;
        size_t firstPlainAfter;  // end of the enciphered span
    };
    const Case cases[] = {{0, 30}, {1, 30}, {2, 34}, {8, 38}, {13, 42}, {14, 46}, {1456, 1486}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        voice::VoiceSlot slot;
        for (auto& b : slot)
            b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> payload(c.payload);
        for (auto& b : payload)
            b = static_cast<uint8_t>(rng());
        ASSERT_TRUE(voice::BuildVoiceDatagram(slot, 1700000000123ull, 64, 5, -3, payload.data(),
                                              payload.size()));
        const voice::VoiceSlot plain = slot;
        EXPECT_EQ(22 + 4 * voice::CipherWordCount(static_cast<uint32_t>(c.payload)),
                  c.firstPlainAfter);
        ASSERT_TRUE(voice::EncipherDatagram(slot.data(), slot.size()));
        EXPECT_TRUE(std::equal(slot.begin(), slot.begin() + 22, plain.begin())) << c.payload;
        EXPECT_NE(0, memcmp(slot.data() + 22, plain.data() + 22, c.firstPlainAfter - 22));
        EXPECT_TRUE(std::equal(slot.begin() + c.firstPlainAfter, slot.end(),
                               plain.begin() + c.firstPlainAfter))
            << c.payload;
        ASSERT_TRUE(voice::DecipherDatagram(slot.data(), slot.size()));
        EXPECT_EQ(slot, plain) << c.payload;
    }
}

TEST(PacketCipher, DatagramSpanPastTheBufferIsRefused) {
    uint8_t datagram[40] = {};
    datagram[12] = 10;  // payload 10 needs bytes 22 to 41
    const std::string before = ToHex(datagram, sizeof datagram);
    EXPECT_FALSE(voice::EncipherDatagram(datagram, sizeof datagram));
    EXPECT_FALSE(voice::DecipherDatagram(datagram, 20));
    EXPECT_EQ(ToHex(datagram, sizeof datagram), before);
    datagram[12] = 8;
    EXPECT_TRUE(voice::EncipherDatagram(datagram, sizeof datagram));
}

}  // namespace
