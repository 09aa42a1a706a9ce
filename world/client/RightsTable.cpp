#include "world/client/RightsTable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "world/client/AttributeTable.h"

namespace {

enum class NumberRead { kNone, kRead, kTooLarge };

// One signed decimal in the manner of scanf's %d, as a 64-bit value of magnitude at most 2^31;
// a larger magnitude is reported, not wrapped.
NumberRead ReadNumber(const char*& p, const char* end, int64_t* value) {
    const char* q = p;
    bool negative = false;
    if (q < end && (*q == '-' || *q == '+')) negative = *q++ == '-';
    if (q >= end || *q < '0' || *q > '9') return NumberRead::kNone;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    bool tooLarge = false;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        magnitude = magnitude * 10 + (*q - '0');
        if (magnitude > kLimit) {
            tooLarge = true;
            magnitude = kLimit;  // keep bounded
        }
    }
    p = q;
    if (tooLarge) return NumberRead::kTooLarge;
    *value = negative ? -magnitude : magnitude;
    return NumberRead::kRead;
}

// Reads one token as "%d~%d"; false when the token is bad or must be dropped.
bool ReadRange(const char* begin, const char* end, RightsRange* range) {
    for (const char* c = begin; c < end; ++c) {
        if (!((*c >= '0' && *c <= '9') || *c == '~' || *c == '-')) return false;
    }
    const char* p = begin;
    int64_t first = 0;
    if (ReadNumber(p, end, &first) != NumberRead::kRead) return false;
    if (first > std::numeric_limits<int32_t>::max()) return false;
    const int32_t from = static_cast<int32_t>(first);
    int32_t to = from;
    if (p < end && *p == '~') {
        ++p;
        int64_t second = 0;
        NumberRead read = ReadNumber(p, end, &second);
        if (read == NumberRead::kTooLarge) return false;
        if (read == NumberRead::kRead) {
            // The normal form writes a negative range's end as its magnitude, and the lowest
            // end, -2147483648, as 2147483648: read that back as the end it stands for.
            if (second > std::numeric_limits<int32_t>::max()) {
                if (from >= 0) return false;
                second = -second;
            }
            to = static_cast<int32_t>(second);
        }
    }
    if (from < 0 && to > 0) to = -to;
    if ((from <= 0 && from < to) || (from >= 0 && to < from)) return false;
    *range = {from, to};
    return true;
}

bool IsEveryone(const RightsRange& range) {
    return range.from == RightsTable::kEveryone.from && range.to == RightsTable::kEveryone.to;
}

}  // namespace

int RightsTable::IndexOf(int32_t attribute) {
    switch (attribute) {
        case -1:
            return 0;
        case VX_WORLD_BOTS_RIGHT:
            return 1;
        case VX_WORLD_BUILD_RIGHT:
            return 2;
        case VX_WORLD_TERRAIN_RIGHT:
            return 3;
        case VX_WORLD_EJECT_RIGHT:
            return 4;
        case VX_WORLD_EMINENT_DOMAIN_RIGHT:
            return 5;
        case VX_WORLD_ENTER_RIGHT:
            return 6;
        case VX_WORLD_PUBLIC_SPEAKER_RIGHT:
            return 7;
        case VX_WORLD_SPEAK_RIGHT:
            return 8;
        case VX_WORLD_SPECIAL_COMMANDS_RIGHT:
            return 9;
        case VX_WORLD_SPECIAL_OBJECTS_RIGHT:
            return 10;
        case VX_WORLD_VOIP_RIGHT:
            return 11;
        case VX_WORLD_V4_OBJECTS_RIGHT:
            return 12;
        default:
            return -1;
    }
}

const std::vector<RightsRange>* RightsTable::Ranges(int32_t attribute) const {
    int index = IndexOf(attribute);
    return index < 0 ? nullptr : &lists_[static_cast<size_t>(index)];
}

void RightsTable::Append(int32_t attribute, RightsRange range) {
    int index = IndexOf(attribute);
    if (index >= 0) lists_[static_cast<size_t>(index)].push_back(range);
}

void RightsTable::Parse(int32_t attribute, const char* text) {
    int index = IndexOf(attribute);
    if (index < 0) return;
    std::vector<RightsRange>& list = lists_[static_cast<size_t>(index)];
    list.clear();
    if (!text || !*text) return;

    const std::string copy(text, strnlen(text, kParseLimit));
    if (copy.find('*') != std::string::npos) list.push_back(kEveryone);

    const char* p = copy.data();
    const char* end = p + copy.size();
    while (p < end) {
        while (p < end && (*p == ',' || *p == ' '))
            ++p;
        const char* start = p;
        while (p < end && *p != ',' && *p != ' ')
            ++p;
        RightsRange range;
        if (start < p && ReadRange(start, p, &range)) list.push_back(range);
    }
}

const char* RightsTable::Format(int32_t attribute) {
    text_[0] = '\0';
    int index = IndexOf(attribute);
    if (index < 0) return text_;
    const std::vector<RightsRange>& list = lists_[static_cast<size_t>(index)];

    size_t length = 0;
    for (const RightsRange& range : list) {
        if (IsEveryone(range)) {
            text_[0] = '*';
            text_[1] = '\0';
            length = 1;
            break;
        }
    }
    for (const RightsRange& range : list) {
        if (IsEveryone(range)) continue;
        // The separating blank belongs to the item, so it counts against the limit too.
        char item[32];
        const char* blank = length ? " " : "";
        int n = range.from == range.to
                    ? std::snprintf(item, sizeof item, "%s%d", blank, range.from)
                    : std::snprintf(item, sizeof item, "%s%d~%lld", blank, range.from,
                                    std::llabs(static_cast<long long>(range.to)));
        if (n <= 0 || length + static_cast<size_t>(n) > kTextLimit) break;
        std::memcpy(text_ + length, item, static_cast<size_t>(n) + 1);
        length += static_cast<size_t>(n);
    }
    return text_;
}
