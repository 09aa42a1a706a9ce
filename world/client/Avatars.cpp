// The own avatar's state (message 74) and the rule for the special avatar types.
#include <array>

#include "world/client/AttributeTable.h"
#include "world/client/HandlerSteps.h"

namespace {

constexpr uint16_t MSG_AVATAR_STATE = 74;

// Special avatar types whose use the world's and the universe's custom-avatar rules decide.
constexpr int32_t kWorldCustomAvatar = 0xFFFD;
constexpr int32_t kOwnCustomAvatar = 0xFFFE;
constexpr int32_t kCitizenAvatar = 0xFFFF;

// Bits of VX_WORLD_ENABLE_CAV that allow world custom avatars per account kind.
constexpr int32_t kCavCitizens = 0x10;
constexpr int32_t kCavBots = 0x20;
constexpr int32_t kCavTourists = 0x40;

struct StateField {
    uint16_t field;
    int16_t attribute;
};

// Sent in this order, each only when its attribute is not 0.
constexpr StateField kStateFields[] = {
    {36, VX_MY_X},    {37, VX_MY_Y},       {39, VX_MY_Z},     {38, VX_MY_YAW},   {30, VX_MY_PITCH},
    {34, VX_MY_TYPE}, {28, VX_MY_GESTURE}, {349, VX_MY_ZONE}, {33, VX_MY_STATE},
};

int32_t AdjustedAvatarType(const ClientInstance& instance, int32_t type) {
    const AttributeTable& a = instance.m_attributes;
    const UniverseConnection& u = instance.m_universe;
    switch (type) {
        case kWorldCustomAvatar: {
            if (a.String(VX_WORLD_CAV_OBJECT_PATH)[0] == '\0' &&
                a.String(VX_WORLD_OBJECT_PATH)[0] == '\0')
                return 0;
            const int32_t allowed = a.Int(VX_WORLD_ENABLE_CAV);
            if ((u.m_citizen && !(allowed & kCavCitizens)) || (u.m_bot && !(allowed & kCavBots)) ||
                (u.m_tourist && !(allowed & kCavTourists)))
                return 0;
            return type;
        }
        case kOwnCustomAvatar:
            return u.m_customAvatar ? type : 0;
        case kCitizenAvatar:
            return u.m_tourist || u.m_bot ? 0 : type;
        default:
            return type;
    }
}

}  // namespace

int32_t ClientInstance::SendAvatarState() {
    if (!ConnectionHolds(*this, Need::WorldSession)) return RC_NOT_CONNECTED;
    m_attributes.SetInt(VX_MY_TYPE, AdjustedAvatarType(*this, m_attributes.Int(VX_MY_TYPE)));

    std::array<RequestField, std::size(kStateFields)> fields{};
    size_t count = 0;
    for (const StateField& f : kStateFields)
        if (const int32_t value = m_attributes.Int(f.attribute))
            fields[count++] = {f.field, FieldKind::Int, value};
    const int32_t result = SendRequest(*this, Need::WorldSession, CONNECTION_WORLD,
                                       MSG_AVATAR_STATE, std::span(fields.data(), count));
    // A later world login sends the state again.
    m_avatarStateSent = true;
    return result;
}
