#include <gtest/gtest.h>

#include <set>
#include <string>

#include "world/session/SessionTables.h"

namespace {

using namespace WorldSession;

TEST(SessionStatus, FixedTextsOfEveryState) {
    const struct {
        int32_t state;
        const char* text;
    } cases[] = {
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
        {WS_STOPPED, "unknown error"},
        {15, "unknown error"},
        {-1, "unknown error"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(StatusText(c.state, 0, 0), c.text) << c.state;
    }
    EXPECT_EQ(WS_STOPPED, 0x7fff0000);
}

TEST(SessionStatus, FailureStatesTakeTheTextOfTheirReason) {
    const struct {
        int32_t state, loginReason, enterReason;
        const char* text;
    } cases[] = {
        {WS_LOGIN_FAILED, 115, 0, "Login failed - password too long"},
        {WS_LOGIN_FAILED, 999, 0, "Login failed"},
        {WS_LOGIN_FAILED, 0, 27, "Login failed"},
        {WS_LOGIN_FAILED, 466, 0, "Login failed - account temporarely disabled"},
        {WS_LOGIN_FAILED, 530, 0, "Login failed - email not unique, use name instead"},
        {WS_LOGIN_FAILED, 108, 0, "Login failed - name contains invalid character(s)"},
        {WS_LOGIN_FAILED, -1, 0, "Login failed"},
        {WS_ENTER_FAILED, 0, 26, "Room enter failed"},
        {WS_ENTER_FAILED, 0, -1, "Room enter failed"},
        {WS_ENTER_FAILED, 0, 27, "Room enter failed - room does not exist"},
        {WS_ENTER_FAILED, 0, 466, "Room enter failed - no rights to enter"},
        {WS_ENTER_FAILED, 0, 467, "Room enter failed - no rights to enter"},
        {WS_ENTER_FAILED, 0, 454, "Room enter failed - version outdated, please update"},
        {WS_ENTER_FAILED, 454, 0, "Room enter failed"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(StatusText(c.state, c.loginReason, c.enterReason), c.text)
            << c.state << " " << c.loginReason << " " << c.enterReason;
    }
}

TEST(SessionStatus, ReasonsSharingATextAndTablesWithoutDuplicates) {
    const struct {
        std::set<int32_t> reasons;
        const char* text;
    } login[] = {
        {{1, 70}, "Login failed - account expired"},
        {{6, 115, 129}, "Login failed - password too long"},
        {{7, 116, 128}, "Login failed - password too short"},
        {{13, 43, 117}, "Login failed - password wrong"},
        {{18, 58, 454}, "Login failed - version outdated, please update"},
        {{77, 80}, "Login failed - account disabled"},
    };
    for (const auto& group : login) {
        for (int32_t reason : group.reasons)
            EXPECT_STREQ(LoginFailureText(reason), group.text);
    }
    for (auto table : {StatusTexts(), LoginFailureTexts(), EnterFailureTexts()}) {
        std::set<int32_t> codes;
        for (const CodeText& row : table) {
            EXPECT_TRUE(codes.insert(row.code).second) << "duplicate " << row.code;
        }
    }
    EXPECT_EQ(LoginFailureTexts().size(), 30u);
    EXPECT_EQ(EnterFailureTexts().size(), 7u);
    EXPECT_EQ(StatusTexts().size(), 13u);
}

TEST(SessionStatus, ReadingAFailureOrUnknownStateMarksTheSessionFailed) {
    for (int32_t state = 0; state <= 14; ++state) {
        EXPECT_EQ(StatusMarksFailure(state), state == WS_LOGIN_FAILED || state == WS_ENTER_FAILED)
            << state;
    }
    EXPECT_TRUE(StatusMarksFailure(WS_STOPPED));
    EXPECT_TRUE(StatusMarksFailure(15));
    EXPECT_TRUE(StatusMarksFailure(-1));
}

TEST(SessionCredentials, NameOfThreeAndPasswordOfFiveBytes) {
    const struct {
        const char* name;
        const char* password;
        bool usable;
    } cases[] = {
        {"ab", "longpassword", false},
        {"abc", "1234", false},
        {"abc", "12345", true},
        {"", "", false},
        {"abc", "", false},
        {"\xc3\xa4z", "12345", true},  // bytes count, not characters
        {"\xc3\xa4", "12345", false},
        {kPlaceholderName, kPlaceholderPassword, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CredentialsUsable(c.name, c.password), c.usable) << c.name << "/" << c.password;
    }
    EXPECT_EQ(std::string(kPlaceholderPassword).size(), 11u);
}

}  // namespace
