#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "world/client/AttributeTable.h"
#include "world/client/RightsTable.h"

namespace {

TEST(RightsTableTest, ListOfEachAttribute) {
    struct Case {
        int32_t attribute;
        int list;
    };
    const Case cases[] = {
        {-1, 0},
        {VX_WORLD_BOTS_RIGHT, 1},
        {VX_WORLD_BUILD_RIGHT, 2},
        {VX_WORLD_TERRAIN_RIGHT, 3},
        {VX_WORLD_EJECT_RIGHT, 4},
        {VX_WORLD_EMINENT_DOMAIN_RIGHT, 5},
        {VX_WORLD_ENTER_RIGHT, 6},
        {VX_WORLD_PUBLIC_SPEAKER_RIGHT, 7},
        {VX_WORLD_SPEAK_RIGHT, 8},
        {VX_WORLD_SPECIAL_COMMANDS_RIGHT, 9},
        {VX_WORLD_SPECIAL_OBJECTS_RIGHT, 10},
        {VX_WORLD_VOIP_RIGHT, 11},
        {VX_WORLD_V4_OBJECTS_RIGHT, 12},
        {VX_LICENSE_XFER_SHOW_RIGHTS, -1},
        {VX_WORLD_TITLE, -1},
        {0, -1},
        {-2, -1},
        {kAttributeCount, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RightsTable::IndexOf(c.attribute), c.list) << c.attribute;
}

// Each rights text and its normal form.
TEST(RightsTableTest, ParseThenFormat) {
    struct Case {
        const char* text;
        const char* normal;
    };
    const Case cases[] = {
        {"*", "*"},
        {"", ""},
        {nullptr, ""},
        {"* *", "*"},
        {"1, 5~9 *", "* 1 5~9"},
        {"1,,  5~9,", "1 5~9"},
        {"3 3", "3 3"},  // duplicates kept
        {"9 1", "9 1"},  // text order kept
        {"0", "0"},
        {"0~5", ""},
        {"0 0~5", "0"},
        {"0~-5", ""},
        {"9~5", ""},
        {"5~5", "5"},
        {"7*", "*"},
        {"-5~9", "-5~9"},
        {"-5~-9", "-5~9"},
        {"-9~-5", ""},
        {"-5", "-5"},
        {"5~-9", ""},
        {"5-9", "5"},
        {"5~", "5"},
        {"5~~3", "5"},
        {"~5", ""},
        {"-", ""},
        {"--5", ""},
        {"+5", ""},
        {"abc 12 3x", "12"},
        {"12\t13", ""},
        {"0~2147483647", ""},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        // Numbers beyond int32 drop their token instead of wrapping into another citizen.
        {"2147483648", ""},
        {"4294967301", ""},
        {"1~4294967301", ""},
        {"99999999999999999999 7", "7"},
        {"-4294967301", ""},
        // The lowest negative bound prints as its magnitude, and reads back from it.
        {"-5~-2147483648", "-5~2147483648"},
        {"-5~2147483648", "-5~2147483648"},
        {"5~2147483648", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        RightsTable rights;
        rights.Parse(VX_WORLD_ENTER_RIGHT, "42");  // replaced by the next parse
        rights.Parse(VX_WORLD_ENTER_RIGHT, c.text);
        EXPECT_STREQ(rights.Format(VX_WORLD_ENTER_RIGHT), c.normal);
    }
}

TEST(RightsTableTest, StoredRanges) {
    RightsTable rights;
    rights.Parse(VX_WORLD_BUILD_RIGHT, "-5~9 7* 3~4");
    const std::vector<RightsRange>* ranges = rights.Ranges(VX_WORLD_BUILD_RIGHT);
    ASSERT_NE(ranges, nullptr);
    ASSERT_EQ(ranges->size(), 3u);
    EXPECT_EQ((*ranges)[0].from, 0);  // everyone first
    EXPECT_EQ((*ranges)[0].to, 2147483647);
    EXPECT_EQ((*ranges)[1].from, -5);
    EXPECT_EQ((*ranges)[1].to, -9);
    EXPECT_EQ((*ranges)[2].from, 3);
    EXPECT_EQ((*ranges)[2].to, 4);
    EXPECT_EQ(rights.Ranges(VX_WORLD_TITLE), nullptr);
}

TEST(RightsTableTest, ListsAreSeparateAndNonRightsIgnored) {
    RightsTable rights;
    rights.Parse(VX_WORLD_BUILD_RIGHT, "1");
    rights.Parse(VX_WORLD_ENTER_RIGHT, "*");
    rights.Parse(-1, "2~3");
    rights.Parse(VX_WORLD_TITLE, "4");
    EXPECT_STREQ(rights.Format(VX_WORLD_BUILD_RIGHT), "1");
    EXPECT_STREQ(rights.Format(VX_WORLD_ENTER_RIGHT), "*");
    EXPECT_STREQ(rights.Format(-1), "2~3");
    EXPECT_STREQ(rights.Format(VX_WORLD_TITLE), "");
    EXPECT_STREQ(rights.Format(VX_WORLD_SPEAK_RIGHT), "");
}

TEST(RightsTableTest, OnlyTheFirst767BytesAreRead) {
    RightsTable rights;
    std::string text(765, ' ');
    text += "1234";  // "12" lies within the bytes read
    rights.Parse(VX_WORLD_BUILD_RIGHT, text.c_str());
    EXPECT_STREQ(rights.Format(VX_WORLD_BUILD_RIGHT), "12");
    text.assign(767, ',');
    text += "*";  // a star past the bytes read does not count
    rights.Parse(VX_WORLD_BUILD_RIGHT, text.c_str());
    EXPECT_STREQ(rights.Format(VX_WORLD_BUILD_RIGHT), "");
}

// The normal form stops at the last item that fits in 1000 characters, blanks included. One
// rights text reads at most 767 bytes, so long lists are built range by range.
TEST(RightsTableTest, FormatLimit) {
    struct Case {
        const char* name;
        bool star;
        int pairs;                  // ranges 1000~1001
        std::vector<int32_t> tail;  // single numbers after them
        size_t length;
        int items;
    };
    const Case cases[] = {
        // 100 items of 9 characters with 99 blanks: 999.
        {"plain", false, 300, {}, 999, 100},
        // "*" then blank-led items: the 100th would end at 1001.
        {"star", true, 300, {}, 991, 99},
        // 989 + " 1000000000" lands exactly on 1000; the next item no longer fits.
        {"exact", false, 99, {1000000000, 1}, 1000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RightsTable rights;
        if (c.star) rights.Append(VX_WORLD_BUILD_RIGHT, RightsTable::kEveryone);
        for (int i = 0; i < c.pairs; ++i)
            rights.Append(VX_WORLD_BUILD_RIGHT, {1000, 1001});
        for (int32_t n : c.tail)
            rights.Append(VX_WORLD_BUILD_RIGHT, {n, n});
        std::string normal = rights.Format(VX_WORLD_BUILD_RIGHT);
        EXPECT_EQ(normal.size(), c.length);
        // Items are separated by single blanks; a leading star is not an item.
        int items =
            static_cast<int>(std::count(normal.begin(), normal.end(), ' ')) + 1 - (c.star ? 1 : 0);
        EXPECT_EQ(items, c.items);
        EXPECT_NE(normal.back(), ' ');
    }
    RightsTable rights;
    rights.Append(VX_WORLD_TITLE, {1, 1});  // no list: nothing happens
    EXPECT_STREQ(rights.Format(VX_WORLD_TITLE), "");
}

// Random rights texts: the normal form stays within the limit and is its own normal form.
TEST(RightsTableTest, NormalFormIsStable) {
    std::mt19937 random(1234);
    const char alphabet[] = "0123456789~-*, x";
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        size_t length = random() % 900;
        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % (sizeof alphabet - 1)];
        RightsTable rights;
        rights.Parse(VX_WORLD_SPEAK_RIGHT, text.c_str());
        std::string normal = rights.Format(VX_WORLD_SPEAK_RIGHT);
        ASSERT_LE(normal.size(), RightsTable::kTextLimit) << text;
        rights.Parse(VX_WORLD_SPEAK_RIGHT, normal.c_str());
        ASSERT_EQ(rights.Format(VX_WORLD_SPEAK_RIGHT), normal) << text;
    }
}

}  // namespace
