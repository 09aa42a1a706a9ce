#pragma once
// The built-in key that wraps the public keys of the key exchange. Client and servers share it;
// a deployment sets it through TANDRO_WRAP_KEY (64 hexadecimal digits).
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t KEY_EXCHANGE_WRAP_KEY_SIZE = 32;

// Parses 64 hexadecimal digits (either case, nothing else) into 32 bytes. On failure returns
// false, leaves `key` untouched and, when `error` is given, explains why.
bool ParseKeyExchangeWrapKey(const char* text, uint8_t key[KEY_EXCHANGE_WRAP_KEY_SIZE],
                             std::string* error);

// The wrap key in force: TANDRO_WRAP_KEY when set, else the built-in default. False (and `key`
// zeroed) when the variable is set but malformed: a bad setting never falls back to the default.
bool KeyExchangeWrapKey(uint8_t key[KEY_EXCHANGE_WRAP_KEY_SIZE]);

// Start-up check of the key-exchange settings: the empty text when they are usable, else the
// error to show before refusing to start.
std::string KeyExchangeSettingsError();

// Exit status of a program refused at start for an unusable setting.
constexpr int KEY_EXCHANGE_SETTINGS_EXIT_STATUS = 2;

// The check every program makes before anything else: true when the settings are usable; else
// one line "<program>: <reason>" goes to standard error and the caller exits with
// KEY_EXCHANGE_SETTINGS_EXIT_STATUS instead of retrying against servers it can never reach.
bool CheckKeyExchangeSettingsAtStart(const char* program);
