// Cost of taking in a full world attribute message (219 text fields): the dispatcher's pass
// (bookkeeping, the secured gate, the routing lookup) and the storing through the world
// attribute map, beside the raw calls underneath: the attribute table's own SetFromText for the
// same 219 values.
#include <string>
#include <vector>

#include "bench/BenchKit.h"
#include "world/client/AttributeMaps.h"
#include "world/client/ClientInstance.h"
#include "world/transport/ProtocolMessage.h"

namespace {

// The text a world server sends for an attribute of this type.
std::string TextFor(int32_t type, int i) {
    // The text depends on the attribute's type. For i = 3: bool gives "Y", float gives "3.25", int
    // gives "111", and any other type gives "attribute text 3".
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
    // One field per map slot, with the field id being the slot index. texts[id] keeps the typed
    // text even for the two password slots.
    for (uint16_t id = 0; id < WORLD_ATTRIBUTE_MAP_SIZE; ++id) {
        const int32_t attribute = WORLD_ATTRIBUTE_MAP[id];
        texts.push_back(TextFor(types.Type(attribute), id));
        // The two password attributes go in as 6 bytes of data instead of strings.
        if (attribute == VX_WORLD_OBJECT_PASSWORD || attribute == VX_WORLD_CAV_OBJECT_PASSWORD)
            message.AddData(id, "secret", 6);
        else
            message.AddString(id, texts.back().c_str());
    }
    std::vector<uint8_t> wire(message.SerializedSize());
    size_t written = 0;
    // If the message does not serialise, the benchmark stops with exit code 1 before any timing.
    if (!message.Serialize(wire.data(), wire.size(), &written)) return 1;

    ClientInstance instance(1938);
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>(i * 7 + 1);
    // Both world ciphers are keyed once with the same 32-byte key before any dispatch, and stay
    // keyed for every call.
    instance.m_world.sendCipher().SetKey(secret, 32);
    instance.m_world.recvCipher().SetKey(secret, 32);

    // Each side runs 500 times. The perMessage unit turns its total into microseconds per message.
    const int calls = 500;
    // The raw side stores the same texts, attribute by attribute, through the table's SetFromText.
    auto setRaw = [&] {
        for (uint16_t id = 0; id < WORLD_ATTRIBUTE_MAP_SIZE; ++id)
            instance.m_attributes.SetFromText(WORLD_ATTRIBUTE_MAP[id], texts[id].c_str());
    };
    const benchkit::Unit perMessage{"us per message", 1e6, calls};
    // The same message is dispatched 500 times, so each pass overwrites the same attributes.
    benchkit::Compare("dispatch: world attribute message (" +
                          std::to_string(message.Fields().size()) +
                          " fields) through DispatchMessage",
                      benchkit::Timed("ClientInstance::DispatchMessage",
                                      [&] {
                                          for (int i = 0; i < calls; ++i)
                                              instance.DispatchMessage(message, CONNECTION_WORLD);
                                      }),
                      benchkit::Timed("219 x AttributeTable::SetFromText",
                                      [&] {
                                          for (int i = 0; i < calls; ++i)
                                              setRaw();
                                      }),
                      perMessage);
    // The second comparison leaves out the dispatcher's bookkeeping, gate and lookup, timing only
    // the map's storing against the same raw calls.
    benchkit::Compare("dispatch: world attribute map alone",
                      benchkit::Timed("StoreMappedFields",
                                      [&] {
                                          for (int i = 0; i < calls; ++i)
                                              StoreMappedFields(instance.m_attributes, message,
                                                                WORLD_ATTRIBUTE_MAP);
                                      }),
                      benchkit::Timed("219 x AttributeTable::SetFromText",
                                      [&] {
                                          for (int i = 0; i < calls; ++i)
                                              setRaw();
                                      }),
                      perMessage);
    return 0;
}
