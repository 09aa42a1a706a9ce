#include "world/session/SessionTables.h"

namespace WorldSession {
namespace {

const CodeText kStatusTexts[] = {
    {WS_IDLE, "Please enter Name and Password"},
    {WS_CONNECTING, "Connecting ..."},
    {WS_CONNECTED, "Connection succeeded"},
    {WS_CONNECT_FAILED, "Connection failed"},
    {WS_LOGGING_IN, "Logging in ..."},
    {WS_LOGGED_IN, "Login succeeded"},
    {WS_HEADING_TO_ROOM, "Heading to room ..."},
    {WS_ROOM_ENTERED, "Room enter succeeded"},
    {WS_ENTERING, "Entering ..."},
    {WS_IN_ROOM, "Entered room"},
    {WS_VOICE_READY, "Voice ready"},
    {WS_RECONNECTING, "Disconnected, will reconnect ..."},
    {WS_REENTERING, "Disconnected from room, attempting re-enter ..."},
};

const CodeText kLoginFailureTexts[] = {
    {1, "Login failed - account expired"},
    {70, "Login failed - account expired"},
    {3, "Login failed - no such account"},
    {6, "Login failed - password too long"},
    {115, "Login failed - password too long"},
    {129, "Login failed - password too long"},
    {7, "Login failed - password too short"},
    {116, "Login failed - password too short"},
    {128, "Login failed - password too short"},
    {13, "Login failed - password wrong"},
    {43, "Login failed - password wrong"},
    {117, "Login failed - password wrong"},
    {18, "Login failed - version outdated, please update"},
    {58, "Login failed - version outdated, please update"},
    {454, "Login failed - version outdated, please update"},
    {39, "Login failed - account already in use"},
    {45, "Login failed - auth server full"},
    {77, "Login failed - account disabled"},
    {80, "Login failed - account disabled"},
    {79, "Login failed - requires a beta-test account"},
    {93, "Login failed - secondary password wrong"},
    {108, "Login failed - name contains invalid character(s)"},
    {111, "Login failed - name must not end with a blank"},
    {112, "Login failed - name too long"},
    {113, "Login failed - name too short"},
    {404, "Login failed - auth server currently not available"},
    {439, "Login failed - not connected"},
    {466, "Login failed - account temporarely disabled"},
    {511, "Login failed - registration required"},
    {530, "Login failed - email not unique, use name instead"},
};

const CodeText kEnterFailureTexts[] = {
    {27, "Room enter failed - room does not exist"},
    {67, "Room enter failed - no such session"},
    {92, "Room enter failed - registered accounts only"},
    {454, "Room enter failed - version outdated, please update"},
    {465, "Room enter failed - room is full"},
    {466, "Room enter failed - no rights to enter"},
    {467, "Room enter failed - no rights to enter"},
};

const char* Lookup(std::span<const CodeText> table, int32_t code, const char* otherwise) {
    for (const CodeText& row : table) {
        if (row.code == code) return row.text;
    }
    return otherwise;
}

}  // namespace

bool CredentialsUsable(std::string_view name, std::string_view password) {
    return name.size() >= kMinNameBytes && password.size() >= kMinPasswordBytes;
}

std::span<const CodeText> StatusTexts() {
    return kStatusTexts;
}
std::span<const CodeText> LoginFailureTexts() {
    return kLoginFailureTexts;
}
std::span<const CodeText> EnterFailureTexts() {
    return kEnterFailureTexts;
}

const char* LoginFailureText(int32_t reason) {
    return Lookup(kLoginFailureTexts, reason, kLoginFailedText);
}

const char* EnterFailureText(int32_t reason) {
    return Lookup(kEnterFailureTexts, reason, kEnterFailedText);
}

const char* StatusText(int32_t state, int32_t loginReason, int32_t enterReason) {
    if (state == WS_LOGIN_FAILED) return LoginFailureText(loginReason);
    if (state == WS_ENTER_FAILED) return EnterFailureText(enterReason);
    return Lookup(kStatusTexts, state, kUnknownStatusText);
}

bool StatusMarksFailure(int32_t state) {
    if (state == WS_LOGIN_FAILED || state == WS_ENTER_FAILED) return true;
    return Lookup(kStatusTexts, state, nullptr) == nullptr;
}

}  // namespace WorldSession
