#include "world/session/Placement.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>

#include "world/session/SessionTables.h"

namespace WorldSession {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits off up to four tokens; stops before a token longer than kMaxEntryPointToken.
int SplitTokens(std::string_view text, std::string tokens[4]) {
    int count = 0;
    size_t at = 0;
    while (count < 4) {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        if (at == text.size()) break;
        size_t end = at;
        while (end < text.size() && !IsBlank(text[end]))
            ++end;
        if (end - at > kMaxEntryPointToken) break;
        tokens[count++].assign(text.substr(at, end - at));
        at = end;
    }
    return count;
}

// The number at the start of `text` in the C locale's notation; false (value untouched) when
// the text does not begin with one.
bool ReadNumber(const std::string& text, float& value) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    const char* begin = text.c_str();
    char* end = nullptr;
    float number = cLocale ? strtof_l(begin, &end, cLocale) : strtof(begin, &end);
    if (end == begin) return false;
    value = number;
    return true;
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Truncates toward zero, clamping to the int32 range first.
int64_t TruncClamped(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int32_t Saturated(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int32_t Offset(int32_t random) {
    return (13 - random % 25) * 15;
}

}  // namespace

void ParseEntryPoint(std::string_view text, float& x, float& alt, float& z, float& yaw) {
    if (text.empty()) return;
    x = 0.0f;
    alt = kDefaultEntryAltitude;
    z = 0.0f;
    yaw = 0.0f;

    std::string tokens[4];
    const int count = SplitTokens(text, tokens);
    if (count < 2) return;

    const std::string& a = tokens[0];
    const char ns = Lower(a.back());
    if (ns != 'n' && ns != 's') {
        z = 0.0f;
        return;
    }
    ReadNumber(a.substr(0, a.size() - 1), z);
    if (ns == 's') z = -z;

    const std::string& b = tokens[1];
    const char ew = Lower(b.back());
    if (ew != 'e' && ew != 'w') {
        z = 0.0f;
        x = 0.0f;
        return;
    }
    ReadNumber(b.substr(0, b.size() - 1), x);
    if (ew == 'e') x = -x;

    if (count == 4) {
        ReadNumber(tokens[2], alt);
        ReadNumber(tokens[3], yaw);
    } else if (count == 3) {
        float n = 0.0f;
        if (!ReadNumber(tokens[2], n)) return;
        if (Lower(tokens[2].back()) == 'a') {
            alt = n;
        } else {
            yaw = n;
            alt = kDefaultEntryAltitude;
        }
    }
}

AvatarPlacement ComputeAvatarPlacement(std::string_view entryPoint, std::string_view worldName,
                                       int32_t r1, int32_t r2) {
    float x = 0.0f, alt = 0.0f, z = 0.0f, yaw = 0.0f;
    ParseEntryPoint(entryPoint, x, alt, z, yaw);
    if (worldName == kDefaultRoom) alt = kWelcomeAltitude;

    // Each product is rounded to single precision before truncation: 3.1 must give 3100.
    const float xMilli = x * -1000.0f;
    const float altMilli = alt * 1000.0f;
    const float zMilli = z * -1000.0f;
    const float yawTenths = yaw * 10.0f;

    AvatarPlacement placement;
    placement.x = Saturated(Offset(r1) - TruncClamped(xMilli));
    placement.y = static_cast<int32_t>(TruncClamped(altMilli));
    placement.z = Saturated(Offset(r2) - TruncClamped(zMilli));
    const int32_t d = static_cast<int32_t>(TruncClamped(yawTenths));
    placement.yaw = (d % 3600 + 3600) % 3600;
    return placement;
}

}  // namespace WorldSession
