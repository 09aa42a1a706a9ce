#pragma once
// Helpers for the protocol-connection tests: messages of exact sizes, their wire bytes, and a
// client connection joined to a RawPeer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/RawPeer.h"
#include "tools/localservice/ServiceClient.h"
#include "world/transport/ProtocolMessage.h"

namespace testsupport {

// Bytes that zlib squeezes well (text) or not at all (random).
inline std::vector<uint8_t> Payload(size_t length, bool compressible, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    std::mt19937 random(seed);
    static const char kText[] = "the quick brown fox jumps over the lazy dog; ";
    for (size_t i = 0; i < length; ++i)
        bytes[i] = compressible ? static_cast<uint8_t>(kText[i % (sizeof kText - 1)])
                                : static_cast<uint8_t>(random());
    return bytes;
}

// A version-4 message of `type` whose serialized form is exactly `size` bytes (at least 28):
// data fields of up to 65000 bytes, ids from 5.
inline void MakeSizedMessage(ProtocolMessage* message, uint16_t type, size_t size,
                             bool compressible, uint32_t seed = 1) {
    message->Clear();
    message->SetHeader(type, 0, 4);
    size_t room = size - 16;
    uint16_t id = 5;
    while (room > 0) {
        size_t value = std::min<size_t>(room - 12, 65000);
        // Leave a remainder that still fits a field with at least one byte.
        if (room - 12 - value > 0 && room - 12 - value < 13) value -= 13;
        std::vector<uint8_t> bytes = Payload(value, compressible, seed + id);
        message->AddData(id++, bytes.data(), bytes.size());
        room -= 12 + value;
    }
}

inline std::vector<uint8_t> Serialized(const ProtocolMessage& message) {
    std::vector<uint8_t> bytes(message.SerializedSize());
    size_t written = 0;
    EXPECT_TRUE(message.Serialize(bytes.data(), bytes.size(), &written));
    bytes.resize(written);
    return bytes;
}

// A compressed block (16-byte form) holding any content: serialized messages back to back,
// or anything else.
inline std::vector<uint8_t> CompressedBlock(const std::vector<uint8_t>& content) {
    ProtocolMessage form;
    form.SetHeader(50, 0, 4);
    std::vector<uint8_t> block(content.size() + content.size() / 100 + 1024);
    size_t length = block.size();
    EXPECT_TRUE(form.Compress(block.data(), &length, content.data(), content.size()));
    block.resize(length);
    return block;
}

// Connects one of the client's connections to the peer (without starting the key exchange)
// and waits until the connection reported itself up.
inline bool JoinRawPeer(localservice::ServiceClient& client, int32_t number, RawPeer& peer) {
    client.startKeyExchangeOnConnect = false;
    const int connectedBefore = client.events(number).connected;
    if (client.Connect(number, peer.port()) != 0 || !peer.Accept()) return false;
    return client.PumpUntil([&] { return client.events(number).connected > connectedBefore; },
                            5000);
}

}  // namespace testsupport
