// Telegram requests and the two steps that continue a telegram exchange when the application
// handles no event for it.
#include "world/client/AttributeTable.h"
#include "world/client/HandlerSteps.h"

namespace {

constexpr uint16_t MSG_TELEGRAM_NEXT = 76;
constexpr uint16_t MSG_TELEGRAM_SEND = 78;
constexpr uint16_t MSG_TELEGRAM_JOURNAL = 221;

constexpr uint16_t FIELD_TELEGRAM_TEXT = 142;
constexpr uint16_t FIELD_TELEGRAM_MORE = 143;
constexpr uint16_t FIELD_TELEGRAM_RECIPIENT = 145;
constexpr uint16_t FIELD_JOURNAL_START = 400;
constexpr uint16_t FIELD_JOURNAL_END = 401;

// The next waiting telegram: the application's handler for the waiting event decides when;
// without one the telegram is asked for at once (while logged in).
void NextTelegram(ClientInstance& instance) {
    if (instance.FireEvent(WC_EV_TELEGRAM_WAITING)) return;
    if (ConnectionHolds(instance, Need::UniverseSession)) instance.RequestNextTelegram();
}

int32_t SendJournalQuery(ClientInstance& instance, uint32_t start, uint32_t end) {
    return SendRequest(instance, Need::UniverseSession, CONNECTION_UNIVERSE, MSG_TELEGRAM_JOURNAL,
                       {{FIELD_JOURNAL_START, FieldKind::Int, static_cast<int32_t>(start)},
                        {FIELD_JOURNAL_END, FieldKind::Int, static_cast<int32_t>(end)}});
}

}  // namespace

int32_t ClientInstance::RequestNextTelegram() {
    return SendRequest(*this, Need::UniverseSession, CONNECTION_UNIVERSE, MSG_TELEGRAM_NEXT, {});
}

int32_t ClientInstance::QueryTelegramJournal(uint32_t start, uint32_t end) {
    if (!ConnectionHolds(*this, Need::UniverseSession)) return RC_NOT_CONNECTED;
    // An empty range (start equal to end) is a valid query.
    if (start == 0 || end == 0 || end < start) return RC_INVALID_ARGUMENT;
    return SendJournalQuery(*this, start, end);
}

int32_t ClientInstance::SendTelegram(const char* recipient, const char* text) {
    return SendRequest(*this, Need::UniverseSession, CONNECTION_UNIVERSE, MSG_TELEGRAM_SEND,
                       {{FIELD_TELEGRAM_RECIPIENT, FieldKind::Text, 0, recipient},
                        {FIELD_TELEGRAM_TEXT, FieldKind::Text, 0, text}});
}

void NextTelegramWhenMore(ClientInstance& instance, const ProtocolMessage& message, bool) {
    // A delivery without the more field has nothing waiting behind it.
    if (FieldByte(message, FIELD_TELEGRAM_MORE) != 0) NextTelegram(instance);
}

void NextTelegramOnNotice(ClientInstance& instance, const ProtocolMessage&, bool) {
    NextTelegram(instance);
}

void JournalRangeUnhandled(ClientInstance& instance, const ProtocolMessage& message, bool fired) {
    if (fired) return;
    const MessageField* start = message.FindField(FIELD_JOURNAL_START, FIELD_TYPE_INT);
    const MessageField* end = message.FindField(FIELD_JOURNAL_END, FIELD_TYPE_INT);
    if (!start || !end) return;
    const auto s = static_cast<uint32_t>(start->InlineValue());
    const auto e = static_cast<uint32_t>(end->InlineValue());
    // Only a range that holds something is asked for.
    if (s != 0 && e != 0 && s < e && ConnectionHolds(instance, Need::UniverseSession))
        SendJournalQuery(instance, s, e);
}
