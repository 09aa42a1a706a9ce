// The handler table: first the mechanism on rows made for the test (every field kind, the
// flags, text cuts, the reason and the parts written by hand), then every row of the table
// walked with all its fields, none, wrong types, hostile lengths and its reason.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/SessionKit.h"
#include "world/client/HandlerTable.h"
#include "world/client/MessageDispatcher.h"

// Rows print as their names in test output.
void PrintTo(const HandlerRow* row, std::ostream* os) {
    *os << row->name;
}

namespace {

using testsupport::ReadBack;
using testsupport::WireField;

// ---- the mechanism on test rows ----

class Mechanism : public testsupport::SessionTest {
protected:
    // Runs a row of the world connection with these fields on the message.
    void Run(const HandlerRow& row, const std::vector<WireField>& fields) {
        ProtocolMessage message;
        ASSERT_TRUE(testsupport::FromWire(message, row.type, fields));
        RunHandlerRow(instance, row, message);
    }
    void RunRule(const FieldRule& rule, const std::vector<WireField>& fields) {
        const HandlerRow row{.connection = CONNECTION_WORLD,
                             .type = 200,
                             .name = "Test",
                             .fields = std::span<const FieldRule>(&rule, 1)};
        Run(row, fields);
    }
    std::string Stored(const FieldRule& rule) { return ReadBack(attributes(), rule.attribute); }
};

TEST_F(Mechanism, EachKindReadsItsOwnFieldTypeOnly) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const std::string bytes300(300, '\x5A');
    const std::string bytes70000(70000, '\x5B');
    struct Case {
        FieldRule rule;
        WireField field;
        std::string expected;
    };
    const Case cases[] = {
        {{5, FieldKind::Int, VX_OBJECT_ID}, WireField::Int(5, -7), "-7"},
        {{5, FieldKind::Int, VX_OBJECT_ID}, WireField::Byte(5, 3), "0"},
        // An integer field whose value was sent in one byte.
        {{5, FieldKind::Int, VX_OBJECT_ID}, {5, FIELD_TYPE_INT, "\x05"}, "5"},
        {{5, FieldKind::Byte, VX_OBJECT_ID}, WireField::Byte(5, 0x80), "-128"},
        {{5, FieldKind::Byte, VX_OBJECT_ID}, WireField::Byte(5, 0x7F), "127"},
        {{5, FieldKind::Byte, VX_OBJECT_ID}, WireField::Int(5, 1), "0"},
        {{5, FieldKind::Byte, VX_CELL_COMBINE}, WireField::Byte(5, 0xFF), "1"},
        {{5, FieldKind::Float, VX_HUD_ELEMENT_OPACITY},
         WireField::Float(5, 0.25f),
         std::to_string(0.25f)},
        {{5, FieldKind::Float, VX_HUD_ELEMENT_OPACITY}, WireField::Int(5, 1), std::to_string(0.0f)},
        {{5, FieldKind::Float, VX_HUD_ELEMENT_OPACITY},
         WireField::Float(5, kNaN),
         std::to_string(kNaN)},
        {{5, FieldKind::Int64, VX_OBJECT_ID}, WireField::Int64(5, -5), "-5"},
        {{5, FieldKind::Int64, VX_OBJECT_ID}, WireField::Int64(5, int64_t{1} << 40), "2147483647"},
        {{5, FieldKind::Int64, VX_OBJECT_ID},
         WireField::Int64(5, -(int64_t{1} << 40)),
         "-2147483648"},
        {{5, FieldKind::Int64, VX_OBJECT_ID}, WireField::Int(5, 9), "0"},
        {{5, FieldKind::Double, VX_HUD_ELEMENT_OPACITY},
         WireField::Double(5, 0.5),
         std::to_string(0.5f)},
        {{5, FieldKind::Double, VX_HUD_ELEMENT_OPACITY},
         WireField::Double(5, 1e300),
         std::to_string(std::numeric_limits<float>::infinity())},
        {{5, FieldKind::Double, VX_HUD_ELEMENT_OPACITY},
         WireField::Double(5, -1e300),
         std::to_string(-std::numeric_limits<float>::infinity())},
        {{5, FieldKind::Double, VX_HUD_ELEMENT_OPACITY},
         WireField::Float(5, 2.0f),
         std::to_string(0.0f)},
        {{5, FieldKind::Text, VX_OBJECT_MODEL}, WireField::Text(5, "tree"), "tree"},
        {{5, FieldKind::Text, VX_OBJECT_MODEL}, WireField::Data(5, "tree"), ""},
        // The text ends at its NUL.
        {{5, FieldKind::Text, VX_OBJECT_MODEL}, WireField::Text(5, std::string("ab\0cd", 5)), "ab"},
        {{5, FieldKind::Data, VX_WORLD_OBJECT_PASSWORD}, WireField::Data(5, "\x01\x02"), "0102"},
        {{5, FieldKind::Data, VX_WORLD_OBJECT_PASSWORD}, WireField::LongData(5, "\x01"), "null"},
        // Cut to what the attribute holds (under 256 bytes), or to the row's limit.
        {{5, FieldKind::Data, VX_WORLD_OBJECT_PASSWORD},
         WireField::Data(5, bytes300),
         testsupport::ToHex(bytes300.data(), 255)},
        {{.field = 5, .kind = FieldKind::Data, .attribute = VX_OBJECT_DATA, .limit = 4094},
         WireField::Data(5, bytes300),
         testsupport::ToHex(bytes300.data(), 300)},
        {{.field = 5, .kind = FieldKind::Data, .attribute = VX_OBJECT_DATA, .limit = 4},
         WireField::Data(5, bytes300),
         "5a5a5a5a"},
        {{5, FieldKind::LongData, VX_OBJECT_DATA}, WireField::LongData(5, "\x09\x08"), "0908"},
        {{5, FieldKind::LongData, VX_OBJECT_DATA}, WireField::Data(5, "\x09\x08"), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testsupport::ToHex(c.field.bytes.data(), std::min<size_t>(8, c.field.bytes.size())));
        attributes().SetInt(c.rule.attribute, 99);
        attributes().SetFloat(c.rule.attribute, 9.0f);
        attributes().SetString(c.rule.attribute, "old");
        attributes().SetData(c.rule.attribute, "\xEE", 1);
        RunRule(c.rule, {c.field});
        EXPECT_EQ(Stored(c.rule), c.expected);
    }

    // A long data block is cut to what its attribute holds.
    const FieldRule longData{5, FieldKind::Data, VX_OBJECT_DATA};
    RunRule(longData, {WireField::Data(5, bytes70000)});
    uint32_t length = 0;
    ASSERT_NE(attributes().Data(VX_OBJECT_DATA, &length), nullptr);
    EXPECT_EQ(length, kLongDataLimit);
}

TEST_F(Mechanism, MissingFieldsStoreTheirNeutralValueUnlessKept) {
    struct Case {
        FieldKind kind;
        int16_t attribute;
        std::string neutral;
    };
    const Case cases[] = {
        {FieldKind::Int, VX_OBJECT_ID, "0"},
        {FieldKind::Byte, VX_OBJECT_ID, "0"},
        {FieldKind::Int64, VX_OBJECT_ID, "0"},
        {FieldKind::Float, VX_HUD_ELEMENT_OPACITY, std::to_string(0.0f)},
        {FieldKind::Double, VX_HUD_ELEMENT_OPACITY, std::to_string(0.0f)},
        {FieldKind::Text, VX_OBJECT_MODEL, ""},
        {FieldKind::LongText, VX_BOTGRAM_TEXT, ""},
        {FieldKind::Data, VX_OBJECT_DATA, "null"},
        {FieldKind::LongData, VX_OBJECT_DATA, "null"},
    };
    for (const Case& c : cases) {
        for (uint8_t flags : {uint8_t{0}, uint8_t{FIELD_KEEP_WHEN_MISSING}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " flags " +
                         std::to_string(flags));
            const FieldRule rule{9, c.kind, c.attribute, flags};
            attributes().SetInt(c.attribute, 99);
            attributes().SetFloat(c.attribute, 9.0f);
            attributes().SetString(c.attribute, "old");
            attributes().SetData(c.attribute, "\xEE", 1);
            const std::string before = Stored(rule);
            RunRule(rule, {WireField::Int(8, 1)});
            EXPECT_EQ(Stored(rule), flags ? before : c.neutral);
        }
    }
    // A rule may name the value of a missing integer.
    RunRule({.field = 9, .kind = FieldKind::Int, .attribute = VX_OBJECT_ID, .missing = 1}, {});
    EXPECT_EQ(attributes().Int(VX_OBJECT_ID), 1);
}

TEST_F(Mechanism, TextsAreCutAtACharacterBoundaryAndLoseLeadingControls) {
    const std::string e = "\xC3\xA9";          // two bytes
    const std::string g = "\xF0\x9F\x98\x80";  // four bytes
    struct Case {
        FieldKind kind;
        int16_t attribute;
        uint8_t flags;
        std::string text;
        std::string expected;
    };
    const std::string a766(766, 'a');
    const Case cases[] = {
        {FieldKind::Text, VX_OBJECT_MODEL, 0, std::string(768, 'a'), std::string(767, 'a')},
        // A character that the cut at 767 would split is left out whole.
        {FieldKind::Text, VX_OBJECT_MODEL, 0, a766 + e, a766},
        {FieldKind::Text, VX_OBJECT_MODEL, 0, std::string(765, 'a') + e + "b",
         std::string(765, 'a') + e},
        {FieldKind::Text, VX_OBJECT_MODEL, 0, std::string(764, 'a') + g, std::string(764, 'a')},
        {FieldKind::Text, VX_OBJECT_MODEL, 0, std::string(763, 'a') + g + "b",
         std::string(763, 'a') + g},
        // Bytes that are not UTF-8 are cut where the limit falls.
        {FieldKind::Text, VX_OBJECT_MODEL, 0, std::string(800, '\x80'), std::string(767, '\x80')},
        // A long text is cut to 3002 bytes, and to what a short attribute holds.
        {FieldKind::LongText, VX_BOTGRAM_TEXT, 0, std::string(3100, 'b'), std::string(3002, 'b')},
        {FieldKind::LongText, VX_OBJECT_MODEL, 0, std::string(3100, 'b'), std::string(768, 'b')},
        {FieldKind::LongText, VX_OBJECT_MODEL, 0, std::string(767, 'b') + e, std::string(767, 'b')},
        // Leading control characters go, other ones stay.
        {FieldKind::Text, VX_OBJECT_MODEL, 0, "\r\t\x01\x7FName\tx", "Name\tx"},
        {FieldKind::Text, VX_OBJECT_MODEL, 0, "\r\r", ""},
        {FieldKind::Text, VX_OBJECT_MODEL, FIELD_RAW_TEXT, "\n\x01(12)Joe", "\n\x01(12)Joe"},
        {FieldKind::Text, VX_OBJECT_MODEL, 0, "\r" + std::string(767, 'c'), std::string(767, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12) + "... " + std::to_string(c.text.size()));
        attributes().SetString(c.attribute, "previous");
        RunRule({5, c.kind, c.attribute, c.flags}, {WireField::Text(5, c.text)});
        EXPECT_EQ(attributes().String(c.attribute), c.expected);
    }
}

TEST(TextHelpers, Utf16LengthAndPrefix) {
    EXPECT_EQ(Utf16Length(nullptr), 0u);
    EXPECT_EQ(Utf16Length(""), 0u);
    EXPECT_EQ(Utf16Length("abcd"), 4u);
    EXPECT_EQ(Utf16Length("\xC3\xA9\xE2\x82\xAC"), 2u);  // two characters of the first plane
    EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"
                          "a"),
              3u);  // a surrogate pair and one
    EXPECT_EQ(Utf8Prefix("abc", 3, 5), 3u);
    EXPECT_EQ(Utf8Prefix("ab\xC3\xA9", 4, 3), 2u);
    EXPECT_EQ(Utf8Prefix("\x80\x80\x80\x80\x80", 5, 2), 2u);
}

TEST_F(Mechanism, ReasonsGatesStepsAndFinishes) {
    static int steps;
    static int finishes;
    static bool finishedFired;
    steps = finishes = 0;
    static constexpr FieldRule kRules[] = {
        {5, FieldKind::Int, VX_OBJECT_ID},
        {6, FieldKind::Int, VX_OBJECT_NUMBER, FIELD_ONLY_ON_SUCCESS},
    };
    HandlerRow row{.connection = CONNECTION_WORLD,
                   .type = 200,
                   .name = "Test",
                   .reason = ReasonUse::Stored,
                   .fields = kRules,
                   .fire = Fire::Callback,
                   .id = WC_CB_WORLD_53,
                   .after = ReasonAfterCallback::Kept,
                   .step =
                       [](ClientInstance& i, const ProtocolMessage&) {
                           ++steps;
                           // The step runs after the fields and before the callback.
                           EXPECT_EQ(i.m_attributes.Int(VX_OBJECT_ID), 1);
                           EXPECT_TRUE(testsupport::g_handlerRecord->callbacks.empty());
                       },
                   .finish =
                       [](ClientInstance&, const ProtocolMessage&, bool fired) {
                           ++finishes;
                           finishedFired = fired;
                       }};
    attributes().SetInt(VX_OBJECT_NUMBER, 44);
    Run(row, {WireField::Int(5, 1), WireField::Int(6, 2), WireField::Int(FIELD_REASON, 9)});
    EXPECT_EQ(attributes().Int(VX_OBJECT_NUMBER), 44) << "read only on success";
    EXPECT_EQ(instance.m_world.m_lastReason, 9);
    EXPECT_EQ(record.Reasons(WC_CB_WORLD_53), std::vector<int32_t>{9});
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(finishedFired);

    record.Clear();
    Run(row, {WireField::Int(5, 1), WireField::Int(6, 2)});
    EXPECT_EQ(attributes().Int(VX_OBJECT_NUMBER), 2);
    EXPECT_EQ(instance.m_world.m_lastReason, 0);

    // Without a registered callback the finish learns that nothing was called.
    instance.SetCallback(WC_CB_WORLD_53, nullptr);
    record.Clear();
    Run(row, {WireField::Int(5, 1)});
    EXPECT_FALSE(finishedFired);

    // A gate that refuses leaves everything as it was.
    record.Clear();
    row.gate = [](const ClientInstance&, const ProtocolMessage&) { return false; };
    attributes().SetInt(VX_OBJECT_ID, 77);
    instance.m_world.m_lastReason = 55;
    Run(row, {WireField::Int(5, 1), WireField::Int(FIELD_REASON, 9)});
    EXPECT_EQ(attributes().Int(VX_OBJECT_ID), 77);
    EXPECT_EQ(instance.m_world.m_lastReason, 55);
    EXPECT_EQ(steps, 3);
    EXPECT_TRUE(record.callbacks.empty());
}

TEST_F(Mechanism, AHandlerThatClosesTheInstanceEndsTheRow) {
    static int finishes;
    finishes = 0;
    const HandlerRow row{
        .connection = CONNECTION_WORLD,
        .type = 200,
        .name = "Test",
        .fire = Fire::Event,
        .id = WC_EV_DIALOG,
        .finish = [](ClientInstance&, const ProtocolMessage&, bool) { ++finishes; }};
    record.onEvent = [this](int32_t) { instance.Close(); };
    Run(row, {});
    EXPECT_EQ(record.EventCount(WC_EV_DIALOG), 1);
    EXPECT_EQ(finishes, 0);
    record.onEvent = nullptr;
}

// ---- every row of the table ----

std::string RowName(const HandlerRow& row) {
    static const char* const kConnections[] = {"", "Universe", "World", "Xfer", "Voipcast"};
    return std::string(kConnections[row.connection]) + std::to_string(row.type) + "_" + row.name;
}

// Kinds of the value that a rule's attribute reads back as.
std::string AsAttribute(const AttributeTable& table, int32_t attribute, int64_t value) {
    if (table.Type(attribute) == ATTR_BOOL) return value ? "1" : "0";
    return std::to_string(value);
}

size_t TextLimitOf(const AttributeTable& table, const FieldRule& rule) {
    const size_t read = rule.kind == FieldKind::Text ? TEXT_FIELD_LIMIT : LONG_TEXT_FIELD_LIMIT;
    const size_t capacity =
        table.Type(rule.attribute) == ATTR_LONG_STRING ? kLongStringLimit : kStringLimit;
    return std::min(read, capacity);
}

bool IsText(const FieldRule& rule) {
    return rule.kind == FieldKind::Text || rule.kind == FieldKind::LongText;
}
bool IsData(const FieldRule& rule) {
    return rule.kind == FieldKind::Data || rule.kind == FieldKind::LongData;
}

// Printable text of n bytes, different for each rule.
std::string Pattern(size_t n, size_t seed) {
    std::string text(n, ' ');
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
}

// A field for the rule with an extreme value, and what its attribute reads back as.
WireField FullValue(const AttributeTable& table, const FieldRule& rule, size_t index,
                    std::string* expected) {
    const int32_t ints[] = {std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max(),
                            1000 + static_cast<int32_t>(index)};
    switch (rule.kind) {
        case FieldKind::Int: {
            const int32_t v = ints[index % 3];
            *expected = AsAttribute(table, rule.attribute, v);
            return WireField::Int(rule.field, v);
        }
        case FieldKind::Byte:
            *expected = AsAttribute(table, rule.attribute, -1);
            return WireField::Byte(rule.field, 0xFF);
        case FieldKind::Int64:
            *expected = AsAttribute(table, rule.attribute, std::numeric_limits<int32_t>::min());
            return WireField::Int64(rule.field, std::numeric_limits<int64_t>::min());
        case FieldKind::Float:
            *expected = std::to_string(-3.5f);
            return WireField::Float(rule.field, -3.5f);
        case FieldKind::Double:
            *expected = std::to_string(2.25f);
            return WireField::Double(rule.field, 2.25);
        case FieldKind::Text:
        case FieldKind::LongText: {
            const size_t limit = TextLimitOf(table, rule);
            const std::string text = Pattern(limit + 1, index);
            *expected = text.substr(0, limit);
            return WireField::Text(rule.field, text);
        }
        case FieldKind::Data:
        case FieldKind::LongData: {
            const std::string bytes = Pattern(40, index);
            *expected = testsupport::ToHex(bytes.data(), bytes.size());
            return rule.kind == FieldKind::Data ? WireField::Data(rule.field, bytes)
                                                : WireField::LongData(rule.field, bytes);
        }
    }
    return {};
}

std::string Neutral(const AttributeTable& table, const FieldRule& rule) {
    switch (rule.kind) {
        case FieldKind::Float:
        case FieldKind::Double:
            return std::to_string(0.0f);
        case FieldKind::Text:
        case FieldKind::LongText:
            return "";
        case FieldKind::Data:
        case FieldKind::LongData:
            return "null";
        default:
            return AsAttribute(table, rule.attribute, rule.missing);
    }
}

// The same field id with a type the rule does not read.
WireField WrongType(const FieldRule& rule) {
    switch (rule.kind) {
        case FieldKind::Int:
            return WireField::Text(rule.field, "12");
        case FieldKind::Byte:
            return WireField::Int(rule.field, 5);
        case FieldKind::Int64:
            return WireField::Int(rule.field, 5);
        case FieldKind::Float:
            return WireField::Int(rule.field, 5);
        case FieldKind::Double:
            return WireField::Float(rule.field, 5.0f);
        case FieldKind::Text:
        case FieldKind::LongText:
            return WireField::Data(rule.field, "text");
        case FieldKind::Data:
            return WireField::Text(rule.field, "data");
        case FieldKind::LongData:
            return WireField::Data(rule.field, "data");
    }
    return {};
}

class EveryRow : public testsupport::SessionTest,
                 public ::testing::WithParamInterface<const HandlerRow*> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Gated rows serve the administrator: the walk runs as the administrator.
        if (row().gate) instance.m_universe.m_citizenNumber = 1;
    }
    const HandlerRow& row() const { return *GetParam(); }
    OwnedConnection& connection() { return *instance.Connection(row().connection); }

    // Puts a value that no message of the test stores into every attribute of the row.
    void Prefill() {
        for (const FieldRule& rule : row().fields) {
            attributes().SetInt(rule.attribute, 77);
            attributes().SetFloat(rule.attribute, 7.5f);
            attributes().SetString(rule.attribute, "old");
            attributes().SetData(rule.attribute, "\xEE", 1);
        }
    }
    std::vector<std::string> Values() {
        std::vector<std::string> values;
        for (const FieldRule& rule : row().fields)
            values.push_back(ReadBack(attributes(), rule.attribute));
        return values;
    }
    void ExpectUnconditionalFire(int32_t reason) {
        if (row().fire == Fire::Event && !row().when) {
            EXPECT_EQ(record.EventCount(row().id), 1) << "event " << row().id;
        }
        if (row().fire == Fire::Callback) {
            // A callback of a message without a reason gets the stored one.
            if (row().reason == ReasonUse::None) {
                EXPECT_EQ(record.Reasons(row().id).size(), 1u) << "callback " << row().id;
            } else {
                EXPECT_EQ(record.Reasons(row().id), std::vector<int32_t>{reason})
                    << "callback " << row().id;
            }
        }
    }
};

TEST_P(EveryRow, AllFieldsPresentAreStoredWithTheirCuts) {
    std::vector<WireField> fields;
    std::vector<std::string> expected;
    for (size_t i = 0; i < row().fields.size(); ++i) {
        expected.emplace_back();
        fields.push_back(FullValue(attributes(), row().fields[i], i, &expected.back()));
    }
    Prefill();
    connection().m_lastReason = 55;
    Dispatch(row().connection, row().type, fields);
    EXPECT_EQ(Values(), expected);
    ExpectUnconditionalFire(0);
}

TEST_P(EveryRow, NoFieldsStoreNeutralValues) {
    std::vector<std::string> expected;
    Prefill();
    for (const FieldRule& rule : row().fields)
        expected.push_back(rule.flags & FIELD_KEEP_WHEN_MISSING
                               ? ReadBack(attributes(), rule.attribute)
                               : Neutral(attributes(), rule));
    Dispatch(row().connection, row().type);
    EXPECT_EQ(Values(), expected);
    ExpectUnconditionalFire(0);
}

TEST_P(EveryRow, FieldsOfAnotherTypeCountAsMissing) {
    std::vector<WireField> fields;
    std::vector<std::string> expected;
    Prefill();
    for (const FieldRule& rule : row().fields) {
        fields.push_back(WrongType(rule));
        expected.push_back(rule.flags & FIELD_KEEP_WHEN_MISSING
                               ? ReadBack(attributes(), rule.attribute)
                               : Neutral(attributes(), rule));
    }
    Dispatch(row().connection, row().type, fields);
    EXPECT_EQ(Values(), expected);
}

TEST_P(EveryRow, TheReasonIsStoredPassedAndSettledAsTheRowSays) {
    for (bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered" : "not registered");
        record.Clear();
        if (row().fire == Fire::Callback)
            instance.SetCallback(row().id,
                                 registered ? testsupport::kCallbackRecorders[row().id] : nullptr);
        Prefill();
        std::vector<std::string> kept;
        for (const FieldRule& rule : row().fields)
            if (rule.flags & FIELD_ONLY_ON_SUCCESS)
                kept.push_back(ReadBack(attributes(), rule.attribute));
        connection().m_lastReason = 55;
        // A gate may depend on the registered callback; a refused message changes nothing.
        ProtocolMessage probe;
        ASSERT_TRUE(testsupport::FromWire(probe, row().type, {WireField::Int(FIELD_REASON, 7)}));
        const bool admitted = !row().gate || row().gate(instance, probe);
        Dispatch(row().connection, row().type, {WireField::Int(FIELD_REASON, 7)});
        if (!admitted) {
            EXPECT_EQ(connection().m_lastReason, 55);
            EXPECT_TRUE(record.callbacks.empty());
            continue;
        }

        int32_t after = 7;
        switch (row().reason) {
            case ReasonUse::Passed:
                after = 55;
                break;
            case ReasonUse::None:
                // A reason field on a message without one changes nothing; a callback of none
                // gets the stored reason and settles it as the row says.
                after = 55;
                if (row().fire == Fire::Callback &&
                    (row().after == ReasonAfterCallback::Cleared ||
                     (row().after == ReasonAfterCallback::Taken && registered)))
                    after = 0;
                break;
            case ReasonUse::StoredThenRestored:
                after = registered ? 55 : 7;
                break;
            default:
                if (row().after == ReasonAfterCallback::Cleared ||
                    (row().after == ReasonAfterCallback::Taken && registered))
                    after = 0;
        }
        EXPECT_EQ(connection().m_lastReason, after);
        if (row().fire == Fire::Callback) {
            const int32_t passed = row().reason == ReasonUse::None ? 55 : 7;
            EXPECT_EQ(record.Reasons(row().id),
                      registered ? std::vector<int32_t>{passed} : std::vector<int32_t>{});
        }
        // Fields read only on success stay as they were.
        std::vector<std::string> now;
        for (const FieldRule& rule : row().fields)
            if (rule.flags & FIELD_ONLY_ON_SUCCESS)
                now.push_back(ReadBack(attributes(), rule.attribute));
        EXPECT_EQ(now, kept);
    }
}

TEST_P(EveryRow, HostileLengthsAreCutWithoutHarm) {
    for (const FieldRule& rule : row().fields) {
        if (IsText(rule)) {
            const size_t limit = TextLimitOf(attributes(), rule);
            for (size_t n : {0, 1, 767, 768, 3002, 3003, 70000}) {
                SCOPED_TRACE("field " + std::to_string(rule.field) + " length " +
                             std::to_string(n));
                // No terminator on the wire.
                Dispatch(row().connection, row().type,
                         {WireField::Text(rule.field, std::string(n, 'q'))});
                EXPECT_EQ(strlen(attributes().String(rule.attribute)), std::min(n, limit));
            }
        } else if (IsData(rule)) {
            for (size_t n : {1, 255, 256, 4094, 4095, 65000, 65001, 70000}) {
                Dispatch(row().connection, row().type,
                         {WireField{rule.field,
                                    rule.kind == FieldKind::Data ? uint16_t{FIELD_TYPE_DATA}
                                                                 : uint16_t{FIELD_TYPE_LONG_DATA},
                                    std::string(n, 'd')}});
                uint32_t length = 0;
                attributes().Data(rule.attribute, &length);
                EXPECT_LE(length, std::min<size_t>(n, kLongDataLimit));
            }
        } else {
            // Integers, bytes and floats of every inline length the wire allows.
            for (size_t n = 0; n <= 8; ++n)
                Dispatch(
                    row().connection, row().type,
                    {WireField{rule.field,
                               static_cast<uint16_t>(rule.kind == FieldKind::Byte ? FIELD_TYPE_BYTE
                                                                                  : FIELD_TYPE_INT),
                               std::string(n, '\xFF')}});
        }
    }
}

TEST_P(EveryRow, TextsLoseLeadingControlsUnlessRaw) {
    for (const FieldRule& rule : row().fields) {
        if (!IsText(rule)) continue;
        SCOPED_TRACE("field " + std::to_string(rule.field));
        Dispatch(row().connection, row().type, {WireField::Text(rule.field, "\r\tAnn")});
        EXPECT_EQ(std::string(attributes().String(rule.attribute)),
                  rule.flags & FIELD_RAW_TEXT ? "\r\tAnn" : "Ann");
    }
}

TEST_P(EveryRow, IsRoutedByTheDispatcher) {
    const MessageRoute* route = FindRoute(row().connection, row().type);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->handler, RowHandlerOf(row().connection));
    EXPECT_STREQ(route->name, row().name);
    EXPECT_EQ(FindHandlerRow(row().connection, row().type), &row());
}

INSTANTIATE_TEST_SUITE_P(Table, EveryRow, ::testing::ValuesIn(AllHandlerRows()),
                         [](const ::testing::TestParamInfo<const HandlerRow*>& info) {
                             return RowName(*info.param);
                         });

TEST(HandlerTable, RowsAreUniqueAndWellFormed) {
    std::set<std::pair<int32_t, uint16_t>> seen;
    const AttributeTable table;
    size_t perConnection[5] = {};
    for (const HandlerRow* row : AllHandlerRows()) {
        SCOPED_TRACE(RowName(*row));
        EXPECT_TRUE(seen.insert({row->connection, row->type}).second) << "twice";
        ++perConnection[row->connection];
        if (row->fire == Fire::Event) {
            EXPECT_LT(row->id, WC_EVENT_COUNT);
        } else if (row->fire == Fire::Callback) {
            EXPECT_LT(row->id, WC_CALLBACK_COUNT);
        }
        // Passing a reason, or restoring it, only makes sense for a callback.
        if (row->reason != ReasonUse::None && row->reason != ReasonUse::Stored) {
            EXPECT_EQ(row->fire, Fire::Callback);
        }
        for (const FieldRule& rule : row->fields) {
            const int32_t type = table.Type(rule.attribute);
            switch (rule.kind) {
                case FieldKind::Int:
                case FieldKind::Byte:
                case FieldKind::Int64:
                    EXPECT_TRUE(type == ATTR_INT || type == ATTR_BOOL) << rule.field;
                    break;
                case FieldKind::Float:
                case FieldKind::Double:
                    EXPECT_EQ(type, ATTR_FLOAT) << rule.field;
                    break;
                case FieldKind::Text:
                case FieldKind::LongText:
                    EXPECT_TRUE(type == ATTR_STRING || type == ATTR_LONG_STRING) << rule.field;
                    break;
                case FieldKind::Data:
                case FieldKind::LongData:
                    EXPECT_TRUE(type == ATTR_DATA || type == ATTR_LONG_DATA) << rule.field;
                    break;
            }
        }
    }
    // The session families: 20 universe rows and 14 world rows; world content and the
    // administrative records: 18 universe, 48 world and 7 transfer rows.
    EXPECT_EQ(perConnection[CONNECTION_UNIVERSE], 20u + 18u);
    EXPECT_EQ(perConnection[CONNECTION_WORLD], 14u + 48u);
    EXPECT_EQ(perConnection[CONNECTION_XFER], 7u);
}

}  // namespace
