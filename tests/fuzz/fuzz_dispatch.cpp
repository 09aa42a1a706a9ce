// Messages from the four servers through ClientInstance::DispatchMessage and every handler it
// routes to, with arbitrary fields of every type.
//
// Input: up to 32 messages, each: a connection byte (1 + n % 4); a selector byte (bit 7: take
// the type from the connection's routing table by the next 2 bytes, else the next 2 bytes are
// the type; bits 0-1: version - 1); the type's 2 bytes; a field count byte (n % 24); then per
// field a 2-byte id, a type byte (n % 9: byte, int, float, string, data, int64, double, long
// data, empty) and its value: 1, 4, 4 or 8 bytes for the fixed sizes, a 2-byte length and that
// many bytes for strings and data (the bytes there are, repeated up to the length). The message
// goes through its wire form first when it has one, as a connection would deliver it. The
// connections are secured, as after a key exchange (and secured again when a key message reset
// them), so every routed handler is reachable.
//
// Properties: no handler reads or writes out of bounds or leaks; every event and callback finds
// each text attribute within its limit.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "world/client/ClientInstance.h"
#include "world/client/MessageDispatcher.h"
#include "world/transport/ProtocolMessage.h"

namespace {

constexpr int kMaxMessages = 32;
constexpr int kMaxFields = 24;

ClientInstance* g_instance = nullptr;

// What an application handler would find: every text within its attribute's limit.
void CheckAttributes() {
    const AttributeTable& a = g_instance->m_attributes;
    for (int32_t id = 0; id < kAttributeCount; ++id) {
        const int32_t type = a.Type(id);
        if (type == ATTR_STRING) FUZZ_CHECK(strlen(a.String(id)) <= kStringLimit);
        if (type == ATTR_LONG_STRING) FUZZ_CHECK(strlen(a.String(id)) <= kLongStringLimit);
        uint32_t length = 0;
        if (type == ATTR_DATA && a.Data(id, &length)) FUZZ_CHECK(length < kDataLimit);
        if (type == ATTR_LONG_DATA && a.Data(id, &length)) FUZZ_CHECK(length <= kLongDataLimit);
    }
}
void OnEvent() {
    CheckAttributes();
}
void OnCallback(int32_t) {
    CheckAttributes();
}

void Secure(ClientInstance& instance) {
    static const uint8_t secret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31};
    for (auto link : {KeyExchangeLink::Universe, KeyExchangeLink::World, KeyExchangeLink::Xfer,
                      KeyExchangeLink::Voipcast}) {
        if (!instance.SendCipher(link).isSet()) instance.SendCipher(link).SetKey(secret, 32);
        if (!instance.RecvCipher(link).isSet()) instance.RecvCipher(link).SetKey(secret, 32);
    }
}

// Bytes a message may add beyond the input's own, to reach the long texts and blocks cheaply.
constexpr size_t kPaddingBudget = 1 << 18;

// A value of a 2-byte length: the input's next bytes, repeated (within the budget) when the
// input is shorter.
std::vector<uint8_t> Value(fuzz::FuzzInput& input, size_t* budget) {
    const size_t length = input.U16();
    std::vector<uint8_t> value = input.Bytes(length);
    const size_t have = value.size();
    const size_t grow = std::min(length - have, *budget);
    *budget -= grow;
    for (size_t i = 0; i < grow; ++i)
        value.push_back(have ? value[i % have] : static_cast<uint8_t>('x'));
    return value;
}

void AddField(fuzz::FuzzInput& input, ProtocolMessage& message, size_t* budget) {
    const uint16_t id = input.U16();
    switch (input.Byte() % 9) {
        case 0:
            message.AddByte(id, input.Byte());
            break;
        case 1:
            message.AddInt(id, static_cast<int32_t>(input.U32()));
            break;
        case 2:
            message.AddFloat(id, std::bit_cast<float>(input.U32()));
            break;
        case 3: {
            const std::vector<uint8_t> value = Value(input, budget);
            const std::string text(value.begin(), value.end());
            message.AddString(id, text.c_str());  // up to its first NUL
            break;
        }
        case 4: {
            const std::vector<uint8_t> value = Value(input, budget);
            message.AddData(id, value.data(), value.size());
            break;
        }
        case 5:
            message.AddInt64(id, static_cast<int64_t>(input.U64()));
            break;
        case 6:
            message.AddDouble(id, std::bit_cast<double>(input.U64()));
            break;
        case 7: {
            const std::vector<uint8_t> value = Value(input, budget);
            message.AddLongData(id, value.data(), value.size());
            break;
        }
        default:
            message.AddData(id, nullptr, 0);  // refused: an empty field
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Clock();
    fuzz::FuzzInput input(data, size);
    // One storage for every input's instance: the allocator would map and unmap its size anew.
    alignas(ClientInstance) static unsigned char storage[sizeof(ClientInstance)];
    ClientInstance* instance = new (storage) ClientInstance(1938);
    g_instance = instance;
    for (int32_t id = 0; id < WC_EVENT_COUNT; ++id)
        instance->SetEvent(id, OnEvent);
    for (int32_t id = 0; id < WC_CALLBACK_COUNT; ++id)
        instance->SetCallback(id, OnCallback);

    size_t budget = kPaddingBudget;
    for (int n = 0; n < kMaxMessages && !input.Empty(); ++n) {
        const int32_t connection = 1 + input.Byte() % 4;
        const uint8_t selector = input.Byte();
        uint16_t type = input.U16();
        if (selector & 0x80) {
            const auto routes = RoutesOf(connection);
            if (!routes.empty()) type = routes[type % routes.size()].type;
        }
        ProtocolMessage built;
        built.SetHeader(type, 0, static_cast<uint16_t>(1 + (selector & 3)));
        const int fields = input.Byte() % kMaxFields;
        for (int f = 0; f < fields; ++f)
            AddField(input, built, &budget);

        Secure(*instance);
        std::vector<uint8_t> wire(built.SerializedSize());
        size_t written = 0;
        ProtocolMessage received;
        size_t used = 0;
        if (built.Serialize(wire.data(), wire.size(), &written) &&
            received.Unserialize(wire.data(), written, &used) == PARSE_OK) {
            instance->DispatchMessage(received, connection);
        } else {
            instance->DispatchMessage(built, connection);
        }
        if (instance->IsClosed()) break;
    }
    g_instance = nullptr;
    instance->~ClientInstance();
    return 0;
}
