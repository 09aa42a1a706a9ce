#pragma once
// The 628 numbered, typed values of a client instance: what the servers last reported and what
// the application set. Handlers store received values here and fire an event whose handler reads
// them back. Texts are UTF-8 inside.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "world/client/ReasonCodes.h"

enum AttributeType : int32_t {
    ATTR_INT = 0,          // signed 32-bit integer
    ATTR_STRING = 1,       // UTF-8 text of at most kStringLimit bytes
    ATTR_LONG_STRING = 2,  // UTF-8 text of at most kLongStringLimit bytes
    ATTR_BOOL = 3,         // 32-bit integer holding 0 or 1
    ATTR_FLOAT = 4,        // 32-bit float
    ATTR_DATA = 5,         // byte block under kDataLimit bytes
    ATTR_LONG_DATA = 6,    // byte block of at most kLongDataLimit bytes
};

// Attribute ids: an id is the attribute's position in the list.
enum AttributeId : int32_t {
#define ATTRIBUTE(id, name, type, readOnly) name = id,
#include "world/client/Attributes.inc"
#undef ATTRIBUTE
};

constexpr int32_t kAttributeCount = 628;
static_assert(VX_WORLD_VOIPCAST_FPS == kAttributeCount - 1, "the attribute list is incomplete");

// Length limits in bytes, without the terminator of a text.
constexpr size_t kStringLimit = 768;
constexpr size_t kLongStringLimit = 3003;
constexpr size_t kDataLimit = 256;  // exclusive
constexpr size_t kLongDataLimit = 65000;

// Decimal text to int32 with atoi's rules (leading white space and a sign accepted, parsing stops
// at the first non-digit, no text gives 0), except that a value beyond the int32 range saturates
// at its limit instead of wrapping.
int32_t TextToInt32(const char* text);

struct AttributeInfo {
    int32_t type = 0;
    int32_t readOnly = 0;
    std::string name;
};

struct AttributeSlot {
    int32_t intValue = 0;
    float floatValue = 0.0f;
    std::unique_ptr<char[]> text;     // terminated; null while unset
    std::unique_ptr<uint8_t[]> data;  // null when absent
    uint32_t length = 0;              // of data
};

class AttributeTable {
public:
    AttributeTable();
    AttributeTable(const AttributeTable&) = delete;
    AttributeTable& operator=(const AttributeTable&) = delete;

    // Ids outside 0..627 (negative ones included) are out of range everywhere.

    // Type code; -1 when out of range.
    int32_t Type(int32_t id) const;
    // Read-only flag (a rule for the API only); true when out of range.
    bool IsReadOnly(int32_t id) const;
    // Descriptive name; the empty text when out of range.
    const char* Name(int32_t id) const;

    // ATTR_INT or ATTR_BOOL value; 0 otherwise.
    int32_t Int(int32_t id) const;
    // ATTR_FLOAT value; 0.0 otherwise.
    float Float(int32_t id) const;
    // Text of ATTR_STRING or ATTR_LONG_STRING ("" while unset or out of range); null for any other
    // type. Valid until the attribute is next set.
    const char* String(int32_t id) const;
    // Block of ATTR_DATA or ATTR_LONG_DATA, its length written to *length; null with *length
    // untouched for other types, out of range or without length. Valid until next set.
    const uint8_t* Data(int32_t id, uint32_t* length) const;

    // Setters return 0, RC_INVALID_INDEX, RC_WRONG_TYPE or RC_TOO_LONG and ignore the read-only
    // flag. A refused set changes nothing.
    int32_t SetInt(int32_t id, int32_t value);
    int32_t SetFloat(int32_t id, float value);
    // A null text stores the empty text.
    int32_t SetString(int32_t id, const char* text);
    // Length 0 or no bytes clears the block.
    int32_t SetData(int32_t id, const void* bytes, size_t length);
    // From the text form in which servers send attribute values; RC_INVALID_INDEX or 0. A text
    // over a text type's limit is ignored; data attributes do not change.
    int32_t SetFromText(int32_t id, const char* text);

    // Adds the next descriptor while the table is built; false once all 628 exist.
    bool Append(int32_t type, int32_t readOnly, const char* name);

private:
    bool InRange(int32_t id) const { return static_cast<uint32_t>(id) < kAttributeCount; }
    void StoreText(int32_t id, const char* text, size_t length);

    std::array<AttributeInfo, kAttributeCount> infos_;
    int32_t count_ = 0;
    std::unique_ptr<AttributeSlot[]> slots_;
};
