// The handler rows of world content and the administrative records: objects, cells and entities;
// terrain; world interaction; licences, ejections, shop and custom avatars; the transfer server.
#include <algorithm>
#include <array>

#include "world/client/AttributeTable.h"
#include "world/client/ContentSteps.h"

namespace {

using K = FieldKind;
using A = ReasonAfterCallback;
constexpr int32_t U = CONNECTION_UNIVERSE;
constexpr int32_t W = CONNECTION_WORLD;
constexpr int32_t X = CONNECTION_XFER;
constexpr uint8_t ON_SUCCESS = FIELD_ONLY_ON_SUCCESS;
constexpr uint8_t KEEP = FIELD_KEEP_WHEN_MISSING;
// Definitions and object data blocks are kept to this many bytes.
constexpr uint16_t DEFINITION_LIMIT = 4094;

// ---- objects, cells and entities ----

constexpr FieldRule kCellBegin[] = {
    {124, K::Int, VX_CELL_SEQUENCE},
    {47, K::Int, VX_CELL_SIZE},
};

constexpr FieldRule kCellIterator[] = {{46, K::Int, VX_CELL_ITERATOR}};

constexpr FieldRule kObjectAdd[] = {
    {140, K::Int, VX_OBJECT_SESSION},
    {48, K::Int, VX_CELL_X},
    {49, K::Int, VX_CELL_Z},
    {124, K::Int, VX_CELL_SEQUENCE},
};

constexpr FieldRule kObjectNotice[] = {
    {29, K::Text, VX_AVATAR_NAME},
    {32, K::Int, VX_AVATAR_SESSION},
};

constexpr FieldRule kObjectDelete[] = {
    {140, K::Int, VX_OBJECT_SESSION}, {225, K::Int, VX_OBJECT_ID}, {109, K::Int, VX_OBJECT_NUMBER},
    {48, K::Int, VX_CELL_X},          {49, K::Int, VX_CELL_Z},     {124, K::Int, VX_CELL_SEQUENCE},
};

// The number is stored only when the reply names one.
constexpr FieldRule kObjectResult[] = {
    {109, K::Int, VX_OBJECT_NUMBER, KEEP},
    {225, K::Int, VX_OBJECT_ID},
    {303, K::Int, VX_OBJECT_CALLBACK_REFERENCE},
    {48, K::Int, VX_CELL_X},
    {49, K::Int, VX_CELL_Z},
};

constexpr FieldRule kObjectNotice56[] = {
    {29, K::Text, VX_AVATAR_NAME},   {32, K::Int, VX_AVATAR_SESSION}, {225, K::Int, VX_OBJECT_ID},
    {109, K::Int, VX_OBJECT_NUMBER}, {48, K::Int, VX_CELL_X},         {49, K::Int, VX_CELL_Z},
};

constexpr FieldRule kEntityAdd[] = {
    {244, K::Int, VX_ENTITY_TYPE},
    {245, K::Int, VX_ENTITY_ID},
    {246, K::Int, VX_ENTITY_STATE},
    {247, K::Int, VX_ENTITY_FLAGS},
    {248, K::Int, VX_ENTITY_X},
    {249, K::Int, VX_ENTITY_Y},
    {250, K::Int, VX_ENTITY_Z},
    {251, K::Int, VX_ENTITY_YAW},
    {252, K::Int, VX_ENTITY_PITCH},
    {253, K::Int, VX_ENTITY_ROLL},
    {254, K::Int, VX_ENTITY_OWNER_SESSION},
    {255, K::Int, VX_ENTITY_OWNER_CITIZEN},
    {281, K::Int, VX_ENTITY_MODEL_NUM},
};

// A change leaves the flags and the owner's citizen as they were.
constexpr FieldRule kEntityChange[] = {
    {244, K::Int, VX_ENTITY_TYPE},      {245, K::Int, VX_ENTITY_ID},
    {246, K::Int, VX_ENTITY_STATE},     {248, K::Int, VX_ENTITY_X},
    {249, K::Int, VX_ENTITY_Y},         {250, K::Int, VX_ENTITY_Z},
    {251, K::Int, VX_ENTITY_YAW},       {252, K::Int, VX_ENTITY_PITCH},
    {253, K::Int, VX_ENTITY_ROLL},      {254, K::Int, VX_ENTITY_OWNER_SESSION},
    {281, K::Int, VX_ENTITY_MODEL_NUM},
};

constexpr FieldRule kEntity[] = {
    {244, K::Int, VX_ENTITY_TYPE},
    {245, K::Int, VX_ENTITY_ID},
};

constexpr FieldRule kEntityAvatar[] = {
    {244, K::Int, VX_ENTITY_TYPE},      {245, K::Int, VX_ENTITY_ID},
    {32, K::Int, VX_AVATAR_SESSION},    {256, K::Int, VX_AVATAR_DISTANCE},
    {258, K::Int, VX_AVATAR_Y_DELTA},   {257, K::Int, VX_AVATAR_ANGLE},
    {259, K::Int, VX_AVATAR_YAW_DELTA}, {260, K::Int, VX_AVATAR_PITCH_DELTA},
};

constexpr FieldRule kEntityAvatarOff[] = {
    {244, K::Int, VX_ENTITY_TYPE},
    {245, K::Int, VX_ENTITY_ID},
    {32, K::Int, VX_AVATAR_SESSION},
};

// ---- terrain ----

constexpr FieldRule kTerrainPage[] = {
    {160, K::Int, VX_TERRAIN_PAGE_X},
    {161, K::Int, VX_TERRAIN_PAGE_Z},
};

// A node names its page only when it moves to another one.
constexpr FieldRule kTerrainNode[] = {
    {160, K::Int, VX_TERRAIN_PAGE_X, KEEP},
    {161, K::Int, VX_TERRAIN_PAGE_Z, KEEP},
    {158, K::Byte, VX_TERRAIN_NODE_X},
    {159, K::Byte, VX_TERRAIN_NODE_Z},
};

constexpr FieldRule kTerrainEnd[] = {
    {152, K::Int, VX_TERRAIN_COMPLETE},
    {162, K::Int, VX_TERRAIN_SEQUENCE},
};

constexpr FieldRule kTerrainNextResult[] = {{152, K::Byte, VX_TERRAIN_COMPLETE}};

// ---- world interaction ----

constexpr FieldRule kTeleport[] = {
    {148, K::Int, VX_TELEPORT_X},     {149, K::Int, VX_TELEPORT_Y},
    {151, K::Int, VX_TELEPORT_Z},     {150, K::Int, VX_TELEPORT_YAW},
    {146, K::Byte, VX_TELEPORT_WARP}, {147, K::Text, VX_TELEPORT_WORLD},
};

constexpr FieldRule kToolbarClick[] = {
    {168, K::Int, VX_TOOLBAR_ID},
    {169, K::Int, VX_TOOLBAR_SESSION},
};

constexpr FieldRule kUrl[] = {
    {32, K::Int, VX_AVATAR_SESSION}, {175, K::Byte, VX_URL_TARGET_3D},
    {29, K::Text, VX_AVATAR_NAME},   {172, K::Text, VX_URL_NAME},
    {174, K::Text, VX_URL_TARGET},   {173, K::Text, VX_URL_POST},
};

constexpr FieldRule kUrlClick[] = {
    {32, K::Int, VX_AVATAR_SESSION},
    {29, K::LongText, VX_AVATAR_NAME},
    {172, K::LongText, VX_URL_NAME},
};

constexpr FieldRule kHudCreate[] = {
    {282, K::Int, VX_HUD_ELEMENT_TYPE},
    {283, K::Int, VX_HUD_ELEMENT_ID},
    {284, K::Int, VX_HUD_ELEMENT_SESSION},
    {285, K::Int, VX_HUD_ELEMENT_ORIGIN},
    {286, K::Int, VX_HUD_ELEMENT_X},
    {287, K::Int, VX_HUD_ELEMENT_Y},
    {288, K::Int, VX_HUD_ELEMENT_Z},
    {289, K::Int, VX_HUD_ELEMENT_FLAGS},
    {290, K::Text, VX_HUD_ELEMENT_TEXT},
    {291, K::Int, VX_HUD_ELEMENT_COLOR},
    {292, K::Float, VX_HUD_ELEMENT_OPACITY},
    {293, K::Int, VX_HUD_ELEMENT_SIZE_X},
    {294, K::Int, VX_HUD_ELEMENT_SIZE_Y},
    {295, K::Int, VX_HUD_ELEMENT_SIZE_Z},
    {299, K::Int, VX_HUD_ELEMENT_TEXTURE_OFFSET_X},
    {300, K::Int, VX_HUD_ELEMENT_TEXTURE_OFFSET_Y},
};

constexpr FieldRule kHudClick[] = {
    {283, K::Int, VX_HUD_ELEMENT_ID},      {284, K::Int, VX_HUD_ELEMENT_SESSION},
    {296, K::Int, VX_HUD_ELEMENT_CLICK_X}, {297, K::Int, VX_HUD_ELEMENT_CLICK_Y},
    {298, K::Int, VX_HUD_ELEMENT_CLICK_Z},
};

constexpr FieldRule kHudElement[] = {
    {283, K::Int, VX_HUD_ELEMENT_ID},
    {284, K::Int, VX_HUD_ELEMENT_SESSION},
};

constexpr FieldRule kHudClear[] = {{284, K::Int, VX_HUD_ELEMENT_SESSION}};

constexpr FieldRule kLaserBeam[] = {
    {331, K::Int, VX_LASER_BEAM_SOURCE_TYPE},     {332, K::Int, VX_LASER_BEAM_SOURCE_ID},
    {333, K::Int, VX_LASER_BEAM_SOURCE_X},        {334, K::Int, VX_LASER_BEAM_SOURCE_Y},
    {335, K::Int, VX_LASER_BEAM_SOURCE_Z},        {336, K::Int, VX_LASER_BEAM_TARGET_TYPE},
    {337, K::Int, VX_LASER_BEAM_TARGET_ID},       {338, K::Int, VX_LASER_BEAM_TARGET_X},
    {339, K::Int, VX_LASER_BEAM_TARGET_Y},        {340, K::Int, VX_LASER_BEAM_TARGET_Z},
    {341, K::Int, VX_LASER_BEAM_STYLE},           {342, K::Int, VX_LASER_BEAM_COLOR},
    {343, K::LongText, VX_LASER_BEAM_DEFINITION},
};

constexpr FieldRule kPurchase[] = {
    {379, K::Int, VX_PURCHASE_KIND},
    {380, K::Int, VX_PURCHASE_TYPE},
    {381, K::Int, VX_PURCHASE_COSTS},
};

constexpr FieldRule kDialog[] = {
    {382, K::Int, VX_DLG_ORIGINATOR_SESSION},
    {383, K::Int, VX_DLG_RECIPIENT_SESSION},
    {384, K::Int, VX_DLG_REFERENCE},
    {385, K::Int, VX_DLG_OPTION},
    {386, K::Text, VX_DLG_TITLE},
    {387, K::Text, VX_DLG_TEXT},
};

constexpr FieldRule kDialogAnswer[] = {
    {388, K::Int, VX_DLG_ANSWER_ORIGINATOR_SESSION},
    {389, K::Int, VX_DLG_ANSWER_RECIPIENT_SESSION},
    {390, K::Int, VX_DLG_ANSWER_REFERENCE},
    {391, K::Int, VX_DLG_ANSWER_OPTION},
    {392, K::Text, VX_DLG_ANSWER_TEXT},
};

// ---- licences ----

constexpr FieldRule kLicense[] = {
    {88, K::Text, VX_LICENSE_NAME},
    {90, K::Text, VX_LICENSE_PASSWORD, ON_SUCCESS},
    {83, K::Text, VX_LICENSE_EMAIL, ON_SUCCESS},
    {81, K::LongText, VX_LICENSE_COMMENT, ON_SUCCESS},
    {82, K::Int, VX_LICENSE_CREATION_TIME, ON_SUCCESS},
    {84, K::Int, VX_LICENSE_EXPIRATION_TIME, ON_SUCCESS},
    {87, K::Int, VX_LICENSE_LAST_START, ON_SUCCESS},
    {398, K::Int, VX_LICENSE_LAST_STOP, ON_SUCCESS},
    {86, K::Int, VX_LICENSE_LAST_ADDRESS, ON_SUCCESS},
    {397, K::Int, VX_LICENSE_LAST_PORT, ON_SUCCESS},
    {85, K::Int, VX_LICENSE_HIDDEN, ON_SUCCESS},
    {92, K::Int, VX_LICENSE_ALLOW_TOURISTS, ON_SUCCESS},
    {93, K::Int, VX_LICENSE_USERS, ON_SUCCESS},
    {91, K::Int, VX_LICENSE_RANGE, ON_SUCCESS},
    {263, K::Int, VX_LICENSE_VOIP, ON_SUCCESS},
    {264, K::Int, VX_LICENSE_PLUGINS, ON_SUCCESS},
    {372, K::Int, VX_LICENSE_SHOP, ON_SUCCESS},
    {378, K::Int, VX_LICENSE_OWNER, ON_SUCCESS},
};

constexpr FieldRule kLicenseName[] = {{88, K::Text, VX_LICENSE_NAME}};

// ---- ejections ----

constexpr FieldRule kUniverseEjectionInfo[] = {
    {216, K::Int, VX_EJECTION_ADDRESS},
    {219, K::Text, VX_EJECTION_COMMENT, ON_SUCCESS},
    {217, K::Int, VX_EJECTION_CREATION_TIME, ON_SUCCESS},
    {218, K::Int, VX_EJECTION_EXPIRATION_TIME, ON_SUCCESS},
};

constexpr FieldRule kUniverseEjectionResult[] = {{216, K::Int, VX_EJECTION_ADDRESS}};

constexpr FieldRule kWorldEjectionInfo[] = {
    {215, K::Int, VX_EJECTION_TYPE},
    {216, K::Int, VX_EJECTION_ADDRESS},
    {219, K::Text, VX_EJECTION_COMMENT, ON_SUCCESS},
    {217, K::Int, VX_EJECTION_CREATION_TIME, ON_SUCCESS},
    {218, K::Int, VX_EJECTION_EXPIRATION_TIME, ON_SUCCESS},
};

constexpr FieldRule kWorldEjectionResult[] = {
    {215, K::Int, VX_EJECTION_TYPE},
    {216, K::Int, VX_EJECTION_ADDRESS},
};

// ---- shop ----

constexpr FieldRule kShopItem[] = {
    {351, K::Int, VX_SHOPITEM_ID},
    {352, K::Int, VX_SHOPITEM_CREATION, ON_SUCCESS},
    {353, K::Int, VX_SHOPITEM_EXPIRATION, ON_SUCCESS},
    {354, K::Int, VX_SHOPITEM_PRICE, ON_SUCCESS},
    {355, K::Int, VX_SHOPITEM_TYPE, ON_SUCCESS},
    {371, K::Int, VX_SHOPITEM_CHANGED, ON_SUCCESS},
    {356, K::Text, VX_SHOPITEM_CATEGORY, ON_SUCCESS},
    {357, K::Text, VX_SHOPITEM_DESCRIPTION, ON_SUCCESS},
    {358, K::Text, VX_SHOPITEM_OBJECT, ON_SUCCESS},
    {.field = 360,
     .kind = K::Data,
     .attribute = VX_SHOPITEM_DEFINITION,
     .flags = ON_SUCCESS,
     .limit = DEFINITION_LIMIT},
};

constexpr FieldRule kShopItemChanged[] = {
    {351, K::Int, VX_SHOPITEM_ID},
    {371, K::Int, VX_SHOPITEM_CHANGED},
};

constexpr FieldRule kShopItemResult[] = {
    {351, K::Int, VX_SHOPITEM_ID},
    {352, K::Int, VX_SHOPITEM_CREATION, ON_SUCCESS},
    {353, K::Int, VX_SHOPITEM_EXPIRATION, ON_SUCCESS},
    {354, K::Int, VX_SHOPITEM_PRICE, ON_SUCCESS},
    {355, K::Int, VX_SHOPITEM_TYPE, ON_SUCCESS},
    {371, K::Int, VX_SHOPITEM_CHANGED, ON_SUCCESS},
    {356, K::Text, VX_SHOPITEM_CATEGORY, ON_SUCCESS},
    {357, K::Text, VX_SHOPITEM_DESCRIPTION, ON_SUCCESS},
    {358, K::Text, VX_SHOPITEM_OBJECT, ON_SUCCESS},
};

constexpr FieldRule kShopItemEntry[] = {
    {351, K::Int, VX_SHOPITEM_ID},           {355, K::Int, VX_SHOPITEM_TYPE},
    {354, K::Int, VX_SHOPITEM_PRICE},        {352, K::Int, VX_SHOPITEM_CREATION},
    {353, K::Int, VX_SHOPITEM_EXPIRATION},   {356, K::Text, VX_SHOPITEM_CATEGORY},
    {357, K::Text, VX_SHOPITEM_DESCRIPTION}, {358, K::Text, VX_SHOPITEM_OBJECT},
};

constexpr FieldRule kShopTotalCitizen[] = {{362, K::Int, VX_SHOPTRANS_CITIZEN}};

// A list entry: the transaction, then where the list goes on.
constexpr auto kShopTransactionEntry = [] {
    std::array<FieldRule, std::size(SHOP_TRANSACTION_FIELDS) + 2> rules{};
    std::copy(std::begin(SHOP_TRANSACTION_FIELDS), std::end(SHOP_TRANSACTION_FIELDS),
              rules.begin());
    rules[rules.size() - 2] = {369, K::Int, VX_SHOPTRANS_ITERATOR};
    rules[rules.size() - 1] = {370, K::Int, VX_SHOPTRANS_MORE};
    return rules;
}();

// ---- custom avatars ----

constexpr FieldRule kCav[] = {
    {233, K::Int, VX_CAV_CITIZEN},
    {235, K::Int, VX_CAV_SESSION},
};

constexpr FieldRule kCavDefinition[] = {
    {233, K::Int, VX_CAV_CITIZEN},
    {235, K::Int, VX_CAV_SESSION},
    {.field = 234, .kind = K::Data, .attribute = VX_CAV_DEFINITION, .limit = DEFINITION_LIMIT},
};

// ---- transfer ----

constexpr FieldRule kXferOffer[] = {
    {318, K::Int, VX_XFER_DATA_ID},
    {310, K::Int, VX_XFER_TYPE},
    {311, K::Int, VX_XFER_FROM_SESSION},
    {312, K::LongText, VX_XFER_FROM_NAME},
    {313, K::Int, VX_XFER_TO_SESSION},
    {327, K::Int, VX_XFER_EXPIRATION},
    {315, K::LongText, VX_XFER_TO_WORLD_NAME},
    {316, K::LongText, VX_XFER_TO_ZONE_NAME},
    {317, K::LongText, VX_XFER_TO_TAG_NAME},
    {325, K::LongText, VX_XFER_SHOW_NAME},
    {330, K::Int, VX_XFER_SHOW_SEQUENCE},
    {326, K::LongText, VX_XFER_OPTIONS},
    {319, K::LongText, VX_XFER_DATA_FILE_NAME},
    {320, K::Int, VX_XFER_DATA_LEN_TOTAL},
    {350, K::Int, VX_XFER_OWNER},
};

constexpr FieldRule kXferAnswer[] = {
    {318, K::Int, VX_XFER_DATA_ID},      {310, K::Int, VX_XFER_TYPE},
    {311, K::Int, VX_XFER_FROM_SESSION}, {313, K::Int, VX_XFER_TO_SESSION},
    {350, K::Int, VX_XFER_OWNER},        {324, K::Int, VX_XFER_RC},
};

constexpr FieldRule kXferProgress[] = {
    {318, K::Int, VX_XFER_DATA_ID},   {310, K::Int, VX_XFER_TYPE},
    {323, K::Int, VX_XFER_DATA_MORE}, {321, K::Int, VX_XFER_DATA_LEN_OFFSET},
    {324, K::Int, VX_XFER_RC},
};

constexpr FieldRule kXferData[] = {
    {318, K::Int, VX_XFER_DATA_ID},         {310, K::Int, VX_XFER_TYPE},
    {311, K::Int, VX_XFER_FROM_SESSION},    {323, K::Int, VX_XFER_DATA_MORE},
    {321, K::Int, VX_XFER_DATA_LEN_OFFSET}, {324, K::Int, VX_XFER_RC},
    {322, K::Data, VX_XFER_DATA},           {17, K::Data, VX_XFER_DATA2},
    {18, K::Data, VX_XFER_DATA3},           {19, K::Data, VX_XFER_DATA4},
    {20, K::Data, VX_XFER_DATA5},
};

constexpr FieldRule kXferEnded[] = {
    {318, K::Int, VX_XFER_DATA_ID},
    {310, K::Int, VX_XFER_TYPE},
    {311, K::Int, VX_XFER_FROM_SESSION},
};

// The result code (field 324) goes to the callback by hand.
constexpr FieldRule kXferShowResult[] = {
    {325, K::Text, VX_XFER_SHOW_NAME},     {330, K::Int, VX_XFER_SHOW_SEQUENCE},
    {315, K::Text, VX_XFER_TO_WORLD_NAME}, {316, K::Text, VX_XFER_TO_ZONE_NAME},
    {317, K::Text, VX_XFER_TO_TAG_NAME},   {318, K::Int, VX_XFER_DATA_ID},
    {310, K::Int, VX_XFER_TYPE},           {311, K::Int, VX_XFER_FROM_SESSION},
    {313, K::Int, VX_XFER_TO_SESSION},
};

constexpr FieldRule kXferShowData[] = {
    {318, K::Int, VX_XFER_DATA_ID},
    {310, K::Int, VX_XFER_TYPE},
    {323, K::Int, VX_XFER_DATA_MORE},
    {324, K::Int, VX_XFER_RC},
    {313, K::Int, VX_XFER_TO_SESSION},
    {350, K::Int, VX_XFER_OWNER},
    {326, K::Text, VX_XFER_OPTIONS},
    {325, K::Text, VX_XFER_SHOW_NAME},
    {330, K::Int, VX_XFER_SHOW_SEQUENCE},
    {319, K::Text, VX_XFER_DATA_FILE_NAME},
    {.field = 322, .kind = K::Data, .attribute = VX_XFER_DATA, .limit = DEFINITION_LIMIT},
};

// ---- the rows ----

constexpr ReasonUse STORED = ReasonUse::Stored;
constexpr Fire EVENT = Fire::Event;
constexpr Fire CALLBACK = Fire::Callback;

// A reply that only stores its reason for its callback, which keeps it.
constexpr HandlerRow WorldResult(uint16_t type, const char* name, int32_t callback) {
    return {.connection = W,
            .type = type,
            .name = name,
            .reason = STORED,
            .fire = CALLBACK,
            .id = callback,
            .after = A::Kept};
}

constexpr HandlerRow kRows[] = {
    // Objects, cells and entities.
    {.connection = W,
     .type = 17,
     .name = "OnCellBegin",
     .fields = kCellBegin,
     .fire = EVENT,
     .id = WC_EV_CELL_STARTED,
     .step = &StoreCellBegin,
     .finish = &DownloadCell},
    {.connection = W, .type = 18, .name = "OnCellEnd", .fire = EVENT, .id = WC_EV_CELL_ENDED},
    {.connection = W,
     .type = 19,
     .name = "OnCellIterator",
     .reason = STORED,
     .fields = kCellIterator,
     .fire = CALLBACK,
     .id = WC_CB_CELL_ITERATOR,
     .after = A::Kept},
    {.connection = W,
     .type = 20,
     .name = "OnCellObject",
     .fire = EVENT,
     .id = WC_EV_CELL_OBJECT,
     .step = &ReadObjectDescription,
     .finish = &ResetObjectType},
    {.connection = W,
     .type = 49,
     .name = "OnObjectAdd",
     .fields = kObjectAdd,
     .fire = EVENT,
     .id = WC_EV_OBJECT_ADDED,
     .step = &ReadObjectDescription,
     .finish = &ResetObjectType},
    {.connection = W,
     .type = 51,
     .name = "OnObjectNotice51",
     .fields = kObjectNotice,
     .fire = EVENT,
     .id = WC_EV_OBJECT_NOTICE_51,
     .step = &ReadObjectNotice,
     .finish = &ResetObjectType},
    {.connection = W,
     .type = 52,
     .name = "OnObjectDelete",
     .fields = kObjectDelete,
     .fire = EVENT,
     .id = WC_EV_OBJECT_REMOVED},
    WorldResult(53, "OnWorldResult53", WC_CB_WORLD_53),
    {.connection = W,
     .type = 55,
     .name = "OnObjectResult",
     .reason = STORED,
     .fields = kObjectResult,
     .fire = CALLBACK,
     .id = WC_CB_OBJECT_RESULT,
     .after = A::Kept},
    {.connection = W,
     .type = 56,
     .name = "OnObjectNotice56",
     .fields = kObjectNotice56,
     .fire = EVENT,
     .id = WC_EV_OBJECT_NOTICE_56},
    {.connection = W, .type = 59, .name = "OnQueryIncomplete", .step = &MarkQueryIncomplete},
    {.connection = W, .type = 60, .name = "OnQueryComplete", .step = &MarkQueryComplete},
    WorldResult(61, "OnWorldResult61", WC_CB_WORLD_61),
    {.connection = W,
     .type = 120,
     .name = "OnWorldObject120",
     .fields = kObjectNotice,
     .fire = EVENT,
     .id = WC_EV_OBJECT_NOTICE_120,
     .step = &ReadObjectNotice,
     .finish = &ResetObjectType},
    {.connection = W,
     .type = 170,
     .name = "OnObjectQueryResult",
     .reason = STORED,
     .fire = CALLBACK,
     .id = WC_CB_WORLD_170,
     .after = A::Kept,
     .step = &ReadObjectDescription},
    {.connection = W,
     .type = 144,
     .name = "OnEntityAdd",
     .fields = kEntityAdd,
     .fire = EVENT,
     .id = WC_EV_ENTITY_ADDED,
     .step = &ReadObjectDescription,
     .finish = &ResetObjectType},
    {.connection = W,
     .type = 146,
     .name = "OnEntityChange",
     .fields = kEntityChange,
     .fire = EVENT,
     .id = WC_EV_ENTITY_CHANGED},
    {.connection = W,
     .type = 145,
     .name = "OnEntityDelete",
     .fields = kEntity,
     .fire = EVENT,
     .id = WC_EV_ENTITY_REMOVED},
    {.connection = W,
     .type = 151,
     .name = "OnEntityObject",
     .fields = kEntity,
     .fire = EVENT,
     .id = WC_EV_ENTITY_OBJECT,
     .step = &ReadObjectDescription,
     .finish = &ResetObjectType},
    {.connection = W,
     .type = 148,
     .name = "OnEntityAvatarOn",
     .fields = kEntityAvatar,
     .fire = EVENT,
     .id = WC_EV_ENTITY_AVATAR_ON},
    {.connection = W,
     .type = 150,
     .name = "OnEntityAvatarMoved",
     .fields = kEntityAvatar,
     .fire = EVENT,
     .id = WC_EV_ENTITY_AVATAR_MOVED},
    {.connection = W,
     .type = 149,
     .name = "OnEntityAvatarOff",
     .fields = kEntityAvatarOff,
     .fire = EVENT,
     .id = WC_EV_ENTITY_AVATAR_OFF},

    // Terrain.
    {.connection = W,
     .type = 80,
     .name = "OnTerrainBegin",
     .fields = kTerrainPage,
     .fire = EVENT,
     .id = WC_EV_TERRAIN_BEGIN},
    {.connection = W,
     .type = 81,
     .name = "OnTerrainChanged",
     .fields = kTerrainPage,
     .fire = EVENT,
     .id = WC_EV_TERRAIN_CHANGED},
    {.connection = W,
     .type = 82,
     .name = "OnTerrainData",
     .fields = kTerrainNode,
     .step = &DecodeTerrainNode},
    WorldResult(83, "OnWorldResult83", WC_CB_WORLD_83),
    {.connection = W,
     .type = 84,
     .name = "OnTerrainEnd",
     .fields = kTerrainEnd,
     .fire = EVENT,
     .id = WC_EV_TERRAIN_END},
    WorldResult(85, "OnWorldResult85", WC_CB_WORLD_85),
    {.connection = W,
     .type = 86,
     .name = "OnTerrainNextResult",
     .reason = STORED,
     .fields = kTerrainNextResult,
     .fire = CALLBACK,
     .id = WC_CB_TERRAIN_RESULT,
     .after = A::Kept},
    WorldResult(88, "OnWorldResult88", WC_CB_WORLD_88),

    // World interaction.
    {.connection = W,
     .type = 79,
     .name = "OnTeleport",
     .fields = kTeleport,
     .fire = EVENT,
     .id = WC_EV_TELEPORTED},
    {.connection = W,
     .type = 89,
     .name = "OnToolbarClick",
     .fields = kToolbarClick,
     .fire = EVENT,
     .id = WC_EV_TOOLBAR_CLICKED},
    {.connection = W,
     .type = 90,
     .name = "OnUrl",
     .fields = kUrl,
     .fire = EVENT,
     .id = WC_EV_URL_SENT},
    {.connection = W,
     .type = 91,
     .name = "OnUrlClick",
     .fields = kUrlClick,
     .fire = EVENT,
     .id = WC_EV_URL_CLICKED},
    {.connection = W,
     .type = 164,
     .name = "OnHudCreate",
     .fields = kHudCreate,
     .fire = EVENT,
     .id = WC_EV_HUD_ELEMENT},
    {.connection = W,
     .type = 165,
     .name = "OnHudClick",
     .fields = kHudClick,
     .fire = EVENT,
     .id = WC_EV_HUD_CLICKED},
    {.connection = W,
     .type = 166,
     .name = "OnHudDestroy",
     .fields = kHudElement,
     .fire = EVENT,
     .id = WC_EV_HUD_ELEMENT_REMOVED},
    {.connection = W,
     .type = 167,
     .name = "OnHudClear",
     .fields = kHudClear,
     .fire = EVENT,
     .id = WC_EV_HUD_ELEMENTS_CLEARED},
    {.connection = W,
     .type = 168,
     .name = "OnHudResult",
     .reason = STORED,
     .fields = kHudElement,
     .fire = CALLBACK,
     .id = WC_CB_HUD_RESULT,
     .after = A::Taken},
    {.connection = W,
     .type = 183,
     .name = "OnLaserBeam",
     .fields = kLaserBeam,
     .fire = EVENT,
     .id = WC_EV_LASER_BEAM},
    {.connection = W,
     .type = 212,
     .name = "OnWorldPurchase",
     .fields = kPurchase,
     .fire = EVENT,
     .id = WC_EV_WORLD_PURCHASE},
    {.connection = U,
     .type = 214,
     .name = "OnUniversePurchase",
     .reason = STORED,
     .fields = kPurchase,
     .fire = CALLBACK,
     .id = WC_CB_PURCHASE_RESULT,
     .after = A::Cleared},
    {.connection = W,
     .type = 217,
     .name = "OnDialog",
     .fields = kDialog,
     .fire = EVENT,
     .id = WC_EV_DIALOG},
    {.connection = W,
     .type = 218,
     .name = "OnDialogAnswer",
     .fields = kDialogAnswer,
     .fire = EVENT,
     .id = WC_EV_DIALOG_ANSWER},

    // Licences.
    {.connection = U,
     .type = 40,
     .name = "OnWorldLicense",
     .reason = STORED,
     .fields = kLicense,
     .fire = CALLBACK,
     .id = WC_CB_LICENSE_RECORD,
     .after = A::Kept,
     .step = &NormaliseShowRights,
     .gate = &IsAdministrator},
    {.connection = U,
     .type = 46,
     .name = "OnWorldLicenseName",
     .reason = STORED,
     .fields = kLicenseName,
     .fire = CALLBACK,
     .id = WC_CB_LICENSE_RESULT,
     .after = A::Kept,
     .gate = &IsAdministrator},

    // Ejections.
    {.connection = U,
     .type = 112,
     .name = "OnUniverseEjectionInfo",
     .reason = STORED,
     .fields = kUniverseEjectionInfo,
     .fire = CALLBACK,
     .id = WC_CB_UNIVERSE_EJECTION_RECORD,
     .after = A::Taken},
    {.connection = U,
     .type = 118,
     .name = "OnUniverseEjectionResult",
     .reason = STORED,
     .fields = kUniverseEjectionResult,
     .fire = CALLBACK,
     .id = WC_CB_UNIVERSE_EJECTION_RESULT,
     .after = A::Taken},
    {.connection = W,
     .type = 112,
     .name = "OnWorldEjectionInfo",
     .reason = STORED,
     .fields = kWorldEjectionInfo,
     .fire = CALLBACK,
     .id = WC_CB_WORLD_EJECTION_RECORD,
     .after = A::Taken},
    {.connection = W,
     .type = 118,
     .name = "OnWorldEjectionResult",
     .reason = STORED,
     .fields = kWorldEjectionResult,
     .fire = CALLBACK,
     .id = WC_CB_WORLD_EJECTION_RESULT,
     .after = A::Taken},

    // Shop.
    {.connection = U,
     .type = 194,
     .name = "OnShopItem",
     .reason = STORED,
     .fields = kShopItem,
     .fire = CALLBACK,
     .id = WC_CB_SHOP_ITEM,
     .after = A::Kept},
    {.connection = U,
     .type = 201,
     .name = "OnShopItemChanged",
     .reason = STORED,
     .fields = kShopItemChanged,
     .fire = CALLBACK,
     .id = WC_CB_SHOP_ITEM_CHANGED,
     .after = A::Kept,
     .gate = &IsAdministrator},
    {.connection = U,
     .type = 202,
     .name = "OnShopItemResult202",
     .reason = STORED,
     .fields = kShopItemResult,
     .fire = CALLBACK,
     .id = WC_CB_SHOP_ITEM_RESULT,
     .after = A::Kept,
     .step = &ClearShopDefinition},
    {.connection = U,
     .type = 216,
     .name = "OnShopItemResult216",
     .fields = kShopItemEntry,
     .fire = CALLBACK,
     .id = WC_CB_SHOP_ITEM_ENTRY,
     .after = A::Cleared,
     .step = &ClearShopDefinition,
     .gate = &AdministratorWithItemEntry},
    {.connection = U,
     .type = 203,
     .name = "OnShopTransactionTotal",
     .reason = STORED,
     .fields = kShopTotalCitizen,
     .after = A::Cleared,
     .finish = &SettleShopTotal,
     .gate = &HasOwnNumber},
    {.connection = U,
     .type = 207,
     .name = "OnShopTransaction207",
     .reason = STORED,
     .fields = SHOP_TRANSACTION_FIELDS,
     .fire = CALLBACK,
     .id = WC_CB_SHOP_TRANSACTION_RESULT,
     .after = A::Cleared,
     .gate = &IsAdministrator},
    {.connection = U,
     .type = 208,
     .name = "OnShopTransactionList",
     .fields = kShopTransactionEntry,
     .fire = CALLBACK,
     .id = WC_CB_SHOP_TRANSACTION_ENTRY,
     .after = A::Cleared,
     .gate = &MayListTransactions},
    {.connection = U,
     .type = 210,
     .name = "OnShopTransaction210",
     .reason = STORED,
     .after = A::Cleared,
     .finish = &SettleShopTransaction,
     .gate = &HasOwnNumber},

    // Custom avatars.
    {.connection = U,
     .type = 126,
     .name = "OnUniverseCavNotice126",
     .fields = kCav,
     .fire = EVENT,
     .id = WC_EV_UNIVERSE_CAV_126},
    {.connection = U,
     .type = 127,
     .name = "OnUniverseCavNotice127",
     .fields = kCav,
     .fire = EVENT,
     .id = WC_EV_UNIVERSE_CAV_127},
    {.connection = U,
     .type = 128,
     .name = "OnUniverseCavDefinition",
     .reason = STORED,
     .fields = kCavDefinition,
     .fire = CALLBACK,
     .id = WC_CB_UNIVERSE_CAV,
     .after = A::Taken,
     .step = &ClearCavDefinitionOnFailure},
    {.connection = U,
     .type = 131,
     .name = "OnUniverseCavResult131",
     .reason = STORED,
     .fields = kCav,
     .fire = CALLBACK,
     .id = WC_CB_UNIVERSE_CAV_RESULT,
     .after = A::Taken},
    {.connection = U,
     .type = 192,
     .name = "OnUniverseCavData",
     .reason = STORED,
     .fields = kCav,
     .after = A::Cleared,
     .step = &GatherCavData},
    {.connection = W,
     .type = 127,
     .name = "OnWorldCavNotice127",
     .fields = kCav,
     .fire = EVENT,
     .id = WC_EV_WORLD_CAV_127},
    {.connection = W,
     .type = 128,
     .name = "OnWorldCavDefinition",
     .reason = STORED,
     .fields = kCavDefinition,
     .fire = CALLBACK,
     .id = WC_CB_WORLD_CAV,
     .after = A::Cleared,
     .step = &ClearCavDefinitionOnFailure},
    {.connection = W,
     .type = 131,
     .name = "OnWorldCavResult131",
     .reason = STORED,
     .fields = kCav,
     .fire = CALLBACK,
     .id = WC_CB_WORLD_CAV_RESULT,
     .after = A::Kept},

    // Transfer server.
    {.connection = X,
     .type = 176,
     .name = "OnXferOffer",
     .fields = kXferOffer,
     .fire = EVENT,
     .id = WC_EV_XFER_OFFER},
    {.connection = X,
     .type = 177,
     .name = "OnXferNotice177",
     .fields = kXferAnswer,
     .fire = EVENT,
     .id = WC_EV_XFER_ANSWER},
    {.connection = X,
     .type = 178,
     .name = "OnXferNotice178",
     .fields = kXferProgress,
     .fire = EVENT,
     .id = WC_EV_XFER_PROGRESS},
    {.connection = X,
     .type = 179,
     .name = "OnXferData",
     .fields = kXferData,
     .fire = EVENT,
     .id = WC_EV_XFER_DATA},
    {.connection = X,
     .type = 180,
     .name = "OnXferNotice180",
     .fields = kXferEnded,
     .fire = EVENT,
     .id = WC_EV_XFER_ENDED},
    {.connection = X,
     .type = 182,
     .name = "OnXferShowResult",
     .fields = kXferShowResult,
     .step = &ReportShowResult},
    {.connection = X,
     .type = 188,
     .name = "OnXferNotice188",
     .fields = kXferShowData,
     .fire = EVENT,
     .id = WC_EV_XFER_SHOW_DATA},
};

}  // namespace

std::span<const HandlerRow> ContentHandlerRows() {
    return kRows;
}
