#include "world/client/MessageDispatcher.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "world/client/AttributeTable.h"
#include "world/client/HandlerTable.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/ProtocolMessage.h"

namespace {

constexpr uint16_t FIELD_REASON = 121;
// Texts are cut to this many bytes unless a message says long text.
constexpr size_t TEXT_LIMIT = 767;
constexpr size_t LONG_TEXT_LIMIT = 3002;

int32_t IntField(const ProtocolMessage& message, uint16_t id) {
    int32_t value = 0;
    message.GetInt(id, &value);
    return value;
}

// Byte fields are signed 8-bit values.
int32_t ByteField(const ProtocolMessage& message, uint16_t id) {
    uint8_t value = 0;
    message.GetByte(id, &value);
    return static_cast<int8_t>(value);
}

int32_t Reason(const ProtocolMessage& message) {
    return IntField(message, FIELD_REASON);
}

// A text field (the empty text when absent) cut to `limit` bytes and to what the attribute
// holds, so a long text never leaves the previous value in place.
void StoreText(AttributeTable& table, int32_t attribute, const ProtocolMessage& message,
               uint16_t id, size_t limit = TEXT_LIMIT) {
    char text[LONG_TEXT_LIMIT + 1];
    const size_t capacity =
        table.Type(attribute) == ATTR_LONG_STRING ? kLongStringLimit : kStringLimit;
    limit = std::min({limit, capacity, LONG_TEXT_LIMIT});
    if (!message.GetString(id, text, limit + 1)) text[0] = '\0';
    table.SetString(attribute, text);
}

void HandleHeartbeat(ClientInstance&, const ProtocolMessage&) {}

// Voice data (message 94): the first data part, when there is one, goes to VX_VOIP_DATA.
void StoreVoipData(ClientInstance& instance, const ProtocolMessage& message) {
    instance.m_attributes.SetData(VX_VOIP_DATA, nullptr, 0);
    const MessageField* part = message.FindField(16, FIELD_TYPE_DATA);
    if (!part || part->Length() < 1 || !part->Value()) return;
    instance.m_attributes.SetData(VX_VOIP_DATA, part->Value(),
                                  std::min<size_t>(part->Length(), kLongDataLimit));
    instance.FireEvent(WC_EV_VOIP_DATA);
}

// On the world connection voice data is ignored while a voice relay is configured.
void HandleWorldVoipData(ClientInstance& instance, const ProtocolMessage& message) {
    if (instance.m_voipcastAddress != 0 && instance.m_voipcastPort != 0) return;
    StoreVoipData(instance, message);
}

void HandleVoipcastVoipData(ClientInstance& instance, const ProtocolMessage& message) {
    StoreVoipData(instance, message);
}

void HandleSound(ClientInstance& instance, const ProtocolMessage& message) {
    StoreText(instance.m_attributes, VX_SOUND_NAME, message, 202);
    instance.FireEvent(WC_EV_SOUND);
}

void HandleCamera(ClientInstance& instance, const ProtocolMessage& message) {
    AttributeTable& a = instance.m_attributes;
    a.SetInt(VX_CAMERA_LOCATION_TYPE, ByteField(message, 203));
    a.SetInt(VX_CAMERA_LOCATION_SESSION, IntField(message, 205));
    StoreText(a, VX_CAMERA_LOCATION_OBJECT, message, 204);
    a.SetInt(VX_CAMERA_TARGET_TYPE, ByteField(message, 206));
    a.SetInt(VX_CAMERA_TARGET_SESSION, IntField(message, 208));
    StoreText(a, VX_CAMERA_TARGET_OBJECT, message, 207);
    instance.FireEvent(WC_EV_CAMERA);
}

void HandleWorldResult111(ClientInstance& instance, const ProtocolMessage& message) {
    instance.m_world.m_lastReason = Reason(message);
    instance.FireCallback(WC_CB_WORLD_111, instance.m_world.m_lastReason);
}

// The world server ends the session (message 119).
void HandleWorldDisconnect(ClientInstance& instance, const ProtocolMessage& message) {
    const int32_t reason = IntField(message, 221);
    instance.m_attributes.SetInt(VX_DISCONNECT_REASON, reason);
    if (reason == 0) return;
    if (instance.m_world.m_sessionAccepted) {
        const int32_t current = instance.m_world.m_lastReason;
        instance.ExitWorld(current != 466 && current != 467);
    }
    instance.m_world.m_lastReason = reason;
    instance.m_attributes.SetInt(VX_DISCONNECT_REASON, reason);
    instance.FireEvent(WC_EV_WORLD_DISCONNECTED);
}

void HandleBotgram(ClientInstance& instance, const ProtocolMessage& message) {
    AttributeTable& a = instance.m_attributes;
    StoreText(a, VX_BOTGRAM_TEXT, message, 42, LONG_TEXT_LIMIT);
    StoreText(a, VX_BOTGRAM_FROM_NAME, message, 41, LONG_TEXT_LIMIT);
    a.SetInt(VX_BOTGRAM_TYPE, IntField(message, 44));
    a.SetInt(VX_BOTGRAM_FROM, IntField(message, 40));
    instance.FireEvent(WC_EV_BOTGRAM);
}

// A universe reply that only carries a reason for its callback.
template <int32_t Callback>
void HandleUniverseReason(ClientInstance& instance, const ProtocolMessage& message) {
    instance.m_universe.m_lastReason = Reason(message);
    instance.FireCallback(Callback, instance.m_universe.m_lastReason);
}
constexpr MessageHandler HandleBotgramResult = &HandleUniverseReason<WC_CB_BOTGRAM_RESULT>;
constexpr MessageHandler HandleUniverseResult106 = &HandleUniverseReason<WC_CB_UNIVERSE_106>;
constexpr MessageHandler HandlePasswordResetResult =
    &HandleUniverseReason<WC_CB_PASSWORD_RESET_RESULT>;

void HandleJoinRequest(ClientInstance& instance, const ProtocolMessage& message) {
    instance.m_attributes.SetInt(VX_JOIN_CITIZEN, IntField(message, 59));
    StoreText(instance.m_attributes, VX_JOIN_NAME, message, 58);
    instance.FireEvent(WC_EV_JOIN_REQUEST);
}

void HandleJoinReply(ClientInstance& instance, const ProtocolMessage& message) {
    AttributeTable& a = instance.m_attributes;
    instance.m_universe.m_lastReason = Reason(message);
    a.SetInt(VX_JOIN_CITIZEN, IntField(message, 59));
    a.SetInt(VX_JOIN_X, IntField(message, 36));
    a.SetInt(VX_JOIN_Y, IntField(message, 37));
    a.SetInt(VX_JOIN_Z, IntField(message, 39));
    a.SetInt(VX_JOIN_YAW, IntField(message, 38));
    StoreText(a, VX_JOIN_WORLD, message, 88);
    instance.FireCallback(WC_CB_JOIN_RESULT, instance.m_universe.m_lastReason);
}

void HandleFileOffer(ClientInstance& instance, const ProtocolMessage& message) {
    AttributeTable& a = instance.m_attributes;
    StoreText(a, VX_FILE_SENDER_NAME, message, 58);
    a.SetInt(VX_FILE_SENDER, IntField(message, 59));
    a.SetInt(VX_FILE_ADDRESS, IntField(message, 140));
    a.SetInt(VX_FILE_PORT, IntField(message, 26));
    a.SetInt(VX_FILE_SESSION, IntField(message, 120));
    instance.FireEvent(WC_EV_FILE_OFFERED);
}

// The rows of each connection, in type order. A null handler is one still to be built.
constexpr MessageRoute kWorldRoutes[] = {
    {5, "OnAvatarAddressResult", &HandleWorldRow},
    {6, "OnWorldAttributes", &HandleWorldRow},
    {8, "OnWorldResult8", &HandleWorldRow},
    {9, "OnAvatarAdd", &HandleWorldRow},
    {10, "OnAvatarChange", &HandleWorldRow},
    {11, "OnAvatarClick", &HandleWorldRow},
    {12, "OnAvatarDelete", &HandleWorldRow},
    {16, "OnWorldCapabilities", &HandleWorldRow},
    {17, "OnCellBegin", &HandleWorldRow},
    {18, "OnCellEnd", &HandleWorldRow},
    {19, "OnCellIterator", &HandleWorldRow},
    {20, "OnCellObject", &HandleWorldRow},
    {30, "OnConsoleMessage", &HandleWorldRow},
    {35, "OnWorldLoginReply", &ClientInstance::OnWorldLoginReply},
    {37, "HandleHeartbeat", &HandleHeartbeat},
    {48, "OnWorldChat", &HandleWorldRow},
    {49, "OnObjectAdd", &HandleWorldRow},
    {51, "OnObjectNotice51", &HandleWorldRow},
    {52, "OnObjectDelete", &HandleWorldRow},
    {53, "OnWorldResult53", &HandleWorldRow},
    {55, "OnObjectResult", &HandleWorldRow},
    {56, "OnObjectNotice56", &HandleWorldRow},
    {59, "OnQueryIncomplete", &HandleWorldRow},
    {60, "OnQueryComplete", &HandleWorldRow},
    {61, "OnWorldResult61", &HandleWorldRow},
    {79, "OnTeleport", &HandleWorldRow},
    {80, "OnTerrainBegin", &HandleWorldRow},
    {81, "OnTerrainChanged", &HandleWorldRow},
    {82, "OnTerrainData", &HandleWorldRow},
    {83, "OnWorldResult83", &HandleWorldRow},
    {84, "OnTerrainEnd", &HandleWorldRow},
    {85, "OnWorldResult85", &HandleWorldRow},
    {86, "OnTerrainNextResult", &HandleWorldRow},
    {88, "OnWorldResult88", &HandleWorldRow},
    {89, "OnToolbarClick", &HandleWorldRow},
    {90, "OnUrl", &HandleWorldRow},
    {91, "OnUrlClick", &HandleWorldRow},
    {94, "HandleWorldVoipData", &HandleWorldVoipData},
    {107, "HandleSound", &HandleSound},
    {109, "HandleCamera", &HandleCamera},
    {110, "OnBotMenu", &ClientInstance::OnBotMenu},
    {111, "HandleWorldResult111", &HandleWorldResult111},
    {112, "OnWorldEjectionInfo", &HandleWorldRow},
    {118, "OnWorldEjectionResult", &HandleWorldRow},
    {119, "HandleWorldDisconnect", &HandleWorldDisconnect},
    {120, "OnWorldObject120", &HandleWorldRow},
    {127, "OnWorldCavNotice127", &HandleWorldRow},
    {128, "OnWorldCavDefinition", &HandleWorldRow},
    {131, "OnWorldCavResult131", &HandleWorldRow},
    {144, "OnEntityAdd", &HandleWorldRow},
    {145, "OnEntityDelete", &HandleWorldRow},
    {146, "OnEntityChange", &HandleWorldRow},
    {148, "OnEntityAvatarOn", &HandleWorldRow},
    {149, "OnEntityAvatarOff", &HandleWorldRow},
    {150, "OnEntityAvatarMoved", &HandleWorldRow},
    {151, "OnEntityObject", &HandleWorldRow},
    {159, "OnAvatarCitizenNotice", &HandleWorldRow},
    {160, "OnWorldInstanceResult", &HandleWorldRow},
    {161, "OnWorldInstanceResult", &HandleWorldRow},
    {164, "OnHudCreate", &HandleWorldRow},
    {165, "OnHudClick", &HandleWorldRow},
    {166, "OnHudDestroy", &HandleWorldRow},
    {167, "OnHudClear", &HandleWorldRow},
    {168, "OnHudResult", &HandleWorldRow},
    {169, "OnAvatarLocationResult", &HandleWorldRow},
    {170, "OnObjectQueryResult", &HandleWorldRow},
    {183, "OnLaserBeam", &HandleWorldRow},
    {212, "OnWorldPurchase", &HandleWorldRow},
    {217, "OnDialog", &HandleWorldRow},
    {218, "OnDialogAnswer", &HandleWorldRow},
};

constexpr MessageRoute kUniverseRoutes[] = {
    {6, "OnUniverseAttributes", &HandleUniverseRow},
    {14, "HandleBotgram", &HandleBotgram},
    {15, "HandleBotgramResult", HandleBotgramResult},
    {22, "OnCitizenInfo", &HandleUniverseRow},
    {29, "OnCitizenNumberReply", &HandleUniverseRow},
    {31, "OnContactAddResult", &HandleUniverseRow},
    {34, "OnContact", &HandleUniverseRow},
    {40, "OnWorldLicense", &HandleUniverseRow},
    {46, "OnWorldLicenseName", &HandleUniverseRow},
    {47, "OnLoginReply", &ClientInstance::OnLoginReply},
    {48, "OnUniverseChat", &HandleUniverseRow},
    {75, "OnTelegram", &HandleUniverseRow},
    {77, "OnTelegramNotify", &HandleUniverseRow},
    {78, "OnTelegramSendResult", &HandleUniverseRow},
    {92, "OnUserListEntry", &HandleUniverseRow},
    {93, "OnUserListResult", &HandleUniverseRow},
    {96, "OnWorldListEntry", &HandleUniverseRow},
    {97, "OnWorldListResult", &HandleUniverseRow},
    {98, "OnWorldAddressReply", &ClientInstance::OnWorldAddressReply},
    {103, "HandleJoinRequest", &HandleJoinRequest},
    {104, "HandleJoinReply", &HandleJoinReply},
    {105, "HandleFileOffer", &HandleFileOffer},
    {106, "HandleUniverseResult106", HandleUniverseResult106},
    {112, "OnUniverseEjectionInfo", &HandleUniverseRow},
    {118, "OnUniverseEjectionResult", &HandleUniverseRow},
    {122, "HandlePasswordResetResult", HandlePasswordResetResult},
    {126, "OnUniverseCavNotice126", &HandleUniverseRow},
    {127, "OnUniverseCavNotice127", &HandleUniverseRow},
    {128, "OnUniverseCavDefinition", &HandleUniverseRow},
    {131, "OnUniverseCavResult131", &HandleUniverseRow},
    {156, "OnUniverseResult156", &HandleUniverseRow},
    {158, "OnRegisterResult", &HandleUniverseRow},
    {171, "OnXferTicket", &ClientInstance::OnXferTicket},
    {184, "OnVoipcastTicket", &ClientInstance::OnVoipcastTicket},
    {192, "OnUniverseCavData", &HandleUniverseRow},
    {194, "OnShopItem", &HandleUniverseRow},
    {201, "OnShopItemChanged", &HandleUniverseRow},
    {202, "OnShopItemResult202", &HandleUniverseRow},
    {203, "OnShopTransactionTotal", &HandleUniverseRow},
    {207, "OnShopTransaction207", &HandleUniverseRow},
    {208, "OnShopTransactionList", &HandleUniverseRow},
    {210, "OnShopTransaction210", &HandleUniverseRow},
    {214, "OnUniversePurchase", &HandleUniverseRow},
    {215, "OnCitizenRightTypes", &HandleUniverseRow},
    {216, "OnShopItemResult216", &HandleUniverseRow},
    {220, "OnCitizenTitle", &HandleUniverseRow},
    {221, "OnTelegramJournalRange", &HandleUniverseRow},
    {222, "OnTelegramJournalEntry", &HandleUniverseRow},
    {223, "OnTelegramStatusResult", &HandleUniverseRow},
};

constexpr MessageRoute kXferRoutes[] = {
    {172, "OnXferLoginReply", &ClientInstance::OnXferLoginReply},
    {175, "OnXferWorldReply", &ClientInstance::OnXferWorldReply},
    {176, "OnXferOffer", &HandleXferRow},
    {177, "OnXferNotice177", &HandleXferRow},
    {178, "OnXferNotice178", &HandleXferRow},
    {179, "OnXferData", &HandleXferRow},
    {180, "OnXferNotice180", &HandleXferRow},
    {182, "OnXferShowResult", &HandleXferRow},
    {188, "OnXferNotice188", &HandleXferRow},
};

constexpr MessageRoute kVoipcastRoutes[] = {
    {94, "HandleVoipcastVoipData", &HandleVoipcastVoipData},
    {185, "OnVoipcastLoginReply", &ClientInstance::OnVoipcastLoginReply},
};

// One connection's table: its range, its rows and a byte index from type to row (0: no row).
struct RouteTable {
    RoutedTypes range;
    std::span<const MessageRoute> routes;
    std::array<uint8_t, 256> index{};
};

constexpr RouteTable MakeTable(RoutedTypes range, std::span<const MessageRoute> routes) {
    RouteTable table{range, routes, {}};
    for (size_t i = 0; i < routes.size(); ++i)
        table.index[routes[i].type] = static_cast<uint8_t>(i + 1);
    return table;
}

// Indexed by connection number; entry 0 routes nothing.
constexpr RouteTable kTables[5] = {
    MakeTable({0, 0}, {}),
    MakeTable({6, 223}, kUniverseRoutes),
    MakeTable({5, 218}, kWorldRoutes),
    MakeTable({172, 188}, kXferRoutes),
    MakeTable({94, 185}, kVoipcastRoutes),
};

const RouteTable& TableOf(int32_t connection) {
    return kTables[connection >= 1 && connection <= 4 ? connection : 0];
}

// The key exchange's handler pair of each connection, by connection number and message type.
using KeyHandler = void (*)(KeyExchangeHost& host, const ProtocolMessage& message);
constexpr KeyHandler kKeyHandlers[5][2] = {
    {nullptr, nullptr},
    {&HandleUniversePublicKey, &HandleUniverseSessionKey},
    {&HandleWorldPublicKey, &HandleWorldSessionKey},
    {&HandleXferPublicKey, &HandleXferSessionKey},
    {&HandleVoipcastPublicKey, &HandleVoipcastSessionKey},
};

// A bot-menu data field as its text, cut to what the attribute holds.
void StoreBotMenuValues(AttributeTable& table, int32_t attribute, const ProtocolMessage& message,
                        uint16_t id) {
    // Built whole in room for the longest possible text, then cut.
    char text[BOTMENU_TEXT_CAPACITY];
    size_t length = 0;
    if (const MessageField* field = message.FindField(id, FIELD_TYPE_DATA); field && field->Value())
        length = FormatBotMenuValues(field->Value(),
                                     std::min<size_t>(field->Length(), BOTMENU_DATA_LIMIT), text,
                                     sizeof text);
    const size_t capacity =
        table.Type(attribute) == ATTR_LONG_STRING ? kLongStringLimit : kStringLimit;
    text[std::min(length, capacity)] = '\0';
    table.SetString(attribute, text);
}

}  // namespace

RoutedTypes RoutedTypesOf(int32_t connection) {
    return TableOf(connection).range;
}

std::span<const MessageRoute> RoutesOf(int32_t connection) {
    return TableOf(connection).routes;
}

const MessageRoute* FindRoute(int32_t connection, uint16_t type) {
    const RouteTable& table = TableOf(connection);
    if (type < table.range.first || type > table.range.last) return nullptr;
    const uint8_t row = table.index[type];
    return row ? &table.routes[row - 1] : nullptr;
}

size_t FormatBotMenuValues(const uint8_t* data, size_t length, char* text, size_t capacity) {
    if (capacity == 0) return 0;
    size_t used = 0;
    for (size_t i = 0; i + 1 < length; i += 2) {
        const unsigned value = data[i] | (data[i + 1] << 8);
        char digits[8];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        const size_t n = static_cast<size_t>(end - digits);
        if (used + n + 1 > capacity - 1) break;
        memcpy(text + used, digits, n);
        used += n;
        text[used++] = ' ';
    }
    text[used] = '\0';
    return used;
}

void ClientInstance::OnBotMenu(ClientInstance& instance, const ProtocolMessage& message) {
    AttributeTable& a = instance.m_attributes;
    StoreText(a, VX_BOTMENU_FROM_NAME, message, 214, LONG_TEXT_LIMIT);
    a.SetInt(VX_BOTMENU_FROM_SESSION, IntField(message, 213));
    StoreBotMenuValues(a, VX_BOTMENU_QUESTION, message, 16);
    StoreBotMenuValues(a, VX_BOTMENU_ANSWER, message, 17);
    instance.FireEvent(WC_EV_BOTMENU);
}

void ClientInstance::DispatchMessage(const ProtocolMessage& message, int32_t connection) {
    if (IsClosed()) return;
    OwnedConnection* c = Connection(connection);
    if (!c) return;
    InstanceFrame frame(*this);
    const uint16_t type = message.Type();

    c->m_lastReceiveTime = NowSeconds();
    if (type != MSG_HEARTBEAT) c->m_lastType = type;
    // Noted now, marked only once the message was accepted and handled: a handler may start a
    // wait of its own, which changes the awaited type.
    const bool awaited = c->m_awaitedType != 0 && type == c->m_awaitedType;

    if (type == MSG_PUBLIC_KEY || type == MSG_SESSION_KEY) {
        kKeyHandlers[connection][type - 1](*this, message);
        // Waiting for the server's key message means waiting until the connection is secured.
        if (awaited && c->IsSecured()) c->m_arrivedType = type;
        return;
    }
    if (type == MSG_RELAY) {
        c->OnRelayAnswer();
        return;
    }
    if (connection == CONNECTION_UNIVERSE && type == MSG_HEARTBEAT) return;
    if (!c->IsSecured()) return;

    const MessageRoute* route = FindRoute(connection, type);
    if (!route || !route->handler) return;
    route->handler(*this, message);
    if (awaited) c->m_arrivedType = type;
}
