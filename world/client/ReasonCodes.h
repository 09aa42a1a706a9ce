#pragma once
// Reason codes of the world client: 0 is success; the servers' own reasons pass through as
// they are. The key exchange's codes (RC_SUCCESS, RC_KEYS_INCOMPLETE, RC_KEY_EXCHANGE_FAILED)
// come with world/transport/KeyExchange.h, RC_SERIALIZE_FAILED with ProtocolConnection.h.
#include <cstdint>

// The client's own checks.
constexpr int32_t RC_EMPTY_TEXT = 4;
constexpr int32_t RC_REPLY_TOO_LARGE = 17;
constexpr int32_t RC_EMPTY_WORLD_NAME = 24;
constexpr int32_t RC_NAME_INVALID_CHARACTER = 108;
constexpr int32_t RC_NAME_LEADING_BLANK = 109;
constexpr int32_t RC_NAME_TRAILING_BLANK = 111;
constexpr int32_t RC_NAME_TOO_LONG = 112;
constexpr int32_t RC_NAME_TOO_SHORT = 113;
constexpr int32_t RC_PASSWORD_TOO_LONG = 115;
constexpr int32_t RC_PASSWORD_TOO_SHORT = 116;
constexpr int32_t RC_PRIVILEGE_PASSWORD_TOO_SHORT = 128;
constexpr int32_t RC_PRIVILEGE_PASSWORD_TOO_LONG = 129;
constexpr int32_t RC_TICKET_UNUSABLE = 133;
constexpr int32_t RC_TOO_MANY_CHATS = 401;

// Connections.
constexpr int32_t RC_TIMEOUT = 402;
constexpr int32_t RC_SERVER_UNAVAILABLE = 404;
constexpr int32_t RC_NOT_CONNECTED = 439;
constexpr int32_t RC_RECONNECTING = 471;
constexpr int32_t RC_UNIVERSE_UNRESOLVED = 500;
constexpr int32_t RC_HOST_UNRESOLVED = 502;

// The API.
constexpr int32_t RC_NOT_INITIALIZED = 444;
constexpr int32_t RC_NO_INSTANCE = 445;
constexpr int32_t RC_INVALID_INDEX = 448;
constexpr int32_t RC_WRONG_TYPE = 449;
constexpr int32_t RC_TOO_LONG = 450;
constexpr int32_t RC_READ_ONLY = 451;
constexpr int32_t RC_INVALID_ARGUMENT = 505;
