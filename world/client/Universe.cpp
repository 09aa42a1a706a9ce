// Universe attributes, citizen replies and the password checks of the login.
#include "world/client/AttributeMaps.h"
#include "world/client/AttributeTable.h"
#include "world/client/HandlerSteps.h"

namespace {

// What a universe attribute message starts from.
constexpr int16_t kUniverseZero[] = {
    VX_UNIVERSE_ALLOW_TOURISTS,
    VX_UNIVERSE_USER_LIST_ENABLED,
    VX_UNIVERSE_BROWSER_BETA,
    VX_UNIVERSE_BROWSER_MINIMUM,
    VX_UNIVERSE_BROWSER_RELEASE,
    VX_UNIVERSE_BUILD_NUMBER,
    VX_UNIVERSE_CITIZEN_CHANGES_ALLOWED,
    VX_UNIVERSE_REGISTER_METHOD,
    VX_UNIVERSE_REGISTRATION_REQUIRED,
    VX_UNIVERSE_TIME,
    VX_UNIVERSE_WORLD_BETA,
    VX_UNIVERSE_WORLD_MINIMUM,
    VX_UNIVERSE_WORLD_RELEASE,
    VX_UNIVERSE_ALLOW_TOURISTS_CAV,
    VX_UNIVERSE_ALLOW_BOTS_CAV,
    VX_UNIVERSE_PER_CITIZEN_CAV,
    VX_UNIVERSE_EXPIRATION_DATE,
    VX_UNIVERSE_IMMIGRATION,
};

constexpr int16_t kUniverseEmpty[] = {
    VX_UNIVERSE_ANNUAL_CHARGE,   VX_UNIVERSE_MONTHLY_CHARGE, VX_UNIVERSE_SEARCH_URL,
    VX_UNIVERSE_WELCOME_MESSAGE, VX_UNIVERSE_WORLD_START,    VX_UNIVERSE_NOTEPAD_URL,
    VX_UNIVERSE_CAV_PATH,        VX_UNIVERSE_CAV_PATH2,      VX_UNIVERSE_NAME,
    VX_UNIVERSE_BUY_CREDITS_URL, VX_UNIVERSE_IMMIGRATE_URL,
};

constexpr int32_t kUniverseObjectRefresh = 10080;

// The citizen-number reply's reason that names a citizen who logged in elsewhere.
constexpr int32_t kCitizenElsewhere = 519;

// Password lengths in UTF-16 code units.
constexpr size_t kPasswordMin = 4;
constexpr size_t kPasswordMax = 16;

}  // namespace

void ClientInstance::ResetUniverseAttributes() {
    for (int16_t id : kUniverseZero)
        m_attributes.SetInt(id, 0);
    for (int16_t id : kUniverseEmpty)
        m_attributes.SetString(id, "");
    m_attributes.SetInt(VX_UNIVERSE_OBJECT_REFRESH, kUniverseObjectRefresh);
    m_attributes.SetData(VX_UNIVERSE_OBJECT_PASSWORD, nullptr, 0);
}

void StoreUniverseAttributes(ClientInstance& instance, const ProtocolMessage& message) {
    AttributeTable& a = instance.m_attributes;
    instance.ResetUniverseAttributes();
    StoreMappedFields(a, message, UNIVERSE_ATTRIBUTE_MAP);
    // The universe's name is not taken from the server.
    a.SetString(VX_UNIVERSE_NAME, "");

    // A citizen's custom-avatar flag comes with the login reply; a tourist's or a bot's
    // follows the universe's rules.
    UniverseConnection& u = instance.m_universe;
    if (u.m_citizen) return;
    const bool hasPath = a.String(VX_UNIVERSE_CAV_PATH)[0] != '\0';
    u.m_customAvatar = hasPath && ((u.m_tourist && a.Int(VX_UNIVERSE_ALLOW_TOURISTS_CAV)) ||
                                   (u.m_bot && a.Int(VX_UNIVERSE_ALLOW_BOTS_CAV)));
}

void SettleCitizenNumberReason(ClientInstance& instance, const ProtocolMessage&) {
    if (instance.m_universe.m_lastReason == kCitizenElsewhere) instance.m_universe.m_lastReason = 0;
}

void DropWorldForOwnCitizen(ClientInstance& instance, const ProtocolMessage& message, bool) {
    if (MessageReason(message) != kCitizenElsewhere) return;
    if (FieldInt(message, 59) != instance.m_universe.m_citizenNumber) return;
    if (!instance.m_world.m_sessionAccepted) return;
    // The own citizen came back elsewhere: leave the world and let the pass of a later second
    // enter it again.
    instance.m_world.Disconnect();
    instance.m_world.m_sessionAccepted = false;
    instance.m_world.m_lastReason = RC_RECONNECTING;
    instance.m_reconnectTime = static_cast<uint64_t>(NowSeconds());
}

void StoreCitizenRightTypes(ClientInstance& instance, const ProtocolMessage& message) {
    const UniverseConnection& u = instance.m_universe;
    const bool own =
        FieldInt(message, 59) == u.m_citizenNumber && FieldInt(message, 140) == u.m_sessionNumber;
    instance.m_attributes.SetInt(VX_CITRIGHT_TYPES, own ? FieldInt(message, 377) : 0);
}

int32_t ClientInstance::CheckLoginPassword(const char* text) {
    const size_t units = Utf16Length(text);
    if (units == 0) return 0;  // a login without password
    if (units < kPasswordMin) return RC_PASSWORD_TOO_SHORT;
    if (units > kPasswordMax) return RC_PASSWORD_TOO_LONG;
    return 0;
}

int32_t ClientInstance::CheckPrivilegePassword(const char* text) {
    const size_t units = Utf16Length(text);
    if (units < kPasswordMin) return RC_PRIVILEGE_PASSWORD_TOO_SHORT;
    if (units > kPasswordMax) return RC_PRIVILEGE_PASSWORD_TOO_LONG;
    return 0;
}
