#pragma once
// Where the session puts its avatar on entering a room: near the room's entry point (the text of
// VX_WORLD_ENTRY_POINT), shifted by two random offsets.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace WorldSession {

// Altitude used when the entry point names none.
constexpr float kDefaultEntryAltitude = 0.10101f;
// Altitude in the default room, whatever its entry point says.
constexpr float kWelcomeAltitude = 0.9f;
// Tokens longer than this are not read: the entry point counts as ending before them.
constexpr size_t kMaxEntryPointToken = 255;

// Reads an entry point of up to four blank-separated tokens: a north-south coordinate ending in N
// or S, an east-west coordinate ending in E or W, then optionally an altitude ending in "a" and
// optionally a yaw in degrees. An empty text writes nothing; otherwise the values start at
// x 0, alt 0.10101, z 0, yaw 0 and take what the tokens give (S and E negate).
void ParseEntryPoint(std::string_view text, float& x, float& alt, float& z, float& yaw);

// The integer avatar state that the session sends, in VX_MY_ units (thousandths of a coordinate,
// tenths of a degree).
struct AvatarPlacement {
    int32_t x = 0;
    int32_t y = 0;  // altitude
    int32_t z = 0;
    int32_t yaw = 0;  // 0..3599
    int32_t pitch = 0;
    int32_t type = 0;
    int32_t gesture = 0;
    int32_t zone = 0;
    int32_t state = 0;
};

// The placement for an entry point in room `worldName`, with the two random values r1 (for x)
// and r2 (for z) each giving an offset of (13 - (r rem 25)) * 15. Products are computed in single
// precision; a value that does not fit in 32 bits is clamped to the nearest limit (NaN gives 0).
AvatarPlacement ComputeAvatarPlacement(std::string_view entryPoint, std::string_view worldName,
                                       int32_t r1, int32_t r2);

}  // namespace WorldSession
