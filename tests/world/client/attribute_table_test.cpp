#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "world/client/AttributeTable.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(AttributeTableTest, ListInvariants) {
    AttributeTable table;
    int counts[7] = {};
    int readOnly = 0;
    std::set<std::string> names;
    for (int32_t id = 0; id < kAttributeCount; ++id) {
        int32_t type = table.Type(id);
        ASSERT_GE(type, ATTR_INT) << id;
        ASSERT_LE(type, ATTR_LONG_DATA) << id;
        ++counts[type];
        readOnly += table.IsReadOnly(id) ? 1 : 0;
        std::string name = table.Name(id);
        EXPECT_EQ(name.rfind("VX_", 0), 0u) << id;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kAttributeCount));
    EXPECT_EQ(counts[ATTR_INT], 339);
    EXPECT_EQ(counts[ATTR_STRING], 132);
    EXPECT_EQ(counts[ATTR_LONG_STRING], 10);
    EXPECT_EQ(counts[ATTR_BOOL], 79);
    EXPECT_EQ(counts[ATTR_FLOAT], 54);
    EXPECT_EQ(counts[ATTR_DATA], 3);
    EXPECT_EQ(counts[ATTR_LONG_DATA], 11);
    EXPECT_EQ(readOnly, 115);

    // Ids, names and flags line up at a few landmarks across the list.
    struct Landmark {
        int32_t id;
        const char* name;
        int32_t type;
        bool readOnly;
    };
    const Landmark landmarks[] = {
        {0, "VX_LOGIN_NAME", ATTR_STRING, false},
        {5, "VX_LOGIN_PRIVILEGE_NAME", ATTR_STRING, true},
        {64, "VX_WORLD_OBJECT_PASSWORD", ATTR_DATA, false},
        {287, "VX_URL_NAME", ATTR_LONG_STRING, true},
        {395, "VX_VOIP_DATA", ATTR_LONG_DATA, true},
        {551, "VX_WORLD_RIGHTS_SEPCIAL_OBJS_COSTS", ATTR_INT, false},
        {624, "VX_WORLD_MANAGED_ENABLED", ATTR_BOOL, true},
        {627, "VX_WORLD_VOIPCAST_FPS", ATTR_INT, false},
    };
    for (const Landmark& l : landmarks) {
        EXPECT_STREQ(table.Name(l.id), l.name);
        EXPECT_EQ(table.Type(l.id), l.type) << l.name;
        EXPECT_EQ(table.IsReadOnly(l.id), l.readOnly) << l.name;
    }
    EXPECT_EQ(VX_VOIP_DATA, 395);
    EXPECT_EQ(VX_WORLD_TITLE, 45);
}

TEST(AttributeTableTest, InitialValuesAndOutOfRangeGetters) {
    AttributeTable table;
    uint32_t length = 77;
    EXPECT_STREQ(table.String(VX_LOGIN_NAME), "");
    EXPECT_EQ(table.String(VX_CITIZEN_NUMBER), nullptr);
    EXPECT_EQ(table.Int(VX_CITIZEN_NUMBER), 0);
    EXPECT_EQ(table.Float(VX_WORLD_GRAVITY), 0.0f);
    EXPECT_EQ(table.Data(VX_OBJECT_DATA, &length), nullptr);
    EXPECT_EQ(length, 0u);

    for (int32_t id : {-1, kAttributeCount, kMin, kMax}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(table.Type(id), -1);
        EXPECT_TRUE(table.IsReadOnly(id));
        EXPECT_EQ(table.Int(id), 0);
        EXPECT_EQ(table.Float(id), 0.0f);
        EXPECT_STREQ(table.String(id), "");
        EXPECT_STREQ(table.Name(id), "");
        length = 77;
        EXPECT_EQ(table.Data(id, &length), nullptr);
        EXPECT_EQ(length, 77u);
        EXPECT_EQ(table.SetInt(id, 1), RC_INVALID_INDEX);
        EXPECT_EQ(table.SetFloat(id, 1), RC_INVALID_INDEX);
        EXPECT_EQ(table.SetString(id, "x"), RC_INVALID_INDEX);
        EXPECT_EQ(table.SetData(id, "x", 1), RC_INVALID_INDEX);
        EXPECT_EQ(table.SetFromText(id, "1"), RC_INVALID_INDEX);
    }
    // A data getter without an out-parameter, or on another type, leaves the length alone.
    ASSERT_EQ(table.SetData(VX_OBJECT_DATA, "ab", 2), 0);
    EXPECT_EQ(table.Data(VX_OBJECT_DATA, nullptr), nullptr);
    length = 77;
    EXPECT_EQ(table.Data(VX_LOGIN_NAME, &length), nullptr);
    EXPECT_EQ(length, 77u);
}

// Length limits of texts and blocks, each at and just past its boundary.
TEST(AttributeTableTest, LengthBoundaries) {
    struct Case {
        int32_t id;
        size_t length;
        int32_t expected;
    };
    const Case cases[] = {
        {VX_LOGIN_NAME, 0, 0},
        {VX_LOGIN_NAME, 768, 0},
        {VX_LOGIN_NAME, 769, RC_TOO_LONG},
        {VX_UNIVERSE_WELCOME_MESSAGE, 3003, 0},
        {VX_UNIVERSE_WELCOME_MESSAGE, 3004, RC_TOO_LONG},
        {VX_WORLD_OBJECT_PASSWORD, 1, 0},
        {VX_WORLD_OBJECT_PASSWORD, 255, 0},
        {VX_WORLD_OBJECT_PASSWORD, 256, RC_TOO_LONG},
        {VX_OBJECT_DATA, 65000, 0},
        {VX_OBJECT_DATA, 65001, RC_TOO_LONG},
        // Never truncated to a short length on the way in.
        {VX_OBJECT_DATA, (size_t{1} << 32) + 5, RC_TOO_LONG},
    };
    const std::string previous = "previous";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " length " << c.length);
        AttributeTable table;
        bool text = table.Type(c.id) == ATTR_STRING || table.Type(c.id) == ATTR_LONG_STRING;
        std::string value(c.length < 70000 ? c.length : 10, 'a');
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<char>('a' + i % 26);
        if (text) {
            ASSERT_EQ(table.SetString(c.id, previous.c_str()), 0);
            EXPECT_EQ(table.SetString(c.id, value.c_str()), c.expected);
            EXPECT_EQ(table.String(c.id), c.expected == 0 ? value : previous);
        } else {
            ASSERT_EQ(table.SetData(c.id, previous.data(), previous.size()), 0);
            EXPECT_EQ(table.SetData(c.id, value.data(), c.length), c.expected);
            uint32_t length = 0;
            const uint8_t* data = table.Data(c.id, &length);
            std::string stored(reinterpret_cast<const char*>(data), length);
            EXPECT_EQ(stored, c.expected == 0 ? value : previous);
        }
    }
}

TEST(AttributeTableTest, EmptyAndNullValuesClear) {
    AttributeTable table;
    uint32_t length = 0;
    for (int32_t id : {VX_WORLD_OBJECT_PASSWORD, VX_OBJECT_DATA}) {
        ASSERT_EQ(table.SetData(id, "abc", 3), 0);
        ASSERT_NE(table.Data(id, &length), nullptr);
        EXPECT_EQ(table.SetData(id, "abc", 0), 0);
        length = 9;
        EXPECT_EQ(table.Data(id, &length), nullptr);
        EXPECT_EQ(length, 0u);
        ASSERT_EQ(table.SetData(id, "abc", 3), 0);
        EXPECT_EQ(table.SetData(id, nullptr, 3), 0);  // no bytes given
        length = 9;
        EXPECT_EQ(table.Data(id, &length), nullptr);
        EXPECT_EQ(length, 0u);
    }
    ASSERT_EQ(table.SetString(VX_LOGIN_NAME, "Ann"), 0);
    EXPECT_EQ(table.SetString(VX_LOGIN_NAME, nullptr), 0);
    EXPECT_STREQ(table.String(VX_LOGIN_NAME), "");
}

TEST(AttributeTableTest, TypeChecksAndReadOnlyFlag) {
    AttributeTable table;
    ASSERT_EQ(table.SetString(VX_LOGIN_NAME, "Ann"), 0);
    EXPECT_EQ(table.SetInt(VX_LOGIN_NAME, 5), RC_WRONG_TYPE);
    EXPECT_STREQ(table.String(VX_LOGIN_NAME), "Ann");
    EXPECT_EQ(table.SetInt(VX_WORLD_GRAVITY, 5), RC_WRONG_TYPE);
    EXPECT_EQ(table.SetFloat(VX_CITIZEN_NUMBER, 1.5f), RC_WRONG_TYPE);
    EXPECT_EQ(table.SetString(VX_CITIZEN_NUMBER, "1"), RC_WRONG_TYPE);
    EXPECT_EQ(table.SetData(VX_LOGIN_NAME, "a", 1), RC_WRONG_TYPE);
    EXPECT_EQ(table.SetData(VX_CITIZEN_NUMBER, "a", 1), RC_WRONG_TYPE);

    EXPECT_EQ(table.SetInt(VX_CITIZEN_BETA, 5), 0);
    EXPECT_EQ(table.Int(VX_CITIZEN_BETA), 1);
    EXPECT_EQ(table.SetInt(VX_CITIZEN_BETA, kMin), 0);
    EXPECT_EQ(table.Int(VX_CITIZEN_BETA), 1);
    EXPECT_EQ(table.SetInt(VX_CITIZEN_BETA, 0), 0);
    EXPECT_EQ(table.Int(VX_CITIZEN_BETA), 0);
    EXPECT_EQ(table.SetInt(VX_CITIZEN_NUMBER, kMin), 0);
    EXPECT_EQ(table.Int(VX_CITIZEN_NUMBER), kMin);
    EXPECT_EQ(table.SetFloat(VX_WORLD_GRAVITY, -2.5f), 0);
    EXPECT_EQ(table.Float(VX_WORLD_GRAVITY), -2.5f);
    EXPECT_EQ(table.Int(VX_WORLD_GRAVITY), 0);

    // The flag refuses only at the API; the table's own setters, used by handlers, store.
    struct Case {
        int32_t id;
        bool readOnly;
    };
    const Case flags[] = {{VX_LOGIN_NAME, false},           {VX_LOGIN_PRIVILEGE_NAME, true},
                          {VX_UNIVERSE_BUILD_NUMBER, true}, {VX_CITIZEN_BETA, false},
                          {VX_WORLD_MANAGED_ENABLED, true}, {VX_VOIP_DATA, true}};
    for (const Case& c : flags)
        EXPECT_EQ(table.IsReadOnly(c.id), c.readOnly) << c.id;
    EXPECT_EQ(table.SetInt(VX_UNIVERSE_BUILD_NUMBER, 1938), 0);
    EXPECT_EQ(table.Int(VX_UNIVERSE_BUILD_NUMBER), 1938);
    EXPECT_EQ(table.SetString(VX_LOGIN_PRIVILEGE_NAME, "Bob"), 0);
    EXPECT_STREQ(table.String(VX_LOGIN_PRIVILEGE_NAME), "Bob");
    EXPECT_EQ(table.SetData(VX_VOIP_DATA, "v", 1), 0);
}

TEST(AttributeTableTest, SetFromTextByType) {
    struct Case {
        int32_t id;
        const char* text;
        int32_t intValue;  // ints and bools
        float floatValue;  // floats
    };
    const Case cases[] = {
        {VX_CITIZEN_BETA, "yes", 1, 0},
        {VX_CITIZEN_BETA, "Y", 1, 0},
        {VX_CITIZEN_BETA, "true", 0, 0},
        {VX_CITIZEN_BETA, "1", 0, 0},
        {VX_CITIZEN_BETA, "N", 0, 0},
        {VX_CITIZEN_BETA, "", 0, 0},
        {VX_CITIZEN_BETA, nullptr, 0, 0},
        {VX_CITIZEN_NUMBER, "42", 42, 0},
        {VX_CITIZEN_NUMBER, " \t\n-17abc", -17, 0},
        {VX_CITIZEN_NUMBER, "+5", 5, 0},
        {VX_CITIZEN_NUMBER, "abc", 0, 0},
        {VX_CITIZEN_NUMBER, "", 0, 0},
        {VX_CITIZEN_NUMBER, nullptr, 0, 0},
        {VX_CITIZEN_NUMBER, "2147483647", kMax, 0},
        {VX_CITIZEN_NUMBER, "2147483648", kMax, 0},
        {VX_CITIZEN_NUMBER, "4294967301", kMax, 0},  // would wrap to 5
        {VX_CITIZEN_NUMBER, "99999999999999999999999999", kMax, 0},
        {VX_CITIZEN_NUMBER, "-2147483648", kMin, 0},
        {VX_CITIZEN_NUMBER, "-2147483649", kMin, 0},
        {VX_CITIZEN_NUMBER, "-99999999999999999999999999", kMin, 0},
        {VX_WORLD_GRAVITY, "1.5", 0, 1.5f},
        {VX_WORLD_GRAVITY, " -2.25x", 0, -2.25f},
        {VX_WORLD_GRAVITY, "abc", 0, 0},
        {VX_WORLD_GRAVITY, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        AttributeTable table;
        ASSERT_TRUE(table.SetInt(c.id, 99) == 0 || table.SetFloat(c.id, 99) == 0);
        EXPECT_EQ(table.SetFromText(c.id, c.text), 0);
        EXPECT_EQ(table.Int(c.id), c.intValue);
        EXPECT_EQ(table.Float(c.id), c.floatValue);
    }
}

// Within int32 the parse is atoi's; beyond it the value saturates where strtoll's clamped
// result lies.
TEST(AttributeTableTest, TextToInt32AgreesWithLibraryWithinRange) {
    const char* texts[] = {"0",
                           "7",
                           "-7",
                           "  +123x",
                           "\v\f\r 88",
                           "- 5",
                           "+-5",
                           "1e5",
                           "0x1F",
                           "-0",
                           "000042",
                           "2147483646",
                           "-2147483647",
                           "2147483647",
                           "-2147483648",
                           "2147483648",
                           "-2147483649",
                           "18446744073709551621",
                           ""};
    for (const char* text : texts) {
        long long wide = std::strtoll(text, nullptr, 10);
        long long clamped = wide > kMax ? kMax : (wide < kMin ? kMin : wide);
        EXPECT_EQ(TextToInt32(text), clamped) << text;
        if (wide == clamped) {
            EXPECT_EQ(TextToInt32(text), std::atoi(text)) << text;
        }
    }
}

TEST(AttributeTableTest, SetFromTextTextsAndData) {
    AttributeTable table;
    ASSERT_EQ(table.SetString(VX_LOGIN_NAME, "old"), 0);
    EXPECT_EQ(table.SetFromText(VX_LOGIN_NAME, std::string(800, 'x').c_str()), 0);
    EXPECT_STREQ(table.String(VX_LOGIN_NAME), "old");
    EXPECT_EQ(table.SetFromText(VX_LOGIN_NAME, std::string(768, 'x').c_str()), 0);
    EXPECT_EQ(std::strlen(table.String(VX_LOGIN_NAME)), 768u);
    EXPECT_EQ(table.SetFromText(VX_LOGIN_NAME, nullptr), 0);
    EXPECT_STREQ(table.String(VX_LOGIN_NAME), "");

    ASSERT_EQ(table.SetString(VX_CITIZEN_COMMENT, "old"), 0);
    EXPECT_EQ(table.SetFromText(VX_CITIZEN_COMMENT, std::string(3004, 'x').c_str()), 0);
    EXPECT_STREQ(table.String(VX_CITIZEN_COMMENT), "old");
    EXPECT_EQ(table.SetFromText(VX_CITIZEN_COMMENT, std::string(3003, 'x').c_str()), 0);
    EXPECT_EQ(std::strlen(table.String(VX_CITIZEN_COMMENT)), 3003u);

    ASSERT_EQ(table.SetData(VX_WORLD_OBJECT_PASSWORD, "pw", 2), 0);
    EXPECT_EQ(table.SetFromText(VX_WORLD_OBJECT_PASSWORD, "other"), 0);
    EXPECT_EQ(table.SetFromText(VX_WORLD_OBJECT_PASSWORD, nullptr), 0);
    uint32_t length = 0;
    const uint8_t* data = table.Data(VX_WORLD_OBJECT_PASSWORD, &length);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(std::memcmp(data, "pw", 2), 0);
}

// Each set replaces the table's own copy; the caller's buffer is not kept (a leak or a
// use-after-free here shows under the address sanitizer).
TEST(AttributeTableTest, TableOwnsCopies) {
    AttributeTable table;
    std::string first = "first";
    ASSERT_EQ(table.SetString(VX_WORLD_NAME, first.c_str()), 0);
    first.assign("XXXXX");
    EXPECT_STREQ(table.String(VX_WORLD_NAME), "first");
    ASSERT_EQ(table.SetString(VX_WORLD_NAME, "second"), 0);
    EXPECT_STREQ(table.String(VX_WORLD_NAME), "second");

    std::vector<uint8_t> block = {1, 2, 3};
    ASSERT_EQ(table.SetData(VX_CAV_DEFINITION, block.data(), block.size()), 0);
    block.assign(3, 0);
    uint32_t length = 0;
    const uint8_t* data = table.Data(VX_CAV_DEFINITION, &length);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(data[2], 3);
}

TEST(AttributeTableTest, AppendRefusesOnceFull) {
    AttributeTable table;
    EXPECT_FALSE(table.Append(ATTR_INT, 0, "VX_EXTRA"));
    EXPECT_EQ(table.Type(kAttributeCount), -1);
}

}  // namespace
