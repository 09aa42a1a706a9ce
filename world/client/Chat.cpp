// Chat lines: sending with the rate window and the type rules, the type mask, and which
// received lines are shown.
#include <cstring>

#include "platform/Clock.h"
#include "world/client/AttributeTable.h"
#include "world/client/HandlerSteps.h"

namespace {

constexpr uint16_t MSG_CHAT = 48;
constexpr uint16_t MSG_CHAT_TYPE_MASK = 211;
constexpr uint16_t FIELD_CHAT_TEXT = 102;
constexpr uint16_t FIELD_CHAT_TYPE = 376;
constexpr uint16_t FIELD_CHAT_TARGET_TYPES = 394;
constexpr uint16_t FIELD_CHAT_TARGET_SESSION = 395;

constexpr int32_t CHAT_SAID = 1;
constexpr int32_t CHAT_WHISPER = 2;
constexpr int32_t CHAT_UNIVERSE = 0x1000000;
// The further chat types of a world.
constexpr int32_t kWorldChatTypes[] = {16, 32, 64, 128, 256};
// Type bits a type mask may carry besides the always-on 1.
constexpr uint32_t kMaskBits = 0x2 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100;

// At most this many lines between one window start and the next line more than a window
// later.
constexpr uint16_t kChatsPerWindow = 100;
constexpr uint64_t kChatWindowMs = 1000;

bool IsWorldChatType(int32_t type) {
    for (int32_t t : kWorldChatTypes)
        if (t == type) return true;
    return false;
}

// The client tick in milliseconds; the window only compares ticks, so the wall clock's own
// milliseconds serve (a clock set back starts a new window).
uint64_t ChatTick() {
    return platform::WallMs();
}

}  // namespace

int32_t ClientInstance::SendChat(const char* text, int32_t type) {
    if (!ConnectionHolds(*this, Need::WorldSession)) return RC_NOT_CONNECTED;
    if (!text || !*text) return RC_EMPTY_TEXT;
    // A line no string field can carry is refused before it uses a place in the window.
    if (strnlen(text, STRING_FIELD_TEXT_LIMIT + 1) > STRING_FIELD_TEXT_LIMIT) return RC_TOO_LONG;

    // A fixed window: the first line more than a window after its start (or before it, when
    // the clock went back) starts the next one.
    const uint64_t now = ChatTick();
    if (now > m_chatWindowStart + kChatWindowMs || now < m_chatWindowStart) {
        m_chatCount = 1;
        m_chatWindowStart = now;
    } else {
        if (m_chatCount >= kChatsPerWindow) return RC_TOO_MANY_CHATS;
        if (m_chatCount == 0) m_chatWindowStart = now;
        ++m_chatCount;
    }

    // A refused type has used its place in the window.
    const int32_t t = type == 0 ? CHAT_SAID : type;
    const bool allowed = t == CHAT_SAID || t == CHAT_WHISPER || IsWorldChatType(t) ||
                         (t == CHAT_UNIVERSE && m_universe.m_privilegeNumber == 1);
    if (!allowed) return RC_INVALID_ARGUMENT;

    const int32_t targets = m_attributes.Int(VX_CHAT_TARGET_TYPES);
    if (t != CHAT_UNIVERSE)
        return SendRequest(*this, Need::WorldSession, CONNECTION_WORLD, MSG_CHAT,
                           {{FIELD_CHAT_TEXT, FieldKind::Text, 0, text},
                            {FIELD_CHAT_TYPE, FieldKind::Int, t},
                            {FIELD_CHAT_TARGET_TYPES, FieldKind::Int, targets}});
    const int32_t result = SendRequest(
        *this, Need::WorldSession, CONNECTION_UNIVERSE, MSG_CHAT,
        {{FIELD_CHAT_TEXT, FieldKind::Text, 0, text},
         {FIELD_CHAT_TYPE, FieldKind::Int, t},
         {FIELD_CHAT_TARGET_TYPES, FieldKind::Int, targets},
         {FIELD_CHAT_TARGET_SESSION, FieldKind::Int, m_attributes.Int(VX_CHAT_TARGET_SESSION)}});
    // A target session serves one universe-wide line.
    m_attributes.SetInt(VX_CHAT_TARGET_SESSION, 0);
    return result;
}

int32_t ClientInstance::SendChatTypeMask(uint32_t mask) {
    const int32_t types = static_cast<int32_t>(CHAT_SAID | (mask & kMaskBits));
    return SendRequest(*this, Need::WorldLink, CONNECTION_WORLD, MSG_CHAT_TYPE_MASK,
                       {{FIELD_CHAT_TYPE, FieldKind::Int, types}});
}

bool WorldChatShown(const ClientInstance& instance) {
    const AttributeTable& a = instance.m_attributes;
    const int32_t channel = a.Int(VX_CHAT_CHANNEL);
    return a.Int(VX_CHAT_TYPE) == CHAT_WHISPER || channel == 0 || channel == CHAT_SAID ||
           channel == CHAT_WHISPER || IsWorldChatType(channel);
}

bool UniverseChatShown(const ClientInstance& instance) {
    return instance.m_attributes.Int(VX_CHAT_CHANNEL) == CHAT_UNIVERSE;
}
