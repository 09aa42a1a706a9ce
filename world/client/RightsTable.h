#pragma once
// Rights texts (who may enter, build, speak ... in a world, as citizen numbers and ranges) read
// into lists of ranges and written back in one normal form, so every rights attribute reads the
// same whatever spacing and order the server used.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct RightsRange {
    int32_t from;
    int32_t to;  // below from for a negative range
};

class RightsTable {
public:
    static constexpr int kListCount = 13;
    static constexpr size_t kTextLimit = 1000;  // longest formatted text
    static constexpr size_t kParseLimit = 767;  // bytes of a rights text that are read
    static constexpr RightsRange kEveryone = {0, 2147483647};

    // List number of a right attribute (-1 selects list 0); -1 when it has none.
    static int IndexOf(int32_t attribute);

    // Replaces the attribute's list with the ranges read from text; bad tokens are dropped.
    void Parse(int32_t attribute, const char* text);
    // Normal form of the attribute's list, at most kTextLimit characters; "" without a list.
    // Valid until the next Format on this table.
    const char* Format(int32_t attribute);

    // Appends one range to the attribute's list (a list built in code); nothing without a list.
    void Append(int32_t attribute, RightsRange range);

    // The attribute's ranges in text order; null without a list.
    const std::vector<RightsRange>* Ranges(int32_t attribute) const;

private:
    std::array<std::vector<RightsRange>, kListCount> lists_;
    char text_[kTextLimit + 1] = {};
};
