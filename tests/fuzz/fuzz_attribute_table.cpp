// Attribute values as servers send them: AttributeTable::SetFromText for every attribute type,
// and the typed setters on the same bytes.
//
// Input: two bytes choosing the attribute, then the value. With bit 7 of the first byte set the
// second byte picks an attribute type and the first attribute of that type is used; otherwise
// the two bytes are a signed 16-bit id, so ids out of range and negative ones come too.
//
// Properties: each type reads the text as its own rule says (compared with the C library's
// strtoll and strtof); a refused value changes nothing; setters keep their limits.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "world/client/AttributeTable.h"

namespace {

constexpr int kTypeCount = ATTR_LONG_DATA + 1;
constexpr char kEarlier[] = "earlier";

// The first attribute of each type.
std::array<int32_t, kTypeCount> FirstOfEachType(const AttributeTable& table) {
    std::array<int32_t, kTypeCount> first;
    first.fill(-1);
    for (int32_t id = kAttributeCount - 1; id >= 0; --id)
        first[static_cast<size_t>(table.Type(id))] = id;
    for (int32_t id : first)
        FUZZ_CHECK(id >= 0);
    return first;
}

// atoi's reading with the saturation TextToInt32 promises, from an independent routine.
int32_t ReferenceInt(const char* text) {
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool SameBits(float a, float b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AttributeTable table;
    static const std::array<int32_t, kTypeCount> first = FirstOfEachType(table);

    fuzz::FuzzInput input(data, size);
    const uint8_t high = input.Byte();
    const uint8_t low = input.Byte();
    const int32_t id =
        (high & 0x80) ? first[low % kTypeCount] : static_cast<int16_t>((high << 8) | low);
    const std::vector<uint8_t> bytes = input.Rest();
    const std::string text(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\0'));
    const bool inRange = id >= 0 && id < kAttributeCount;
    const int32_t type = table.Type(id);

    // A known earlier value, so a refused text can be seen to change nothing.
    table.SetString(id, kEarlier);
    table.SetData(id, kEarlier, sizeof kEarlier);

    const int32_t rc = table.SetFromText(id, text.c_str());
    FUZZ_CHECK(rc == (inRange ? 0 : RC_INVALID_INDEX));
    switch (type) {
        case ATTR_INT:
            FUZZ_CHECK(table.Int(id) == ReferenceInt(text.c_str()));
            FUZZ_CHECK(TextToInt32(text.c_str()) == ReferenceInt(text.c_str()));
            break;
        case ATTR_BOOL:
            FUZZ_CHECK(table.Int(id) == (text[0] == 'Y' || text[0] == 'y' ? 1 : 0));
            break;
        case ATTR_FLOAT:
            FUZZ_CHECK(SameBits(table.Float(id), std::strtof(text.c_str(), nullptr)));
            break;
        case ATTR_STRING:
        case ATTR_LONG_STRING: {
            const size_t limit = type == ATTR_STRING ? kStringLimit : kLongStringLimit;
            FUZZ_CHECK(table.String(id) == (text.size() <= limit ? text : std::string(kEarlier)));
            break;
        }
        case ATTR_DATA:
        case ATTR_LONG_DATA: {
            uint32_t length = 0;
            const uint8_t* stored = table.Data(id, &length);
            FUZZ_CHECK(length == sizeof kEarlier && memcmp(stored, kEarlier, length) == 0);
            break;
        }
        default:
            FUZZ_CHECK(!inRange);
            FUZZ_CHECK(table.Int(id) == 0 && strcmp(table.String(id), "") == 0);
            return 0;
    }

    // The typed setters on the raw bytes: data keeps its limits and reads back whole.
    const int32_t dataRc = table.SetData(id, bytes.data(), bytes.size());
    uint32_t length = 0;
    const uint8_t* stored = table.Data(id, &length);
    if (type == ATTR_DATA || type == ATTR_LONG_DATA) {
        const bool fits =
            type == ATTR_DATA ? bytes.size() < kDataLimit : bytes.size() <= kLongDataLimit;
        FUZZ_CHECK(dataRc == (fits ? 0 : RC_TOO_LONG));
        if (fits) {
            FUZZ_CHECK(length == bytes.size());
            FUZZ_CHECK(length == 0 ? stored == nullptr : memcmp(stored, bytes.data(), length) == 0);
        }
    } else {
        FUZZ_CHECK(dataRc == RC_WRONG_TYPE && stored == nullptr);
    }
    const int32_t stringRc = table.SetString(id, text.c_str());
    if (type == ATTR_STRING || type == ATTR_LONG_STRING) {
        const size_t limit = type == ATTR_STRING ? kStringLimit : kLongStringLimit;
        FUZZ_CHECK(stringRc == (text.size() <= limit ? 0 : RC_TOO_LONG));
        FUZZ_CHECK(strlen(table.String(id)) <= limit);
    } else {
        FUZZ_CHECK(stringRc == RC_WRONG_TYPE && table.String(id) == nullptr);
    }
    return 0;
}
