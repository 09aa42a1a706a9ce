#pragma once
// The application's one link to the virtual-world service: one world-client instance, driven
// through the flat API from a thread of its own by a state machine (connect, log in, enter a
// room, place the avatar, reach the voice relay, recover from lost connections), and the things
// the user interface shows: the chat log, contacts and contact requests, telegrams and the room
// list. One per process; the user interface polls the state and copies the containers every
// frame.
//
// Locks, outermost first: the connect lock (around every creation and destruction of the
// session's instance, on whichever thread), the world client's API lock, g_sessionLock (the
// credentials and containers; held only while they are copied or changed, never across a
// world-client call).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "world/session/SessionData.h"
#include "world/session/SessionTables.h"

namespace WorldSession {

// Reason of an account request made while the connection is still being made.
constexpr int32_t kStillConnecting = 474;
// Deadlines, in wc_tick milliseconds.
constexpr uint64_t kEnterDeadlineMs = 19000;
constexpr uint64_t kNoRelayDeadlineMs = 5000;
constexpr uint64_t kWorldListIntervalMs = 27000;
// Pauses of the session thread.
constexpr uint32_t kPassPauseMs = 240;
constexpr uint32_t kPassSleepMs = 8;
constexpr int32_t kPassWaitMs = 8;
constexpr uint32_t kFailedSleepMs = 333;
// The telegram journal: 90 days back, 2 hours ahead, polled every 240 s.
constexpr int64_t kJournalBackSeconds = 7776000;
constexpr int64_t kJournalAheadSeconds = 7200;
constexpr int64_t kTelegramPollSeconds = 240;
constexpr int64_t kTelegramSendSpacingSeconds = 3;
// Chat channel of universe-wide lines.
constexpr int32_t kUniverseChatChannel = 0x1000000;

// ---- lifecycle (main thread) ----
// Room "VXWelcome", UTF-8 API texts, ends a running session thread; then either initialises the
// API (without thread: 0, or -1 when that fails) or starts the session thread (0).
int32_t Start(bool withThread);
// Ends the session (and its thread, which it joins; never call it on that thread). 0.
int32_t Stop();
// The session thread's body; -1 when the API cannot be initialised.
int32_t ThreadMain();

// ---- state (any thread) ----
// Writes the state to *state and returns its status text. Reading a failure state (a failed
// login or room enter, or a value without a text of its own) marks the session failed: the
// session thread then tears it down and rests until a command clears the mark.
const char* GetStatusText(int32_t* state);
int32_t State();
bool IsFailed();
// The status text of `state` with the current reasons, without marking anything.
const char* StatusTextFor(int32_t state);

// ---- commands (main thread) ----
// Stores the credentials of the next login and requests a reconnect; the previous reconnect
// request.
bool Login(const char* name, const char* password);
// 0 login page, 1 new-password page, 2 create-account page; the previous reconnect request.
bool SetLoginPageMode(int32_t mode);
int32_t GetLoginPageMode();
// Page mode 1 (2) requests; each waits for the server's reason on the calling thread.
int32_t RequestNewPassword(const char* name, const char* email);
int32_t CreateAccount(const char* name, const char* email);
// The next pass leaves the current room and enters this one. 0.
int32_t JoinRoom(const char* room);
// 1 away, 0 back (the low byte of `away`); the world client's reason.
int32_t SetAway(int32_t away);
int32_t GetIntAttribute(int32_t id);

// ---- the state machine's parts (session thread; exposed for the thread and tests) ----
// Creates a fresh instance (handlers registered, no proxy); the creation's result.
int32_t Connect();
// One pass; the result of its final wc_wait.
int32_t Step();

// ---- hooks ----
// Registers the voice client's event handler (WC_EV_VOIP_DATA); run by every connect after the
// session's own handlers. Null: none.
using VoiceEventRegistrar = void (*)();
void SetVoiceEventRegistrar(VoiceEventRegistrar registrar);
// Told every change of the state, on the thread that made it (possibly with the API lock held):
// it must not call the world client or the session's commands.
using StateObserver = void (*)(int32_t state);
void SetStateObserver(StateObserver observer);

// ---- handlers of the state machine (registered by Connect) ----
void OnConnectResult(int32_t reason);
void OnLoginResult(int32_t reason);
void OnEnterResult(int32_t reason);
void OnWorldListResult(int32_t reason);
void OnUniverseAttributes();
void OnUniverseDisconnect();
void OnWorldInfo();
void OnWorldDisconnect();

// ---- the user interface's view (main thread) ----
std::vector<std::string> GetChatLog();
// Lines appended since the process started (trimmed ones included).
uint64_t ChatLinesAppended();
// The lines appended after the first `seen` that the log still holds; *total gets
// ChatLinesAppended at the time of the copy.
std::vector<std::string> GetChatLogSince(uint64_t seen, uint64_t* total);
// The world client's reason; the line is logged when it was accepted.
int32_t SendChat(const char* text);
ContactMap CopyContacts();
ContactRequestMap CopyContactRequests();
TelegramMap CopyTelegrams();
bool AddContact(const char* name, int32_t options);
bool RemoveContact(uint32_t number);
// IsContactBlocked and IsContactPending (on a record's options): SessionData.h.
bool BlockContact(uint32_t number, uint8_t block);
bool AnswerContactRequest(uint32_t citizen, uint8_t allow);
bool GetPrivacy(bool* hideStatus, bool* hideRoom, bool* confirm);
bool SetPrivacy(uint8_t hideStatus, uint8_t hideRoom, uint8_t confirm);
bool SendTelegram(const char* recipient, const char* text);
bool FetchWaitingTelegram();
bool IsTelegramWaiting();
bool IsTelegramPollArmed();
// -1 when the room is not in the room list.
int32_t GetWorldRating(const char* room);
int32_t GetWorldStatus(const char* room);

// ---- handlers of the containers (registered by Connect) ----
void OnChat();
void OnConsoleMessage();
void OnContact();
void OnTelegram();
void OnTelegramNotify();
void OnTelegramJournalEntry();
void OnTelegramJournalRange();
void OnTelegramSendResult(int32_t reason);
void OnWorldListEntry();
// Asks for the next telegram when more were announced; true then.
bool FetchNextTelegram();

}  // namespace WorldSession
