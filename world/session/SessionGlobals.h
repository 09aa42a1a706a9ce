#pragma once
// The world session's process-wide variables, shared by its state machine and its container
// handlers. Only the session's own files and its tests include this.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "world/client/WorldClient.h"
#include "world/session/SessionData.h"

class ClientInstance;

namespace WorldSession {

// ---- state machine (atomics: each a single value whose last writer wins) ----
extern std::atomic<int32_t> g_sessionState;
extern std::atomic<int32_t> g_loginReason;
extern std::atomic<int32_t> g_enterReason;  // -1: the room had no voice relay
extern std::atomic<int32_t> g_loginPageMode;
extern std::atomic<bool> g_sessionFailed;
extern std::atomic<bool> g_reconnectRequested;
extern std::atomic<bool> g_sessionStop;
extern std::atomic<bool> g_loginPending;
extern std::atomic<bool> g_enterPending;
extern std::atomic<bool> g_placePending;
extern std::atomic<bool> g_universeConnected;
extern std::atomic<uint64_t> g_enterDeadline;  // wc_tick ms; 0 unarmed
extern std::atomic<uint64_t> g_nextWorldListQuery;
extern std::atomic<ClientInstance*> g_sessionInstance;  // only tested for none

// ---- guarded by g_sessionLock (innermost: no world-client call while it is held) ----
extern std::mutex g_sessionLock;
extern std::string g_loginName;
extern std::string g_loginPassword;
extern ChatLog g_chatLog;
extern uint64_t g_chatLinesAppended;
extern ContactMap g_contacts;
extern ContactNameMap g_contactNames;
extern ContactRequestList g_contactRequests;
extern TelegramMap g_telegrams;
extern TelegramRecord g_pendingTelegram;
extern RoomList g_roomList;
extern uint32_t g_myContactOptions;
extern uint32_t g_contactIterator;
extern int64_t g_nextTelegramPoll;  // seconds
extern uint32_t g_telegramSince;    // seconds

// ---- telegram journal flags ----
extern std::atomic<bool> g_telegramPollArmed;
extern std::atomic<bool> g_telegramWaiting;

// An attribute of the current instance as a text ("" when there is none).
inline std::string AttributeText(int32_t id) {
    const char* text = wc_string(id);
    return text ? text : "";
}
// A flag attribute of the current instance (false when there is none).
inline bool AttributeFlag(int32_t id) {
    return wc_int(id) != 0;
}

// Stores the state and tells the observer when it changed. Never called with g_sessionLock
// held.
void SetState(int32_t state);

// Appends a line (with g_sessionLock held), trimming the log unless told not to.
void AppendChatLineLocked(std::string line, bool trim);
// The same, taking the lock.
void AppendChatLine(std::string line, bool trim);

// Empties the contacts and contact names, and with `telegrams` the telegrams too, and resets
// the contact iterator (g_sessionLock taken here).
void ResetContacts(bool telegrams);
// The journal is not armed: no poll until a journal range completes (g_sessionLock taken here).
void DisarmTelegramJournal();
// Starts the telegram journal: empties the telegrams and asks for the last 90 days.
void StartTelegramJournal();
// One telegram poll when it is due.
void PollTelegramJournal();

// Tests: empties every container and resets every variable to its start value. Only while no
// session thread runs.
void ResetForTesting();

}  // namespace WorldSession
