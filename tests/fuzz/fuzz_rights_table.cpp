// Rights texts from a server: RightsTable::Parse and RightsTable::Format.
//
// Input: one byte choosing the attribute, then the rights text (up to its first NUL).
//
// Properties: every stored range has an accepted shape; the normal form stays within its limit;
// the normal form is a fixed point (read back it gives the same ranges and the same text) as
// long as it is short enough to be read back whole.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "world/client/AttributeTable.h"
#include "world/client/RightsTable.h"

namespace {

// Every attribute with a list (-1 included), then a few without one.
std::vector<int32_t> Attributes() {
    std::vector<int32_t> ids;
    for (int32_t id = -1; id < kAttributeCount; ++id)
        if (RightsTable::IndexOf(id) >= 0) ids.push_back(id);
    FUZZ_CHECK(ids.size() == RightsTable::kListCount);
    ids.insert(ids.end(), {VX_WORLD_TITLE, VX_LICENSE_XFER_SHOW_RIGHTS, kAttributeCount});
    return ids;
}

bool IsEveryone(const RightsRange& r) {
    return r.from == RightsTable::kEveryone.from && r.to == RightsTable::kEveryone.to;
}

bool AcceptedShape(const RightsRange& r) {
    return r.from == r.to || (r.from > 0 && r.to > r.from) || (r.from < 0 && r.to < r.from);
}

bool SameRanges(const std::vector<RightsRange>& a, const std::vector<RightsRange>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].from != b[i].from || a[i].to != b[i].to) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<int32_t> attributes = Attributes();
    fuzz::FuzzInput input(data, size);
    const int32_t attribute = attributes[input.Byte() % attributes.size()];
    const std::string text = input.RestAsText();

    RightsTable table;
    table.Parse(attribute, text.c_str());
    const std::vector<RightsRange>* ranges = table.Ranges(attribute);
    const std::string normal = table.Format(attribute);
    FUZZ_CHECK(normal.size() <= RightsTable::kTextLimit);
    if (!ranges) {
        FUZZ_CHECK(RightsTable::IndexOf(attribute) < 0 && normal.empty());
        return 0;
    }

    bool everyone = false;
    for (size_t i = 0; i < ranges->size(); ++i) {
        const RightsRange& r = (*ranges)[i];
        if (IsEveryone(r)) {
            FUZZ_CHECK(i == 0 && !everyone);  // once, first
            everyone = true;
        } else {
            FUZZ_CHECK(AcceptedShape(r));
        }
    }
    FUZZ_CHECK(everyone ==
               (text.substr(0, RightsTable::kParseLimit).find('*') != std::string::npos));
    FUZZ_CHECK(everyone == (!normal.empty() && normal[0] == '*'));
    if (ranges->empty()) FUZZ_CHECK(normal.empty());

    if (normal.size() > RightsTable::kParseLimit) return 0;
    const std::vector<RightsRange> before = *ranges;
    table.Parse(attribute, normal.c_str());
    FUZZ_CHECK(SameRanges(before, *table.Ranges(attribute)));
    FUZZ_CHECK(normal == table.Format(attribute));
    return 0;
}
