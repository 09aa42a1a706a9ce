#pragma once
// Message handlers as data. Most replies and notices of the servers have one shape: read a few
// fields by id and type, store each in its attribute, fire an event or a callback, and keep,
// clear or take the connection's stored reason. Each such handler is a row of the table; what
// is really an algorithm is a step written by hand that the row names.
//
// Field conventions: a field that is missing or has another type counts as missing; a missing
// integer, byte or float stores 0, a missing text the empty text, a missing data field clears
// the attribute. Bytes are signed 8-bit values widened to 32 bits. Texts are cut to 767 bytes
// (3002 for long texts) and to what the receiving attribute holds, at a UTF-8 character
// boundary, and lose any control characters they begin with. Field 121 is the server's reason.
//
// Requests: each first checks one connection state (RC_NOT_CONNECTED when it does not hold),
// then builds one message and sends it; the send's own result is not reported.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "world/client/ClientInstance.h"
#include "world/transport/ProtocolMessage.h"

class AttributeTable;

constexpr uint16_t FIELD_REASON = 121;
// Texts are cut to this many bytes unless a row says long text.
constexpr size_t TEXT_FIELD_LIMIT = 767;
constexpr size_t LONG_TEXT_FIELD_LIMIT = 3002;
// The longest text a string field carries (its terminator takes the last byte).
constexpr size_t STRING_FIELD_TEXT_LIMIT = MAX_STRING_FIELD_LENGTH - 1;

// How a field is read and stored.
enum class FieldKind : uint8_t {
    Int,       // 32-bit integer into an integer or flag attribute
    Byte,      // byte, signed, widened to 32 bits, into an integer or flag attribute
    Float,     // 32-bit float into a float attribute
    Text,      // text cut to 767 bytes
    LongText,  // text cut to 3002 bytes
    Data,      // data block into a data attribute; missing clears it
    Int64,     // 8-byte integer into an integer attribute, saturated to 32 bits
    Double,    // double into a float attribute
    LongData,  // long data block into a data attribute; missing clears it
};

enum FieldFlag : uint8_t {
    FIELD_KEEP_WHEN_MISSING = 0x1,  // a missing field leaves the attribute as it was
    FIELD_ONLY_ON_SUCCESS = 0x2,    // read only when the message's reason is 0
    FIELD_RAW_TEXT = 0x4,           // leading control characters are part of the text
};

// One field of a row: wire id, kind, the attribute it sets.
struct FieldRule {
    uint16_t field;
    FieldKind kind;
    int16_t attribute;
    uint8_t flags = 0;
    int32_t missing = 0;  // Int and Byte: the value stored when the field is missing
    uint16_t limit = 0;   // data kinds: at most this many bytes (0: what the attribute holds)
};

// What a row does with field 121.
enum class ReasonUse : uint8_t {
    None,    // the message carries no reason
    Stored,  // it becomes the connection's stored reason
    Passed,  // it goes to the callback; the stored reason is left alone
    // Stored for the callback; once a registered handler has taken it, the stored reason
    // returns to the value it had before the message.
    StoredThenRestored,
};

enum class Fire : uint8_t { Nothing, Event, Callback };

// A row's hand-written parts.
using RowGate = bool (*)(const ClientInstance& instance, const ProtocolMessage& message);
using RowStep = void (*)(ClientInstance& instance, const ProtocolMessage& message);
using RowCondition = bool (*)(const ClientInstance& instance);
using RowFinish = void (*)(ClientInstance& instance, const ProtocolMessage& message, bool fired);

// One handler. In order: the gate (a message it refuses is ignored whole), the reason, the
// fields, the step, the event or callback (a callback of a stored reason or of none gets the
// connection's stored reason and then settles it as `after` says), the finish.
struct HandlerRow {
    int32_t connection;  // CONNECTION_UNIVERSE ... CONNECTION_VOIPCAST
    uint16_t type;
    const char* name;
    ReasonUse reason = ReasonUse::None;
    std::span<const FieldRule> fields = {};
    Fire fire = Fire::Nothing;
    int32_t id = 0;  // event or callback id
    ReasonAfterCallback after = ReasonAfterCallback::Kept;
    RowStep step = nullptr;       // after the fields, before firing
    RowCondition when = nullptr;  // an event fires only when this holds (null: always)
    RowFinish finish = nullptr;   // after firing; told whether a handler was called
    RowGate gate = nullptr;       // null: every message is handled
};

// Runs one row on a message.
void RunHandlerRow(ClientInstance& instance, const HandlerRow& row, const ProtocolMessage& message);

// The dispatcher's handlers for table rows, one per connection: each runs the row of its
// connection and the message's type (nothing without one).
void HandleUniverseRow(ClientInstance& instance, const ProtocolMessage& message);
void HandleWorldRow(ClientInstance& instance, const ProtocolMessage& message);
void HandleXferRow(ClientInstance& instance, const ProtocolMessage& message);
void HandleVoipcastRow(ClientInstance& instance, const ProtocolMessage& message);
// The handler above of a connection; null for any other number.
MessageHandler RowHandlerOf(int32_t connection);

// The row of a connection and type, or null.
const HandlerRow* FindHandlerRow(int32_t connection, uint16_t type);
// Every row of every family.
const std::vector<const HandlerRow*>& AllHandlerRows();
// The rows of the session families (universe, world, avatars, chat, contacts, telegrams and
// the two lists).
std::span<const HandlerRow> SessionHandlerRows();
// The rows of world content and the administrative records (objects, cells, entities, terrain,
// world interaction, licences, ejections, shop, custom avatars, the transfer server).
std::span<const HandlerRow> ContentHandlerRows();

// ---- field readers (shared with the hand-written steps) ----

// Field `id` of the given kind, or `missing` when absent or of another type.
int32_t FieldInt(const ProtocolMessage& message, uint16_t id, int32_t missing = 0);
int32_t FieldByte(const ProtocolMessage& message, uint16_t id, int32_t missing = 0);
// Field 121 (0 when absent).
int32_t MessageReason(const ProtocolMessage& message);
// Stores one field as its rule says (ignoring FIELD_ONLY_ON_SUCCESS).
void StoreField(AttributeTable& table, const ProtocolMessage& message, const FieldRule& rule);
// Stores a server's text (null: the empty text): control characters it begins with are removed
// unless raw, then it is cut to `limit` bytes and to the attribute's capacity at a UTF-8
// character boundary. Returns the stored length.
size_t StoreServerText(AttributeTable& table, int32_t attribute, const char* text, size_t length,
                       size_t limit, bool raw = false);
// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 character.
size_t Utf8Prefix(const char* text, size_t length, size_t limit);
// The text's length in UTF-16 code units (a four-byte UTF-8 sequence counts two).
size_t Utf16Length(const char* text);

// ---- requests ----

// The connection state a request needs.
enum class Need : uint8_t {
    UniverseSession,  // logged in to the universe
    WorldSession,     // the world login accepted
    WorldLink,        // the world socket connected and its send cipher on
};
bool ConnectionHolds(ClientInstance& instance, Need need);

// One field of a request: an integer, a byte or a text.
struct RequestField {
    uint16_t id;
    FieldKind kind;  // Int, Byte or Text
    int32_t value = 0;
    const char* text = nullptr;  // null sends the empty text
};

// RC_NOT_CONNECTED unless `need` holds; RC_TOO_LONG when a text does not fit a string field
// (nothing is sent then); else builds the message of `type` with the fields in order, sends it
// on `connection` and returns 0.
int32_t SendRequest(ClientInstance& instance, Need need, int32_t connection, uint16_t type,
                    std::span<const RequestField> fields);
inline int32_t SendRequest(ClientInstance& instance, Need need, int32_t connection, uint16_t type,
                           std::initializer_list<RequestField> fields) {
    return SendRequest(instance, need, connection, type,
                       std::span<const RequestField>(fields.begin(), fields.size()));
}
