#pragma once
// The three maps through which the servers' attribute messages reach the attribute table: each
// is indexed by a field id of its message and names the attribute that field sets.
#include <cstdint>
#include <span>

class AttributeTable;
class ProtocolMessage;

// A map entry for a field that sets nothing.
constexpr int16_t kUnmapped = -1;

constexpr size_t WORLD_ATTRIBUTE_MAP_SIZE = 219;    // world message 6
constexpr size_t WORLD_CAPABILITY_MAP_SIZE = 7;     // world message 16
constexpr size_t UNIVERSE_ATTRIBUTE_MAP_SIZE = 34;  // universe message 6

extern const int16_t WORLD_ATTRIBUTE_MAP[WORLD_ATTRIBUTE_MAP_SIZE];
extern const int16_t WORLD_CAPABILITY_MAP[WORLD_CAPABILITY_MAP_SIZE];
extern const int16_t UNIVERSE_ATTRIBUTE_MAP[UNIVERSE_ATTRIBUTE_MAP_SIZE];

// Stores every field of the message whose id is inside the map and maps to an attribute, in the
// message's order. Data attributes take a data field's bytes and are cleared by a field of any
// other type; every other attribute is set from a text field's text, or from no text when the
// field is not a text (0, false, 0.0 or the empty text by the attribute's type).
void StoreMappedFields(AttributeTable& table, const ProtocolMessage& message,
                       std::span<const int16_t> map);
