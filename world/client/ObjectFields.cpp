#include "world/client/ObjectFields.h"

#include <cstring>

#include "world/client/AttributeTable.h"
#include "world/client/HandlerTable.h"
#include "world/transport/ProtocolMessage.h"

int32_t ObjectCoordinate(int32_t offset, int32_t cell) {
    return static_cast<int32_t>(static_cast<uint32_t>(offset) +
                                static_cast<uint32_t>(cell) * static_cast<uint32_t>(CELL_UNITS));
}

int16_t CellOfCoordinate(int32_t coordinate) {
    // Floor division on 64 bits: the quotient of INT32_MIN fits, and no rounding of a float
    // can move a large coordinate into the neighbouring cell.
    const int64_t c = coordinate;
    const int64_t cell = c >= 0 ? c / CELL_UNITS : -((-c + CELL_UNITS - 1) / CELL_UNITS);
    return CellLow16(static_cast<int32_t>(cell));
}

int16_t CellLow16(int32_t cell) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(cell) & 0xFFFF));
}

int32_t ObjectKind(const ProtocolMessage& message) {
    const auto kind = static_cast<uint32_t>(FieldInt(message, FIELD_OBJECT_KIND));
    return kind > static_cast<uint32_t>(OBJECT_KIND_LAST) ? OBJECT_KIND_PLAIN
                                                          : static_cast<int32_t>(kind);
}

namespace {

using K = FieldKind;

constexpr FieldRule kObjectRules[] = {
    {225, K::Int, VX_OBJECT_ID},      {109, K::Int, VX_OBJECT_NUMBER},
    {106, K::Int, VX_OBJECT_OWNER},   {116, K::Int, VX_OBJECT_Y},
    {117, K::Int, VX_OBJECT_YAW},     {114, K::Int, VX_OBJECT_TILT},
    {113, K::Int, VX_OBJECT_ROLL},    {222, K::Int, VX_OBJECT_SYNC},
    {108, K::Text, VX_OBJECT_MODEL},  {107, K::Text, VX_OBJECT_DESCRIPTION},
    {104, K::Text, VX_OBJECT_ACTION},
};

constexpr FieldRule kObjectData = {.field = FIELD_OBJECT_DATA,
                                   .kind = K::Data,
                                   .attribute = VX_OBJECT_DATA,
                                   .limit = OBJECT_DATA_LIMIT};

bool KeepsAction(int32_t kind, const char* action) {
    return (kind == 3 || kind == 4 || kind == 5) && action && strstr(action, "link");
}

}  // namespace

void ReadObjectFields(AttributeTable& table, const ProtocolMessage& message, int16_t currentCellX,
                      int16_t currentCellZ, int64_t nowSeconds) {
    const int32_t cellX = FieldInt(message, FIELD_CELL_X, currentCellX);
    const int32_t cellZ = FieldInt(message, FIELD_CELL_Z, currentCellZ);
    table.SetInt(VX_OBJECT_X, ObjectCoordinate(FieldInt(message, FIELD_OBJECT_OFFSET_X), cellX));
    table.SetInt(VX_OBJECT_Z, ObjectCoordinate(FieldInt(message, FIELD_OBJECT_OFFSET_Z), cellZ));

    for (const FieldRule& rule : kObjectRules)
        StoreField(table, message, rule);
    table.SetInt(VX_OBJECT_BUILD_TIMESTAMP,
                 FieldInt(message, FIELD_OBJECT_BUILD_TIMESTAMP, static_cast<int32_t>(nowSeconds)));

    const int32_t kind = ObjectKind(message);
    table.SetInt(VX_OBJECT_TYPE, kind);
    if (kind <= OBJECT_KIND_PLAIN) {
        table.SetData(VX_OBJECT_DATA, nullptr, 0);
    } else {
        StoreField(table, message, kObjectData);
        uint32_t length = 0;
        if (!table.Data(VX_OBJECT_DATA, &length) || length == 0)
            table.SetInt(VX_OBJECT_TYPE, OBJECT_KIND_PLAIN);
    }
    if (!KeepsAction(kind, table.String(VX_OBJECT_ACTION))) table.SetString(VX_OBJECT_ACTION, "");
}
