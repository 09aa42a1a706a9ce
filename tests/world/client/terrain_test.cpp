// Terrain: the four array conversions over every value of their input type, and the decoding of
// a terrain node into its attributes in both stored forms, with hostile sizes and lengths.
#include "world/client/Terrain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/WireMessage.h"
#include "world/client/AttributeTable.h"
#include "world/transport/ProtocolMessage.h"

namespace {

using testsupport::WireField;

// ---- conversions ----

TEST(TerrainConversions, TexturesExamples) {
    const uint8_t bytes[] = {0xC5, 254, 0x00, 0x3F, 0xFF};
    uint16_t shorts[5] = {};
    TerrainTexturesToShort(5, bytes, shorts);
    EXPECT_EQ(shorts[0], 0xC005);
    EXPECT_EQ(shorts[1], 0xFFFE);
    EXPECT_EQ(shorts[2], 0x0000);
    EXPECT_EQ(shorts[3], 0x003F);
    EXPECT_EQ(shorts[4], 0xC03F);

    const uint16_t values[] = {0xC005, 0x403F, 0xFFFE, 0x3FFF, 0xFFFF, 0x803E};
    uint8_t out[6] = {};
    TerrainTexturesToBytes(6, values, out);
    EXPECT_EQ(out[0], 0xC5);
    EXPECT_EQ(out[1], 0x40);  // index 63 becomes 0, the rotation stays
    EXPECT_EQ(out[2], 254);
    EXPECT_EQ(out[3], 0x00);
    EXPECT_EQ(out[4], 0xC0);
    EXPECT_EQ(out[5], 0xBE);
}

TEST(TerrainConversions, EveryTextureByte) {
    std::vector<uint8_t> bytes(256);
    for (int b = 0; b < 256; ++b)
        bytes[b] = static_cast<uint8_t>(b);
    std::vector<uint16_t> shorts(256);
    TerrainTexturesToShort(256, bytes.data(), shorts.data());
    std::vector<uint8_t> back(256);
    TerrainTexturesToBytes(256, shorts.data(), back.data());
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        if (b == 254) {
            EXPECT_EQ(shorts[b], 0xFFFE);
            EXPECT_EQ(back[b], 254);
            continue;
        }
        // Index and rotation move to their places in the 16-bit form.
        EXPECT_EQ(shorts[b] & 0x3FFF, b & 0x3F);
        EXPECT_EQ(shorts[b] >> 14, b >> 6);
        // Back to a byte: the same byte, except index 63, which the byte form cannot keep.
        EXPECT_EQ(back[b], (b & 0x3F) == 63 ? (b & 0xC0) : b);
    }
}

TEST(TerrainConversions, EverySixteenBitTextureValue) {
    std::vector<uint16_t> values(65536);
    for (uint32_t v = 0; v < 65536; ++v)
        values[v] = static_cast<uint16_t>(v);
    std::vector<uint8_t> bytes(65536);
    TerrainTexturesToBytes(65536, values.data(), bytes.data());
    std::vector<uint16_t> back(65536);
    TerrainTexturesToShort(65536, bytes.data(), back.data());
    int collisions = 0;
    for (uint32_t v = 0; v < 65536; ++v) {
        const uint32_t index = v & 0x3FFF;
        const uint32_t rotation = v >> 14;
        if (v == 0xFFFE) {
            EXPECT_EQ(bytes[v], 254);
            EXPECT_EQ(back[v], 0xFFFE);
        } else if (index > 62) {
            // Out of the byte form's range: index 0, the rotation kept.
            ASSERT_EQ(back[v], rotation << 14) << v;
        } else if (v == 0xC03E) {
            // Index 62 with rotation 3 is the special byte: it reads back as the special value.
            EXPECT_EQ(bytes[v], 254);
            EXPECT_EQ(back[v], 0xFFFE);
            ++collisions;
        } else {
            ASSERT_EQ(back[v], v) << v;
        }
    }
    EXPECT_EQ(collisions, 1);
}

TEST(TerrainConversions, EverySixteenBitHeightAndTheClampBounds) {
    std::vector<int16_t> heights(65536);
    for (int32_t h = -32768; h <= 32767; ++h)
        heights[h + 32768] = static_cast<int16_t>(h);
    std::vector<int32_t> wide(65536);
    TerrainHeightsToInt(65536, heights.data(), wide.data());
    std::vector<int16_t> back(65536);
    TerrainHeightsToShort(65536, wide.data(), back.data());
    for (int32_t h = -32768; h <= 32767; ++h) {
        ASSERT_EQ(wide[h + 32768], h);
        const int32_t expected = h == 32767 ? 32766 : h == -32768 ? -32767 : h;
        ASSERT_EQ(back[h + 32768], expected) << h;
    }

    const int32_t bounds[] = {std::numeric_limits<int32_t>::min(),
                              -40000,
                              -32769,
                              -32768,
                              -32767,
                              0,
                              32766,
                              32767,
                              32768,
                              40000,
                              std::numeric_limits<int32_t>::max()};
    const int16_t expected[] = {-32767, -32767, -32767, -32767, -32767, 0,
                                32766,  32766,  32766,  32766,  32766};
    int16_t clamped[11] = {};
    TerrainHeightsToShort(11, bounds, clamped);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(clamped[i], expected[i]) << bounds[i];
}

TEST(TerrainConversions, NothingHappensForNoEntries) {
    const int16_t in16[1] = {5};
    const int32_t in32[1] = {5};
    const uint8_t in8[1] = {5};
    int32_t out32[1] = {77};
    int16_t out16[1] = {77};
    uint16_t outu16[1] = {77};
    uint8_t out8[1] = {77};
    for (int n : {0, -1, std::numeric_limits<int>::min()}) {
        TerrainHeightsToInt(n, in16, out32);
        TerrainHeightsToShort(n, in32, out16);
        TerrainTexturesToShort(n, in8, outu16);
        TerrainTexturesToBytes(n, outu16, out8);
    }
    EXPECT_EQ(out32[0], 77);
    EXPECT_EQ(out16[0], 77);
    EXPECT_EQ(outu16[0], 77);
    EXPECT_EQ(out8[0], 77);
}

// ---- a terrain node ----

struct StoredNode {
    std::vector<int32_t> heights;    // 64
    std::vector<uint32_t> textures;  // 64
};

class TerrainNode : public ::testing::Test {
protected:
    // Decodes a node message; true when it was complete.
    bool Decode(const std::vector<WireField>& fields) {
        ProtocolMessage message;
        EXPECT_TRUE(testsupport::FromWire(message, 82, fields));
        return StoreTerrainNode(table, message);
    }
    // The stored arrays in the form of `version` (1: 16-bit heights and texture bytes).
    StoredNode Stored(int version) {
        StoredNode node;
        uint32_t heightsLength = 0;
        uint32_t texturesLength = 0;
        const uint8_t* h = table.Data(VX_TERRAIN_NODE_HEIGHTS, &heightsLength);
        const uint8_t* t = table.Data(VX_TERRAIN_NODE_TEXTURES, &texturesLength);
        EXPECT_TRUE(h && t);
        if (!h || !t) return node;
        EXPECT_EQ(heightsLength, version == 1 ? 128u : 256u);
        EXPECT_EQ(texturesLength, version == 1 ? 64u : 128u);
        for (int i = 0; i < 64; ++i) {
            if (version == 1) {
                node.heights.push_back(static_cast<int16_t>(h[2 * i] | h[2 * i + 1] << 8));
                node.textures.push_back(t[i]);
            } else {
                node.heights.push_back(
                    static_cast<int32_t>(h[4 * i] | h[4 * i + 1] << 8 | h[4 * i + 2] << 16 |
                                         static_cast<uint32_t>(h[4 * i + 3]) << 24));
                node.textures.push_back(t[2 * i] | t[2 * i + 1] << 8);
            }
        }
        return node;
    }
    static std::vector<WireField> Node(uint8_t radius, uint8_t textureArray, uint8_t heightArray) {
        return {WireField::Byte(163, radius), WireField::Byte(157, textureArray),
                WireField::Byte(156, heightArray)};
    }
    static std::vector<WireField> With(std::vector<WireField> fields,
                                       std::initializer_list<WireField> more) {
        fields.insert(fields.end(), more);
        return fields;
    }
    // 16-bit little-endian heights as a data field's bytes.
    static std::string HeightBytes(const std::vector<int16_t>& heights) {
        std::string bytes;
        for (int16_t h : heights) {
            bytes.push_back(static_cast<char>(h & 0xFF));
            bytes.push_back(static_cast<char>((h >> 8) & 0xFF));
        }
        return bytes;
    }

    AttributeTable table;
};

TEST_F(TerrainNode, ASingleHeightFillsOnlyANodeOfSizeFour) {
    table.SetInt(VX_TERRAIN_VERSION_NEEDED, 2);
    ASSERT_TRUE(Decode(With(Node(2, 0, 0), {WireField::Int(154, 500), WireField::Int(165, 7)})));
    EXPECT_EQ(table.Int(VX_TERRAIN_NODE_SIZE), 4);
    EXPECT_EQ(table.Int(VX_TERRAIN_NODE_HEIGHT_COUNT), 1);
    EXPECT_EQ(table.Int(VX_TERRAIN_NODE_TEXTURE_COUNT), 1);
    StoredNode node = Stored(2);
    EXPECT_EQ(node.heights, std::vector<int32_t>(64, 500));
    EXPECT_EQ(node.textures, std::vector<uint32_t>(64, 7));

    ASSERT_TRUE(Decode(With(Node(3, 0, 0), {WireField::Int(154, 500), WireField::Int(165, 7)})));
    EXPECT_EQ(table.Int(VX_TERRAIN_NODE_SIZE), 6);
    node = Stored(2);
    std::vector<int32_t> first(64, 0);
    first[0] = 500;
    EXPECT_EQ(node.heights, first);
    // A single texture always fills the node.
    EXPECT_EQ(node.textures, std::vector<uint32_t>(64, 7));
}

TEST_F(TerrainNode, SingleTextureFromAnIntegerOrAByte) {
    table.SetInt(VX_TERRAIN_VERSION_NEEDED, 2);
    ASSERT_TRUE(
        Decode(With(Node(2, 0, 0), {WireField::Int(154, 1), WireField::Int(165, 0x12345678)})));
    EXPECT_EQ(Stored(2).textures, std::vector<uint32_t>(64, 0x5678));
    ASSERT_TRUE(Decode(With(Node(2, 0, 0), {WireField::Int(154, 1), WireField::Byte(165, 0xC5)})));
    EXPECT_EQ(Stored(2).textures, std::vector<uint32_t>(64, 0xC005));
    ASSERT_TRUE(Decode(With(Node(2, 0, 0), {WireField::Int(154, 1), WireField::Byte(165, 254)})));
    EXPECT_EQ(Stored(2).textures, std::vector<uint32_t>(64, 0xFFFE));
}

TEST_F(TerrainNode, TheFirstNodeSetsVersionOneAndIsStoredInTheShortForm) {
    ASSERT_EQ(table.Int(VX_TERRAIN_VERSION_NEEDED), 0);
    ASSERT_TRUE(
        Decode(With(Node(2, 0, 0), {WireField::Int(154, 40000), WireField::Int(165, 0x403F)})));
    EXPECT_EQ(table.Int(VX_TERRAIN_VERSION_NEEDED), 1);
    const StoredNode node = Stored(1);
    EXPECT_EQ(node.heights, std::vector<int32_t>(64, 32766));
    EXPECT_EQ(node.textures, std::vector<uint32_t>(64, 0x40));

    ASSERT_TRUE(Decode(With(Node(2, 0, 0), {WireField::Int(154, -40000), WireField::Int(165, 1)})));
    EXPECT_EQ(Stored(1).heights, std::vector<int32_t>(64, -32767));
}

TEST_F(TerrainNode, ArraysAreExpandedOnlyWhenTheirLengthMatchesTheNode) {
    table.SetInt(VX_TERRAIN_VERSION_NEEDED, 2);
    std::string textures64;
    for (int i = 0; i < 64; ++i)
        textures64.push_back(static_cast<char>(i == 5 ? 254 : i));
    std::vector<int16_t> heights64;
    for (int i = 0; i < 64; ++i)
        heights64.push_back(static_cast<int16_t>(i * 1000 - 32000));
    ASSERT_TRUE(Decode(With(Node(4, 1, 1), {WireField::Data(165, textures64),
                                            WireField::Data(154, HeightBytes(heights64))})));
    EXPECT_EQ(table.Int(VX_TERRAIN_NODE_SIZE), 8);
    EXPECT_EQ(table.Int(VX_TERRAIN_NODE_TEXTURE_COUNT), 64);
    EXPECT_EQ(table.Int(VX_TERRAIN_NODE_HEIGHT_COUNT), 64);
    StoredNode node = Stored(2);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(node.textures[i], i == 5 ? 0xFFFEu : static_cast<uint32_t>(i));
        EXPECT_EQ(node.heights[i], heights64[i]);
    }

    // Sizes 2 (count 4): 8 or 9 bytes of heights give four heights.
    for (size_t extra : {0, 1}) {
        ASSERT_TRUE(Decode(
            With(Node(1, 1, 1),
                 {WireField::Data(165, "\x01\x02\x03\x04"),
                  WireField::Data(154, HeightBytes({-1, 2, -3, 4}) + std::string(extra, 'x'))})));
        node = Stored(2);
        EXPECT_EQ(std::vector<int32_t>(node.heights.begin(), node.heights.begin() + 5),
                  (std::vector<int32_t>{-1, 2, -3, 4, 0}));
        EXPECT_EQ(std::vector<uint32_t>(node.textures.begin(), node.textures.begin() + 5),
                  (std::vector<uint32_t>{1, 2, 3, 4, 0}));
    }

    // A length that does not match leaves that kind at 0, and the node is still complete.
    struct Case {
        uint8_t radius;
        size_t textureBytes;
        size_t heightBytes;
    };
    const Case cases[] = {
        {4, 63, 128},      {4, 64, 126},    {4, 65, 130},       {4, 300, 300},
        {4, 70000, 70000}, {1, 3, 6},       {1, 5, 10},         {0x80, 1, 2},
        {0x80, 64, 128},   {0xFF, 64, 128}, {0xFF, 300, 70000}, {5, 100, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.radius) + " " + std::to_string(c.textureBytes) + " " +
                     std::to_string(c.heightBytes));
        ASSERT_TRUE(Decode(With(Node(c.radius, 1, 1),
                                {WireField::Data(165, std::string(c.textureBytes, '\x07')),
                                 WireField::Data(154, std::string(c.heightBytes, '\x07'))})));
        node = Stored(2);
        const uint32_t size = (2u * c.radius) & 0xFF;
        EXPECT_EQ(table.Int(VX_TERRAIN_NODE_SIZE), static_cast<int32_t>(size));
        EXPECT_EQ(table.Int(VX_TERRAIN_NODE_TEXTURE_COUNT), static_cast<int32_t>(size * size));
        // Each kind is judged on its own length.
        const bool texturesMatch = c.textureBytes == size * size && c.textureBytes <= 64;
        const bool heightsMatch = c.heightBytes / 2 == size * size && c.heightBytes <= 128;
        EXPECT_EQ(node.textures, std::vector<uint32_t>(64, texturesMatch ? 7 : 0));
        EXPECT_EQ(node.heights, std::vector<int32_t>(64, heightsMatch ? 0x0707 : 0));
    }
}

TEST_F(TerrainNode, SizesWrapLikeTheirByte) {
    struct Case {
        uint8_t radius;
        int32_t size;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{0x7F, 254}, Case{0x80, 0}, Case{0x81, 2},
                          Case{0x84, 8}, Case{0xFF, 254}}) {
        ASSERT_TRUE(
            Decode(With(Node(c.radius, 0, 0), {WireField::Int(154, 9), WireField::Int(165, 1)})));
        EXPECT_EQ(table.Int(VX_TERRAIN_NODE_SIZE), c.size) << int{c.radius};
    }
}

TEST_F(TerrainNode, AMissingOrEmptyArrayStopsTheNodeKeepingWhatWasStored) {
    table.SetInt(VX_TERRAIN_VERSION_NEEDED, 2);
    table.SetData(VX_TERRAIN_NODE_HEIGHTS, "\x01", 1);
    table.SetInt(VX_TERRAIN_NODE_HEIGHT_COUNT, 99);
    struct Case {
        std::vector<WireField> fields;
        int32_t textureCount;
        int32_t heightCount;  // 99: not reached
    };
    const Case cases[] = {
        // Texture array without its field, or with an empty one.
        {Node(4, 1, 0), 64, 99},
        {With(Node(4, 1, 0), {WireField::Data(165, "")}), 64, 99},
        // A texture array field of the wrong type.
        {With(Node(4, 1, 0), {WireField::Int(165, 3)}), 64, 99},
        // No single texture (a text is neither an integer nor a byte).
        {With(Node(4, 0, 0), {WireField::Text(165, "7")}), 1, 99},
        // Single texture, but no height.
        {With(Node(4, 0, 0), {WireField::Int(165, 3)}), 1, 1},
        {With(Node(4, 0, 0), {WireField::Int(165, 3), WireField::Byte(154, 3)}), 1, 1},
        // Height array missing or empty.
        {With(Node(4, 0, 1), {WireField::Int(165, 3)}), 1, 64},
        {With(Node(4, 0, 1), {WireField::Int(165, 3), WireField::Data(154, "")}), 1, 64},
    };
    for (const Case& c : cases) {
        table.SetInt(VX_TERRAIN_NODE_HEIGHT_COUNT, 99);
        EXPECT_FALSE(Decode(c.fields));
        EXPECT_EQ(table.Int(VX_TERRAIN_NODE_SIZE), 8);
        EXPECT_EQ(table.Int(VX_TERRAIN_NODE_TEXTURE_COUNT), c.textureCount);
        EXPECT_EQ(table.Int(VX_TERRAIN_NODE_HEIGHT_COUNT), c.heightCount);
        // The arrays are not touched.
        uint32_t length = 0;
        ASSERT_NE(table.Data(VX_TERRAIN_NODE_HEIGHTS, &length), nullptr);
        EXPECT_EQ(length, 1u);
    }
}

TEST_F(TerrainNode, HostileFieldValuesAreHarmless) {
    // Missing radius and flags: a node of size 0 with a single texture and height.
    ASSERT_TRUE(Decode(
        {WireField::Int(165, -1), WireField::Int(154, std::numeric_limits<int32_t>::min())}));
    EXPECT_EQ(table.Int(VX_TERRAIN_NODE_SIZE), 0);
    StoredNode node = Stored(1);
    EXPECT_EQ(node.heights[0], -32767);
    EXPECT_EQ(node.heights[1], 0);
    // 0xFFFF: index 0x3FFF is out of the byte form's range, rotation 3 stays.
    EXPECT_EQ(node.textures, std::vector<uint32_t>(64, 0xC0));
    // Inline fields of odd lengths are read as far as they go.
    for (size_t n = 0; n <= 8; ++n) {
        Decode({WireField{163, FIELD_TYPE_BYTE, std::string(n, '\xFF')},
                WireField{157, FIELD_TYPE_BYTE, std::string(n, '\x01')},
                WireField{165, FIELD_TYPE_DATA, std::string(n * 10, '\x02')},
                WireField{154, FIELD_TYPE_INT, std::string(n, '\xFF')}});
    }
}

}  // namespace
