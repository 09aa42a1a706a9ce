// The handler rows of the session families: universe attributes and citizen replies, world
// attributes, avatars, chat and console, contacts, telegrams, and the world and user lists.
#include "world/client/AttributeTable.h"
#include "world/client/HandlerSteps.h"

namespace {

using K = FieldKind;
using A = ReasonAfterCallback;
constexpr int32_t U = CONNECTION_UNIVERSE;
constexpr int32_t W = CONNECTION_WORLD;

// ---- universe attributes and citizen replies ----

constexpr uint8_t ON_SUCCESS = FIELD_ONLY_ON_SUCCESS;

constexpr FieldRule kCitizenInfo[] = {
    {59, K::Int, VX_CITIZEN_NUMBER},
    {58, K::Text, VX_CITIZEN_NAME},
    {64, K::Text, VX_CITIZEN_URL, ON_SUCCESS},
    {60, K::Text, VX_CITIZEN_PASSWORD, ON_SUCCESS},
    {375, K::Text, VX_CITIZEN_SEC_PASSWORD, ON_SUCCESS},
    {53, K::Text, VX_CITIZEN_EMAIL, ON_SUCCESS},
    {52, K::LongText, VX_CITIZEN_COMMENT, ON_SUCCESS},
    {61, K::Text, VX_CITIZEN_PRIVILEGE_PASSWORD, ON_SUCCESS},
    {56, K::Int, VX_CITIZEN_IMMIGRATION_TIME, ON_SUCCESS},
    {55, K::Int, VX_CITIZEN_EXPIRATION_TIME, ON_SUCCESS},
    {373, K::Int, VX_CITIZEN_PWD_EXP, ON_SUCCESS},
    {57, K::Int, VX_CITIZEN_LAST_LOGIN, ON_SUCCESS},
    {63, K::Int, VX_CITIZEN_TOTAL_TIME, ON_SUCCESS},
    {26, K::Int, VX_CITIZEN_LAST_ADDRESS, ON_SUCCESS},
    {51, K::Int, VX_CITIZEN_BOT_LIMIT, ON_SUCCESS},
    {50, K::Byte, VX_CITIZEN_BETA, ON_SUCCESS},
    {54, K::Byte, VX_CITIZEN_ENABLED, ON_SUCCESS},
    {302, K::Byte, VX_CITIZEN_TRIAL, ON_SUCCESS},
    {301, K::Int, VX_CITIZEN_PRIVACY, ON_SUCCESS},
    {226, K::Byte, VX_CITIZEN_PAV_ENABLED, ON_SUCCESS},
    {227, K::Byte, VX_CITIZEN_CAV_ENABLED, ON_SUCCESS},
    {232, K::Int, VX_CITIZEN_ONLINE_STATE, ON_SUCCESS},
    {231, K::Int, VX_CITIZEN_SESSION, ON_SUCCESS},
    {396, K::Text, VX_CITIZEN_HASH, ON_SUCCESS},
};

constexpr FieldRule kCitizenNumber[] = {{59, K::Int, VX_CITIZEN_NUMBER}};

constexpr FieldRule kRegisterResult[] = {{278, K::Text, VX_REGISTER_RESULT}};

constexpr FieldRule kCitizenTitle[] = {
    {59, K::Int, VX_CITIZEN_TITLE_NUMBER},
    {393, K::Int, VX_CITIZEN_TITLE_STARS},
};

// ---- world attributes ----

constexpr FieldRule kWorldAttributes[] = {{61441, K::Int, VX_ATTRIB_SENDER_SESSION}};

// ---- avatars ----

// The avatar record that several avatar messages share.
#define AVATAR_RECORD                                                                          \
    {29, K::Text, VX_AVATAR_NAME}, {32, K::Int, VX_AVATAR_SESSION}, {36, K::Int, VX_AVATAR_X}, \
        {37, K::Int, VX_AVATAR_Y}, {39, K::Int, VX_AVATAR_Z}, {38, K::Int, VX_AVATAR_YAW},     \
        {30, K::Int, VX_AVATAR_PITCH}, {34, K::Int, VX_AVATAR_TYPE},                           \
        {28, K::Int, VX_AVATAR_GESTURE}, {349, K::Int, VX_AVATAR_ZONE}, {                      \
        33, K::Int, VX_AVATAR_STATE                                                            \
    }

constexpr FieldRule kAvatarAddress[] = {
    {32, K::Int, VX_AVATAR_SESSION},
    {26, K::Int, VX_AVATAR_ADDRESS},
};

constexpr FieldRule kAvatarAdd[] = {
    AVATAR_RECORD,
    {35, K::Int, VX_AVATAR_VERSION},
    {27, K::Int, VX_AVATAR_CITIZEN},
    {31, K::Int, VX_AVATAR_PRIVILEGE},
    {1, K::Text, VX_PLUGIN_STRING},
};

// The lock is a byte here and an integer in the location result.
constexpr FieldRule kAvatarChange[] = {
    AVATAR_RECORD,
    {210, K::Int, VX_AVATAR_FLAGS},
    {209, K::Byte, VX_AVATAR_LOCK},
    {1, K::Text, VX_PLUGIN_STRING},
};

constexpr FieldRule kAvatarClick[] = {
    {32, K::Int, VX_AVATAR_SESSION},
    {66, K::Int, VX_CLICKED_SESSION},
    {29, K::Text, VX_AVATAR_NAME},
    {65, K::Text, VX_CLICKED_NAME},
};

constexpr FieldRule kAvatarDelete[] = {
    {29, K::Text, VX_AVATAR_NAME},
    {32, K::Int, VX_AVATAR_SESSION},
};

constexpr FieldRule kAvatarCitizen[] = {
    {27, K::Int, VX_AVATAR_CITIZEN},
    {32, K::Int, VX_AVATAR_SESSION},
};

constexpr FieldRule kWorldInstance[] = {
    {27, K::Int, VX_AVATAR_CITIZEN},
    {279, K::Int, VX_AVATAR_WORLD_INSTANCE},
};

constexpr FieldRule kAvatarLocation[] = {
    AVATAR_RECORD,
    {209, K::Int, VX_AVATAR_LOCK},
    {35, K::Int, VX_AVATAR_VERSION},
    {27, K::Int, VX_AVATAR_CITIZEN},
    {31, K::Int, VX_AVATAR_PRIVILEGE},
    {1, K::Text, VX_PLUGIN_STRING},
};

#undef AVATAR_RECORD

// ---- chat and console ----

// A line without a channel was said in the room.
constexpr FieldRule kChat[] = {
    {102, K::Text, VX_CHAT_MESSAGE},
    {29, K::Text, VX_AVATAR_NAME},
    {32, K::Int, VX_CHAT_SESSION},
    {27, K::Int, VX_CHAT_CITIZEN},
    {103, K::Int, VX_CHAT_TYPE},
    {.field = 376, .kind = K::Int, .attribute = VX_CHAT_CHANNEL, .missing = 1},
};

constexpr FieldRule kConsole[] = {
    {102, K::Text, VX_CONSOLE_MESSAGE}, {73, K::Int, VX_CONSOLE_RED},
    {71, K::Int, VX_CONSOLE_GREEN},     {69, K::Int, VX_CONSOLE_BLUE},
    {70, K::Int, VX_CONSOLE_BOLD},      {72, K::Int, VX_CONSOLE_ITALICS},
};

// ---- contacts ----

constexpr FieldRule kContact[] = {
    {75, K::Text, VX_CONTACT_NAME},   {79, K::Text, VX_CONTACT_WORLD},
    {78, K::Int, VX_CONTACT_STATE},   {76, K::Int, VX_CONTACT_NUMBER},
    {77, K::Int, VX_CONTACT_OPTIONS}, {399, K::Int, VX_CONTACT_LAST_SEEN},
};

// ---- telegrams ----

// Telegram texts keep their first bytes: a contact request begins with two control bytes.
constexpr uint8_t RAW = FIELD_RAW_TEXT;

constexpr FieldRule kTelegram[] = {
    {141, K::LongText, VX_TELEGRAM_FROM}, {142, K::LongText, VX_TELEGRAM_TEXT, RAW},
    {144, K::Int, VX_TELEGRAM_SENT},      {143, K::Byte, VX_TELEGRAM_MORE},
    {402, K::Int, VX_TELEGRAM_STATUS},    {242, K::Int, VX_TELEGRAM_FROM_NUMBER},
    {243, K::Int, VX_TELEGRAM_TO_NUMBER},
};

constexpr FieldRule kTelegramSendResult[] = {
    {144, K::Int, VX_TELEGRAM_SENT},
    {242, K::Int, VX_TELEGRAM_FROM_NUMBER},
    {243, K::Int, VX_TELEGRAM_TO_NUMBER},
};

constexpr FieldRule kJournalRange[] = {
    {400, K::Int, VX_TELEGRAM_JOURNAL_START},
    {401, K::Int, VX_TELEGRAM_JOURNAL_END},
};

constexpr FieldRule kJournalEntry[] = {
    {141, K::LongText, VX_TELEGRAM_FROM},   {142, K::LongText, VX_TELEGRAM_TEXT, RAW},
    {144, K::Int, VX_TELEGRAM_SENT},        {402, K::Int, VX_TELEGRAM_STATUS},
    {242, K::Int, VX_TELEGRAM_FROM_NUMBER}, {243, K::Int, VX_TELEGRAM_TO_NUMBER},
};

constexpr FieldRule kTelegramStatus[] = {
    {144, K::Int, VX_TELEGRAM_SENT},
    {242, K::Int, VX_TELEGRAM_FROM_NUMBER},
    {402, K::Int, VX_TELEGRAM_STATUS},
};

// ---- world list and user list ----

constexpr FieldRule kWorldListEntry[] = {
    {194, K::Text, VX_WORLDLIST_NAME},   {195, K::Byte, VX_WORLDLIST_RATING},
    {197, K::Byte, VX_WORLDLIST_STATUS}, {198, K::Int, VX_WORLDLIST_USERS},
    {229, K::Int, VX_WORLDLIST_BOTS},
};

constexpr FieldRule kWorldListResult[] = {{193, K::Byte, VX_WORLDLIST_MORE}};

constexpr FieldRule kUserListEntry[] = {
    {182, K::Text, VX_USERLIST_NAME},   {186, K::Text, VX_USERLIST_WORLD},
    {178, K::Text, VX_USERLIST_EMAIL},  {185, K::Byte, VX_USERLIST_STATE},
    {177, K::Int, VX_USERLIST_CITIZEN}, {183, K::Int, VX_USERLIST_PRIVILEGE},
    {176, K::Int, VX_USERLIST_ADDRESS}, {180, K::Int, VX_USERLIST_ID},
};

constexpr FieldRule kUserListResult[] = {{181, K::Byte, VX_USERLIST_MORE}};

// ---- the rows ----

constexpr ReasonUse STORED = ReasonUse::Stored;
constexpr ReasonUse PASSED = ReasonUse::Passed;
constexpr Fire EVENT = Fire::Event;
constexpr Fire CALLBACK = Fire::Callback;

constexpr HandlerRow kRows[] = {
    // Universe attributes and citizen replies.
    {.connection = U,
     .type = 6,
     .name = "OnUniverseAttributes",
     .fire = EVENT,
     .id = WC_EV_UNIVERSE_ATTRIBUTES,
     .step = &StoreUniverseAttributes},
    {.connection = U,
     .type = 22,
     .name = "OnCitizenInfo",
     .reason = STORED,
     .fields = kCitizenInfo,
     .fire = CALLBACK,
     .id = WC_CB_CITIZEN_RECORD,
     .after = A::Kept},
    {.connection = U,
     .type = 29,
     .name = "OnCitizenNumberReply",
     .reason = STORED,
     .fields = kCitizenNumber,
     .fire = CALLBACK,
     .id = WC_CB_CITIZEN_RESULT,
     .after = A::Kept,
     .step = &SettleCitizenNumberReason,
     .finish = &DropWorldForOwnCitizen},
    {.connection = U,
     .type = 156,
     .name = "OnUniverseResult156",
     .reason = STORED,
     .fire = CALLBACK,
     .id = WC_CB_ACCOUNT_RESULT,
     .after = A::Kept},
    {.connection = U,
     .type = 158,
     .name = "OnRegisterResult",
     .reason = STORED,
     .fields = kRegisterResult,
     .fire = CALLBACK,
     .id = WC_CB_REGISTER_RESULT,
     .after = A::Kept},
    {.connection = U, .type = 215, .name = "OnCitizenRightTypes", .step = &StoreCitizenRightTypes},
    {.connection = U,
     .type = 220,
     .name = "OnCitizenTitle",
     .reason = ReasonUse::StoredThenRestored,
     .fields = kCitizenTitle,
     .fire = CALLBACK,
     .id = WC_CB_CITIZEN_TITLE},

    // World attributes and capabilities.
    {.connection = W,
     .type = 6,
     .name = "OnWorldAttributes",
     .fields = kWorldAttributes,
     .step = &StoreWorldAttributes},
    {.connection = W,
     .type = 8,
     .name = "OnWorldResult8",
     .reason = STORED,
     .fire = CALLBACK,
     .id = WC_CB_WORLD_8,
     .after = A::Kept},
    {.connection = W,
     .type = 16,
     .name = "OnWorldCapabilities",
     .fire = EVENT,
     .id = WC_EV_WORLD_ATTRIBUTES,
     .step = &StoreWorldCapabilities,
     .when = &WorldEntered},

    // Avatars.
    {.connection = W,
     .type = 5,
     .name = "OnAvatarAddressResult",
     .reason = STORED,
     .fields = kAvatarAddress,
     .fire = CALLBACK,
     .id = WC_CB_AVATAR_ADDRESS,
     .after = A::Taken},
    {.connection = W,
     .type = 9,
     .name = "OnAvatarAdd",
     .fields = kAvatarAdd,
     .fire = EVENT,
     .id = WC_EV_AVATAR_APPEARED},
    {.connection = W,
     .type = 10,
     .name = "OnAvatarChange",
     .fields = kAvatarChange,
     .fire = EVENT,
     .id = WC_EV_AVATAR_CHANGED},
    {.connection = W,
     .type = 11,
     .name = "OnAvatarClick",
     .fields = kAvatarClick,
     .fire = EVENT,
     .id = WC_EV_AVATAR_CLICKED},
    {.connection = W,
     .type = 12,
     .name = "OnAvatarDelete",
     .fields = kAvatarDelete,
     .fire = EVENT,
     .id = WC_EV_AVATAR_LEFT},
    {.connection = W,
     .type = 159,
     .name = "OnAvatarCitizenNotice",
     .fields = kAvatarCitizen,
     .fire = EVENT,
     .id = WC_EV_AVATAR_CITIZEN},
    {.connection = W,
     .type = 160,
     .name = "OnWorldInstanceResult",
     .reason = STORED,
     .fields = kWorldInstance,
     .fire = CALLBACK,
     .id = WC_CB_AVATAR_WORLD_INSTANCE,
     .after = A::Taken},
    {.connection = W,
     .type = 161,
     .name = "OnWorldInstanceResult",
     .reason = STORED,
     .fields = kWorldInstance,
     .fire = CALLBACK,
     .id = WC_CB_AVATAR_WORLD_INSTANCE,
     .after = A::Taken},
    {.connection = W,
     .type = 169,
     .name = "OnAvatarLocationResult",
     .reason = STORED,
     .fields = kAvatarLocation,
     .fire = CALLBACK,
     .id = WC_CB_AVATAR_RECORD,
     .after = A::Taken},

    // Chat and console.
    {.connection = W,
     .type = 48,
     .name = "OnWorldChat",
     .fields = kChat,
     .fire = EVENT,
     .id = WC_EV_CHAT_RECEIVED,
     .when = &WorldChatShown},
    {.connection = U,
     .type = 48,
     .name = "OnUniverseChat",
     .fields = kChat,
     .fire = EVENT,
     .id = WC_EV_CHAT_RECEIVED,
     .when = &UniverseChatShown},
    {.connection = W,
     .type = 30,
     .name = "OnConsoleMessage",
     .fields = kConsole,
     .fire = EVENT,
     .id = WC_EV_CONSOLE_MESSAGE},

    // Contacts.
    {.connection = U,
     .type = 31,
     .name = "OnContactAddResult",
     .reason = STORED,
     .fire = CALLBACK,
     .id = WC_CB_CONTACT_ADD_RESULT,
     .after = A::Kept},
    {.connection = U,
     .type = 34,
     .name = "OnContact",
     .fields = kContact,
     .fire = EVENT,
     .id = WC_EV_CONTACT_STATE,
     .step = &StoreContactMore},

    // Telegrams.
    {.connection = U,
     .type = 75,
     .name = "OnTelegram",
     .fields = kTelegram,
     .fire = EVENT,
     .id = WC_EV_TELEGRAM_RECEIVED,
     .finish = &NextTelegramWhenMore},
    {.connection = U, .type = 77, .name = "OnTelegramNotify", .finish = &NextTelegramOnNotice},
    {.connection = U,
     .type = 78,
     .name = "OnTelegramSendResult",
     .reason = PASSED,
     .fields = kTelegramSendResult,
     .fire = CALLBACK,
     .id = WC_CB_TELEGRAM_SEND_RESULT},
    {.connection = U,
     .type = 221,
     .name = "OnTelegramJournalRange",
     .fields = kJournalRange,
     .fire = EVENT,
     .id = WC_EV_TELEGRAM_JOURNAL_RANGE,
     .finish = &JournalRangeUnhandled},
    {.connection = U,
     .type = 222,
     .name = "OnTelegramJournalEntry",
     .fields = kJournalEntry,
     .fire = EVENT,
     .id = WC_EV_TELEGRAM_JOURNAL_ENTRY},
    {.connection = U,
     .type = 223,
     .name = "OnTelegramStatusResult",
     .reason = PASSED,
     .fields = kTelegramStatus,
     .fire = CALLBACK,
     .id = WC_CB_TELEGRAM_STATUS},

    // World list and user list.
    {.connection = U,
     .type = 96,
     .name = "OnWorldListEntry",
     .fields = kWorldListEntry,
     .fire = EVENT,
     .id = WC_EV_WORLD_LIST_ENTRY},
    {.connection = U,
     .type = 97,
     .name = "OnWorldListResult",
     .reason = STORED,
     .fields = kWorldListResult,
     .fire = CALLBACK,
     .id = WC_CB_WORLD_LIST_RESULT,
     .after = A::Kept,
     .step = &StoreWorldListIterator},
    {.connection = U,
     .type = 92,
     .name = "OnUserListEntry",
     .fields = kUserListEntry,
     .fire = EVENT,
     .id = WC_EV_USER_LIST_ENTRY},
    {.connection = U,
     .type = 93,
     .name = "OnUserListResult",
     .reason = STORED,
     .fields = kUserListResult,
     .fire = CALLBACK,
     .id = WC_CB_USER_LIST_RESULT,
     .after = A::Kept,
     .step = &StoreUserListIterator},
};

}  // namespace

std::span<const HandlerRow> SessionHandlerRows() {
    return kRows;
}
