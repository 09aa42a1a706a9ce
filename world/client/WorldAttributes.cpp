// World attributes: the defaults of a full set, the attribute and capability maps, and the
// normal form of the rights texts.
#include <cstring>
#include <string>

#include "world/client/AttributeMaps.h"
#include "world/client/AttributeTable.h"
#include "world/client/HandlerSteps.h"

namespace {

struct IntDefault {
    int16_t attribute;
    int32_t value;
};

struct FloatDefault {
    int16_t attribute;
    float value;
};

struct TextDefault {
    int16_t attribute;
    const char* value;
};

constexpr int32_t kDefaultChatColor = 0x4080E0;
constexpr int32_t kDefaultWaterColor = 0xA0A0FF;

constexpr IntDefault kWorldInts[] = {
    {VX_SERVER_BUILD, 0},
    {VX_WORLD_BUILD_NUMBER, 0},
    {VX_WORLD_CARETAKER_CAPABILITY, 0},
    {VX_WORLD_OWNER_CAPABILITY, 0},
    {VX_WORLD_PUBLIC_SPEAKER_CAPABILITY, 0},
    {VX_WORLD_EJECT_CAPABILITY, 0},
    {VX_WORLD_BUILD_CAPABILITY, 0},
    {VX_WORLD_SPEAK_CAPABILITY, 0},
    {VX_WORLD_EMINENT_DOMAIN_CAPABILITY, 0},
    {VX_WORLD_SLOPESLIDE_ENABLED, 0},
    {VX_WORLD_ENABLE_CAV, 0},
    {VX_WORLD_ENABLE_PAV, 0},
    {VX_WORLD_ALLOW_3_AXIS_ROTATION, 0},
    {VX_WORLD_ALLOW_AVATAR_COLLISION, 0},
    {VX_WORLD_ALWAYS_SHOW_NAMES, 0},
    {VX_WORLD_CLOUDS_LAYER1_OPACITY, 0},
    {VX_WORLD_CLOUDS_LAYER2_OPACITY, 0},
    {VX_WORLD_CLOUDS_LAYER3_OPACITY, 0},
    {VX_WORLD_CREATION_TIMESTAMP, 0},
    {VX_WORLD_DISABLE_AVATAR_LIST, 0},
    {VX_WORLD_DISABLE_CHAT, 0},
    {VX_WORLD_DISABLE_CREATE_URL, 0},
    {VX_WORLD_ENABLE_REFERER, 0},
    {VX_WORLD_FOG_ENABLED, 0},
    {VX_WORLD_FOG_RED, 0},
    {VX_WORLD_FOG_GREEN, 0},
    {VX_WORLD_FOG_MINUMUM, 0},
    {VX_WORLD_FOG_TINTED, 0},
    {VX_WORLD_LIGHT_DRAW_BRIGHT, 0},
    {VX_WORLD_LIGHT_DRAW_FRONT, 0},
    {VX_WORLD_LIGHT_DRAW_SIZE, 0},
    {VX_WORLD_LIGHT_SOURCE_USE_COLOR, 0},
    {VX_WORLD_MAX_USERS, 0},
    {VX_WORLD_OBJECT_COUNT, 0},
    {VX_WORLD_RESTRICTED_RADIUS, 0},
    {VX_WORLD_SIZE, 0},
    {VX_WORLD_SKY_BOTTOM_RED, 0},
    {VX_WORLD_SKY_BOTTOM_GREEN, 0},
    {VX_WORLD_SKY_EAST_RED, 0},
    {VX_WORLD_SKY_EAST_GREEN, 0},
    {VX_WORLD_SKY_NORTH_RED, 0},
    {VX_WORLD_SKY_NORTH_GREEN, 0},
    {VX_WORLD_SKY_SOUTH_RED, 0},
    {VX_WORLD_SKY_SOUTH_GREEN, 0},
    {VX_WORLD_SKY_TOP_RED, 0},
    {VX_WORLD_SKY_TOP_GREEN, 0},
    {VX_WORLD_SKY_WEST_RED, 0},
    {VX_WORLD_SKY_WEST_GREEN, 0},
    {VX_WORLD_WATER_RED, 0},
    {VX_WORLD_WATER_GREEN, 0},
    {VX_WORLD_WATER_BLUE, 0},
    {VX_WORLD_WATER_ENABLED, 0},
    {VX_WORLD_WATER_OPACITY, 0},
    {VX_WORLD_WATER_UNDER_TERRAIN, 0},
    {VX_WORLD_DISABLE_MULTIPLE_MEDIA, 0},
    {VX_WORLD_ENABLE_BUMP_EVENT, 0},
    {VX_WORLD_ENABLE_SYNC_EVENTS, 0},
    {VX_DISCONNECT_REASON, 0},
    {VX_WORLD_DISABLE_SHADOWS, 0},
    {VX_WORLD_ENABLE_CAMERA_COLLISION, 0},
    {VX_WORLD_WAIT_LIMIT, 0},
    {VX_WORLD_VOIPCAST_PORT, 0},
    {VX_WORLD_VOIPCAST_DISABLE_SHARING, 0},
    {VX_WORLD_RIGHTS_OFFERED, 0},
    {VX_WORLD_RIGHTS_ENTER_COSTS, 0},
    {VX_WORLD_RIGHTS_BUILD_COSTS, 0},
    {VX_WORLD_RIGHTS_V4_OBJS_COSTS, 0},
    {VX_WORLD_RIGHTS_SEPCIAL_OBJS_COSTS, 0},
    {VX_WORLD_RIGHTS_SPECIAL_CMDS_COSTS, 0},
    {VX_WORLD_WATER_USE_SHADERS, 0},
    {VX_WORLD_AUTO_CUBEMAP, 0},
    {VX_WORLD_AUTO_CUBEMAP_QUALITY, 0},
    {VX_WORLD_DISABLE_BALLOONS, 0},
    {VX_WORLD_DISABLE_EXTERNALS, 0},
    {VX_WORLD_DISABLE_PROPERTY_VXG, 0},

    {VX_WORLD_ALLOW_CITIZEN_WHISPER, 1},
    {VX_WORLD_ALLOW_FLYING, 1},
    {VX_WORLD_ALLOW_OBJECT_SELECT, 1},
    {VX_WORLD_ALLOW_PASSTHRU, 1},
    {VX_WORLD_ALLOW_TELEPORT, 1},
    {VX_WORLD_ALLOW_TOURIST_BUILD, 1},
    {VX_WORLD_ALLOW_TOURIST_WHISPER, 1},
    {VX_WORLD_AVATAR_REFRESH_RATE, 1},
    {VX_WORLD_ENABLE_TERRAIN, 1},
    {VX_WORLD_RATING, 1},
    {VX_WORLD_REPEATING_GROUND, 1},
    {VX_WORLD_VOIP_CONFERENCE_GLOBAL, 1},
    {VX_WORLD_VOIP_MODERATE_GLOBAL, 1},
    {VX_WORLD_ENABLE_WIREFRAME, 1},

    {VX_TERRAIN_VERSION_NEEDED, 2},
    {VX_WORLD_AUTO_CUBEMAP_INTERVAL, 6},
    {VX_WORLD_MAX_LIGHT_RADIUS, 10},
    {VX_WORLD_VOIPCAST_FPS, 15},
    {VX_WORLD_MINIMUM_VISIBILITY, 30},
    {VX_WORLD_FOG_MAXIMUM, 120},
    {VX_WORLD_WATER_VISIBILITY, 120},
    {VX_WORLD_FOG_BLUE, 178},
    {VX_WORLD_SKY_BOTTOM_BLUE, 178},
    {VX_WORLD_SKY_EAST_BLUE, 178},
    {VX_WORLD_SKY_NORTH_BLUE, 178},
    {VX_WORLD_SKY_SOUTH_BLUE, 178},
    {VX_WORLD_SKY_TOP_BLUE, 178},
    {VX_WORLD_SKY_WEST_BLUE, 178},
    {VX_WORLD_AMBIENT_LIGHT_RED, 255},
    {VX_WORLD_AMBIENT_LIGHT_GREEN, 255},
    {VX_WORLD_AMBIENT_LIGHT_BLUE, 255},
    {VX_WORLD_LIGHT_RED, 255},
    {VX_WORLD_LIGHT_GREEN, 255},
    {VX_WORLD_LIGHT_BLUE, 255},
    {VX_WORLD_MOVER_EMPTY_RESET_TIMEOUT, 600},
    {VX_WORLD_VOIPCAST_DIMENSION, 1280},
    {VX_WORLD_MOVER_USED_RESET_TIMEOUT, 3600},
    {VX_WORLD_OBJECT_REFRESH, 10080},
    {VX_WORLD_CAV_OBJECT_REFRESH, 10080},
    {VX_WORLD_CELL_LIMIT, 11000},
    {VX_WORLD_EXPIRATION, -1},
    {VX_WORLD_MAXIMUM_VISIBILITY, -1},
    {VX_WORLD_CHAT_CHANNEL1_COLOR, kDefaultChatColor},
    {VX_WORLD_CHAT_CHANNEL2_COLOR, kDefaultChatColor},
    {VX_WORLD_CHAT_CHANNEL3_COLOR, kDefaultChatColor},
    {VX_WORLD_CHAT_CHANNEL4_COLOR, kDefaultChatColor},
    {VX_WORLD_CHAT_CHANNEL5_COLOR, kDefaultChatColor},
    {VX_WORLD_WATER_SURFACE_COLOR, kDefaultWaterColor},
    {VX_WORLD_WATER_TINT_COLOR, kDefaultWaterColor},
    {VX_WORLD_LIGHT_SOURCE_COLOR, 0xFFFFFF},
};

constexpr FloatDefault kWorldFloats[] = {
    {VX_WORLD_CLOUDS_LAYER1_SPEED_X, 0.0f},
    {VX_WORLD_CLOUDS_LAYER1_SPEED_Z, 0.0f},
    {VX_WORLD_CLOUDS_LAYER1_TILE, 0.0f},
    {VX_WORLD_CLOUDS_LAYER2_SPEED_X, 0.0f},
    {VX_WORLD_CLOUDS_LAYER2_SPEED_Z, 0.0f},
    {VX_WORLD_CLOUDS_LAYER2_TILE, 0.0f},
    {VX_WORLD_CLOUDS_LAYER3_SPEED_X, 0.0f},
    {VX_WORLD_CLOUDS_LAYER3_SPEED_Z, 0.0f},
    {VX_WORLD_CLOUDS_LAYER3_TILE, 0.0f},
    {VX_WORLD_SLOPESLIDE_MIN_ANGLE, 0.0f},
    {VX_WORLD_WATER_LEVEL, 0.0f},
    {VX_WORLD_WATER_SPEED, 0.0f},
    {VX_WORLD_WATER_SURFACE_MOVE, 0.0f},
    {VX_WORLD_WATER_WAVE_MOVE, 0.0f},
    {VX_WORLD_WATER_WAVE1_DIRECTION_X, 0.0f},
    {VX_WORLD_WATER_WAVE1_DIRECTION_Z, 0.0f},
    {VX_WORLD_WATER_WAVE2_DIRECTION_X, 0.0f},
    {VX_WORLD_WATER_WAVE2_DIRECTION_Z, 0.0f},
    {VX_WORLD_WATER_WAVE2_HEIGHT, 0.0f},
    {VX_WORLD_WATER_WAVE3_DIRECTION_X, 0.0f},
    {VX_WORLD_WATER_WAVE3_DIRECTION_Z, 0.0f},
    {VX_WORLD_WATER_WAVE4_SPEED, 0.0f},
    {VX_WORLD_WATER_WAVE4_DIRECTION_X, 0.0f},
    {VX_WORLD_WATER_WAVE4_DIRECTION_Z, 0.0f},
    {VX_WORLD_WATER_WAVE4_HEIGHT, 0.0f},

    {VX_WORLD_GRAVITY, 1.0f},
    {VX_WORLD_BUOYANCY, 1.0f},
    {VX_WORLD_FRICTION, 1.0f},
    {VX_WORLD_CAMERA_ZOOM, 1.0f},
    {VX_WORLD_WATER_WAVELET_DIRECTION_X, 1.0f},
    {VX_WORLD_WATER_WAVE1_SPEED, 1.0f},
    {VX_WORLD_WATER_WAVE1_HEIGHT, 1.0f},
    {VX_WORLD_WATER_WAVE2_SPEED, 1.0f},
    {VX_WORLD_WATER_WAVE3_SPEED, 1.0f},
    {VX_WORLD_WATER_WAVE3_HEIGHT, 1.0f},
    {VX_WORLD_WATER_REFLECTION_HIGHLIGHT, 1.0f},
    {VX_WORLD_WATER_SHALLOW_DEPTH, 1.0f},
    {VX_WORLD_LIGHT_BRIGHTNESS, 1.0f},

    {VX_WORLD_WATER_FRICTION, 2.0f},
    {VX_WORLD_SLOPESLIDE_MAX_ANGLE, 90.0f},
    {VX_WORLD_LIGHT_X, -0.8f},
    {VX_WORLD_LIGHT_Y, -0.5f},
    {VX_WORLD_LIGHT_Z, -0.2f},
    {VX_WORLD_WATER_WAVELET_SPEED, 0.75f},
    {VX_WORLD_WATER_WAVELET_DIRECTION_Z, -1.0f},
    {VX_WORLD_WATER_WAVELET_HEIGHT, 0.8f},
    {VX_WORLD_WATER_SHALLOW_INTENSITY, 0.5f},
    {VX_WORLD_WATER_SHALLOW_DISTORTION, 0.5f},
    {VX_WORLD_WATER_SHALLOW_SCALE, 8.0f},
    {VX_WORLD_WATER_GRID_SCALE, 1.33f},
};

constexpr TextDefault kWorldTexts[] = {
    {VX_WORLD_BACKDROP, ""},
    {VX_WORLD_BOTS_RIGHT, ""},
    {VX_WORLD_BUILD_RIGHT, ""},
    {VX_WORLD_TERRAIN_RIGHT, ""},
    {VX_WORLD_EJECT_RIGHT, ""},
    {VX_WORLD_EMINENT_DOMAIN_RIGHT, ""},
    {VX_WORLD_PUBLIC_SPEAKER_RIGHT, ""},
    {VX_WORLD_SPECIAL_COMMANDS_RIGHT, ""},
    {VX_WORLD_SPECIAL_OBJECTS_RIGHT, ""},
    {VX_WORLD_V4_OBJECTS_RIGHT, ""},
    {VX_WORLD_CLOUDS_LAYER1_MASK, ""},
    {VX_WORLD_CLOUDS_LAYER1_TEXTURE, ""},
    {VX_WORLD_CLOUDS_LAYER2_MASK, ""},
    {VX_WORLD_CLOUDS_LAYER2_TEXTURE, ""},
    {VX_WORLD_CLOUDS_LAYER3_MASK, ""},
    {VX_WORLD_CLOUDS_LAYER3_TEXTURE, ""},
    {VX_WORLD_ENTRY_POINT, ""},
    {VX_WORLD_GROUND, ""},
    {VX_WORLD_HOME_PAGE, ""},
    {VX_WORLD_KEYWORDS, ""},
    {VX_WORLD_LIGHT_MASK, ""},
    {VX_WORLD_LIGHT_TEXTURE, ""},
    {VX_WORLD_SKYBOX, ""},
    {VX_WORLD_SOUND_AMBIENT, ""},
    {VX_WORLD_SOUND_FOOTSTEP, ""},
    {VX_WORLD_SOUND_WATER_ENTER, ""},
    {VX_WORLD_SOUND_WATER_EXIT, ""},
    {VX_WORLD_TITLE, ""},
    {VX_WORLD_WATER_BOTTOM_MASK, ""},
    {VX_WORLD_WATER_BOTTOM_TEXTURE, ""},
    {VX_WORLD_WATER_MASK, ""},
    {VX_WORLD_WATER_TEXTURE, ""},
    {VX_WORLD_WELCOME_MESSAGE, ""},
    {VX_WORLD_BOTMENU_URL, ""},
    {VX_WORLD_SPECIAL_COMMANDS, ""},
    {VX_WORLD_CAV_OBJECT_PATH, ""},
    {VX_WORLD_VOIPCAST_HOST, ""},
    {VX_WORLD_CHAT_CHANNEL1_NAME, ""},
    {VX_WORLD_CHAT_CHANNEL2_NAME, ""},
    {VX_WORLD_CHAT_CHANNEL3_NAME, ""},
    {VX_WORLD_CHAT_CHANNEL4_NAME, ""},
    {VX_WORLD_CHAT_CHANNEL5_NAME, ""},
    // Everyone.
    {VX_WORLD_ENTER_RIGHT, "*"},
    {VX_WORLD_SPEAK_RIGHT, "*"},
    {VX_WORLD_VOIP_RIGHT, "*"},
};

constexpr int16_t kWorldCleared[] = {VX_WORLD_OBJECT_PASSWORD, VX_WORLD_CAV_OBJECT_PASSWORD};

// The rights texts, in the order they are normalised.
constexpr int16_t kRights[] = {
    VX_WORLD_BOTS_RIGHT,
    VX_WORLD_BUILD_RIGHT,
    VX_WORLD_TERRAIN_RIGHT,
    VX_WORLD_EJECT_RIGHT,
    VX_WORLD_EMINENT_DOMAIN_RIGHT,
    VX_WORLD_ENTER_RIGHT,
    VX_WORLD_PUBLIC_SPEAKER_RIGHT,
    VX_WORLD_SPEAK_RIGHT,
    VX_WORLD_SPECIAL_COMMANDS_RIGHT,
    VX_WORLD_SPECIAL_OBJECTS_RIGHT,
    VX_WORLD_VOIP_RIGHT,
    VX_WORLD_V4_OBJECTS_RIGHT,
};

}  // namespace

void ClientInstance::ResetWorldAttributes() {
    for (const IntDefault& d : kWorldInts)
        m_attributes.SetInt(d.attribute, d.value);
    for (const FloatDefault& d : kWorldFloats)
        m_attributes.SetFloat(d.attribute, d.value);
    for (const TextDefault& d : kWorldTexts)
        m_attributes.SetString(d.attribute, d.value);
    const std::string objectPath = std::string(OBJECT_SERVER_HOST) + "/vx";
    m_attributes.SetString(VX_WORLD_OBJECT_PATH, objectPath.c_str());
    for (int16_t id : kWorldCleared)
        m_attributes.SetData(id, nullptr, 0);
}

void StoreWorldAttributes(ClientInstance& instance, const ProtocolMessage& message) {
    AttributeTable& a = instance.m_attributes;
    // The row stored the sender session: 0 marks a full set from the world server, any other
    // value names the session that changed some attributes.
    if (a.Int(VX_ATTRIB_SENDER_SESSION) == 0) instance.ResetWorldAttributes();
    StoreMappedFields(a, message, WORLD_ATTRIBUTE_MAP);
    // Every rights text in one normal form, whatever spacing and order the server used.
    for (int16_t id : kRights) {
        instance.m_rights.Parse(id, a.String(id));
        const char* normal = instance.m_rights.Format(id);
        StoreServerText(a, id, normal, strlen(normal), RightsTable::kTextLimit, true);
    }
}

void StoreWorldCapabilities(ClientInstance& instance, const ProtocolMessage& message) {
    StoreMappedFields(instance.m_attributes, message, WORLD_CAPABILITY_MAP);
}

bool WorldEntered(const ClientInstance& instance) {
    return instance.m_world.m_sessionAccepted && !instance.m_enterPending;
}
