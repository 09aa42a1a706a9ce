#pragma once
// Messages and fields of the login, the world entry, the voice relay and the transfer sessions.
#include <cstddef>
#include <cstdint>

// Message types.
constexpr uint16_t MSG_WORLD_LOGIN = 35;
constexpr uint16_t MSG_LOGIN = 47;
constexpr uint16_t MSG_VOIP_DATA = 94;
constexpr uint16_t MSG_WORLD_ADDRESS = 98;
constexpr uint16_t MSG_PASSWORD_RESET = 121;
constexpr uint16_t MSG_PASSWORD_RESET_REPLY = 122;
constexpr uint16_t MSG_VOIP_CONTROL = 123;
constexpr uint16_t MSG_NEW_ACCOUNT = 155;
constexpr uint16_t MSG_NEW_ACCOUNT_REPLY = 156;
constexpr uint16_t MSG_XFER_TICKET = 171;
constexpr uint16_t MSG_XFER_LOGIN = 172;
constexpr uint16_t MSG_VOIPCAST_TICKET = 184;
constexpr uint16_t MSG_VOIPCAST_LOGIN = 185;

// Fields of the requests.
constexpr uint16_t FIELD_MACHINE_ID = 6;
constexpr uint16_t FIELD_NAME_DIGEST = 16;
constexpr uint16_t FIELD_PASSWORD_DIGEST = 17;
constexpr uint16_t FIELD_PRIVILEGE_DIGEST = 18;
constexpr uint16_t FIELD_CITIZEN_EMAIL = 53;
constexpr uint16_t FIELD_CITIZEN_NAME = 58;
constexpr uint16_t FIELD_CITIZEN_PASSWORD = 60;
constexpr uint16_t FIELD_PROTOCOL = 67;
constexpr uint16_t FIELD_BUILD = 68;
constexpr uint16_t FIELD_WORLD_NAME = 88;
constexpr uint16_t FIELD_LOGIN_APPLICATION = 94;
constexpr uint16_t FIELD_LOGIN_EMAIL = 95;
constexpr uint16_t FIELD_LOGIN_NAME = 96;
constexpr uint16_t FIELD_CITIZEN = 97;
constexpr uint16_t FIELD_PRIVILEGE_NUMBER = 100;
constexpr uint16_t FIELD_SESSION = 140;
constexpr uint16_t FIELD_WORLD_TICKET = 190;
constexpr uint16_t FIELD_GLOBAL = 200;
constexpr uint16_t FIELD_CLIENT_FLAGS = 211;
constexpr uint16_t FIELD_XFER_TICKET = 305;
constexpr uint16_t FIELD_VOIPCAST_TICKET = 344;
constexpr uint16_t FIELD_VOIPCAST_ADDRESS = 346;
constexpr uint16_t FIELD_VOIPCAST_PORT = 347;
constexpr uint16_t FIELD_VOIPCAST_WORLD = 348;
constexpr uint16_t FIELD_SEC_PASSWORD = 375;
// Voice data parts and the voice control message.
constexpr uint16_t FIELD_VOIP_PART = 16;  // parts 1 to 4: fields 16 to 19
constexpr uint16_t FIELD_VOIP_TEXT = 1;
constexpr uint16_t FIELD_VOIP_CODE = 6;

// Fields of the replies.
constexpr uint16_t FIELD_CITIZEN_NUMBER = 59;
constexpr uint16_t FIELD_WORLD_ADDRESS = 188;
constexpr uint16_t FIELD_WORLD_PORT = 191;
constexpr uint16_t FIELD_XFER_ADDRESS = 307;
constexpr uint16_t FIELD_XFER_PORT = 308;
constexpr uint16_t FIELD_XFER_SHOW = 329;

// Values the client sends and the servers test.
constexpr int32_t LOGIN_PROTOCOL = 8;
constexpr int32_t LOGIN_CLIENT_FLAGS = 0x80000;

// Tickets are exactly this long.
constexpr size_t SESSION_TICKET_LENGTH = 255;
constexpr size_t DIGEST_LENGTH = 16;

// One part of a voice data message (message 94).
struct VoipPart {
    const void* bytes = nullptr;
    int32_t length = 0;
};
constexpr int VOIP_DATA_PARTS = 4;
