// The world-list query and the iterators of the world-list and user-list results.
#include "world/client/HandlerSteps.h"

namespace {

constexpr uint16_t MSG_WORLD_LIST = 96;
constexpr uint16_t MSG_WORLD_LIST_RESULT = 97;
constexpr uint16_t FIELD_WORLD_LIST_ITERATOR = 196;
constexpr uint16_t FIELD_USER_LIST_ITERATOR = 184;

}  // namespace

int32_t ClientInstance::QueryWorldList() {
    if (int32_t code =
            SendRequest(*this, Need::UniverseSession, CONNECTION_UNIVERSE, MSG_WORLD_LIST,
                        {{FIELD_WORLD_LIST_ITERATOR, FieldKind::Int, m_worldListIterator}}))
        return code;
    // With the result callback registered the entries and the page's end arrive as events and
    // that callback; otherwise the query waits for the page's end itself (the entries' events
    // fire during the wait).
    if (GetCallback(WC_CB_WORLD_LIST_RESULT)) return 0;
    if (int32_t code = WaitUniverseReply(MSG_WORLD_LIST_RESULT)) return code;
    return m_universe.m_lastReason;
}

void StoreWorldListIterator(ClientInstance& instance, const ProtocolMessage& message) {
    // A result without an iterator starts the next query from the beginning.
    instance.m_worldListIterator = FieldInt(message, FIELD_WORLD_LIST_ITERATOR);
}

void StoreUserListIterator(ClientInstance& instance, const ProtocolMessage& message) {
    instance.m_userListIterator = FieldInt(message, FIELD_USER_LIST_ITERATOR);
}
