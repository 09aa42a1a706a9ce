#pragma once
// The hand-written steps that the session handler rows name (see HandlerTable.h for where a
// step, a condition and a finish run within a row).
#include "world/client/HandlerTable.h"

// The host of the service's object download server (a setting of the world client); a full set
// of world attributes starts with this host and "/vx" as the object path.
constexpr const char* OBJECT_SERVER_HOST = "objects.lumenreach.net";

// Universe attributes: defaults, the universe attribute map, then the custom-avatar flag of a
// tourist or bot account.
void StoreUniverseAttributes(ClientInstance& instance, const ProtocolMessage& message);
// Citizen number reply: reason 519 becomes 0 before the callback ...
void SettleCitizenNumberReason(ClientInstance& instance, const ProtocolMessage& message);
// ... and when it named the own citizen while in a world, the world is dropped for re-entry.
void DropWorldForOwnCitizen(ClientInstance& instance, const ProtocolMessage& message, bool fired);
// Right types of a citizen: kept only when they are the own session's.
void StoreCitizenRightTypes(ClientInstance& instance, const ProtocolMessage& message);

// World attributes after the sender session: a full set starts from the defaults; then the
// world attribute map and the rights normalisation.
void StoreWorldAttributes(ClientInstance& instance, const ProtocolMessage& message);
void StoreWorldCapabilities(ClientInstance& instance, const ProtocolMessage& message);
// In a world with no entry pending.
bool WorldEntered(const ClientInstance& instance);

// Which received chat lines are shown.
bool WorldChatShown(const ClientInstance& instance);
bool UniverseChatShown(const ClientInstance& instance);

// The own record of a contact list (contact number 0) alone carries the more flag.
void StoreContactMore(ClientInstance& instance, const ProtocolMessage& message);

// A delivered telegram that says more are waiting asks for the next one; so does the notice of
// a new telegram.
void NextTelegramWhenMore(ClientInstance& instance, const ProtocolMessage& message, bool fired);
void NextTelegramOnNotice(ClientInstance& instance, const ProtocolMessage& message, bool fired);
// A journal range nobody handles asks for that range itself.
void JournalRangeUnhandled(ClientInstance& instance, const ProtocolMessage& message, bool fired);

// The list iterators of the world-list and user-list results.
void StoreWorldListIterator(ClientInstance& instance, const ProtocolMessage& message);
void StoreUserListIterator(ClientInstance& instance, const ProtocolMessage& message);
