#pragma once
// Received messages built from wire bytes, so tests can hand a client fields that no sender of
// ours would build: texts without a terminator, texts and data of any length, inline values
// of odd lengths, any type code.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "world/transport/ProtocolMessage.h"

namespace testsupport {

// One field as it travels: id, type code and the value's bytes.
struct WireField {
    uint16_t id;
    uint16_t type;
    std::string bytes;

    static WireField Int(uint16_t id, int32_t value) {
        return {id, FIELD_TYPE_INT, std::string(reinterpret_cast<const char*>(&value), 4)};
    }
    static WireField Byte(uint16_t id, uint8_t value) {
        return {id, FIELD_TYPE_BYTE, std::string(1, static_cast<char>(value))};
    }
    static WireField Float(uint16_t id, float value) {
        return {id, FIELD_TYPE_FLOAT, std::string(reinterpret_cast<const char*>(&value), 4)};
    }
    static WireField Int64(uint16_t id, int64_t value) {
        return {id, FIELD_TYPE_INT64, std::string(reinterpret_cast<const char*>(&value), 8)};
    }
    static WireField Double(uint16_t id, double value) {
        return {id, FIELD_TYPE_DOUBLE, std::string(reinterpret_cast<const char*>(&value), 8)};
    }
    // A text exactly as given: no terminator is added.
    static WireField Text(uint16_t id, const std::string& text) {
        return {id, FIELD_TYPE_STRING, text};
    }
    static WireField Data(uint16_t id, const std::string& bytes) {
        return {id, FIELD_TYPE_DATA, bytes};
    }
    static WireField LongData(uint16_t id, const std::string& bytes) {
        return {id, FIELD_TYPE_LONG_DATA, bytes};
    }
};

inline void PutWord(std::vector<uint8_t>& out, uint16_t word) {
    out.push_back(static_cast<uint8_t>(word >> 8));
    out.push_back(static_cast<uint8_t>(word));
}

// The 16-byte form of a message with these fields.
inline std::vector<uint8_t> WireBytes(uint16_t type, const std::vector<WireField>& fields) {
    size_t total = LONG_HEADER_SIZE;
    for (const WireField& f : fields)
        total += LONG_FIELD_HEADER_SIZE + f.bytes.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    for (uint16_t w : {static_cast<uint16_t>(LONG_HEADER_SIZE), LONG_FORM_VERSION, type,
                       DEFAULT_HEADER_WORD, static_cast<uint16_t>(fields.size()), uint16_t{0},
                       static_cast<uint16_t>(total & 0xFFFF), static_cast<uint16_t>(total >> 16)})
        PutWord(out, w);
    for (const WireField& f : fields) {
        const auto length = static_cast<uint32_t>(f.bytes.size());
        for (uint16_t w :
             {static_cast<uint16_t>(LONG_FIELD_HEADER_SIZE), f.type, f.id, uint16_t{0},
              static_cast<uint16_t>(length & 0xFFFF), static_cast<uint16_t>(length >> 16)})
            PutWord(out, w);
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    return out;
}

// Reads the wire form into `message` as a connection would; false when it does not parse.
inline bool FromWire(ProtocolMessage& message, uint16_t type,
                     const std::vector<WireField>& fields) {
    const std::vector<uint8_t> bytes = WireBytes(type, fields);
    size_t used = 0;
    return message.Unserialize(bytes.data(), bytes.size(), &used) == PARSE_OK &&
           used == bytes.size();
}

}  // namespace testsupport
