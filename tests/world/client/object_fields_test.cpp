// Object positions and the object description: cell arithmetic over the whole integer range, the
// kinds with their data and action rules, and hostile field values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/WireMessage.h"
#include "world/client/AttributeTable.h"
#include "world/client/ObjectFields.h"
#include "world/transport/ProtocolMessage.h"

namespace {

using testsupport::WireField;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The low 16 bits of a 64-bit value as a signed value, computed apart from the code under test.
int16_t Low16(int64_t v) {
    int64_t r = ((v % 65536) + 65536) % 65536;
    return static_cast<int16_t>(r >= 32768 ? r - 65536 : r);
}

TEST(CellArithmetic, CoordinatesWrapInThirtyTwoBits) {
    struct Case {
        int32_t offset;
        int32_t cell;
    };
    const Case cases[] = {{5, -3},      {999, 7},      {0, 0},          {kMax, 1},
                          {kMin, -1},   {kMax, kMax},  {kMin, kMin},    {-1, 2147484},
                          {0, 2147484}, {0, -2147484}, {12345, -32768}, {-999, 32767}};
    for (const Case& c : cases) {
        const int64_t exact = int64_t{c.offset} + int64_t{c.cell} * 1000;
        const int32_t wrapped = static_cast<int32_t>(static_cast<uint32_t>(exact & 0xFFFFFFFF));
        EXPECT_EQ(ObjectCoordinate(c.offset, c.cell), wrapped) << c.offset << " " << c.cell;
    }
    EXPECT_EQ(ObjectCoordinate(250, -3), -2750);
}

TEST(CellArithmetic, TheCellOfAPositionIsTheQuotientRoundedDown) {
    struct Case {
        int32_t coordinate;
        int16_t cell;
    };
    const Case cases[] = {{-1, -1},
                          {999, 0},
                          {-1000, -1},
                          {-1001, -2},
                          {0, 0},
                          {1000, 1},
                          {-999, -1},
                          {1999, 1},
                          {32767999, 32767},
                          {32768000, -32768},
                          {-32768000, -32768},
                          {-32768001, 32767}};
    for (const Case& c : cases)
        EXPECT_EQ(CellOfCoordinate(c.coordinate), c.cell) << c.coordinate;

    // Every coordinate near zero and a spread of the whole range, against a double floor.
    auto check = [](int32_t c) {
        const auto expected = Low16(static_cast<int64_t>(std::floor(c / 1000.0)));
        ASSERT_EQ(CellOfCoordinate(c), expected) << c;
    };
    for (int32_t c = -300000; c <= 300000; ++c)
        check(c);
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i)
        check(static_cast<int32_t>(random()));
    for (int32_t c : {kMin, kMin + 1, kMin + 999, kMin + 1000, kMax, kMax - 999, kMax - 1000})
        check(c);
}

TEST(CellArithmetic, CellNumbersKeepTheirLowSixteenBits) {
    EXPECT_EQ(CellLow16(70000), 4464);
    EXPECT_EQ(CellLow16(-3), -3);
    EXPECT_EQ(CellLow16(32768), -32768);
    EXPECT_EQ(CellLow16(kMin), 0);
    EXPECT_EQ(CellLow16(kMax), -1);
}

// ---- the object description ----

class ObjectDescription : public ::testing::Test {
protected:
    void Read(const std::vector<WireField>& fields, int16_t cellX = -3, int16_t cellZ = 7) {
        ProtocolMessage message;
        ASSERT_TRUE(testsupport::FromWire(message, 20, fields));
        ReadObjectFields(table, message, cellX, cellZ, kNow);
    }
    uint32_t DataLength() {
        uint32_t length = 0;
        return table.Data(VX_OBJECT_DATA, &length) ? length : 0;
    }

    static constexpr int64_t kNow = 1700000123;
    AttributeTable table;
};

TEST_F(ObjectDescription, PositionsComeFromTheOffsetAndTheNamedOrCurrentCell) {
    Read({WireField::Int(115, 250), WireField::Int(118, -20)});
    EXPECT_EQ(table.Int(VX_OBJECT_X), 250 - 3000);
    EXPECT_EQ(table.Int(VX_OBJECT_Z), -20 + 7000);

    Read({WireField::Int(48, 10), WireField::Int(49, -10), WireField::Int(115, 5),
          WireField::Int(118, 6)});
    EXPECT_EQ(table.Int(VX_OBJECT_X), 10005);
    EXPECT_EQ(table.Int(VX_OBJECT_Z), -9994);

    // A cell named in full 32 bits is not cut to 16; the sum wraps.
    Read({WireField::Int(48, 70000), WireField::Int(49, kMax), WireField::Int(118, kMax)});
    EXPECT_EQ(table.Int(VX_OBJECT_X), 70000000);
    EXPECT_EQ(table.Int(VX_OBJECT_Z), static_cast<int32_t>(0x7FFFFFFFu * 1001u));

    // No offsets: the cell's corner.
    Read({});
    EXPECT_EQ(table.Int(VX_OBJECT_X), -3000);
    EXPECT_EQ(table.Int(VX_OBJECT_Z), 7000);
}

TEST_F(ObjectDescription, PlainFieldsAndTheBuildTime) {
    Read({WireField::Int(225, 1), WireField::Int(109, 2), WireField::Int(106, 3),
          WireField::Int(105, 4), WireField::Int(116, 5), WireField::Int(117, 6),
          WireField::Int(114, 7), WireField::Int(113, 8), WireField::Int(222, 9),
          WireField::Text(108, "tree.rwx"), WireField::Text(107, "a tree")});
    const std::pair<int32_t, int32_t> ints[] = {
        {VX_OBJECT_ID, 1},    {VX_OBJECT_NUMBER, 2},
        {VX_OBJECT_OWNER, 3}, {VX_OBJECT_BUILD_TIMESTAMP, 4},
        {VX_OBJECT_Y, 5},     {VX_OBJECT_YAW, 6},
        {VX_OBJECT_TILT, 7},  {VX_OBJECT_ROLL, 8},
        {VX_OBJECT_SYNC, 9}};
    for (const auto& [attribute, value] : ints)
        EXPECT_EQ(table.Int(attribute), value);
    EXPECT_STREQ(table.String(VX_OBJECT_MODEL), "tree.rwx");
    EXPECT_STREQ(table.String(VX_OBJECT_DESCRIPTION), "a tree");

    Read({});
    for (const auto& [attribute, value] : ints) {
        if (attribute == VX_OBJECT_BUILD_TIMESTAMP) continue;
        EXPECT_EQ(table.Int(attribute), 0);
    }
    EXPECT_EQ(table.Int(VX_OBJECT_BUILD_TIMESTAMP), static_cast<int32_t>(kNow));
    EXPECT_STREQ(table.String(VX_OBJECT_MODEL), "");
    EXPECT_STREQ(table.String(VX_OBJECT_DESCRIPTION), "");
}

TEST_F(ObjectDescription, KindsDataAndActions) {
    struct Case {
        std::vector<WireField> fields;
        int32_t type;
        uint32_t dataLength;
        std::string action;
    };
    const std::string bytes5000(5000, '\x42');
    const Case cases[] = {
        {{}, 0, 0, ""},
        {{WireField::Int(223, 0), WireField::Data(224, "abc")}, 0, 0, ""},
        {{WireField::Int(223, 1), WireField::Data(224, "abc")}, 1, 0, ""},
        {{WireField::Int(223, 2), WireField::Data(224, "abc")}, 2, 3, ""},
        {{WireField::Int(223, 6), WireField::Data(224, "abc")}, 6, 3, ""},
        // Out of range (compared unsigned) is a plain object.
        {{WireField::Int(223, 9), WireField::Data(224, "abc")}, 1, 0, ""},
        {{WireField::Int(223, -1), WireField::Data(224, "abc")}, 1, 0, ""},
        {{WireField::Int(223, kMin), WireField::Data(224, "abc")}, 1, 0, ""},
        // A kind that carries data, without data, is plain.
        {{WireField::Int(223, 2)}, 1, 0, ""},
        {{WireField::Int(223, 3), WireField::Data(224, "")}, 1, 0, ""},
        {{WireField::Int(223, 3), WireField::Text(224, "abc")}, 1, 0, ""},
        // Data is cut to 4094 bytes.
        {{WireField::Int(223, 5), WireField::Data(224, bytes5000)}, 5, 4094, ""},
        // Actions stay only on kinds 3 to 5 that link.
        {{WireField::Int(223, 4), WireField::Data(224, "x"), WireField::Text(104, "create link x")},
         4,
         1,
         "create link x"},
        {{WireField::Int(223, 4), WireField::Data(224, "x"), WireField::Text(104, "create sign")},
         4,
         1,
         ""},
        {{WireField::Int(223, 3), WireField::Text(104, "link")}, 1, 0, "link"},
        {{WireField::Int(223, 5), WireField::Data(224, "x"), WireField::Text(104, "a-link-b")},
         5,
         1,
         "a-link-b"},
        {{WireField::Int(223, 2), WireField::Data(224, "x"), WireField::Text(104, "link")},
         2,
         1,
         ""},
        {{WireField::Int(223, 6), WireField::Data(224, "x"), WireField::Text(104, "link")},
         6,
         1,
         ""},
        {{WireField::Int(223, 1), WireField::Text(104, "link")}, 1, 0, ""},
        {{WireField::Int(223, 4), WireField::Data(224, "x"), WireField::Text(104, "LINK")},
         4,
         1,
         ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        table.SetData(VX_OBJECT_DATA, "\xEE", 1);
        table.SetString(VX_OBJECT_ACTION, "old");
        Read(cases[i].fields);
        EXPECT_EQ(table.Int(VX_OBJECT_TYPE), cases[i].type);
        EXPECT_EQ(DataLength(), cases[i].dataLength);
        EXPECT_EQ(std::string(table.String(VX_OBJECT_ACTION)), cases[i].action);
    }
}

TEST_F(ObjectDescription, HostileLengthsAndValues) {
    for (size_t n : {0, 1, 63, 64, 65, 300, 4094, 4095, 65000, 70000}) {
        SCOPED_TRACE(n);
        Read({WireField::Int(223, 3), WireField::Data(224, std::string(n, 'd')),
              WireField::Text(104, std::string(n, 'l')),
              WireField::Text(108, std::string(n, 'm'))});
        EXPECT_EQ(DataLength(), std::min<size_t>(n, 4094));
        EXPECT_EQ(strlen(table.String(VX_OBJECT_MODEL)), std::min<size_t>(n, 767));
        EXPECT_STREQ(table.String(VX_OBJECT_ACTION), "");
    }
    // Inline fields of every length the wire allows.
    for (size_t n = 0; n <= 8; ++n)
        Read({WireField{48, FIELD_TYPE_INT, std::string(n, '\xFF')},
              WireField{115, FIELD_TYPE_INT, std::string(n, '\x80')},
              WireField{223, FIELD_TYPE_INT, std::string(n, '\x03')}},
             std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
}

}  // namespace
