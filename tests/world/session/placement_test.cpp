#include "world/session/Placement.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using namespace WorldSession;

struct Parsed {
    float x, alt, z, yaw;
};

Parsed Parse(const std::string& text) {
    Parsed p{0.0f, 0.0f, 0.0f, 0.0f};
    ParseEntryPoint(text, p.x, p.alt, p.z, p.yaw);
    return p;
}

TEST(EntryPoint, ReadsCoordinatesAltitudeAndYaw) {
    const float d = kDefaultEntryAltitude;
    const struct {
        const char* text;
        Parsed want;
    } cases[] = {
        {"2.5N 3.1W", {3.1f, d, 2.5f, 0.0f}},
        {"2.5S 3.1E 0.5a 90", {-3.1f, 0.5f, -2.5f, 90.0f}},
        {"1N 1W 45", {1.0f, d, 1.0f, 45.0f}},
        {"1N 1W 2a", {1.0f, 2.0f, 1.0f, 0.0f}},
        {"1N 1W -90", {1.0f, d, 1.0f, -90.0f}},
        {"1n 1w 2A", {1.0f, 2.0f, 1.0f, 0.0f}},
        {"1s\t2e  3a\n4", {-2.0f, 3.0f, -1.0f, 4.0f}},
        {"1X 1W", {0.0f, d, 0.0f, 0.0f}},
        {"1N 1X", {0.0f, d, 0.0f, 0.0f}},
        {"1N", {0.0f, d, 0.0f, 0.0f}},
        {"   ", {0.0f, d, 0.0f, 0.0f}},
        {"N W", {0.0f, d, 0.0f, 0.0f}},        // no numbers: values stay
        {"1N 1W abc", {1.0f, d, 1.0f, 0.0f}},  // third token without a number
        {"1N 1W 7x 8", {1.0f, 7.0f, 1.0f, 8.0f}},
        {"1N 1W up down", {1.0f, d, 1.0f, 0.0f}},
        {"1N 1W 2a 30 extra", {1.0f, 2.0f, 1.0f, 30.0f}},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.text);
        EXPECT_EQ(p.x, c.want.x) << c.text;
        EXPECT_EQ(p.alt, c.want.alt) << c.text;
        EXPECT_EQ(p.z, c.want.z) << c.text;
        EXPECT_EQ(p.yaw, c.want.yaw) << c.text;
    }
}

TEST(EntryPoint, EmptyTextWritesNothing) {
    float x = 5.0f, alt = 6.0f, z = 7.0f, yaw = 8.0f;
    ParseEntryPoint("", x, alt, z, yaw);
    EXPECT_EQ(x, 5.0f);
    EXPECT_EQ(alt, 6.0f);
    EXPECT_EQ(z, 7.0f);
    EXPECT_EQ(yaw, 8.0f);
}

TEST(EntryPoint, TheTextEndsBeforeATokenOverLimit) {
    const std::string longToken = std::string(kMaxEntryPointToken, '1') + "N";
    Parsed p = Parse(longToken + " 1W");
    EXPECT_EQ(p.z, 0.0f);
    EXPECT_EQ(p.alt, kDefaultEntryAltitude);
    p = Parse("1N 1W " + std::string(300, '2') + "a");
    EXPECT_EQ(p.z, 1.0f);
    EXPECT_EQ(p.alt, kDefaultEntryAltitude);
    p = Parse("1N 1W 2a " + std::string(300, '3'));
    EXPECT_EQ(p.alt, 2.0f);
    EXPECT_EQ(p.yaw, 0.0f);
    // A token of exactly the limit is still read.
    p = Parse(std::string(kMaxEntryPointToken - 2, '0') + "1N 1W");
    EXPECT_EQ(p.z, 1.0f);
}

TEST(AvatarPlacement, ValuesOfEntryPointsAndOffsets) {
    const struct {
        const char* entry;
        const char* world;
        int32_t r1, r2;
        int32_t x, y, z, yaw;
    } cases[] = {
        // 3.1 * 1000 in single precision is 3100; in double it would truncate to 3099.
        {"2.5N 3.1W", "Room", 0, 0, 3295, 101, 2695, 0},
        {"2.5S 3.1E 0.5a 90", "Room", 0, 0, 195 - 3100, 500, 195 - 2500, 900},
        {"1N 1W 45", "Room", 0, 0, 1195, 101, 1195, 450},
        {"1N 1W 2a", "Room", 0, 0, 1195, 2000, 1195, 0},
        {"1N 1W -90", "Room", 0, 0, 1195, 101, 1195, 2700},
        {"1X 1W", "Room", 0, 0, 195, 101, 195, 0},
        {"", "Room", 0, 0, 195, 0, 195, 0},
        {"", "VXWelcome", 0, 0, 195, 900, 195, 0},
        {"1N 1W 2a", "VXWelcome", 0, 0, 1195, 900, 1195, 0},
        {"", "vxwelcome", 0, 0, 195, 0, 195, 0},
        {"", "Room", 24, -7, -165, 0, 300, 0},
        {"", "Room", 25, 49, 195, 0, -165, 0},
        {"", "Room", -24, 24, 555, 0, -165, 0},
        {"", "Room", INT_MIN, INT_MAX, (13 - INT_MIN % 25) * 15, 0, (13 - INT_MAX % 25) * 15, 0},
        {"1N 1W 360", "Room", 0, 0, 1195, 101, 1195, 0},
        {"1N 1W 359.9", "Room", 0, 0, 1195, 101, 1195, 3599},
        {"1N 1W -360", "Room", 0, 0, 1195, 101, 1195, 0},
        // Below -360 degrees the yaw still lands in 0..3599.
        {"1N 1W -400", "Room", 0, 0, 1195, 101, 1195, 3200},
        {"1N 1W -720", "Room", 0, 0, 1195, 101, 1195, 0},
        {"1N 1W -1000.5", "Room", 0, 0, 1195, 101, 1195, 795},
    };
    for (const auto& c : cases) {
        const AvatarPlacement p = ComputeAvatarPlacement(c.entry, c.world, c.r1, c.r2);
        EXPECT_EQ(p.x, c.x) << c.entry;
        EXPECT_EQ(p.y, c.y) << c.entry;
        EXPECT_EQ(p.z, c.z) << c.entry;
        EXPECT_EQ(p.yaw, c.yaw) << c.entry;
        EXPECT_EQ(p.pitch | p.type | p.gesture | p.zone | p.state, 0);
    }
}

TEST(AvatarPlacement, ValuesThatDoNotFitAreClamped) {
    const struct {
        const char* entry;
        int32_t x, y, z;
    } cases[] = {
        {"1e30N 1e30W 1e30a", INT_MAX, INT_MAX, INT_MAX},
        {"1e30S 1e30E -1e30a", 195 - INT_MAX, INT_MIN, 195 - INT_MAX},
        {"2147483.647N 0W 2147483.647a", 195, INT_MAX, INT_MAX},
        {"infN infW infa", INT_MAX, INT_MAX, INT_MAX},
        {"nanN nanW nana", 195, 0, 195},
        {"3000000S 0W", 195, 101, 195 - INT_MAX},
        {"3000000N 0W", 195, 101, INT_MAX},
    };
    for (const auto& c : cases) {
        const AvatarPlacement p = ComputeAvatarPlacement(c.entry, "Room", 0, 0);
        EXPECT_EQ(p.x, c.x) << c.entry;
        EXPECT_EQ(p.y, c.y) << c.entry;
        EXPECT_EQ(p.z, c.z) << c.entry;
    }
    for (const char* yaw : {"1N 1W 1e30", "1N 1W -1e30", "1N 1W nan", "1N 1W -inf",
                            "1N 1W 214748364.7", "1N 1W -214748364.8"}) {
        const AvatarPlacement p = ComputeAvatarPlacement(yaw, "Room", 0, 0);
        EXPECT_GE(p.yaw, 0) << yaw;
        EXPECT_LE(p.yaw, 3599) << yaw;
    }
}

}  // namespace
