#pragma once
// Objects of a world: positions in world units, 1000 units to a cell, and the object
// description that object, cell and entity messages share.
//
// Position arithmetic wraps in unsigned arithmetic: a hostile offset or cell can give a
// nonsense position, never signed overflow.
#include <cstdint>

class AttributeTable;
class ProtocolMessage;

constexpr int32_t CELL_UNITS = 1000;

// Object kinds: 0 and 1 carry no data, 2 to 6 carry a data block.
constexpr int32_t OBJECT_KIND_PLAIN = 1;
constexpr int32_t OBJECT_KIND_LAST = 6;
// The most bytes of an object's data block that are stored.
constexpr uint32_t OBJECT_DATA_LIMIT = 4094;

// Fields of the object description.
constexpr uint16_t FIELD_CELL_X = 48;
constexpr uint16_t FIELD_CELL_Z = 49;
constexpr uint16_t FIELD_OBJECT_OFFSET_X = 115;
constexpr uint16_t FIELD_OBJECT_OFFSET_Z = 118;
constexpr uint16_t FIELD_OBJECT_BUILD_TIMESTAMP = 105;
constexpr uint16_t FIELD_OBJECT_KIND = 223;
constexpr uint16_t FIELD_OBJECT_DATA = 224;

// offset + cell x 1000, wrapping in 32 bits.
int32_t ObjectCoordinate(int32_t offset, int32_t cell);
// The cell of an absolute coordinate: the coordinate divided by 1000 and rounded down, kept to
// its low 16 bits as a signed value.
int16_t CellOfCoordinate(int32_t coordinate);
// The low 16 bits of a cell number as a signed value.
int16_t CellLow16(int32_t cell);
// Field 223 as the object's kind: missing gives 0, anything above 6 (unsigned) gives 1.
int32_t ObjectKind(const ProtocolMessage& message);

// The object description of a message into the VX_OBJECT_* attributes. A message that names
// no cell (fields 48 and 49) places the object in the current cell. A missing build time is
// `nowSeconds`.
void ReadObjectFields(AttributeTable& table, const ProtocolMessage& message, int16_t currentCellX,
                      int16_t currentCellZ, int64_t nowSeconds);
