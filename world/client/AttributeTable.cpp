#include "world/client/AttributeTable.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

struct AttributeRow {
    int32_t type;
    bool readOnly;
    const char* name;
};

constexpr AttributeRow kAttributeRows[] = {
#define ATTRIBUTE(id, name, type, readOnly) {type, readOnly, #name},
#include "world/client/Attributes.inc"
#undef ATTRIBUTE
};
static_assert(std::size(kAttributeRows) == kAttributeCount);

bool IsText(int32_t type) {
    return type == ATTR_STRING || type == ATTR_LONG_STRING;
}
bool IsData(int32_t type) {
    return type == ATTR_DATA || type == ATTR_LONG_DATA;
}

size_t TextLimit(int32_t type) {
    return type == ATTR_LONG_STRING ? kLongStringLimit : kStringLimit;
}

bool IsAtoiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t TextToInt32(const char* text) {
    if (!text) return 0;
    while (IsAtoiSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Accumulate as a negative number so INT32_MIN itself is reachable.
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 - (*text - '0');
        if (value < kMin) value = kMin;  // saturated; keep consuming digits
    }
    if (negative) return static_cast<int32_t>(value);
    return value < -std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                        : static_cast<int32_t>(-value);
}

AttributeTable::AttributeTable() {
    for (const AttributeRow& row : kAttributeRows)
        Append(row.type, row.readOnly ? 1 : 0, row.name);
    slots_ = std::make_unique<AttributeSlot[]>(kAttributeCount);
}

bool AttributeTable::Append(int32_t type, int32_t readOnly, const char* name) {
    if (count_ >= kAttributeCount) return false;
    AttributeInfo& info = infos_[static_cast<size_t>(count_)];
    info.type = type;
    info.readOnly = readOnly ? 1 : 0;
    info.name = (name && *name) ? name : "Unknown Attribute";
    ++count_;
    return true;
}

int32_t AttributeTable::Type(int32_t id) const {
    return InRange(id) ? infos_[id].type : -1;
}

bool AttributeTable::IsReadOnly(int32_t id) const {
    return InRange(id) ? infos_[id].readOnly != 0 : true;
}

const char* AttributeTable::Name(int32_t id) const {
    return InRange(id) ? infos_[id].name.c_str() : "";
}

int32_t AttributeTable::Int(int32_t id) const {
    if (!InRange(id)) return 0;
    int32_t type = infos_[id].type;
    return (type == ATTR_INT || type == ATTR_BOOL) ? slots_[id].intValue : 0;
}

float AttributeTable::Float(int32_t id) const {
    if (!InRange(id) || infos_[id].type != ATTR_FLOAT) return 0.0f;
    return slots_[id].floatValue;
}

const char* AttributeTable::String(int32_t id) const {
    if (!InRange(id)) return "";
    if (!IsText(infos_[id].type)) return nullptr;
    const char* text = slots_[id].text.get();
    return text ? text : "";
}

const uint8_t* AttributeTable::Data(int32_t id, uint32_t* length) const {
    if (!InRange(id) || !length || !IsData(infos_[id].type)) return nullptr;
    *length = slots_[id].length;
    return slots_[id].data.get();
}

int32_t AttributeTable::SetInt(int32_t id, int32_t value) {
    if (!InRange(id)) return RC_INVALID_INDEX;
    switch (infos_[id].type) {
        case ATTR_BOOL:
            slots_[id].intValue = value != 0 ? 1 : 0;
            return 0;
        case ATTR_INT:
            slots_[id].intValue = value;
            return 0;
        default:
            return RC_WRONG_TYPE;
    }
}

int32_t AttributeTable::SetFloat(int32_t id, float value) {
    if (!InRange(id)) return RC_INVALID_INDEX;
    if (infos_[id].type != ATTR_FLOAT) return RC_WRONG_TYPE;
    slots_[id].floatValue = value;
    return 0;
}

void AttributeTable::StoreText(int32_t id, const char* text, size_t length) {
    auto copy = std::make_unique<char[]>(length + 1);
    if (length) std::memcpy(copy.get(), text, length);
    copy[length] = '\0';
    slots_[id].text = std::move(copy);
}

int32_t AttributeTable::SetString(int32_t id, const char* text) {
    if (!InRange(id)) return RC_INVALID_INDEX;
    int32_t type = infos_[id].type;
    if (!IsText(type)) return RC_WRONG_TYPE;
    size_t limit = TextLimit(type);
    // Never scan further than one byte past the limit.
    size_t length = text ? strnlen(text, limit + 1) : 0;
    if (length > limit) return RC_TOO_LONG;
    StoreText(id, text, length);
    return 0;
}

int32_t AttributeTable::SetData(int32_t id, const void* bytes, size_t length) {
    if (!InRange(id)) return RC_INVALID_INDEX;
    int32_t type = infos_[id].type;
    if (!IsData(type)) return RC_WRONG_TYPE;
    if (type == ATTR_DATA ? length >= kDataLimit : length > kLongDataLimit) return RC_TOO_LONG;
    AttributeSlot& slot = slots_[id];
    if (length == 0 || !bytes) {
        slot.data.reset();
        slot.length = 0;
        return 0;
    }
    auto copy = std::make_unique<uint8_t[]>(length);
    std::memcpy(copy.get(), bytes, length);
    slot.data = std::move(copy);
    slot.length = static_cast<uint32_t>(length);
    return 0;
}

int32_t AttributeTable::SetFromText(int32_t id, const char* text) {
    if (!InRange(id)) return RC_INVALID_INDEX;
    AttributeSlot& slot = slots_[id];
    switch (infos_[id].type) {
        case ATTR_INT:
            slot.intValue = TextToInt32(text);
            break;
        case ATTR_STRING:
        case ATTR_LONG_STRING:
            SetString(id, text);  // too long: the old value stays
            break;
        case ATTR_BOOL:
            slot.intValue = (text && (*text == 'Y' || *text == 'y')) ? 1 : 0;
            break;
        case ATTR_FLOAT:
            slot.floatValue = text ? std::strtof(text, nullptr) : 0.0f;
            break;
        default:
            break;
    }
    return 0;
}
