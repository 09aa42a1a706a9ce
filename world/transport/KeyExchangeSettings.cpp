#include "world/transport/KeyExchangeSettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/SecureZero.h"
#include "world/transport/HexDigit.h"

namespace {

constexpr char kWrapKeyVariable[] = "TANDRO_WRAP_KEY";
constexpr char kDefaultWrapKey[] = "tandro-local-service-wrap-key-01";
static_assert(sizeof kDefaultWrapKey - 1 == KEY_EXCHANGE_WRAP_KEY_SIZE);

}  // namespace

bool ParseKeyExchangeWrapKey(const char* text, uint8_t key[KEY_EXCHANGE_WRAP_KEY_SIZE],
                             std::string* error) {
    auto fail = [error](std::string why) {
        if (error) *error = std::string(kWrapKeyVariable) + ": " + why;
        return false;
    };
    if (!text) return fail("not set");
    const size_t digits = 2 * KEY_EXCHANGE_WRAP_KEY_SIZE;
    const size_t length = strlen(text);
    if (length != digits)
        return fail("needs exactly " + std::to_string(digits) + " hexadecimal digits, got " +
                    std::to_string(length) + " characters");
    uint8_t parsed[KEY_EXCHANGE_WRAP_KEY_SIZE];
    for (size_t i = 0; i < KEY_EXCHANGE_WRAP_KEY_SIZE; ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            platform::SecureZero(parsed, sizeof parsed);
            return fail("character " + std::to_string(hi < 0 ? 2 * i + 1 : 2 * i + 2) +
                        " is not a hexadecimal digit");
        }
        parsed[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    memcpy(key, parsed, sizeof parsed);
    platform::SecureZero(parsed, sizeof parsed);
    return true;
}

bool KeyExchangeWrapKey(uint8_t key[KEY_EXCHANGE_WRAP_KEY_SIZE]) {
    const char* text = getenv(kWrapKeyVariable);
    if (!text) {
        memcpy(key, kDefaultWrapKey, KEY_EXCHANGE_WRAP_KEY_SIZE);
        return true;
    }
    if (ParseKeyExchangeWrapKey(text, key, nullptr)) return true;
    platform::SecureZero(key, KEY_EXCHANGE_WRAP_KEY_SIZE);
    return false;
}

std::string KeyExchangeSettingsError() {
    const char* text = getenv(kWrapKeyVariable);
    if (!text) return std::string();
    uint8_t key[KEY_EXCHANGE_WRAP_KEY_SIZE];
    std::string error;
    if (ParseKeyExchangeWrapKey(text, key, &error)) error.clear();
    platform::SecureZero(key, sizeof key);
    return error;
}

bool CheckKeyExchangeSettingsAtStart(const char* program) {
    const std::string error = KeyExchangeSettingsError();
    if (error.empty()) return true;
    std::fprintf(stderr, "%s: %s\n", program ? program : "tandro", error.c_str());
    return false;
}
