// The own avatar's state message (only its nonzero fields, in their order) and the rule that
// decides whether a special avatar type may be used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/SessionKit.h"
#include "world/client/HandlerSteps.h"

namespace {

using Strings = std::vector<std::string>;
using testsupport::WireField;

class AvatarState : public testsupport::WiredSessionTest {
protected:
    void SetUp() override {
        WiredSessionTest::SetUp();
        LogIn(true, true);
    }
};

TEST_F(AvatarState, OnlyNonzeroFieldsAreSentInTheirOrder) {
    // At the origin facing north: nothing but the pitch.
    attributes().SetInt(VX_MY_PITCH, -5);
    EXPECT_EQ(instance.SendAvatarState(), 0);
    EXPECT_TRUE(instance.m_avatarStateSent);
    const int32_t state[] = {VX_MY_X,    VX_MY_Y,       VX_MY_Z,    VX_MY_YAW,  VX_MY_PITCH,
                             VX_MY_TYPE, VX_MY_GESTURE, VX_MY_ZONE, VX_MY_STATE};
    for (size_t i = 0; i < std::size(state); ++i)
        attributes().SetInt(state[i], i == 1 ? -2 : static_cast<int32_t>(i + 1));
    EXPECT_EQ(instance.SendAvatarState(), 0);
    for (int32_t id : state)
        attributes().SetInt(id, 0);
    EXPECT_EQ(instance.SendAvatarState(), 0);
    EXPECT_EQ(SentOnWorld(),
              (Strings{"74 30:-5", "74 36:1 37:-2 39:3 38:4 30:5 34:6 28:7 349:8 33:9", "74"}));

    // Without the world session nothing is sent and the flag is not set.
    instance.m_avatarStateSent = false;
    LogIn(true, false);
    EXPECT_EQ(instance.SendAvatarState(), RC_NOT_CONNECTED);
    EXPECT_FALSE(instance.m_avatarStateSent);
    EXPECT_EQ(SentOnWorld(), Strings{});
}

enum Account { Tourist, Bot, Citizen, Nobody };

struct TypeCase {
    int32_t type;
    Account account;
    bool customFlag;
    int32_t enableCav;
    const char* cavPath;
    const char* objectPath;
    int32_t sent;
};

TEST_F(AvatarState, SpecialTypesFollowTheCustomAvatarRules) {
    const TypeCase cases[] = {
        // A world custom avatar needs an object path and the world's bit for the account.
        {0xFFFD, Citizen, false, 0x10, "", "objects/vx", 0xFFFD},
        {0xFFFD, Citizen, false, 0x20, "", "objects/vx", 0},
        {0xFFFD, Bot, false, 0x20, "cav", "", 0xFFFD},
        {0xFFFD, Bot, false, 0x50, "cav", "", 0},
        {0xFFFD, Tourist, false, 0x40, "cav", "objects/vx", 0xFFFD},
        {0xFFFD, Tourist, false, 0x30, "cav", "objects/vx", 0},
        {0xFFFD, Citizen, false, 0x70, "", "", 0},
        {0xFFFD, Nobody, false, 0, "cav", "", 0xFFFD},
        // The own custom avatar needs the instance's flag.
        {0xFFFE, Citizen, true, 0, "", "", 0xFFFE},
        {0xFFFE, Tourist, true, 0, "", "", 0xFFFE},
        {0xFFFE, Citizen, false, 0x70, "cav", "objects/vx", 0},
        // The citizen type is a citizen's.
        {0xFFFF, Citizen, false, 0, "", "", 0xFFFF},
        {0xFFFF, Tourist, true, 0x70, "", "", 0},
        {0xFFFF, Bot, true, 0x70, "", "", 0},
        // Any other type is sent as it is.
        {0xFFFC, Tourist, false, 0, "", "", 0xFFFC},
        {-1, Bot, false, 0, "", "", -1},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " account " + std::to_string(c.account) + " cav " +
                     std::to_string(c.enableCav));
        UniverseConnection& u = instance.m_universe;
        u.m_tourist = c.account == Tourist;
        u.m_bot = c.account == Bot;
        u.m_citizen = c.account == Citizen;
        u.m_customAvatar = c.customFlag;
        attributes().SetInt(VX_WORLD_ENABLE_CAV, c.enableCav);
        attributes().SetString(VX_WORLD_CAV_OBJECT_PATH, c.cavPath);
        attributes().SetString(VX_WORLD_OBJECT_PATH, c.objectPath);
        attributes().SetInt(VX_MY_TYPE, c.type);
        EXPECT_EQ(instance.SendAvatarState(), 0);
        // The adjusted type is kept in the attribute too.
        EXPECT_EQ(attributes().Int(VX_MY_TYPE), c.sent);
        EXPECT_EQ(SentOnWorld(),
                  Strings{c.sent ? "74 34:" + std::to_string(c.sent) : std::string("74")});
    }
}

// ---- received avatar messages ----

class AvatarMessages : public testsupport::SessionTest {};

TEST_F(AvatarMessages, TheLockIsAByteInAChangeAndAnIntegerInALocationResult) {
    Dispatch(CONNECTION_WORLD, 10, {WireField::Byte(209, 1)});
    EXPECT_EQ(attributes().Int(VX_AVATAR_LOCK), 1);
    Dispatch(CONNECTION_WORLD, 10, {WireField::Int(209, 1)});
    EXPECT_EQ(attributes().Int(VX_AVATAR_LOCK), 0);
    Dispatch(CONNECTION_WORLD, 169, {WireField::Int(209, 1)});
    EXPECT_EQ(attributes().Int(VX_AVATAR_LOCK), 1);
    Dispatch(CONNECTION_WORLD, 169, {WireField::Byte(209, 1)});
    EXPECT_EQ(attributes().Int(VX_AVATAR_LOCK), 0);
}

TEST_F(AvatarMessages, AnAddressResultIsTakenOnlyByARegisteredHandler) {
    Dispatch(CONNECTION_WORLD, 5, {WireField::Int(FIELD_REASON, 0), WireField::Int(26, 99)});
    EXPECT_EQ(instance.m_world.m_lastReason, 0);
    EXPECT_EQ(record.Reasons(WC_CB_AVATAR_ADDRESS), std::vector<int32_t>{0});
    instance.SetCallback(WC_CB_AVATAR_ADDRESS, nullptr);
    Dispatch(CONNECTION_WORLD, 5, {WireField::Int(FIELD_REASON, 31)});
    EXPECT_EQ(instance.m_world.m_lastReason, 31);
    EXPECT_EQ(attributes().Int(VX_AVATAR_ADDRESS), 0);
}

}  // namespace
