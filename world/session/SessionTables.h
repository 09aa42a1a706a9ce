#pragma once
// The world session's fixed data: its states with their status texts, the texts of login and
// room-enter failures, its settings and the credential rule. Usable without a running session.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The session state; held in an atomic 32-bit integer.
enum WorldSessionState : int32_t {
    WS_IDLE = 0,
    WS_CONNECTING = 1,
    WS_CONNECTED = 2,
    WS_CONNECT_FAILED = 3,
    WS_LOGGING_IN = 4,
    WS_LOGGED_IN = 5,
    WS_LOGIN_FAILED = 6,
    WS_HEADING_TO_ROOM = 7,
    WS_ROOM_ENTERED = 8,
    WS_ENTER_FAILED = 9,
    WS_ENTERING = 10,
    WS_IN_ROOM = 11,
    WS_VOICE_READY = 12,
    WS_RECONNECTING = 13,
    WS_REENTERING = 14,
    WS_STOPPED = 0x7fff0000,
};

namespace WorldSession {

// Settings of the session.
constexpr uint16_t kUniversePort = 6670;
constexpr int32_t kClientBuild = 1938;
constexpr const char* kDefaultRoom = "VXWelcome";
// Account-less credentials for the new-password and create-account pages; they satisfy the
// credential rule and are never sent (the login step runs only on the login page).
constexpr const char* kPlaceholderName = "NULL";
constexpr const char* kPlaceholderPassword = "?z9Wq?voidq";

// The credential rule: a name of at least 3 bytes and a password of at least 5 bytes.
constexpr size_t kMinNameBytes = 3;
constexpr size_t kMinPasswordBytes = 5;
bool CredentialsUsable(std::string_view name, std::string_view password);

// One row of a text table: a state or a reason code and its text.
struct CodeText {
    int32_t code;
    const char* text;
};

// States with a fixed status text; WS_LOGIN_FAILED and WS_ENTER_FAILED take the text of their
// reason instead, and every other value reads "unknown error".
std::span<const CodeText> StatusTexts();
// Login failure texts by reason code; any other reason reads "Login failed".
std::span<const CodeText> LoginFailureTexts();
// Room-enter failure texts by reason code; any other reason reads "Room enter failed".
std::span<const CodeText> EnterFailureTexts();

constexpr const char* kUnknownStatusText = "unknown error";
constexpr const char* kLoginFailedText = "Login failed";
constexpr const char* kEnterFailedText = "Room enter failed";

const char* LoginFailureText(int32_t reason);
const char* EnterFailureText(int32_t reason);

// The status text of a state: its fixed text, or for WS_LOGIN_FAILED the text of `loginReason`
// and for WS_ENTER_FAILED that of `enterReason`.
const char* StatusText(int32_t state, int32_t loginReason, int32_t enterReason);

// True for the states whose reading marks the session failed: WS_LOGIN_FAILED, WS_ENTER_FAILED
// and every value without a text of its own (WS_STOPPED included).
bool StatusMarksFailure(int32_t state);

}  // namespace WorldSession
