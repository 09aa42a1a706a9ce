#pragma once
// Terrain: the conversions between the wire forms of heights and textures and their stored
// forms, and the decoding of one terrain node (world message 82) into the node attributes.
//
// A texture byte holds an index (low 6 bits) and a rotation (top 2 bits); a 16-bit texture
// value holds the index in its low 14 bits and the rotation in its top 2 bits. The byte 254
// and the value 0xFFFE are the special value in either form. Index 62 with rotation 3 is also
// the byte 254, so in the byte form it reads back as the special value: the stored byte layout
// is shared with the servers and the application, so it stays as it is.
#include <cstdint>

class AttributeTable;
class ProtocolMessage;

constexpr uint8_t TERRAIN_SPECIAL_TEXTURE_BYTE = 254;
constexpr uint16_t TERRAIN_SPECIAL_TEXTURE = 0xFFFE;
// Texture indexes above this become 0 in the byte form.
constexpr uint16_t TERRAIN_MAX_BYTE_TEXTURE_INDEX = 62;
// Heights of the 16-bit form stay strictly inside the int16 range.
constexpr int16_t TERRAIN_MAX_SHORT_HEIGHT = 32766;
constexpr int16_t TERRAIN_MIN_SHORT_HEIGHT = -32767;

// Values of each kind a node stores (an 8 x 8 node at most).
constexpr int TERRAIN_NODE_VALUES = 64;

// Each converts n entries; nothing happens for n <= 0.
// 16-bit heights sign-extended to 32 bits.
void TerrainHeightsToInt(int n, const int16_t* in, int32_t* out);
// 32-bit heights clamped to -32767 .. 32766.
void TerrainHeightsToShort(int n, const int32_t* in, int16_t* out);
// Texture bytes to 16-bit texture values.
void TerrainTexturesToShort(int n, const uint8_t* in, uint16_t* out);
// 16-bit texture values to texture bytes (indexes above 62 become 0).
void TerrainTexturesToBytes(int n, const uint16_t* in, uint8_t* out);

// Message 82's fields.
constexpr uint16_t FIELD_TERRAIN_PAGE_X = 160;
constexpr uint16_t FIELD_TERRAIN_PAGE_Z = 161;
constexpr uint16_t FIELD_TERRAIN_NODE_X = 158;
constexpr uint16_t FIELD_TERRAIN_NODE_Z = 159;
constexpr uint16_t FIELD_TERRAIN_NODE_RADIUS = 163;
constexpr uint16_t FIELD_TERRAIN_TEXTURE_ARRAY = 157;
constexpr uint16_t FIELD_TERRAIN_HEIGHT_ARRAY = 156;
constexpr uint16_t FIELD_TERRAIN_TEXTURES = 165;
constexpr uint16_t FIELD_TERRAIN_HEIGHTS = 154;
// The most bytes of an array field that are read.
constexpr uint32_t TERRAIN_TEXTURE_FIELD_LIMIT = 128;
constexpr uint32_t TERRAIN_HEIGHT_FIELD_LIMIT = 256;

// The node's size, counts, arrays and stored forms (the page and node coordinates are the
// handler's plain fields). False when an array field it needs is missing or empty: the node
// is incomplete and no event follows; what was stored before that point stays.
bool StoreTerrainNode(AttributeTable& table, const ProtocolMessage& message);
