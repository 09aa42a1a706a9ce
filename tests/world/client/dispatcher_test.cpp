// The message dispatcher driven directly: bookkeeping, the secured gate, routing by connection
// and type, the inline handlers and the three attribute maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/ClientRecorder.h"
#include "tests/support/TestSupport.h"
#include "world/client/AttributeMaps.h"
#include "world/client/ClientInstance.h"
#include "world/client/MessageDispatcher.h"
#include "world/transport/ProtocolMessage.h"

namespace {

using testsupport::g_handlerRecord;
using testsupport::HandlerRecord;

// An instance whose world exit is recorded instead of carried out.
class RecordingInstance : public ClientInstance {
public:
    // The base constructor runs here, so the fixture's fake clock must already exist when this
    // instance is built.
    RecordingInstance() : ClientInstance(1938) {}
    // The world exit only appends its keep-name argument and returns 0. The disconnect test then
    // compares the list with each case's expected arguments.
    int32_t ExitWorld(bool keepName) override {
        exits.push_back(keepName);
        return 0;
    }
    // Holds one entry per ExitWorld call, in call order. Each disconnect case clears it before
    // dispatching.
    std::vector<bool> exits;
};

// Keys both directions of a connection with the bytes 1 to 32. The half-keyed step in
// BeforeKeyingMessagesAreDroppedButStillCounted shows that the dispatcher delivers nothing until
// both ciphers hold a key.
void Secure(OwnedConnection& c) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>(i + 1);
    c.sendCipher().SetKey(secret, sizeof secret);
    c.recvCipher().SetKey(secret, sizeof secret);
}

// Every attribute's value as text, to see that a message changed nothing.
std::vector<std::string> Snapshot(const AttributeTable& table) {
    // Each attribute's value is read through the accessor of its own type, so a change of any kind
    // makes two snapshots differ.
    std::vector<std::string> values;
    // Walks every id from 0 up to kAttributeCount - 1, so an attribute at either end of the table
    // is covered as well.
    for (int32_t id = 0; id < kAttributeCount; ++id) {
        switch (table.Type(id)) {
            case ATTR_FLOAT:
                values.push_back(std::to_string(table.Float(id)));
                break;
            case ATTR_STRING:
            case ATTR_LONG_STRING:
                values.push_back(table.String(id));
                break;
            case ATTR_DATA:
            case ATTR_LONG_DATA: {
                uint32_t length = 0;
                const uint8_t* data = table.Data(id, &length);
                // A null data pointer is written as "-", which no hex text can equal, so clearing
                // a data attribute counts as a change.
                values.push_back(data ? testsupport::ToHex(data, length) : "-");
                break;
            }
            default:
                // Every remaining type is read as an integer.
                values.push_back(std::to_string(table.Int(id)));
        }
    }
    return values;
}

// Gives the attribute's bytes as hex, or "null" when Data returns no pointer. The map cases and
// the voice test compare against these two forms.
std::string DataOf(const AttributeTable& table, int32_t id) {
    uint32_t length = 0;
    const uint8_t* data = table.Data(id, &length);
    return data ? testsupport::ToHex(data, length) : "null";
}

// Each test gets a fresh instance whose event and callback slots all record into one
// HandlerRecord, plus one reusable message.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // Recording handlers reach this fixture's record through the global pointer. It must
        // therefore be set before any dispatch, and TearDown resets it so that no handler writes
        // into a record that no longer exists.
        g_handlerRecord = &record;
        // Registers a recorder in every event slot and every callback slot, so anything the
        // dispatcher fires shows up in record.
        for (int32_t id = 0; id < WC_EVENT_COUNT; ++id)
            instance.SetEvent(id, testsupport::kEventRecorders[id]);
        for (int32_t id = 0; id < WC_CALLBACK_COUNT; ++id)
            instance.SetCallback(id, testsupport::kCallbackRecorders[id]);
    }
    void TearDown() override { g_handlerRecord = nullptr; }

    // Keys connection numbers 1 to 4, which are all the connections these tests dispatch on.
    void SecureAll() {
        for (int32_t n = 1; n <= 4; ++n)
            Secure(*instance.Connection(n));
    }
    // A fresh message of this type (version 4, no fields).
    ProtocolMessage& Start(uint16_t type) {
        // Clearing first matters because the one fixture message is reused: fields from an earlier
        // step must not reach the next dispatch.
        message.Clear();
        message.SetHeader(type, 0, 4);
        return message;
    }
    // Passes the fixture message to the instance as if it had arrived on the given connection.
    void Dispatch(int32_t connection) { instance.DispatchMessage(message, connection); }

    platform::ScopedFakeClock clock;  // before the instance: it reads the clock when made
    RecordingInstance instance;
    HandlerRecord record;
    ProtocolMessage message;
};

// ---- attribute maps ----

TEST(AttributeMaps, EachMapNamesAttributesOfItsOwnMessageOnce) {
    // This table is used only to look up attribute names for messages and prefix checks.
    AttributeTable table;
    struct Map {
        std::span<const int16_t> ids;
        const char* prefix;
        const char* suffix;
        size_t mapped;
    };
    // The last column counts entries that are not kUnmapped: 219 for the world map, 7 for
    // capabilities and 31 for the universe.
    const Map maps[] = {{WORLD_ATTRIBUTE_MAP, "VX_WORLD_", "", 219},
                        {WORLD_CAPABILITY_MAP, "VX_WORLD_", "_CAPABILITY", 7},
                        {UNIVERSE_ATTRIBUTE_MAP, "VX_UNIVERSE_", "", 31}};
    for (const Map& map : maps) {
        // The seen list is sized to every attribute and rebuilt for each map. An attribute may
        // therefore appear once in each map, but not twice in the same one.
        std::vector<bool> seen(kAttributeCount);
        size_t mapped = 0;
        for (int16_t id : map.ids) {
            // kUnmapped entries are holes in a map and are neither counted nor checked.
            if (id == kUnmapped) continue;
            ++mapped;
            ASSERT_GE(id, 0);
            ASSERT_LT(id, kAttributeCount);
            EXPECT_FALSE(seen[id]) << table.Name(id) << " twice";
            seen[id] = true;
            const std::string name = table.Name(id);
            // rfind with a start position of 0 succeeds only at the front of the name, so this is
            // a starts-with test.
            EXPECT_EQ(name.rfind(map.prefix, 0), 0u) << name;
            EXPECT_TRUE(name.ends_with(map.suffix)) << name;
        }
        EXPECT_EQ(mapped, map.mapped);
    }
    // A map's index is the field id, so these checks fix particular fields at particular
    // positions, including the last index of each map.
    EXPECT_EQ(WORLD_ATTRIBUTE_MAP[0], VX_WORLD_ALLOW_3_AXIS_ROTATION);
    EXPECT_EQ(WORLD_ATTRIBUTE_MAP[74], VX_WORLD_OBJECT_PASSWORD);
    EXPECT_EQ(WORLD_ATTRIBUTE_MAP[153], VX_WORLD_CAV_OBJECT_PASSWORD);
    EXPECT_EQ(WORLD_ATTRIBUTE_MAP[218], VX_WORLD_VOIPCAST_FPS);
    EXPECT_EQ(WORLD_CAPABILITY_MAP[6], VX_WORLD_OWNER_CAPABILITY);
    EXPECT_EQ(UNIVERSE_ATTRIBUTE_MAP[22], VX_UNIVERSE_CAV_PATH);
    EXPECT_EQ(UNIVERSE_ATTRIBUTE_MAP[25], VX_UNIVERSE_OBJECT_PASSWORD);
    EXPECT_EQ(UNIVERSE_ATTRIBUTE_MAP[33], VX_UNIVERSE_IMMIGRATE_URL);
    // Universe field ids 19, 20 and 21 are holes, which is why 31 entries are mapped although
    // index 33 is in use.
    for (int i : {19, 20, 21})
        EXPECT_EQ(UNIVERSE_ATTRIBUTE_MAP[i], kUnmapped);
}

// Says how a case's value is put on the wire, whatever the type of the target attribute.
enum class Kind { Text, Int, Data };

struct MapCase {
    std::span<const int16_t> map;
    uint16_t field;
    Kind kind;
    // For Int cases the value is parsed with std::stoi. For Data cases the string's bytes are
    // sent, including any zero bytes.
    std::string value;  // the text, the data's bytes, or the integer in decimal
    int32_t attribute;
    // The expected value is compared with the output of ReadBack, so a float appears in
    // std::to_string form and a missing data pointer appears as "null".
    std::string expected;  // read back by the attribute's type; data as hex, "null" when none
};

// The type of the target attribute decides how a field is stored. This helper only chooses the
// field's wire kind, which lets a case send text to an integer attribute or an int to a text
// attribute.
void AddField(ProtocolMessage& m, uint16_t id, Kind kind, const std::string& value) {
    switch (kind) {
        case Kind::Text:
            // c_str ends the text at its first zero byte, so a text case cannot carry embedded
            // zeros.
            m.AddString(id, value.c_str());
            break;
        case Kind::Int:
            m.AddInt(id, std::stoi(value));
            break;
        case Kind::Data:
            // size() counts embedded zeros, so the password's four bytes are all sent.
            m.AddData(id, value.data(), value.size());
            break;
    }
}

// Uses the same per-type reading as Snapshot, but for a single attribute, and returns data in
// DataOf form.
std::string ReadBack(const AttributeTable& t, int32_t id) {
    switch (t.Type(id)) {
        case ATTR_FLOAT:
            return std::to_string(t.Float(id));
        case ATTR_STRING:
        case ATTR_LONG_STRING:
            return t.String(id);
        case ATTR_DATA:
        case ATTR_LONG_DATA:
            return DataOf(t, id);
        default:
            return std::to_string(t.Int(id));
    }
}

TEST(AttributeMaps, FieldsAreStoredByTheAttributesType) {
    // At 800 characters this exceeds the title's limit, so the store is refused and the seeded
    // "old" remains.
    const std::string tooLong(800, 'x');
    // Zero bytes and 0xff are included to show that password data is kept byte for byte rather
    // than read as C text.
    const std::string password("\x00\x41\x00\xff", 4);
    // Worked cases: text " 12abc" stored into an integer gives 12, with the leading space skipped
    // and the letters ignored. For a boolean, "yes" and "Y" give 1 while "true" gives 0.
    const MapCase cases[] = {
        {WORLD_ATTRIBUTE_MAP, 54, Kind::Text, " 12abc", VX_WORLD_FOG_RED, "12"},
        {WORLD_ATTRIBUTE_MAP, 3, Kind::Text, "yes", VX_WORLD_ALLOW_FLYING, "1"},
        {WORLD_ATTRIBUTE_MAP, 3, Kind::Text, "true", VX_WORLD_ALLOW_FLYING, "0"},
        {WORLD_ATTRIBUTE_MAP, 55, Kind::Text, "1.5", VX_WORLD_GRAVITY, std::to_string(1.5f)},
        {WORLD_ATTRIBUTE_MAP, 112, Kind::Text, "A room", VX_WORLD_TITLE, "A room"},
        // A field that is not a text passes no text.
        {WORLD_ATTRIBUTE_MAP, 54, Kind::Int, "7", VX_WORLD_FOG_RED, "0"},
        {WORLD_ATTRIBUTE_MAP, 112, Kind::Int, "7", VX_WORLD_TITLE, ""},
        {WORLD_ATTRIBUTE_MAP, 3, Kind::Data, "Y", VX_WORLD_ALLOW_FLYING, "0"},
        // A text over the attribute's limit leaves the old text.
        {WORLD_ATTRIBUTE_MAP, 112, Kind::Text, tooLong, VX_WORLD_TITLE, "old"},
        {WORLD_CAPABILITY_MAP, 6, Kind::Text, "Y", VX_WORLD_OWNER_CAPABILITY, "1"},
        {UNIVERSE_ATTRIBUTE_MAP, 29, Kind::Text, "Lumen", VX_UNIVERSE_NAME, "Lumen"},
        {UNIVERSE_ATTRIBUTE_MAP, 11, Kind::Text, "-42", VX_UNIVERSE_TIME, "-42"},
        // The password attributes take a data field's bytes as they are; anything else
        // clears them.
        {WORLD_ATTRIBUTE_MAP, 74, Kind::Data, password, VX_WORLD_OBJECT_PASSWORD, "004100ff"},
        {WORLD_ATTRIBUTE_MAP, 74, Kind::Text, "abc", VX_WORLD_OBJECT_PASSWORD, "null"},
        {WORLD_ATTRIBUTE_MAP, 153, Kind::Data, password, VX_WORLD_CAV_OBJECT_PASSWORD, "004100ff"},
        {WORLD_ATTRIBUTE_MAP, 153, Kind::Int, "1", VX_WORLD_CAV_OBJECT_PASSWORD, "null"},
        {UNIVERSE_ATTRIBUTE_MAP, 25, Kind::Data, password, VX_UNIVERSE_OBJECT_PASSWORD, "004100ff"},
        {UNIVERSE_ATTRIBUTE_MAP, 25, Kind::Text, "x", VX_UNIVERSE_OBJECT_PASSWORD, "null"},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + " -> " + std::to_string(c.attribute));
        AttributeTable table;
        // All three setters are seeded, so whichever matches the attribute's type leaves a known
        // old value (99, "old" or bytes 0102). An expected "0", "" or "null" then proves the field
        // overwrote it.
        table.SetInt(c.attribute, 99);
        table.SetString(c.attribute, "old");
        table.SetData(c.attribute, "\x01\x02", 2);
        ProtocolMessage m;
        m.SetHeader(6, 0, 4);
        AddField(m, c.field, c.kind, c.value);
        // The map entry at the field's id chooses the attribute, and the attribute's type decides
        // how the field's value is converted.
        StoreMappedFields(table, m, c.map);
        EXPECT_EQ(ReadBack(table, c.attribute), c.expected);
    }
}

TEST(AttributeMaps, AnUnterminatedWireTextEndsWithItsField) {
    ProtocolMessage sent;
    sent.SetHeader(6, 0, 4);
    sent.AddString(112, "abc");
    // The buffer is sized by SerializedSize, and the message holds only this one text field.
    std::vector<uint8_t> wire(sent.SerializedSize());
    size_t written = 0;
    ASSERT_TRUE(sent.Serialize(wire.data(), wire.size(), &written));
    // The field is the last thing serialized, so the final byte is the zero that ends its text.
    ASSERT_EQ(wire[written - 1], 0);
    wire[written - 1] = 'd';  // the text's terminator becomes a fourth character
    ProtocolMessage received;
    size_t used = 0;
    // Parsing must still succeed with the zero replaced, because only the length that was written
    // is passed in.
    ASSERT_EQ(received.Unserialize(wire.data(), written, &used), PARSE_OK);
    AttributeTable table;
    StoreMappedFields(table, received, WORLD_ATTRIBUTE_MAP);
    // The text is bounded by the field's length rather than by a terminator, so all four
    // characters are stored.
    EXPECT_STREQ(table.String(VX_WORLD_TITLE), "abcd");
}

TEST(AttributeMaps, UnmappedAndOutOfRangeFieldsChangeNothing) {
    // A fresh table is the baseline, and none of the messages below may change it.
    AttributeTable table;
    const std::vector<std::string> before = Snapshot(table);
    struct Case {
        std::span<const int16_t> map;
        std::vector<uint16_t> fields;
    };
    // Includes the universe holes 19 to 21, ids just past each map's last index (34, 219, 7), and
    // large ids out to 65535.
    const Case cases[] = {{UNIVERSE_ATTRIBUTE_MAP, {19, 20, 21, 34, 35, 100, 65535}},
                          {WORLD_ATTRIBUTE_MAP, {219, 220, 1000, 61441}},
                          {WORLD_CAPABILITY_MAP, {7, 8, 219}}};
    for (const Case& c : cases) {
        ProtocolMessage m;
        m.SetHeader(6, 0, 4);
        for (uint16_t id : c.fields) {
            // Each id carries both a text field and an int field, so neither field kind may reach
            // an attribute.
            m.AddString(id, "Y");
            m.AddInt(id, 5);
        }
        StoreMappedFields(table, m, c.map);
        EXPECT_EQ(Snapshot(table), before);
    }
}

// ---- routing tables ----

TEST(Routing, RowsLieInsideTheirConnectionsRange) {
    // Per connection number: the first and last routed type, then the number of table rows.
    const struct {
        int32_t connection;
        RoutedTypes range;
        size_t rows;
    } expected[] = {{1, {6, 223}, 49}, {2, {5, 218}, 70}, {3, {172, 188}, 9}, {4, {94, 185}, 2}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.connection);
        const RoutedTypes range = RoutedTypesOf(e.connection);
        EXPECT_EQ(range.first, e.range.first);
        EXPECT_EQ(range.last, e.range.last);
        const auto routes = RoutesOf(e.connection);
        EXPECT_EQ(routes.size(), e.rows);
        // The rows must lie inside the range and be strictly ascending. FindRoute must return a
        // pointer to the row itself, not to a copy.
        for (size_t i = 0; i < routes.size(); ++i) {
            EXPECT_GE(routes[i].type, range.first);
            EXPECT_LE(routes[i].type, range.last);
            if (i) {
                EXPECT_LT(routes[i - 1].type, routes[i].type);
            }
            EXPECT_EQ(FindRoute(e.connection, routes[i].type), &routes[i]);
        }
        // The types just outside each range have no route.
        EXPECT_EQ(FindRoute(e.connection, range.first - 1), nullptr);
        EXPECT_EQ(FindRoute(e.connection, range.last + 1), nullptr);
    }
    EXPECT_EQ(FindRoute(2, 7), nullptr);  // inside the world's range, no row
    // Connection numbers 0 and 5 have no routing table at all.
    EXPECT_EQ(FindRoute(0, 9), nullptr);
    EXPECT_EQ(FindRoute(5, 9), nullptr);
    const MessageRoute* avatarAdd = FindRoute(2, 9);
    ASSERT_NE(avatarAdd, nullptr);
    EXPECT_STREQ(avatarAdd->name, "OnAvatarAdd");
    // Every row of every connection is named and has its handler.
    for (const auto& e : expected) {
        for (const MessageRoute& r : RoutesOf(e.connection)) {
            ASSERT_NE(r.name, nullptr) << e.connection << " " << r.type;
            EXPECT_STRNE(r.name, "") << e.connection << " " << r.type;
            EXPECT_NE(r.handler, nullptr) << r.name;
        }
    }
    // Spot checks a world row's name and its member-function handler.
    ASSERT_NE(FindRoute(2, 160), nullptr);
    EXPECT_STREQ(FindRoute(2, 161)->name, "OnWorldInstanceResult");
    EXPECT_EQ(FindRoute(2, 110)->handler, &ClientInstance::OnBotMenu);
}

// ---- the dispatcher ----

TEST_F(Dispatcher, BeforeKeyingMessagesAreDroppedButStillCounted) {
    // The clock is advanced first, so the recorded receive time can be told apart from the value
    // it had at start.
    clock.AdvanceMs(5000);
    const int64_t now = NowSeconds();
    // World type 107 with text field 202 is the sound message, as the final step of this test
    // shows by firing WC_EV_SOUND.
    Start(107).AddString(202, "bell");
    Dispatch(CONNECTION_WORLD);
    EXPECT_TRUE(record.events.empty());
    // Nothing is stored before keying; the message is only counted.
    EXPECT_STREQ(instance.m_attributes.String(VX_SOUND_NAME), "");
    EXPECT_EQ(instance.m_world.m_lastType, 107);
    EXPECT_EQ(instance.m_world.m_lastReceiveTime, now);

    // A heartbeat counts as traffic but is not remembered as the last type.
    clock.AdvanceMs(3000);
    Start(MSG_HEARTBEAT);
    Dispatch(CONNECTION_WORLD);
    EXPECT_EQ(instance.m_world.m_lastType, 107);
    EXPECT_EQ(instance.m_world.m_lastReceiveTime, now + 3);

    // On the universe the heartbeat is handled before the gate.
    Start(MSG_HEARTBEAT);
    // The universe heartbeat refreshes the receive time but leaves the last type at 0.
    Dispatch(CONNECTION_UNIVERSE);
    EXPECT_EQ(instance.m_universe.m_lastReceiveTime, now + 3);
    EXPECT_EQ(instance.m_universe.m_lastType, 0);

    // Half keyed is not secured.
    uint8_t secret[32] = {7};
    instance.m_world.sendCipher().SetKey(secret, 32);
    Start(107).AddString(202, "bell");
    Dispatch(CONNECTION_WORLD);
    EXPECT_TRUE(record.events.empty());

    // Once both ciphers are keyed, the message left over from the previous step is dispatched
    // again and now runs its handler.
    Secure(instance.m_world);
    Dispatch(CONNECTION_WORLD);
    EXPECT_EQ(record.events, std::vector<int32_t>{WC_EV_SOUND});
    EXPECT_STREQ(instance.m_attributes.String(VX_SOUND_NAME), "bell");
}

TEST_F(Dispatcher, TypesOutsideTheRangeOrWithoutARowAreDropped) {
    // Keying every connection ensures that each drop below comes from routing and not from the
    // gate.
    SecureAll();
    const std::vector<std::string> before = Snapshot(instance.m_attributes);
    const struct {
        int32_t connection;
        uint16_t type;
    } drops[] = {{CONNECTION_UNIVERSE, 224}, {CONNECTION_WORLD, 219}, {CONNECTION_WORLD, 4},
                 {CONNECTION_WORLD, 14},     {CONNECTION_WORLD, 15},  {CONNECTION_UNIVERSE, 107},
                 {CONNECTION_UNIVERSE, 111}, {CONNECTION_XFER, 94},   {CONNECTION_VOIPCAST, 107},
                 {CONNECTION_VOIPCAST, 14},  {CONNECTION_XFER, 189}};
    std::vector<std::pair<int32_t, uint16_t>> dropped;
    for (const auto& d : drops)
        dropped.emplace_back(d.connection, d.type);
    for (const auto& [connection, type] : dropped) {
        const struct {
            int32_t connection;
            uint16_t type;
        } d{connection, type};
        // Each message carries fields that the reason, sound, botgram and voice handlers read. Any
        // handler that ran would therefore store something or fire.
        Start(d.type).AddInt(121, 5);
        message.AddString(202, "x");
        message.AddString(42, "x");
        message.AddData(16, "\x01\x00", 2);
        Dispatch(d.connection);
        // The last type is recorded even for a dropped message.
        EXPECT_EQ(instance.Connection(d.connection)->m_lastType, d.type);
    }
    EXPECT_TRUE(record.events.empty());
    EXPECT_TRUE(record.callbacks.empty());
    EXPECT_EQ(Snapshot(instance.m_attributes), before);
    // No connection stored a reason from the reason field.
    for (int32_t n = 1; n <= 4; ++n)
        EXPECT_EQ(instance.Connection(n)->m_lastReason, 0);

    // A relay's answer on a connection that asked no relay changes nothing.
    Start(MSG_RELAY);
    Dispatch(CONNECTION_WORLD);
    EXPECT_TRUE(record.events.empty());
}

// Each case is a reply whose field 121 is both stored on its connection and passed to one
// callback.
TEST_F(Dispatcher, ReplyReasonsAreStoredAndPassedToTheirCallback) {
    SecureAll();
    const struct {
        int32_t connection;
        uint16_t type;
        int32_t callback;
    } cases[] = {{CONNECTION_UNIVERSE, 15, WC_CB_BOTGRAM_RESULT},
                 {CONNECTION_UNIVERSE, 106, WC_CB_UNIVERSE_106},
                 {CONNECTION_UNIVERSE, 122, WC_CB_PASSWORD_RESET_RESULT},
                 {CONNECTION_WORLD, 111, WC_CB_WORLD_111}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        record.Clear();
        // Field 121 carries the reason. Here 77 must be stored in m_lastReason and passed as the
        // callback's argument.
        Start(c.type).AddInt(121, 77);
        Dispatch(c.connection);
        EXPECT_EQ(instance.Connection(c.connection)->m_lastReason, 77);
        EXPECT_EQ(record.Reasons(c.callback), std::vector<int32_t>{77});
        Start(c.type);  // no reason field: 0
        Dispatch(c.connection);
        EXPECT_EQ(instance.Connection(c.connection)->m_lastReason, 0);
        // The second dispatch appends its own reason after the earlier 77.
        EXPECT_EQ(record.Reasons(c.callback), (std::vector<int32_t>{77, 0}));
    }
}

TEST_F(Dispatcher, InlineHandlersStoreTheirFieldsThenFire) {
    SecureAll();
    AttributeTable& a = instance.m_attributes;

    // 0xFE read as a signed byte is stored as -2.
    Start(109).AddByte(203, 0xFE);  // bytes are signed
    message.AddInt(205, 1234);
    message.AddString(204, "cam-object");
    message.AddByte(206, 3);
    message.AddInt(208, -5);
    Dispatch(CONNECTION_WORLD);
    EXPECT_EQ(a.Int(VX_CAMERA_LOCATION_TYPE), -2);
    EXPECT_EQ(a.Int(VX_CAMERA_LOCATION_SESSION), 1234);
    EXPECT_STREQ(a.String(VX_CAMERA_LOCATION_OBJECT), "cam-object");
    EXPECT_EQ(a.Int(VX_CAMERA_TARGET_TYPE), 3);
    EXPECT_EQ(a.Int(VX_CAMERA_TARGET_SESSION), -5);
    EXPECT_STREQ(a.String(VX_CAMERA_TARGET_OBJECT), "");  // absent: the empty text

    const std::string longText(3500, 'b');
    // Type 14 is the botgram, with a 3500-character text that is longer than the attribute holds.
    Start(14).AddString(42, longText.c_str());
    message.AddString(41, "Bot");
    message.AddInt(44, 2);
    message.AddInt(40, 99);
    Dispatch(CONNECTION_UNIVERSE);
    // The stored botgram text keeps only its first 3002 characters.
    EXPECT_EQ(std::string(a.String(VX_BOTGRAM_TEXT)), longText.substr(0, 3002));
    EXPECT_STREQ(a.String(VX_BOTGRAM_FROM_NAME), "Bot");
    EXPECT_EQ(a.Int(VX_BOTGRAM_TYPE), 2);
    EXPECT_EQ(a.Int(VX_BOTGRAM_FROM), 99);

    // The join request stores the citizen from field 59 and the name from field 58.
    Start(103).AddInt(59, 321);
    message.AddString(58, "Alice");
    Dispatch(CONNECTION_UNIVERSE);
    EXPECT_EQ(a.Int(VX_JOIN_CITIZEN), 321);
    EXPECT_STREQ(a.String(VX_JOIN_NAME), "Alice");

    // This join reply stores its fields as well as passing reason 0 to WC_CB_JOIN_RESULT instead
    // of firing an event.
    Start(104).AddInt(121, 0);
    for (auto [id, v] : {std::pair{59, 11}, {36, 1}, {37, 2}, {39, 3}, {38, 450}})
        message.AddInt(static_cast<uint16_t>(id), v);
    message.AddString(88, "Lobby");
    Dispatch(CONNECTION_UNIVERSE);
    EXPECT_EQ(a.Int(VX_JOIN_CITIZEN), 11);
    EXPECT_EQ(a.Int(VX_JOIN_X), 1);
    EXPECT_EQ(a.Int(VX_JOIN_Y), 2);
    EXPECT_EQ(a.Int(VX_JOIN_Z), 3);
    // Field 38 is stored as given, so a yaw of 450 is kept, not reduced.
    EXPECT_EQ(a.Int(VX_JOIN_YAW), 450);
    EXPECT_STREQ(a.String(VX_JOIN_WORLD), "Lobby");

    // The file offer stores the sender's name, the sender, the address, the port and the session.
    Start(105).AddString(58, "Carol");
    for (auto [id, v] : {std::pair{59, 8}, {140, 0x0100007F}, {26, 6000}, {120, 42}})
        message.AddInt(static_cast<uint16_t>(id), v);
    Dispatch(CONNECTION_UNIVERSE);
    EXPECT_STREQ(a.String(VX_FILE_SENDER_NAME), "Carol");
    EXPECT_EQ(a.Int(VX_FILE_SENDER), 8);
    EXPECT_EQ(a.Int(VX_FILE_ADDRESS), 0x0100007F);
    EXPECT_EQ(a.Int(VX_FILE_PORT), 6000);
    EXPECT_EQ(a.Int(VX_FILE_SESSION), 42);

    // The four events are in dispatch order. The join reply appears only among the callbacks.
    EXPECT_EQ(record.events, (std::vector<int32_t>{WC_EV_CAMERA, WC_EV_BOTGRAM, WC_EV_JOIN_REQUEST,
                                                   WC_EV_FILE_OFFERED}));
    EXPECT_EQ(record.Reasons(WC_CB_JOIN_RESULT), std::vector<int32_t>{0});
}

TEST_F(Dispatcher, VoiceDataOnTheWorldIsIgnoredWhileARelayIsSet) {
    SecureAll();
    const uint8_t frame[] = {1, 2, 3};
    // Field 16 carries the voice frame as data.
    Start(94).AddData(16, frame, sizeof frame);
    Dispatch(CONNECTION_WORLD);
    // On the world connection with no relay set, the frame is stored and the event fires once.
    EXPECT_EQ(DataOf(instance.m_attributes, VX_VOIP_DATA), "010203");
    EXPECT_EQ(record.EventCount(WC_EV_VOIP_DATA), 1);

    // Setting a relay address and port makes the world connection ignore voice data.
    instance.m_voipcastAddress = 0x0100007F;
    instance.m_voipcastPort = 7000;
    Start(94).AddData(16, "\x09", 1);
    Dispatch(CONNECTION_WORLD);
    EXPECT_EQ(DataOf(instance.m_attributes, VX_VOIP_DATA), "010203");
    EXPECT_EQ(record.EventCount(WC_EV_VOIP_DATA), 1);
    // The same message on the voipcast connection is handled, replacing the stored frame.
    Dispatch(CONNECTION_VOIPCAST);
    EXPECT_EQ(DataOf(instance.m_attributes, VX_VOIP_DATA), "09");
    EXPECT_EQ(record.EventCount(WC_EV_VOIP_DATA), 2);

    // Without voice data the attribute is cleared and nothing fires.
    Start(94).AddInt(16, 5);
    Dispatch(CONNECTION_VOIPCAST);
    EXPECT_EQ(DataOf(instance.m_attributes, VX_VOIP_DATA), "null");
    EXPECT_EQ(record.EventCount(WC_EV_VOIP_DATA), 2);
}

TEST_F(Dispatcher, BotMenuValuesAreWrittenAsDecimalText) {
    SecureAll();
    AttributeTable& a = instance.m_attributes;
    // Field 16 is the question and field 17 the answer. A field that is absent leaves its
    // attribute as the empty text.
    Start(110).AddString(214, "Guide");
    message.AddInt(213, 17);
    // Bytes 01 00 2C 01 are read as 16-bit little-endian values 1 and 300, and each is written in
    // decimal followed by a space, giving "1 300 ".
    message.AddData(16, "\x01\x00\x2C\x01", 4);
    Dispatch(CONNECTION_WORLD);
    EXPECT_STREQ(a.String(VX_BOTMENU_FROM_NAME), "Guide");
    EXPECT_EQ(a.Int(VX_BOTMENU_FROM_SESSION), 17);
    EXPECT_STREQ(a.String(VX_BOTMENU_QUESTION), "1 300 ");
    EXPECT_STREQ(a.String(VX_BOTMENU_ANSWER), "");
    EXPECT_EQ(record.events, std::vector<int32_t>{WC_EV_BOTMENU});

    // An odd byte at the end is no value.
    Start(110).AddData(17, "\xff\xff\x05", 3);
    Dispatch(CONNECTION_WORLD);
    EXPECT_STREQ(a.String(VX_BOTMENU_ANSWER), "65535 ");
    EXPECT_STREQ(a.String(VX_BOTMENU_QUESTION), "");

    // The largest data gives a text four times what the attribute holds: it is cut, not lost.
    const std::vector<uint8_t> full(BOTMENU_DATA_LIMIT + 10, 0xFF);
    const std::string longName(1000, 'n');
    Start(110).AddData(16, full.data(), full.size());
    message.AddString(214, longName.c_str());
    Dispatch(CONNECTION_WORLD);
    std::string expected;
    while (expected.size() < kLongStringLimit)
        expected += "65535 ";
    expected.resize(kLongStringLimit);
    EXPECT_EQ(std::string(a.String(VX_BOTMENU_QUESTION)), expected);
    // The sender's name is likewise cut at kStringLimit.
    EXPECT_EQ(std::string(a.String(VX_BOTMENU_FROM_NAME)), longName.substr(0, kStringLimit));

    char small[8];
    // Four bytes hold two values, but an 8-byte buffer has room for only "65535 " and its
    // terminator. The second value would need 13 bytes, so 6 characters are written.
    EXPECT_EQ(FormatBotMenuValues(full.data(), 4, small, sizeof small), 6u);
    EXPECT_STREQ(small, "65535 ");
    // With only 6 bytes, even one value plus its terminator does not fit, so nothing is written
    // and the buffer holds the empty text.
    EXPECT_EQ(FormatBotMenuValues(full.data(), 4, small, 6), 0u);
    EXPECT_STREQ(small, "");
}

TEST_F(Dispatcher, WorldDisconnectNoticeLeavesTheWorld) {
    SecureAll();
    const struct {
        bool inWorld;
        int32_t currentReason;
        int32_t reason;
        // The keep-name argument of each world exit call.
        std::vector<bool> exits;  // keep-name arguments of the world exit
        int32_t reasonAfter;
        // How many times WC_EV_WORLD_DISCONNECTED fires.
        int events;
    } cases[] = {
        {true, 0, 466, {true}, 466, 1}, {true, 467, 466, {false}, 466, 1},
        {true, 466, 1, {false}, 1, 1},  {false, 0, 466, {}, 466, 1},
        {true, 9, 0, {}, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        record.Clear();
        instance.exits.clear();
        // The attribute is seeded with 55, so even reason 0 visibly overwrites it.
        instance.m_attributes.SetInt(VX_DISCONNECT_REASON, 55);
        instance.m_world.m_sessionAccepted = c.inWorld;
        instance.m_world.m_lastReason = c.currentReason;
        // Field 221 carries the reason of world type 119.
        Start(119).AddInt(221, c.reason);
        Dispatch(CONNECTION_WORLD);
        EXPECT_EQ(instance.exits, c.exits);
        EXPECT_EQ(instance.m_world.m_lastReason, c.reasonAfter);
        EXPECT_EQ(instance.m_attributes.Int(VX_DISCONNECT_REASON), c.reason);
        EXPECT_EQ(record.EventCount(WC_EV_WORLD_DISCONNECTED), c.events);
    }
}

TEST_F(Dispatcher, AReplyIsMarkedOnlyWhenAcceptedAndHandled) {
    OwnedConnection& world = instance.m_world;
    // The connection waits for reply type 107, but it is not keyed yet.
    world.m_awaitedType = 107;
    Start(107);
    Dispatch(CONNECTION_WORLD);
    EXPECT_EQ(world.m_arrivedType, 0);  // dropped before keying

    // A 2-byte session key cannot key the connection. The reply is not marked, and
    // RC_KEY_EXCHANGE_FAILED is stored.
    world.m_awaitedType = 2;  // a session key that does not key the connection
    Start(MSG_SESSION_KEY).AddData(80, "\x01\x02", 2);
    Dispatch(CONNECTION_WORLD);
    EXPECT_EQ(world.m_arrivedType, 0);
    EXPECT_EQ(world.m_lastReason, RC_KEY_EXCHANGE_FAILED);

    Secure(world);
    world.m_awaitedType = 107;
    // A handled message of another type does not count as the awaited reply.
    Start(109);
    Dispatch(CONNECTION_WORLD);
    EXPECT_EQ(world.m_arrivedType, 0);  // another type
    Start(107);
    Dispatch(CONNECTION_WORLD);
    // Only a keyed, handled message of the awaited type marks it as arrived.
    EXPECT_EQ(world.m_arrivedType, 107);
}

TEST_F(Dispatcher, AClosedInstanceDropsEverything) {
    SecureAll();
    instance.Close();
    // The receive time from before the close is kept for comparison.
    const int64_t before = instance.m_world.m_lastReceiveTime;
    clock.AdvanceMs(10000);
    Start(107).AddString(202, "bell");
    Dispatch(CONNECTION_WORLD);
    // Unlike the unkeyed drop, a closed instance records neither the type nor the time.
    EXPECT_EQ(instance.m_world.m_lastType, 0);
    EXPECT_EQ(instance.m_world.m_lastReceiveTime, before);
    EXPECT_TRUE(record.events.empty());
    EXPECT_STREQ(instance.m_attributes.String(VX_SOUND_NAME), "");
}

TEST_F(Dispatcher, AHandlerMayCloseItsOwnInstance) {
    SecureAll();
    bool inUse = false;
    // The handler notes whether the instance is in use while it runs, then closes it.
    record.onEvent = [&](int32_t) {
        inUse = instance.InUse();
        instance.Close();
    };
    // The instance is in use only while a dispatch is running.
    EXPECT_FALSE(instance.InUse());
    Start(107).AddString(202, "bell");
    Dispatch(CONNECTION_WORLD);
    EXPECT_TRUE(inUse);
    EXPECT_TRUE(instance.IsClosed());
    // When the dispatch returns, the in-use mark is gone and the close from inside the handler has
    // taken effect.
    EXPECT_FALSE(instance.InUse());
    // After the close, later messages fire nothing.
    Start(109);
    Dispatch(CONNECTION_WORLD);
    EXPECT_EQ(record.events, std::vector<int32_t>{WC_EV_SOUND});
}

// ---- handler slots ----

TEST_F(Dispatcher, SlotsFireOnlyRegisteredHandlersOfAnOpenInstance) {
    // Slot indexes outside 0 to COUNT - 1 are refused, and their getters return null.
    EXPECT_EQ(instance.SetEvent(WC_EVENT_COUNT, nullptr), RC_INVALID_INDEX);
    EXPECT_EQ(instance.SetEvent(-1, nullptr), RC_INVALID_INDEX);
    EXPECT_EQ(instance.SetCallback(WC_CALLBACK_COUNT, nullptr), RC_INVALID_INDEX);
    EXPECT_EQ(instance.GetEvent(WC_EVENT_COUNT), nullptr);
    EXPECT_EQ(instance.GetCallback(-1), nullptr);

    // SetUp registered these slots, so both fire and report true. 68 and 58 report false, and
    // nothing is recorded for them.
    EXPECT_TRUE(instance.FireEvent(67));
    EXPECT_TRUE(instance.FireCallback(57, 3));
    EXPECT_FALSE(instance.FireEvent(68));
    EXPECT_FALSE(instance.FireCallback(58, 3));
    // Clearing a slot makes firing it report false.
    instance.SetEvent(67, nullptr);
    instance.SetCallback(57, nullptr);
    EXPECT_FALSE(instance.FireEvent(67));
    EXPECT_FALSE(instance.FireCallback(57, 3));
    EXPECT_EQ(record.events, std::vector<int32_t>{67});
    EXPECT_EQ(record.Reasons(57), std::vector<int32_t>{3});

    instance.Close();
    // A closed instance reports true but calls no handler, so the record counts stay at one.
    EXPECT_TRUE(instance.FireEvent(1));  // closed: reported fired, nothing called
    EXPECT_TRUE(instance.FireCallback(1, 0));
    EXPECT_EQ(record.events.size(), 1u);
    EXPECT_EQ(record.callbacks.size(), 1u);
}

TEST_F(Dispatcher, AReplysReasonIsKeptClearedOrTaken) {
    const struct {
        // What happens to the connection's stored reason after the reply callback.
        ReasonAfterCallback after;
        bool registered;
        int32_t reasonAfter;
    } cases[] = {{ReasonAfterCallback::Kept, true, 9},    {ReasonAfterCallback::Kept, false, 9},
                 {ReasonAfterCallback::Cleared, true, 0}, {ReasonAfterCallback::Cleared, false, 0},
                 {ReasonAfterCallback::Taken, true, 0},   {ReasonAfterCallback::Taken, false, 9}};
    for (const auto& c : cases) {
        record.Clear();
        instance.SetCallback(
            WC_CB_CITIZEN_RECORD,
            c.registered ? testsupport::kCallbackRecorders[WC_CB_CITIZEN_RECORD] : nullptr);
        // The stored reason is seeded with 9, which is what a registered callback must receive.
        instance.m_universe.m_lastReason = 9;
        // The return value says whether a callback was registered.
        EXPECT_EQ(instance.FireReplyCallback(WC_CB_CITIZEN_RECORD, CONNECTION_UNIVERSE, c.after),
                  c.registered);
        EXPECT_EQ(instance.m_universe.m_lastReason, c.reasonAfter);
        EXPECT_EQ(record.Reasons(WC_CB_CITIZEN_RECORD),
                  c.registered ? std::vector<int32_t>{9} : std::vector<int32_t>{});
    }
}

TEST(EventMask, EachBitFollowsItsEvents) {
    const struct {
        int32_t event;
        uint32_t mask;
    } cases[] = {{WC_EV_AVATAR_APPEARED, 0x1},   {WC_EV_AVATAR_CHANGED, 0x3},
                 {WC_EV_AVATAR_LEFT, 0x1},       {WC_EV_CHAT_RECEIVED, 0x9},
                 {WC_EV_OBJECT_NOTICE_51, 0x21}, {WC_EV_OBJECT_NOTICE_56, 0x81},
                 {WC_EV_AVATAR_CLICKED, 0x5},    {WC_EV_OBJECT_NOTICE_120, 0x41},
                 {WC_EV_OBJECT_ADDED, 0x10},     {WC_EV_OBJECT_REMOVED, 0x10},
                 {WC_EV_TERRAIN_CHANGED, 0x100}, {WC_EV_ENTITY_ADDED, 0x200},
                 {WC_EV_ENTITY_OBJECT, 0x200},   {WC_EV_CONSOLE_MESSAGE, 0x400},
                 {WC_EV_TOOLBAR_CLICKED, 0x800}, {WC_EV_LASER_BEAM, 0x800},
                 {WC_EV_HUD_CLICKED, 0x800},     {WC_EV_URL_CLICKED, 0x1000},
                 {WC_EV_VOIP_DATA, 0x2000},      {WC_EV_CAMERA, 0x2000},
                 {WC_EV_WORLD_CAV_127, 0x4000},  {WC_EV_SOUND, 0},
                 {WC_EV_WORLD_DISCONNECTED, 0},  {WC_EV_TELEGRAM_JOURNAL_RANGE, 0}};
    // The clock is created before the instance, as in the fixture.
    platform::ScopedFakeClock clock;
    ClientInstance instance(1938);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        instance.SetEvent(c.event, testsupport::kEventRecorders[c.event]);
        EXPECT_EQ(instance.EventMask(), c.mask);
        // Clearing the only registered event takes the mask back to 0.
        instance.SetEvent(c.event, nullptr);
        EXPECT_EQ(instance.EventMask(), 0u);
    }
    instance.SetEvent(WC_EV_AVATAR_CHANGED, testsupport::kEventRecorders[1]);
    instance.SetEvent(WC_EV_AVATAR_APPEARED, testsupport::kEventRecorders[0]);
    // Bit 0 stays set while AVATAR_APPEARED still needs it, even though AVATAR_CHANGED also used
    // that bit.
    instance.SetEvent(WC_EV_AVATAR_CHANGED, nullptr);
    EXPECT_EQ(instance.EventMask(), 0x1u);
}

}  // namespace
