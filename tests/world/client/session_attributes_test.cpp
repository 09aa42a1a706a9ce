// Universe and world attributes and the citizen replies: defaults, the attribute maps, the
// custom-avatar flag, the citizen-number reply that drops the world, right types, the citizen
// title's reason, the rights normal form, capabilities, and the login's password checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/SessionKit.h"
#include "world/client/HandlerSteps.h"

namespace {

using testsupport::ReadBack;
using testsupport::WireField;

class SessionAttributes : public testsupport::SessionTest {};

// ---- universe ----

TEST_F(SessionAttributes, AnEmptyUniverseMessageRestoresTheDefaults) {
    const int32_t ints[] = {VX_UNIVERSE_ALLOW_TOURISTS, VX_UNIVERSE_BUILD_NUMBER,
                            VX_UNIVERSE_TIME,           VX_UNIVERSE_EXPIRATION_DATE,
                            VX_UNIVERSE_IMMIGRATION,    VX_UNIVERSE_ALLOW_BOTS_CAV};
    const int32_t texts[] = {VX_UNIVERSE_NAME, VX_UNIVERSE_WELCOME_MESSAGE, VX_UNIVERSE_CAV_PATH,
                             VX_UNIVERSE_IMMIGRATE_URL};
    for (int32_t id : ints)
        attributes().SetInt(id, 5);
    for (int32_t id : texts)
        attributes().SetString(id, "old");
    attributes().SetInt(VX_UNIVERSE_OBJECT_REFRESH, 1);
    attributes().SetData(VX_UNIVERSE_OBJECT_PASSWORD, "\x01", 1);

    Dispatch(CONNECTION_UNIVERSE, 6);
    for (int32_t id : ints)
        EXPECT_EQ(attributes().Int(id), 0) << attributes().Name(id);
    for (int32_t id : texts)
        EXPECT_STREQ(attributes().String(id), "") << attributes().Name(id);
    EXPECT_EQ(attributes().Int(VX_UNIVERSE_OBJECT_REFRESH), 10080);
    EXPECT_EQ(ReadBack(attributes(), VX_UNIVERSE_OBJECT_PASSWORD), "null");
    EXPECT_EQ(record.EventCount(WC_EV_UNIVERSE_ATTRIBUTES), 1);
}

TEST_F(SessionAttributes, UniverseFieldsGoThroughTheirMap) {
    const std::string password("\x00\xFF\x10", 3);
    Dispatch(CONNECTION_UNIVERSE, 6,
             {WireField::Text(11, "1700000000"), WireField::Text(29, "Lumen"),
              WireField::Text(0, "Y"), WireField::Data(25, password), WireField::Text(19, "x"),
              WireField::Text(34, "x"), WireField::Text(24, "60")});
    EXPECT_EQ(attributes().Int(VX_UNIVERSE_TIME), 1700000000);
    EXPECT_EQ(attributes().Int(VX_UNIVERSE_ALLOW_TOURISTS), 1);
    EXPECT_EQ(attributes().Int(VX_UNIVERSE_OBJECT_REFRESH), 60);
    EXPECT_EQ(ReadBack(attributes(), VX_UNIVERSE_OBJECT_PASSWORD), "00ff10");
    // The name is never taken from the server.
    EXPECT_STREQ(attributes().String(VX_UNIVERSE_NAME), "");
}

TEST_F(SessionAttributes, TouristsAndBotsFollowTheUniversesCustomAvatarRules) {
    enum Account { Tourist, Bot, Citizen };
    struct Case {
        Account account;
        bool flagBefore;
        const char* path;
        const char* allowTourists;
        const char* allowBots;
        bool flagAfter;
    };
    const Case cases[] = {
        {Tourist, false, "cav", "Y", "N", true},  {Tourist, true, "cav", "N", "Y", false},
        {Tourist, true, "", "Y", "Y", false},     {Bot, false, "cav", "N", "Y", true},
        {Bot, true, "cav", "Y", "N", false},      {Citizen, true, "", "N", "N", true},
        {Citizen, false, "cav", "Y", "Y", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.account) + c.path + c.allowTourists + c.allowBots);
        UniverseConnection& u = instance.m_universe;
        u.m_tourist = c.account == Tourist;
        u.m_bot = c.account == Bot;
        u.m_citizen = c.account == Citizen;
        u.m_customAvatar = c.flagBefore;
        Dispatch(CONNECTION_UNIVERSE, 6,
                 {WireField::Text(22, c.path), WireField::Text(26, c.allowTourists),
                  WireField::Text(27, c.allowBots)});
        EXPECT_EQ(u.m_customAvatar, c.flagAfter);
    }
}

TEST_F(SessionAttributes, TheOwnCitizenElsewhereDropsTheWorldForReentry) {
    struct Case {
        int32_t reason;
        int32_t number;
        bool inWorld;
        int32_t callbackReason;
        bool dropped;
    };
    const Case cases[] = {
        {519, 42, true, 0, true}, {519, 43, true, 0, false}, {519, 42, false, 0, false},
        {7, 42, true, 7, false},  {0, 42, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.reason) + " " + std::to_string(c.number));
        record.Clear();
        instance.m_universe.m_citizenNumber = 42;
        instance.m_world.m_sessionAccepted = c.inWorld;
        instance.m_world.m_lastReason = 0;
        instance.m_reconnectTime = 0;
        Dispatch(CONNECTION_UNIVERSE, 29,
                 {WireField::Int(FIELD_REASON, c.reason), WireField::Int(59, c.number)});
        EXPECT_EQ(record.Reasons(WC_CB_CITIZEN_RESULT), std::vector<int32_t>{c.callbackReason});
        EXPECT_EQ(instance.m_universe.m_lastReason, c.callbackReason);
        EXPECT_EQ(attributes().Int(VX_CITIZEN_NUMBER), c.number);
        EXPECT_EQ(instance.m_world.m_sessionAccepted, c.inWorld && !c.dropped);
        EXPECT_EQ(instance.m_world.m_lastReason, c.dropped ? RC_RECONNECTING : 0);
        EXPECT_EQ(instance.m_reconnectTime,
                  c.dropped ? static_cast<uint64_t>(NowSeconds()) : uint64_t{0});
    }
}

TEST_F(SessionAttributes, RightTypesAreKeptOnlyForTheOwnSession) {
    instance.m_universe.m_citizenNumber = 42;
    instance.m_universe.m_sessionNumber = 9;
    struct Case {
        std::vector<WireField> fields;
        int32_t stored;
    };
    const Case cases[] = {
        {{WireField::Int(59, 42), WireField::Int(140, 9), WireField::Int(377, 0x1F)}, 0x1F},
        {{WireField::Int(59, 42), WireField::Int(140, 8), WireField::Int(377, 0x1F)}, 0},
        {{WireField::Int(59, 41), WireField::Int(140, 9), WireField::Int(377, 0x1F)}, 0},
        {{WireField::Int(59, 42), WireField::Int(140, 9)}, 0},
    };
    for (const Case& c : cases) {
        attributes().SetInt(VX_CITRIGHT_TYPES, 77);
        Dispatch(CONNECTION_UNIVERSE, 215, c.fields);
        EXPECT_EQ(attributes().Int(VX_CITRIGHT_TYPES), c.stored);
    }
    EXPECT_TRUE(record.events.empty());
    EXPECT_TRUE(record.callbacks.empty());
}

TEST_F(SessionAttributes, ACitizenRecordBeyondSuccessStoresOnlyNumberAndName) {
    attributes().SetString(VX_CITIZEN_EMAIL, "kept@example.org");
    Dispatch(CONNECTION_UNIVERSE, 22,
             {WireField::Int(FIELD_REASON, 4), WireField::Int(59, 12), WireField::Text(58, "Ann"),
              WireField::Text(53, "new@example.org")});
    EXPECT_EQ(attributes().Int(VX_CITIZEN_NUMBER), 12);
    EXPECT_STREQ(attributes().String(VX_CITIZEN_NAME), "Ann");
    EXPECT_STREQ(attributes().String(VX_CITIZEN_EMAIL), "kept@example.org");
    EXPECT_EQ(record.Reasons(WC_CB_CITIZEN_RECORD), std::vector<int32_t>{4});
}

TEST(PasswordChecks, LengthsCountUtf16Units) {
    struct Case {
        const char* text;
        int32_t login;
        int32_t privilege;
    };
    const Case cases[] = {
        {nullptr, 0, RC_PRIVILEGE_PASSWORD_TOO_SHORT},
        {"", 0, RC_PRIVILEGE_PASSWORD_TOO_SHORT},
        {"abc", RC_PASSWORD_TOO_SHORT, RC_PRIVILEGE_PASSWORD_TOO_SHORT},
        {"abcd", 0, 0},
        {"abcdefghijklmnop", 0, 0},
        {"abcdefghijklmnopq", RC_PASSWORD_TOO_LONG, RC_PRIVILEGE_PASSWORD_TOO_LONG},
        // Two-byte characters count one unit each, four-byte ones two.
        {"\xC3\xA9\xC3\xA9\xC3\xA9", RC_PASSWORD_TOO_SHORT, RC_PRIVILEGE_PASSWORD_TOO_SHORT},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 0, 0},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "a",
         RC_PASSWORD_TOO_LONG, RC_PRIVILEGE_PASSWORD_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(ClientInstance::CheckLoginPassword(c.text), c.login);
        EXPECT_EQ(ClientInstance::CheckPrivilegePassword(c.text), c.privilege);
    }
}

// ---- world ----

TEST_F(SessionAttributes, AFullSetStartsFromTheDefaults) {
    attributes().SetString(VX_WORLD_NAME, "Garden");
    attributes().SetString(VX_WORLD_VOIPCAST_HOST, "relay.example");
    attributes().SetInt(VX_WORLD_VOIPCAST_PORT, 5000);
    attributes().SetInt(VX_WORLD_VOIPCAST_DIMENSION, 640);
    attributes().SetInt(VX_DISCONNECT_REASON, 466);
    attributes().SetFloat(VX_WORLD_LIGHT_Y, 3.0f);
    attributes().SetData(VX_WORLD_CAV_OBJECT_PASSWORD, "\x01", 1);
    attributes().SetInt(VX_ATTRIB_SENDER_SESSION, 55);
    Dispatch(CONNECTION_WORLD, 6, {WireField::Text(112, "A room")});

    EXPECT_STREQ(attributes().String(VX_WORLD_TITLE), "A room");
    EXPECT_STREQ(attributes().String(VX_WORLD_VOIPCAST_HOST), "");
    EXPECT_EQ(attributes().Int(VX_WORLD_VOIPCAST_PORT), 0);
    EXPECT_EQ(attributes().Int(VX_WORLD_VOIPCAST_DIMENSION), 1280);
    EXPECT_EQ(attributes().Int(VX_WORLD_VOIPCAST_FPS), 15);
    EXPECT_EQ(attributes().Int(VX_DISCONNECT_REASON), 0);
    EXPECT_EQ(attributes().Int(VX_ATTRIB_SENDER_SESSION), 0);
    EXPECT_EQ(attributes().Int(VX_WORLD_EXPIRATION), -1);
    EXPECT_EQ(attributes().Int(VX_WORLD_CHAT_CHANNEL3_COLOR), 0x4080E0);
    EXPECT_EQ(attributes().Int(VX_WORLD_ALLOW_FLYING), 1);
    EXPECT_FLOAT_EQ(attributes().Float(VX_WORLD_LIGHT_Y), -0.5f);
    EXPECT_FLOAT_EQ(attributes().Float(VX_WORLD_WATER_GRID_SCALE), 1.33f);
    EXPECT_EQ(ReadBack(attributes(), VX_WORLD_CAV_OBJECT_PASSWORD), "null");
    EXPECT_EQ(std::string(attributes().String(VX_WORLD_OBJECT_PATH)),
              std::string(OBJECT_SERVER_HOST) + "/vx");
    // The rights that everyone holds unless the world says otherwise.
    EXPECT_STREQ(attributes().String(VX_WORLD_ENTER_RIGHT), "*");
    EXPECT_STREQ(attributes().String(VX_WORLD_SPEAK_RIGHT), "*");
    EXPECT_STREQ(attributes().String(VX_WORLD_VOIP_RIGHT), "*");
    EXPECT_STREQ(attributes().String(VX_WORLD_BUILD_RIGHT), "");
    // The world's name is not an attribute of the set.
    EXPECT_STREQ(attributes().String(VX_WORLD_NAME), "Garden");
    EXPECT_TRUE(record.events.empty());
}

TEST_F(SessionAttributes, APartialSetChangesOnlyWhatItCarries) {
    Dispatch(CONNECTION_WORLD, 6,
             {WireField::Text(160, "relay.example"), WireField::Text(161, "5000")});
    const std::vector<std::string> before = [&] {
        std::vector<std::string> values;
        for (int32_t id = 0; id < kAttributeCount; ++id)
            values.push_back(ReadBack(attributes(), id));
        return values;
    }();
    Dispatch(CONNECTION_WORLD, 6, {WireField::Int(61441, 1234), WireField::Text(112, "New")});
    for (int32_t id = 0; id < kAttributeCount; ++id) {
        if (id == VX_WORLD_TITLE || id == VX_ATTRIB_SENDER_SESSION) continue;
        EXPECT_EQ(ReadBack(attributes(), id), before[id]) << attributes().Name(id);
    }
    EXPECT_STREQ(attributes().String(VX_WORLD_TITLE), "New");
    EXPECT_EQ(attributes().Int(VX_ATTRIB_SENDER_SESSION), 1234);
    EXPECT_STREQ(attributes().String(VX_WORLD_VOIPCAST_HOST), "relay.example");
    EXPECT_EQ(attributes().Int(VX_WORLD_VOIPCAST_PORT), 5000);
}

TEST_F(SessionAttributes, RightsTextsAreStoredInTheirNormalForm) {
    struct Case {
        uint16_t field;
        int32_t attribute;
        std::string sent;
        std::string stored;
    };
    const Case cases[] = {
        {46, VX_WORLD_ENTER_RIGHT, "5-9", "5"},
        {17, VX_WORLD_BUILD_RIGHT, "1, 5~9 ,*", "* 1 5~9"},
        {105, VX_WORLD_SPEAK_RIGHT, "7*", "*"},
        {113, VX_WORLD_VOIP_RIGHT, "x,y", ""},
        {155, VX_WORLD_TERRAIN_RIGHT, "-5~9  0", "-5~9 0"},
        {148, VX_WORLD_V4_OBJECTS_RIGHT, "9~5 5~5", "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Dispatch(CONNECTION_WORLD, 6, {WireField::Text(c.field, c.sent)});
        EXPECT_EQ(std::string(attributes().String(c.attribute)), c.stored);
    }
    // A partial set normalises what the table holds as well.
    attributes().SetString(VX_WORLD_EJECT_RIGHT, "3,,4");
    Dispatch(CONNECTION_WORLD, 6, {WireField::Int(61441, 1)});
    EXPECT_STREQ(attributes().String(VX_WORLD_EJECT_RIGHT), "3 4");
}

TEST_F(SessionAttributes, CapabilitiesFireOnlyInAWorldWithNoEntryPending) {
    struct Case {
        bool inWorld;
        bool pending;
        bool fires;
    };
    const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        record.Clear();
        instance.m_world.m_sessionAccepted = c.inWorld;
        instance.m_enterPending = c.pending;
        attributes().SetInt(VX_WORLD_BUILD_CAPABILITY, 0);
        Dispatch(CONNECTION_WORLD, 16,
                 {WireField::Text(0, "Y"), WireField::Text(6, "Y"), WireField::Text(7, "Y")});
        EXPECT_EQ(attributes().Int(VX_WORLD_BUILD_CAPABILITY), 1);
        EXPECT_EQ(attributes().Int(VX_WORLD_OWNER_CAPABILITY), 1);
        EXPECT_EQ(record.EventCount(WC_EV_WORLD_ATTRIBUTES), c.fires ? 1 : 0);
    }
}

TEST_F(SessionAttributes, ACitizenTitleRestoresTheStoredReasonForItsHandler) {
    instance.m_universe.m_lastReason = 55;
    Dispatch(CONNECTION_UNIVERSE, 220,
             {WireField::Int(FIELD_REASON, 7), WireField::Int(59, 3), WireField::Int(393, 4)});
    EXPECT_EQ(record.Reasons(WC_CB_CITIZEN_TITLE), std::vector<int32_t>{7});
    EXPECT_EQ(instance.m_universe.m_lastReason, 55);
    EXPECT_EQ(attributes().Int(VX_CITIZEN_TITLE_NUMBER), 3);
    EXPECT_EQ(attributes().Int(VX_CITIZEN_TITLE_STARS), 4);
    instance.SetCallback(WC_CB_CITIZEN_TITLE, nullptr);
    Dispatch(CONNECTION_UNIVERSE, 220, {WireField::Int(FIELD_REASON, 7)});
    EXPECT_EQ(instance.m_universe.m_lastReason, 7);
}

}  // namespace
