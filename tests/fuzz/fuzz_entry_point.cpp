// A room's entry point as the world server sends it (VX_WORLD_ENTRY_POINT): the parse and the
// avatar placement computed from it.
//
// Input: the two random values (4 bytes each), one byte choosing the room (odd: the default
// room), then the entry point text (up to its first NUL).
//
// Properties: an empty text writes nothing; the placement's yaw is within 0..3599 and every value
// is computed without overflow (UBSan checks the float-to-integer conversions).
#include <cmath>
#include <cstring>
#include <string>

#include "tests/fuzz/FuzzInput.h"
#include "world/session/Placement.h"
#include "world/session/SessionTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const int32_t r1 = static_cast<int32_t>(input.U32());
    const int32_t r2 = static_cast<int32_t>(input.U32());
    const char* room = (input.Byte() & 1) ? WorldSession::kDefaultRoom : "Elsewhere";
    const std::string text = input.RestAsText();

    constexpr float kMark = 1234.5f;
    float x = kMark, alt = kMark, z = kMark, yaw = kMark;
    WorldSession::ParseEntryPoint(text, x, alt, z, yaw);
    if (text.empty()) FUZZ_CHECK(x == kMark && alt == kMark && z == kMark && yaw == kMark);

    const WorldSession::AvatarPlacement p =
        WorldSession::ComputeAvatarPlacement(text, room, r1, r2);
    FUZZ_CHECK(p.yaw >= 0 && p.yaw < 3600);
    if (std::strcmp(room, WorldSession::kDefaultRoom) == 0)
        FUZZ_CHECK(p.y == static_cast<int32_t>(WorldSession::kWelcomeAltitude * 1000.0f));
    FUZZ_CHECK(p.pitch == 0 && p.type == 0 && p.gesture == 0 && p.zone == 0 && p.state == 0);
    return 0;
}
