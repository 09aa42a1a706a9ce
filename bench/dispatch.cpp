// Cost of taking in a full world attribute message (219 text fields): the dispatcher's pass
// (bookkeeping, the secured gate, the routing lookup) and the storing through the world
// attribute map, beside the raw calls underneath: the attribute table's own SetFromText for the
// same 219 values, and parsing the message off the wire.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "world/client/AttributeMaps.h"
#include "world/client/ClientInstance.h"
#include "world/transport/ProtocolMessage.h"

namespace {

template <typename F>
double NanosPerCall(int iterations, F&& f) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i)
            f();
        std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
        best = std::min(best, d.count() / iterations);
    }
    return best;
}

// The text a world server sends for an attribute of this type.
std::string TextFor(int32_t type, int i) {
    switch (type) {
        case ATTR_BOOL:
            return i % 2 ? "Y" : "N";
        case ATTR_FLOAT:
            return std::to_string(i) + ".25";
        case ATTR_INT:
            return std::to_string(i * 37);
        default:
            return "attribute text " + std::to_string(i);
    }
}

}  // namespace

int main() {
    AttributeTable types;
    ProtocolMessage message;
    message.SetHeader(6, 0, 4);
    std::vector<std::string> texts;
    for (uint16_t id = 0; id < WORLD_ATTRIBUTE_MAP_SIZE; ++id) {
        const int32_t attribute = WORLD_ATTRIBUTE_MAP[id];
        texts.push_back(TextFor(types.Type(attribute), id));
        if (attribute == VX_WORLD_OBJECT_PASSWORD || attribute == VX_WORLD_CAV_OBJECT_PASSWORD)
            message.AddData(id, "secret", 6);
        else
            message.AddString(id, texts.back().c_str());
    }
    std::vector<uint8_t> wire(message.SerializedSize());
    size_t written = 0;
    if (!message.Serialize(wire.data(), wire.size(), &written)) return 1;

    ClientInstance instance(1938);
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>(i * 7 + 1);
    instance.m_world.sendCipher().SetKey(secret, 32);
    instance.m_world.recvCipher().SetKey(secret, 32);

    const int iterations = 2000;
    const double dispatch =
        NanosPerCall(iterations, [&] { instance.DispatchMessage(message, CONNECTION_WORLD); });
    const double store = NanosPerCall(iterations, [&] {
        StoreMappedFields(instance.m_attributes, message, WORLD_ATTRIBUTE_MAP);
    });
    const double raw = NanosPerCall(iterations, [&] {
        for (uint16_t id = 0; id < WORLD_ATTRIBUTE_MAP_SIZE; ++id)
            instance.m_attributes.SetFromText(WORLD_ATTRIBUTE_MAP[id], texts[id].c_str());
    });
    ProtocolMessage parsed;
    const double parse = NanosPerCall(iterations, [&] {
        size_t used = 0;
        parsed.Unserialize(wire.data(), written, &used);
    });

    std::printf("world attribute message: %zu fields, %zu bytes on the wire\n",
                message.Fields().size(), written);
    std::printf("%-44s %10s\n", "", "ns/message");
    std::printf("%-44s %10.0f\n", "DispatchMessage (bookkeeping, gate, route)", dispatch);
    std::printf("%-44s %10.0f\n", "StoreMappedFields (world attribute map)", store);
    std::printf("%-44s %10.0f\n", "  raw: 219 x AttributeTable::SetFromText", raw);
    std::printf("%-44s %10.0f\n", "  raw: ProtocolMessage::Unserialize", parse);
    std::printf("%-44s %10.1f\n", "StoreMappedFields per field", store / WORLD_ATTRIBUTE_MAP_SIZE);
    return 0;
}
