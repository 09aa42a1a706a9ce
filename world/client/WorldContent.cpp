// The hand-written parts of the world-content and administrative handlers.
#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "world/client/AttributeTable.h"
#include "world/client/CellLoop.h"
#include "world/client/ContentSteps.h"
#include "world/client/ObjectFields.h"
#include "world/client/Terrain.h"

namespace {

constexpr uint16_t FIELD_SHOPTRANS_CITIZEN = 362;
constexpr uint16_t FIELD_LICENSE_SHOW_RIGHTS = 328;
// The rights list that normalises a licence's show rights.
constexpr int32_t SHOW_RIGHTS_LIST = -1;

// The world connection as the cell download loop pumps it.
class WorldCellLink final : public CellLoopLink {
public:
    explicit WorldCellLink(ClientInstance& instance) : m_instance(instance) {}

    int Step() override {
        // Closed, the world socket gone or its stream broken: no cell end can come any more.
        const WorldConnection& world = m_instance.m_world;
        if (m_instance.IsClosed() || ClientInstance::Raw(world) != SOCK_CONNECTED || world.broken())
            return -1;
        return m_instance.m_world.Process(platform::WallSeconds());
    }
    int Buffered() const override { return m_instance.m_world.RecvBufLen(); }
    int32_t LastType() const override { return m_instance.m_world.m_lastType; }

private:
    ClientInstance& m_instance;
};

bool Administrator(const UniverseConnection& u) {
    return u.m_citizenNumber == 1 || u.m_privilegeNumber == 1;
}

// The transaction names the session's own citizen, or the session is the administrator's.
bool OwnOrAdministrator(const ClientInstance& instance, const ProtocolMessage& message) {
    const UniverseConnection& u = instance.m_universe;
    return FieldInt(message, FIELD_SHOPTRANS_CITIZEN) == u.m_citizenNumber || Administrator(u);
}

constexpr FieldRule kShopTotal = {368, FieldKind::Int, VX_SHOPTRANS_TOTAL};

constexpr FieldRule kShowRights = {FIELD_LICENSE_SHOW_RIGHTS, FieldKind::Text,
                                   VX_LICENSE_XFER_SHOW_RIGHTS};

}  // namespace

void ClientInstance::ReadObjectFields(const ProtocolMessage& message) {
    ::ReadObjectFields(m_attributes, message, m_cellX, m_cellZ, platform::WallSeconds());
}

// ---- objects and cells ----

void StoreCellBegin(ClientInstance& instance, const ProtocolMessage& message) {
    instance.m_cellX = CellLow16(FieldInt(message, FIELD_CELL_X));
    instance.m_cellZ = CellLow16(FieldInt(message, FIELD_CELL_Z));
    instance.m_attributes.SetInt(VX_CELL_X, instance.m_cellX);
    instance.m_attributes.SetInt(VX_CELL_Z, instance.m_cellZ);
}

void DownloadCell(ClientInstance& instance, const ProtocolMessage&, bool) {
    WorldCellLink link(instance);
    instance.m_cellLoop.Run(link);
}

void ReadObjectDescription(ClientInstance& instance, const ProtocolMessage& message) {
    instance.ReadObjectFields(message);
}

void ReadObjectNotice(ClientInstance& instance, const ProtocolMessage& message) {
    instance.ReadObjectFields(message);
    AttributeTable& a = instance.m_attributes;
    a.SetInt(VX_CELL_X, CellOfCoordinate(a.Int(VX_OBJECT_X)));
    a.SetInt(VX_CELL_Z, CellOfCoordinate(a.Int(VX_OBJECT_Z)));
}

void ResetObjectType(ClientInstance& instance, const ProtocolMessage&, bool) {
    instance.m_attributes.SetInt(VX_OBJECT_TYPE, 0);
}

void MarkQueryIncomplete(ClientInstance& instance, const ProtocolMessage&) {
    instance.m_attributes.SetInt(VX_QUERY_COMPLETE, 0);
    instance.FireCallback(WC_CB_QUERY_RESULT, 0);
}

void MarkQueryComplete(ClientInstance& instance, const ProtocolMessage&) {
    instance.m_attributes.SetInt(VX_QUERY_COMPLETE, 1);
    instance.FireCallback(WC_CB_QUERY_RESULT, 0);
}

// ---- terrain ----

void DecodeTerrainNode(ClientInstance& instance, const ProtocolMessage& message) {
    if (StoreTerrainNode(instance.m_attributes, message)) instance.FireEvent(WC_EV_TERRAIN_NODE);
}

// ---- licences, shop and custom avatars ----

bool IsAdministrator(const ClientInstance& instance, const ProtocolMessage&) {
    return Administrator(instance.m_universe);
}

bool HasOwnNumber(const ClientInstance& instance, const ProtocolMessage&) {
    return instance.m_universe.m_citizenNumber != 0;
}

bool AdministratorWithItemEntry(const ClientInstance& instance, const ProtocolMessage&) {
    return Administrator(instance.m_universe) &&
           instance.GetCallback(WC_CB_SHOP_ITEM_ENTRY) != nullptr;
}

bool MayListTransactions(const ClientInstance& instance, const ProtocolMessage& message) {
    const UniverseConnection& u = instance.m_universe;
    if (u.m_privilegeNumber == 1) return true;
    return u.m_citizenNumber != 0 &&
           (FieldInt(message, FIELD_SHOPTRANS_CITIZEN) == u.m_citizenNumber ||
            u.m_citizenNumber == 1);
}

void NormaliseShowRights(ClientInstance& instance, const ProtocolMessage& message) {
    if (MessageReason(message) != 0) return;
    AttributeTable& a = instance.m_attributes;
    StoreField(a, message, kShowRights);
    instance.m_rights.Parse(SHOW_RIGHTS_LIST, a.String(VX_LICENSE_XFER_SHOW_RIGHTS));
    const char* normal = instance.m_rights.Format(SHOW_RIGHTS_LIST);
    StoreServerText(a, VX_LICENSE_XFER_SHOW_RIGHTS, normal, strlen(normal), RightsTable::kTextLimit,
                    true);
}

void ClearShopDefinition(ClientInstance& instance, const ProtocolMessage&) {
    instance.m_attributes.SetData(VX_SHOPITEM_DEFINITION, nullptr, 0);
}

void SettleShopTotal(ClientInstance& instance, const ProtocolMessage& message, bool) {
    OwnedConnection& u = instance.m_universe;
    if (OwnOrAdministrator(instance, message)) {
        StoreField(instance.m_attributes, message, kShopTotal);
        instance.FireCallback(WC_CB_SHOP_TOTAL, u.m_lastReason);
    }
    u.m_lastReason = 0;
}

void SettleShopTransaction(ClientInstance& instance, const ProtocolMessage& message, bool) {
    OwnedConnection& u = instance.m_universe;
    if (OwnOrAdministrator(instance, message)) {
        for (const FieldRule& rule : SHOP_TRANSACTION_FIELDS)
            StoreField(instance.m_attributes, message, rule);
        instance.FireCallback(WC_CB_SHOP_TRANSACTION, u.m_lastReason);
    }
    u.m_lastReason = 0;
}

void ClearCavDefinitionOnFailure(ClientInstance& instance, const ProtocolMessage& message) {
    if (MessageReason(message) != 0) instance.m_attributes.SetData(VX_CAV_DEFINITION, nullptr, 0);
}

void GatherCavData(ClientInstance& instance, const ProtocolMessage& message) {
    OwnedConnection& u = instance.m_universe;
    const int32_t replyReason = u.m_lastReason;
    u.m_lastReason = 0;
    auto& buffer = instance.m_replyBuffer;
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    instance.m_replyLength = 0;

    int32_t reported = replyReason;
    if (replyReason == 0) {
        size_t used = 0;
        for (uint32_t id = 1; id <= UINT16_MAX; ++id) {
            const MessageField* field =
                message.FindField(static_cast<uint16_t>(id), FIELD_TYPE_DATA);
            if (!field) break;
            const size_t length = std::min<size_t>(field->Length(), REPLY_BUFFER_SIZE);
            if (used + length > REPLY_BUFFER_SIZE) {
                // The reply does not fit: none of it is kept, and the callback is told so.
                std::fill(buffer.begin(), buffer.end(), uint8_t{0});
                used = 0;
                u.m_lastReason = RC_REPLY_TOO_LARGE;
                reported = RC_REPLY_TOO_LARGE;
                break;
            }
            if (length && field->Value()) memcpy(buffer.data() + used, field->Value(), length);
            used += length;
        }
        instance.m_replyLength = static_cast<int32_t>(used);
    }
    instance.FireCallback(WC_CB_UNIVERSE_CAV_DATA, reported);
}

// ---- transfer ----

void ReportShowResult(ClientInstance& instance, const ProtocolMessage& message) {
    const int32_t rc = FieldInt(message, 324);
    instance.m_attributes.SetInt(VX_XFER_RC, rc);
    instance.FireCallback(WC_CB_XFER_SHOW_RESULT, rc);
    instance.m_attributes.SetInt(VX_XFER_RC, 0);
}
