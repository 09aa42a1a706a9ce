// Every handler row, the three attribute maps and the object description compared with
// handler_rows.tsv, a table of the received messages' fields written down apart from the code.
// The rows' own tests build their expectations from the rows; this one does not, so a field
// mapped to the wrong attribute, read as the wrong kind or left out shows up here.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SessionKit.h"
#include "tests/support/TestSupport.h"
#include "world/client/AttributeMaps.h"
#include "world/client/AttributeTable.h"
#include "world/client/HandlerTable.h"
#include "world/client/ObjectFields.h"

namespace {

using testsupport::ReadBack;
using testsupport::WireField;

// One line of the table.
struct Expected {
    // The line of the file, used in error messages; comment lines are counted too.
    int line = 0;
    int32_t connection = 0;
    uint16_t type = 0;
    uint16_t field = 0;
    int32_t attribute = -1;  // -1: the field goes to no attribute
    std::string attributeName;
    std::string kind;  // int, byte, float, text, data
    // Bare words from the last column. Items of the form key=value go to values instead.
    std::set<std::string> flags;
    std::map<std::string, std::string> values;  // flags of the form key=value

    bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
    // Read by the row's own field list (the rest is the work of a step, a map or the object
    // description).
    bool Plain() const {
        // A line is plain only when it has none of these flags and names an attribute. Only plain
        // lines are matched one to one against a row's field rules.
        for (const char* f : {"reason", "reason-unstored", "objdesc", "map", "computed", "check",
                              "member", "conditional", "series"})
            if (Has(f)) return false;
        return attribute >= 0;
    }
    std::string Where() const {
        std::ostringstream os;
        // Gives text such as "world 20 field 3" for difference messages.
        os << ConnectionName(connection) << " " << type << " field " << field;
        return os.str();
    }
    // Only the three connections that the table names have a word. Any other connection, voipcast
    // included, gives "?".
    static const char* ConnectionName(int32_t connection) {
        switch (connection) {
            case CONNECTION_UNIVERSE:
                return "universe";
            case CONNECTION_WORLD:
                return "world";
            case CONNECTION_XFER:
                return "transfer";
        }
        return "?";
    }
};

// Each ATTRIBUTE entry in Attributes.inc expands to a pair of its name as text and its id, so
// table names resolve by exact spelling.
const std::map<std::string, int32_t>& AttributeIds() {
    static const std::map<std::string, int32_t> ids = {
#define ATTRIBUTE(id, name, type, readOnly) {#name, id},
#include "world/client/Attributes.inc"
#undef ATTRIBUTE
    };
    return ids;
}

// A linear search over the map. An id that is not found is given in decimal, for example "-1".
std::string NameOf(int32_t attribute) {
    for (const auto& [name, id] : AttributeIds())
        if (id == attribute) return name;
    return std::to_string(attribute);
}

// Splits with std::getline, which keeps empty parts in the middle but drops a trailing one. A line
// ending in a tab therefore has one column fewer.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// The table, read once; a malformed line fails the test that reads it.
const std::vector<Expected>& Table(std::string* error) {
    // The file is read on the first call only. The problems stay stored, so every later test
    // reports the same errors.
    static std::vector<Expected> table;
    static std::string problems;
    static bool read = false;
    if (!read) {
        read = true;
        const std::string path = testsupport::SourcePath("tests/world/client/handler_rows.tsv");
        std::ifstream in(path);
        // When the file does not open, the loop reads nothing and the empty-table problem is added
        // as well.
        if (!in) problems += "cannot open " + path + "\n";
        std::string text;
        for (int line = 1; std::getline(in, text); ++line) {
            // Blank lines and lines starting with # are skipped, but line numbers still count
            // them.
            if (text.empty() || text[0] == '#') continue;
            const std::vector<std::string> c = Split(text, '\t');
            auto bad = [&](const std::string& why) {
                problems += "line " + std::to_string(line) + ": " + why + "\n";
            };
            if (c.size() != 6) {
                bad("6 columns expected");
                continue;
            }
            Expected e;
            e.line = line;
            // An unknown connection is reported, but the line is still kept with connection 0.
            if (c[0] == "universe")
                e.connection = CONNECTION_UNIVERSE;
            else if (c[0] == "world")
                e.connection = CONNECTION_WORLD;
            else if (c[0] == "transfer")
                e.connection = CONNECTION_XFER;
            else
                bad("connection " + c[0]);
            e.type = static_cast<uint16_t>(std::stoul(c[1]));
            e.field = static_cast<uint16_t>(std::stoul(c[2]));
            e.attributeName = c[3];
            // "-" leaves the attribute at -1, meaning the field goes to no attribute.
            if (c[3] != "-") {
                const auto it = AttributeIds().find(c[3]);
                if (it == AttributeIds().end())
                    bad("no attribute " + c[3]);
                else
                    e.attribute = it->second;
            }
            e.kind = c[4];
            if (!std::set<std::string>{"int", "byte", "float", "text", "data"}.count(e.kind))
                bad("kind " + e.kind);
            if (c[5] != "-") {
                // For example, "max=255,if-present" gives values {max: 255} and flags
                // {if-present}.
                for (const std::string& flag : Split(c[5], ',')) {
                    const size_t eq = flag.find('=');
                    if (eq == std::string::npos)
                        e.flags.insert(flag);
                    else
                        e.values[flag.substr(0, eq)] = flag.substr(eq + 1);
                }
            }
            table.push_back(e);
        }
        // An open but empty file is also reported as a problem.
        if (table.empty()) problems += "the table is empty\n";
    }
    *error = problems;
    // The table is returned even when there are problems. SetUp fails on the error text before any
    // test uses the table.
    return table;
}

// The kind a row should give a plain field of the table.
FieldKind KindOf(const Expected& e) {
    // A text becomes LongText only when the line carries the long flag.
    if (e.kind == "int") return FieldKind::Int;
    if (e.kind == "byte") return FieldKind::Byte;
    if (e.kind == "float") return FieldKind::Float;
    if (e.kind == "data") return FieldKind::Data;
    return e.Has("long") ? FieldKind::LongText : FieldKind::Text;
}

// Gives the wording used in the kind difference messages.
const char* KindName(FieldKind kind) {
    switch (kind) {
        case FieldKind::Int:
            return "int";
        case FieldKind::Byte:
            return "byte";
        case FieldKind::Float:
            return "float";
        case FieldKind::Text:
            return "text";
        case FieldKind::LongText:
            return "long text";
        case FieldKind::Data:
            return "data";
        case FieldKind::Int64:
            return "8-byte int";
        case FieldKind::Double:
            return "double";
        case FieldKind::LongData:
            return "long data";
    }
    return "?";
}

// The most bytes a data rule stores: its own limit, else what its attribute holds.
size_t DataLimitOf(const AttributeTable& table, const FieldRule& rule) {
    // A rule's own nonzero limit takes precedence. Otherwise the limit is kLongDataLimit for long
    // data and kDataLimit - 1 for short data, and the table's max must be this number in decimal.
    if (rule.limit) return rule.limit;
    return table.Type(rule.attribute) == ATTR_LONG_DATA ? kLongDataLimit : kDataLimit - 1;
}

class HandlerRowsTable : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        table_ = &Table(&error);
        // An ASSERT in SetUp stops the test before its body runs whenever the table had problems.
        ASSERT_EQ(error, "");
    }
    // Returns the lines of one message in file order.
    std::vector<const Expected*> LinesOf(int32_t connection, uint16_t type) const {
        std::vector<const Expected*> lines;
        for (const Expected& e : *table_)
            if (e.connection == connection && e.type == type) lines.push_back(&e);
        return lines;
    }
    const std::vector<Expected>* table_ = nullptr;
    // Read only for attribute types and data limits, except in the object description test, where
    // the fields are stored into it.
    AttributeTable attributes_;
};

// Compares one row with the table's lines of its message; returns the number of fields compared.
size_t CompareRow(const HandlerRow& row, const std::vector<const Expected*>& lines,
                  const AttributeTable& attributes, std::vector<std::string>& differences) {
    // Gives the row's connection, type and name in front of every difference.
    const std::string where = std::string(Expected::ConnectionName(row.connection)) + " " +
                              std::to_string(row.type) + " (" + row.name + ")";
    auto differ = [&](const std::string& what) { differences.push_back(where + ": " + what); };

    // The reason.
    ReasonUse reason = ReasonUse::None;
    bool stepFields = false;
    // The reason kind comes from the table's lines, and when several lines carry reason flags, the
    // last one wins. Any other non-plain line means some field must be read by a step.
    for (const Expected* e : lines) {
        if (e->Has("reason")) reason = ReasonUse::Stored;
        if (e->Has("reason-unstored")) reason = ReasonUse::Passed;
        if (!e->Plain() && !e->Has("reason") && !e->Has("reason-unstored")) stepFields = true;
    }
    // A table "reason" also matches a row that stores the reason and restores it afterwards.
    const bool reasonMatches =
        row.reason == reason ||
        (reason == ReasonUse::Stored && row.reason == ReasonUse::StoredThenRestored);
    if (!reasonMatches) differ("reason handled differently from the table");
    // A finish function counts as a step here.
    if (stepFields && !row.step && !row.finish)
        differ("fields the table reads by hand, but the row has no step");

    // The plain fields, matched by field id.
    std::vector<const Expected*> plain;
    for (const Expected* e : lines)
        if (e->Plain()) plain.push_back(e);
    size_t compared = 0;
    std::vector<uint16_t> expectedOrder, rowOrder;
    for (const Expected* e : plain) {
        const FieldRule* rule = nullptr;
        // Rules are matched by field id. If a row has two rules for the same field, the last one
        // is used.
        for (const FieldRule& r : row.fields)
            if (r.field == e->field) rule = &r;
        if (!rule) {
            differ("field " + std::to_string(e->field) + " " + e->attributeName + " (table line " +
                   std::to_string(e->line) + ") is missing from the row");
            continue;
        }
        ++compared;
        expectedOrder.push_back(e->field);
        const std::string f = "field " + std::to_string(e->field) + ": ";
        if (rule->attribute != e->attribute)
            differ(f + "attribute " + NameOf(rule->attribute) + ", table says " + e->attributeName);
        if (rule->kind != KindOf(*e))
            differ(f + std::string("kind ") + KindName(rule->kind) + ", table says " +
                   KindName(KindOf(*e)));
        // Three flags are checked here: if-reason-0 must match FIELD_ONLY_ON_SUCCESS, and
        // if-present must match FIELD_KEEP_WHEN_MISSING. clear-unless-reason-0 can only be carried
        // out by a step.
        if (((rule->flags & FIELD_ONLY_ON_SUCCESS) != 0) != e->Has("if-reason-0"))
            differ(f + "read only on success differs from the table");
        if (e->Has("clear-unless-reason-0") && !row.step)
            differ(f + "cleared on a failed reply, but the row has no step");
        if (((rule->flags & FIELD_KEEP_WHEN_MISSING) != 0) != e->Has("if-present"))
            differ(f + "kept when missing differs from the table");
        // The value when missing comes from default= and is 0 when the line has none.
        const int32_t missing = e->values.count("default") ? std::stoi(e->values.at("default")) : 0;
        if (rule->missing != missing)
            differ(f + "value when missing " + std::to_string(rule->missing) + ", table says " +
                   std::to_string(missing));
        // A data rule must have a max= on its line, and that number must equal the limit.
        if (rule->kind == FieldKind::Data) {
            const size_t limit = DataLimitOf(attributes, *rule);
            const auto max = e->values.find("max");
            if (max == e->values.end() || std::to_string(limit) != max->second)
                differ(f + "data limit " + std::to_string(limit) + ", table says " +
                       (max == e->values.end() ? std::string("none") : max->second));
        }
    }
    // Rules for fields outside the plain lines are reported. Known rules are collected in the
    // row's order.
    for (const FieldRule& r : row.fields) {
        bool known = false;
        for (const Expected* e : plain)
            known = known || e->field == r.field;
        if (!known) {
            differ("field " + std::to_string(r.field) + " " + NameOf(r.attribute) +
                   " is not in the table's plain fields");
        } else {
            rowOrder.push_back(r.field);
        }
    }
    // The order is compared only when both lists have the same length, so a missing or extra field
    // is not reported again as an order difference.
    if (rowOrder.size() == expectedOrder.size() && rowOrder != expectedOrder)
        differ("fields read in another order than the table's");
    return compared;
}

TEST_F(HandlerRowsTable, EveryRowMatchesTheTranscribedFields) {
    std::vector<std::string> differences;
    std::set<std::pair<int32_t, uint16_t>> rowMessages;
    size_t rows = 0, fields = 0, reasons = 0;
    // Every row is compared with the lines of its own message.
    for (const HandlerRow* row : AllHandlerRows()) {
        ++rows;
        rowMessages.insert({row->connection, row->type});
        const auto lines = LinesOf(row->connection, row->type);
        fields += CompareRow(*row, lines, attributes_, differences);
        if (row->reason != ReasonUse::None) ++reasons;
    }
    // Table messages that no row handles are reported once per message.
    std::set<std::pair<int32_t, uint16_t>> reported;
    for (const Expected& e : *table_) {
        if (rowMessages.count({e.connection, e.type}) ||
            !reported.insert({e.connection, e.type}).second)
            continue;
        differences.push_back(std::string(Expected::ConnectionName(e.connection)) + " " +
                              std::to_string(e.type) + ": in the table, but no row handles it");
    }
    // Counts the lines of handled messages that a step reads. Only their presence is checked,
    // through stepFields in CompareRow.
    size_t byHand = 0;
    for (const Expected& e : *table_)
        if (rowMessages.count({e.connection, e.type}) && !e.Plain() && !e.Has("map") &&
            !e.Has("reason") && !e.Has("reason-unstored"))
            ++byHand;
    // The summary is printed even when the test passes.
    std::cout << "[ rows     ] compared " << rows << " rows with " << table_->size()
              << " table lines: " << fields << " fields one by one, " << reasons << " reasons; "
              << byHand << " fields read by a step (its presence checked)\n";
    std::string all;
    for (const std::string& d : differences)
        all += d + "\n";
    EXPECT_TRUE(differences.empty()) << differences.size() << " differences:\n" << all;
}

// The three attribute maps: every mapped field id names the table's attribute, data attributes
// are the data fields, and nothing else is mapped.
TEST_F(HandlerRowsTable, AttributeMapsMatchTheTranscribedFields) {
    struct Map {
        int32_t connection;
        uint16_t type;
        std::span<const int16_t> entries;
    };
    // Universe type 6, world type 6 and world type 16 are the messages whose fields the three maps
    // cover.
    const Map maps[] = {
        {CONNECTION_UNIVERSE, 6, UNIVERSE_ATTRIBUTE_MAP},
        {CONNECTION_WORLD, 6, WORLD_ATTRIBUTE_MAP},
        {CONNECTION_WORLD, 16, WORLD_CAPABILITY_MAP},
    };
    std::vector<std::string> differences;
    size_t compared = 0;
    for (const Map& map : maps) {
        std::map<uint16_t, const Expected*> expected;
        for (const Expected* e : LinesOf(map.connection, map.type))
            if (e->Has("map")) expected[e->field] = e;
        // The index is the field id, so every entry is checked, holes included.
        for (size_t id = 0; id < map.entries.size(); ++id) {
            const int16_t attribute = map.entries[id];
            const auto it = expected.find(static_cast<uint16_t>(id));
            const std::string where = std::string(Expected::ConnectionName(map.connection)) + " " +
                                      std::to_string(map.type) + " field " + std::to_string(id) +
                                      ": ";
            if (it == expected.end()) {
                // A field the table does not map must be a hole in the map.
                if (attribute != kUnmapped)
                    differences.push_back(where + "maps to " + NameOf(attribute) +
                                          ", the table maps nothing");
                continue;
            }
            ++compared;
            const Expected& e = *it->second;
            // Matched lines are erased, so whatever remains lies past the map's end.
            expected.erase(it);
            if (attribute != e.attribute) {
                differences.push_back(where + "maps to " +
                                      (attribute == kUnmapped ? "nothing" : NameOf(attribute)) +
                                      ", table says " + e.attributeName);
                continue;
            }
            // A data attribute must belong to a data line, and any other attribute to a line of
            // another kind.
            const int32_t type = attributes_.Type(attribute);
            const bool data = type == ATTR_DATA || type == ATTR_LONG_DATA;
            if (data != (e.kind == "data"))
                differences.push_back(where + "data or text differs from the table");
        }
        for (const auto& [id, e] : expected)
            differences.push_back(e->Where() + ": " + e->attributeName + " lies outside the map");
    }
    std::cout << "[ maps     ] compared " << compared << " mapped fields\n";
    std::string all;
    for (const std::string& d : differences)
        all += d + "\n";
    EXPECT_TRUE(differences.empty()) << differences.size() << " differences:\n" << all;
}

// The object description, read from a message that carries each of its plain fields with a
// value of its own: every attribute holds its own field's value.
TEST_F(HandlerRowsTable, ObjectDescriptionStoresEachFieldInItsAttribute) {
    std::vector<const Expected*> described;
    // These are the world type 20 object description lines that name an attribute and are not
    // computed.
    for (const Expected& e : *table_)
        if (e.connection == CONNECTION_WORLD && e.type == 20 && e.Has("objdesc") &&
            !e.Has("computed") && e.attribute >= 0)
            described.push_back(&e);
    ASSERT_FALSE(described.empty());

    std::vector<WireField> wire;
    std::vector<std::string> values;
    for (size_t i = 0; i < described.size(); ++i) {
        const Expected& e = *described[i];
        // Each line gets its own value (1000, 1001 and so on), so two attributes that were swapped
        // would show.
        const int32_t value = 1000 + static_cast<int32_t>(i);
        if (e.kind == "int") {
            wire.push_back(WireField::Int(e.field, value));
            values.push_back(std::to_string(value));
        } else {
            // Only int and text lines can be built here; a line of any other kind fails the test.
            ASSERT_EQ(e.kind, "text") << e.Where();
            values.push_back("value " + std::to_string(value));
            // The text is sent with a terminating zero appended.
            wire.push_back(WireField::Text(e.field, values.back() + std::string(1, '\0')));
        }
    }
    ProtocolMessage message;
    ASSERT_TRUE(testsupport::FromWire(message, 20, wire));
    // The fields are stored from the message; each attribute must then read back its own field's
    // value.
    ReadObjectFields(attributes_, message, 0, 0, 0);
    for (size_t i = 0; i < described.size(); ++i)
        EXPECT_EQ(ReadBack(attributes_, described[i]->attribute), values[i])
            << described[i]->Where() << " " << described[i]->attributeName;
}

}  // namespace
