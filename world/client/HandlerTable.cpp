#include "world/client/HandlerTable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/Utf8.h"
#include "world/client/AttributeTable.h"

namespace {

// The row sets of the handler families; a new family adds its set here.
using RowSet = std::span<const HandlerRow> (*)();
constexpr RowSet kRowSets[] = {&SessionHandlerRows, &ContentHandlerRows};

struct RowIndex {
    std::vector<const HandlerRow*> all;
    // By connection number (0 unused) and message type.
    std::array<std::array<const HandlerRow*, MESSAGE_TYPE_LIMIT>, 5> byType{};
};

const RowIndex& Index() {
    static const RowIndex index = [] {
        RowIndex built;
        for (RowSet set : kRowSets) {
            for (const HandlerRow& row : set()) {
                built.all.push_back(&row);
                if (row.connection < 1 || row.connection > 4 || row.type >= MESSAGE_TYPE_LIMIT)
                    continue;
                // The first row of a connection and type is the one that runs.
                const HandlerRow*& slot = built.byType[row.connection][row.type];
                if (!slot) slot = &row;
            }
        }
        return built;
    }();
    return index;
}

template <int32_t Connection>
void HandleRowOf(ClientInstance& instance, const ProtocolMessage& message) {
    if (const HandlerRow* row = FindHandlerRow(Connection, message.Type()))
        RunHandlerRow(instance, *row, message);
}

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t TextCapacity(const AttributeTable& table, int32_t attribute) {
    return table.Type(attribute) == ATTR_LONG_STRING ? kLongStringLimit : kStringLimit;
}

size_t DataCapacity(const AttributeTable& table, int32_t attribute) {
    return table.Type(attribute) == ATTR_LONG_DATA ? kLongDataLimit : kDataLimit - 1;
}

int32_t Saturated(int64_t value) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value < kMin ? kMin : value > kMax ? kMax : value);
}

// A double as a float; beyond the float range it becomes an infinity.
float Narrowed(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (value > kMax) return std::numeric_limits<float>::infinity();
    if (value < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace

// ---- rows ----

void RunHandlerRow(ClientInstance& instance, const HandlerRow& row,
                   const ProtocolMessage& message) {
    if (row.gate && !row.gate(instance, message)) return;
    OwnedConnection* connection = instance.Connection(row.connection);
    if (!connection) return;

    const int32_t reason = MessageReason(message);
    const int32_t previous = connection->m_lastReason;
    if (row.reason == ReasonUse::Stored || row.reason == ReasonUse::StoredThenRestored)
        connection->m_lastReason = reason;

    for (const FieldRule& rule : row.fields) {
        if ((rule.flags & FIELD_ONLY_ON_SUCCESS) && reason != 0) continue;
        StoreField(instance.m_attributes, message, rule);
    }
    if (row.step) row.step(instance, message);

    bool fired = false;
    if (row.fire == Fire::Event) {
        if (!row.when || row.when(instance)) fired = instance.FireEvent(row.id);
    } else if (row.fire == Fire::Callback) {
        if (row.reason == ReasonUse::Passed) {
            fired = instance.FireCallback(row.id, reason);
        } else if (row.reason == ReasonUse::StoredThenRestored) {
            const bool registered = instance.GetCallback(row.id) != nullptr;
            fired = instance.FireCallback(row.id, connection->m_lastReason);
            if (registered) connection->m_lastReason = previous;
        } else {
            fired = instance.FireReplyCallback(row.id, row.connection, row.after);
        }
    }
    // A handler that closed the instance ends the message here.
    if (row.finish && !instance.IsClosed()) row.finish(instance, message, fired);
}

void HandleUniverseRow(ClientInstance& instance, const ProtocolMessage& message) {
    HandleRowOf<CONNECTION_UNIVERSE>(instance, message);
}
void HandleWorldRow(ClientInstance& instance, const ProtocolMessage& message) {
    HandleRowOf<CONNECTION_WORLD>(instance, message);
}
void HandleXferRow(ClientInstance& instance, const ProtocolMessage& message) {
    HandleRowOf<CONNECTION_XFER>(instance, message);
}
void HandleVoipcastRow(ClientInstance& instance, const ProtocolMessage& message) {
    HandleRowOf<CONNECTION_VOIPCAST>(instance, message);
}

MessageHandler RowHandlerOf(int32_t connection) {
    switch (connection) {
        case CONNECTION_UNIVERSE:
            return &HandleUniverseRow;
        case CONNECTION_WORLD:
            return &HandleWorldRow;
        case CONNECTION_XFER:
            return &HandleXferRow;
        case CONNECTION_VOIPCAST:
            return &HandleVoipcastRow;
        default:
            return nullptr;
    }
}

const HandlerRow* FindHandlerRow(int32_t connection, uint16_t type) {
    if (connection < 1 || connection > 4 || type >= MESSAGE_TYPE_LIMIT) return nullptr;
    return Index().byType[connection][type];
}

const std::vector<const HandlerRow*>& AllHandlerRows() {
    return Index().all;
}

// ---- fields ----

int32_t FieldInt(const ProtocolMessage& message, uint16_t id, int32_t missing) {
    const MessageField* field = message.FindField(id, FIELD_TYPE_INT);
    return field ? static_cast<int32_t>(static_cast<uint32_t>(field->InlineValue())) : missing;
}

int32_t FieldByte(const ProtocolMessage& message, uint16_t id, int32_t missing) {
    const MessageField* field = message.FindField(id, FIELD_TYPE_BYTE);
    return field ? static_cast<int8_t>(static_cast<uint8_t>(field->InlineValue())) : missing;
}

int32_t MessageReason(const ProtocolMessage& message) {
    return FieldInt(message, FIELD_REASON);
}

size_t Utf8Prefix(const char* text, size_t length, size_t limit) {
    return platform::Utf8CutLength(std::string_view(text, length), limit);
}

size_t Utf16Length(const char* text) {
    size_t units = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (IsContinuation(*p)) continue;
        units += static_cast<unsigned char>(*p) >= 0xF0 ? 2 : 1;
    }
    return units;
}

size_t StoreServerText(AttributeTable& table, int32_t attribute, const char* text, size_t length,
                       size_t limit, bool raw) {
    if (!text) length = 0;
    size_t start = 0;
    if (!raw)
        while (start < length && IsControl(text[start]))
            ++start;
    const size_t n =
        Utf8Prefix(text + start, length - start, std::min(limit, TextCapacity(table, attribute)));
    char stored[kLongStringLimit + 1];
    if (n) memcpy(stored, text + start, n);
    stored[n] = '\0';
    table.SetString(attribute, stored);
    return n;
}

void StoreField(AttributeTable& table, const ProtocolMessage& message, const FieldRule& rule) {
    const bool keep = rule.flags & FIELD_KEEP_WHEN_MISSING;
    const int32_t attribute = rule.attribute;
    switch (rule.kind) {
        case FieldKind::Int:
        case FieldKind::Byte: {
            const uint16_t type = rule.kind == FieldKind::Int ? FIELD_TYPE_INT : FIELD_TYPE_BYTE;
            if (!message.FindField(rule.field, type)) {
                if (!keep) table.SetInt(attribute, rule.missing);
                return;
            }
            table.SetInt(attribute, rule.kind == FieldKind::Int ? FieldInt(message, rule.field)
                                                                : FieldByte(message, rule.field));
            return;
        }
        case FieldKind::Int64: {
            const MessageField* field = message.FindField(rule.field, FIELD_TYPE_INT64);
            if (!field && keep) return;
            table.SetInt(attribute,
                         field ? Saturated(static_cast<int64_t>(field->InlineValue())) : 0);
            return;
        }
        case FieldKind::Float: {
            const MessageField* field = message.FindField(rule.field, FIELD_TYPE_FLOAT);
            if (!field && keep) return;
            table.SetFloat(
                attribute,
                field ? std::bit_cast<float>(static_cast<uint32_t>(field->InlineValue())) : 0.0f);
            return;
        }
        case FieldKind::Double: {
            const MessageField* field = message.FindField(rule.field, FIELD_TYPE_DOUBLE);
            if (!field && keep) return;
            table.SetFloat(attribute,
                           field ? Narrowed(std::bit_cast<double>(field->InlineValue())) : 0.0f);
            return;
        }
        case FieldKind::Text:
        case FieldKind::LongText: {
            const MessageField* field = message.FindField(rule.field, FIELD_TYPE_STRING);
            if (!field && keep) return;
            const char* text = field ? reinterpret_cast<const char*>(field->Value()) : nullptr;
            // A wire text ends at its NUL or at the field's end, whichever comes first.
            const size_t length = text ? strnlen(text, field->Length()) : 0;
            StoreServerText(table, attribute, text, length,
                            rule.kind == FieldKind::Text ? TEXT_FIELD_LIMIT : LONG_TEXT_FIELD_LIMIT,
                            rule.flags & FIELD_RAW_TEXT);
            return;
        }
        case FieldKind::Data:
        case FieldKind::LongData: {
            const uint16_t type =
                rule.kind == FieldKind::Data ? FIELD_TYPE_DATA : FIELD_TYPE_LONG_DATA;
            const MessageField* field = message.FindField(rule.field, type);
            if (!field && keep) return;
            size_t length = field && field->Value() ? field->Length() : 0;
            length = std::min(length, DataCapacity(table, attribute));
            if (rule.limit) length = std::min<size_t>(length, rule.limit);
            table.SetData(attribute, length ? field->Value() : nullptr, length);
            return;
        }
    }
}

// ---- requests ----

bool ConnectionHolds(ClientInstance& instance, Need need) {
    switch (need) {
        case Need::UniverseSession:
            return ClientInstance::IsUp(instance.m_universe);
        case Need::WorldSession:
            return instance.m_world.m_sessionAccepted;
        case Need::WorldLink:
            return ClientInstance::Raw(instance.m_world) == SOCK_CONNECTED &&
                   instance.m_world.sendCipher().isSet();
    }
    return false;
}

int32_t SendRequest(ClientInstance& instance, Need need, int32_t connection, uint16_t type,
                    std::span<const RequestField> fields) {
    if (!ConnectionHolds(instance, need)) return RC_NOT_CONNECTED;
    OwnedConnection* target = instance.Connection(connection);
    if (!target) return RC_NOT_CONNECTED;
    // A text that a string field cannot carry is refused rather than sent as an empty field.
    for (const RequestField& f : fields)
        if (f.kind == FieldKind::Text && f.text &&
            strnlen(f.text, STRING_FIELD_TEXT_LIMIT + 1) > STRING_FIELD_TEXT_LIMIT)
            return RC_TOO_LONG;

    ProtocolMessage message;
    message.SetHeader(type, 0, LONG_FORM_VERSION);
    for (const RequestField& f : fields) {
        switch (f.kind) {
            case FieldKind::Byte:
                message.AddByte(f.id, static_cast<uint8_t>(f.value));
                break;
            case FieldKind::Text:
                message.AddString(f.id, f.text ? f.text : "");
                break;
            default:
                message.AddInt(f.id, f.value);
                break;
        }
    }
    target->SendMessage(message);
    return 0;
}
