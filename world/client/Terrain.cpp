#include "world/client/Terrain.h"

#include <algorithm>

#include "world/client/AttributeTable.h"
#include "world/client/HandlerTable.h"
#include "world/transport/ProtocolMessage.h"

void TerrainHeightsToInt(int n, const int16_t* in, int32_t* out) {
    for (int i = 0; i < n; ++i)
        out[i] = in[i];
}

void TerrainHeightsToShort(int n, const int32_t* in, int16_t* out) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>(
            std::clamp<int32_t>(in[i], TERRAIN_MIN_SHORT_HEIGHT, TERRAIN_MAX_SHORT_HEIGHT));
}

void TerrainTexturesToShort(int n, const uint8_t* in, uint16_t* out) {
    for (int i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        out[i] = b == TERRAIN_SPECIAL_TEXTURE_BYTE
                     ? TERRAIN_SPECIAL_TEXTURE
                     : static_cast<uint16_t>((b & 0x3F) + (b >> 6) * 0x4000);
    }
}

void TerrainTexturesToBytes(int n, const uint16_t* in, uint8_t* out) {
    for (int i = 0; i < n; ++i) {
        const uint16_t v = in[i];
        if (v == TERRAIN_SPECIAL_TEXTURE) {
            out[i] = TERRAIN_SPECIAL_TEXTURE_BYTE;
            continue;
        }
        uint16_t index = v & 0x3FFF;
        if (index > TERRAIN_MAX_BYTE_TEXTURE_INDEX) index = 0;
        out[i] = static_cast<uint8_t>(index + (v >> 14) * 64);
    }
}

namespace {

// A data field's bytes, at most `limit` of them; false when it is missing or empty.
bool ArrayField(const ProtocolMessage& message, uint16_t id, uint32_t limit, const uint8_t** bytes,
                uint32_t* length) {
    const MessageField* field = message.FindField(id, FIELD_TYPE_DATA);
    if (!field || field->Length() == 0 || !field->Value()) return false;
    *bytes = field->Value();
    *length = std::min(field->Length(), limit);
    return true;
}

void PutLittleEndian(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The node's arrays in the stored form the application asked for.
void StoreNodeArrays(AttributeTable& table, const int32_t (&heights)[TERRAIN_NODE_VALUES],
                     const uint16_t (&textures)[TERRAIN_NODE_VALUES]) {
    if (table.Int(VX_TERRAIN_VERSION_NEEDED) == 0) table.SetInt(VX_TERRAIN_VERSION_NEEDED, 1);
    uint8_t heightBytes[TERRAIN_NODE_VALUES * 4];
    uint8_t textureBytes[TERRAIN_NODE_VALUES * 2];
    if (table.Int(VX_TERRAIN_VERSION_NEEDED) == 1) {
        int16_t shortHeights[TERRAIN_NODE_VALUES];
        TerrainHeightsToShort(TERRAIN_NODE_VALUES, heights, shortHeights);
        for (int i = 0; i < TERRAIN_NODE_VALUES; ++i)
            PutLittleEndian(heightBytes + 2 * i, static_cast<uint16_t>(shortHeights[i]), 2);
        TerrainTexturesToBytes(TERRAIN_NODE_VALUES, textures, textureBytes);
        table.SetData(VX_TERRAIN_NODE_HEIGHTS, heightBytes, TERRAIN_NODE_VALUES * 2);
        table.SetData(VX_TERRAIN_NODE_TEXTURES, textureBytes, TERRAIN_NODE_VALUES);
        return;
    }
    for (int i = 0; i < TERRAIN_NODE_VALUES; ++i) {
        PutLittleEndian(heightBytes + 4 * i, static_cast<uint32_t>(heights[i]), 4);
        PutLittleEndian(textureBytes + 2 * i, textures[i], 2);
    }
    table.SetData(VX_TERRAIN_NODE_HEIGHTS, heightBytes, sizeof heightBytes);
    table.SetData(VX_TERRAIN_NODE_TEXTURES, textureBytes, sizeof textureBytes);
}

}  // namespace

bool StoreTerrainNode(AttributeTable& table, const ProtocolMessage& message) {
    const int32_t radius = FieldByte(message, FIELD_TERRAIN_NODE_RADIUS);
    const int32_t textureArray = FieldByte(message, FIELD_TERRAIN_TEXTURE_ARRAY);
    const int32_t heightArray = FieldByte(message, FIELD_TERRAIN_HEIGHT_ARRAY);

    // The size wraps like the byte it is sent as: radius 0x80 gives 0, 0xFF gives 254.
    const uint32_t size = (2u * static_cast<uint32_t>(radius)) & 0xFF;
    const uint32_t count = size * size;
    table.SetInt(VX_TERRAIN_NODE_SIZE, static_cast<int32_t>(size));

    int32_t heights[TERRAIN_NODE_VALUES] = {};
    uint16_t textures[TERRAIN_NODE_VALUES] = {};

    if (textureArray != 0) {
        table.SetInt(VX_TERRAIN_NODE_TEXTURE_COUNT, static_cast<int32_t>(count));
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        if (!ArrayField(message, FIELD_TERRAIN_TEXTURES, TERRAIN_TEXTURE_FIELD_LIMIT, &bytes,
                        &length))
            return false;
        // An array that does not match the node leaves the textures at 0.
        if (length == count && length <= TERRAIN_NODE_VALUES)
            TerrainTexturesToShort(static_cast<int>(count), bytes, textures);
    } else {
        table.SetInt(VX_TERRAIN_NODE_TEXTURE_COUNT, 1);
        if (const MessageField* f = message.FindField(FIELD_TERRAIN_TEXTURES, FIELD_TYPE_INT)) {
            textures[0] = static_cast<uint16_t>(f->InlineValue());
        } else if (const MessageField* b =
                       message.FindField(FIELD_TERRAIN_TEXTURES, FIELD_TYPE_BYTE)) {
            const auto byte = static_cast<uint8_t>(b->InlineValue());
            TerrainTexturesToShort(1, &byte, textures);
        } else {
            return false;
        }
        std::fill(std::begin(textures), std::end(textures), textures[0]);
    }

    if (heightArray != 0) {
        table.SetInt(VX_TERRAIN_NODE_HEIGHT_COUNT, static_cast<int32_t>(count));
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        if (!ArrayField(message, FIELD_TERRAIN_HEIGHTS, TERRAIN_HEIGHT_FIELD_LIMIT, &bytes,
                        &length))
            return false;
        if (length / 2 == count && length <= TERRAIN_NODE_VALUES * 2) {
            int16_t wire[TERRAIN_NODE_VALUES];
            for (uint32_t i = 0; i < count; ++i)
                wire[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            TerrainHeightsToInt(static_cast<int>(count), wire, heights);
        }
    } else {
        table.SetInt(VX_TERRAIN_NODE_HEIGHT_COUNT, 1);
        const MessageField* f = message.FindField(FIELD_TERRAIN_HEIGHTS, FIELD_TYPE_INT);
        if (!f) return false;
        heights[0] = FieldInt(message, FIELD_TERRAIN_HEIGHTS);
        // Only a node of size 4 is filled from its single height.
        if (size == 4) std::fill(std::begin(heights), std::end(heights), heights[0]);
    }

    StoreNodeArrays(table, heights, textures);
    return true;
}
