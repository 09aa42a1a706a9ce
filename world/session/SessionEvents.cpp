// What the session keeps for the user interface: the chat log, contacts and contact requests,
// telegrams with their journal, and the room list; the handlers that fill them and the
// operations the panels call.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "state/AppState.h"
#include "platform/Clock.h"
#include "world/client/AttributeTable.h"
#include "world/client/WorldClient.h"
#include "world/session/SessionGlobals.h"
#include "world/session/TrayIcon.h"
#include "world/session/WorldSession.h"

namespace WorldSession {

ChatLog g_chatLog;
uint64_t g_chatLinesAppended = 0;
ContactMap g_contacts;
ContactNameMap g_contactNames;
ContactRequestList g_contactRequests(kContactRequestLimit, "contact requests");
TelegramMap g_telegrams;
TelegramRecord g_pendingTelegram;
RoomList g_roomList(kRoomListLimit, "room list");
uint32_t g_myContactOptions = 0;
uint32_t g_contactIterator = 0;
int64_t g_nextTelegramPoll = 0;
uint32_t g_telegramSince = 0;
std::atomic<bool> g_telegramPollArmed{false};
std::atomic<bool> g_telegramWaiting{false};

namespace {

int64_t Now() {
    return platform::WallSeconds();
}

// With g_sessionLock held: the pending telegram is done.
void ClearPendingLocked(int64_t now) {
    g_pendingTelegram = TelegramRecord{"", "", now, 0};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the state machine

void AppendChatLineLocked(std::string line, bool trim) {
    g_chatLog.push_back(std::move(line));
    ++g_chatLinesAppended;
    if (trim) TrimChatLog(g_chatLog);
}

void AppendChatLine(std::string line, bool trim) {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    AppendChatLineLocked(std::move(line), trim);
}

void ResetContacts(bool telegrams) {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    g_contactIterator = 0;
    g_contacts.clear();
    g_contactNames.clear();
    if (telegrams) g_telegrams.clear();
}

void DisarmTelegramJournal() {
    g_telegramPollArmed = false;
    std::lock_guard<std::mutex> lock(g_sessionLock);
    g_nextTelegramPoll = 0;
    g_telegramSince = 0;
}

void StartTelegramJournal() {
    const int64_t now = Now();
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_telegrams.clear();
        g_nextTelegramPoll = 0;
        g_telegramSince = 0;
    }
    const uint32_t start = static_cast<uint32_t>(now - kJournalBackSeconds);
    if (wc_telegram_journal_query(start, static_cast<uint32_t>(now + kJournalAheadSeconds)) != 0) {
        // Polling takes over from where the journal would have started.
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_nextTelegramPoll = now + kTelegramPollSeconds;
        g_telegramSince = start;
        g_telegramPollArmed = true;
    }
}

void PollTelegramJournal() {
    if (!g_telegramPollArmed.load() || g_telegramWaiting.load()) return;
    const int64_t now = Now();
    uint32_t since = 0;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (g_nextTelegramPoll == 0 || g_telegramSince == 0 || g_nextTelegramPoll >= now) return;
        g_telegramPollArmed = false;
        g_nextTelegramPoll = now + kTelegramPollSeconds;
        since = g_telegramSince;
    }
    if (wc_telegram_journal_query(since, static_cast<uint32_t>(now + kJournalAheadSeconds)) != 0)
        g_telegramPollArmed = true;
}

void ResetForTesting() {
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_loginName.clear();
        g_loginPassword.clear();
        g_chatLog.clear();
        g_contacts.clear();
        g_contactNames.clear();
        g_contactRequests.Clear();
        g_telegrams.clear();
        g_pendingTelegram = TelegramRecord{};
        g_roomList.Clear();
        g_myContactOptions = 0;
        g_contactIterator = 0;
        g_nextTelegramPoll = 0;
        g_telegramSince = 0;
    }
    g_telegramPollArmed = false;
    g_telegramWaiting = false;
    g_sessionState = WS_IDLE;
    g_loginReason = 0;
    g_enterReason = 0;
    g_loginPageMode = 0;
    g_sessionFailed = false;
    g_reconnectRequested = false;
    g_sessionStop = false;
    g_loginPending = false;
    g_enterPending = false;
    g_placePending = false;
    g_universeConnected = false;
    g_enterDeadline = 0;
    g_nextWorldListQuery = 0;
    g_sessionInstance = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Chat

std::vector<std::string> GetChatLog() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    return std::vector<std::string>(g_chatLog.begin(), g_chatLog.end());
}

uint64_t ChatLinesAppended() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    return g_chatLinesAppended;
}

std::vector<std::string> GetChatLogSince(uint64_t seen, uint64_t* total) {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    if (total) *total = g_chatLinesAppended;
    const uint64_t fresh = seen < g_chatLinesAppended ? g_chatLinesAppended - seen : 0;
    const size_t count = fresh < g_chatLog.size() ? static_cast<size_t>(fresh) : g_chatLog.size();
    return std::vector<std::string>(g_chatLog.end() - static_cast<std::ptrdiff_t>(count),
                                    g_chatLog.end());
}

int32_t SendChat(const char* text) {
    int32_t type = 1;
    if (AttributeFlag(VX_WORLD_VOIP_CONFERENCE_GLOBAL))
        type = AttributeFlag(VX_WORLD_DISABLE_CHAT) ? 1 : 2;
    const int32_t reason = wc_chat_send(text, type);
    if (reason != 0 || AttributeFlag(VX_WORLD_DISABLE_CHAT)) return reason;
    AppendChatLine(CutLine(AppState::OwnName() + ":\t" + (text ? text : ""), kChatLineLimit), true);
    return reason;
}

void OnChat() {
    const int32_t type = wc_int(VX_CHAT_TYPE);
    if (type == -1) return;
    std::string line;
    if (wc_int(VX_CHAT_CHANNEL) == kUniverseChatChannel)
        line = "\t" + AttributeText(VX_CHAT_MESSAGE);
    else
        line = (type == 2 ? "whisper from " : "") + AttributeText(VX_AVATAR_NAME) + ":\t" +
               AttributeText(VX_CHAT_MESSAGE);
    AppendChatLine(CutLine(line, kChatLineLimit), true);
}

void OnConsoleMessage() {
    AppendChatLine(CutLine(AttributeText(VX_CONSOLE_MESSAGE), kChatLineLimit), true);
}

// ---------------------------------------------------------------------------------------------
// Contacts

ContactMap CopyContacts() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    return g_contacts;
}

ContactRequestMap CopyContactRequests() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    return g_contactRequests.Values();
}

void OnContact() {
    const uint32_t number = static_cast<uint32_t>(wc_int(VX_CONTACT_NUMBER));
    if (number != 0) {
        ContactRecord record;
        record.name = AttributeText(VX_CONTACT_NAME);
        record.number = number;
        record.state = wc_int(VX_CONTACT_STATE);
        record.world = AttributeText(VX_CONTACT_WORLD);
        record.options = static_cast<uint32_t>(wc_int(VX_CONTACT_OPTIONS));
        record.lastSeen = static_cast<int64_t>(wc_int(VX_CONTACT_LAST_SEEN));

        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_contactIterator = number;
        auto known = g_contactNames.find(number);
        if (known != g_contactNames.end() && known->second != record.name) {
            // The contact's name changed.
            g_contacts.erase(known->second);
            g_contactNames.erase(known);
        }
        if (record.state == 5) {
            g_contacts.erase(record.name);
            known = g_contactNames.find(number);
            if (known != g_contactNames.end()) {
                g_contacts.erase(known->second);
                g_contactNames.erase(known);
            }
            return;
        }
        auto stored = g_contacts.find(record.name);
        if (stored == g_contacts.end()) {
            const std::string name = record.name;
            g_contactNames.emplace(number, name);
            g_contacts.emplace(name, std::move(record));
            TrimContacts(g_contacts, g_contactNames, name);
        } else {
            stored->second.world = record.world;
            stored->second.state = record.state;
            stored->second.options = record.options;
            stored->second.lastSeen = record.lastSeen;
        }
        return;
    }

    // The own record, which closes a page of the list.
    const uint32_t options = static_cast<uint32_t>(wc_int(VX_CONTACT_OPTIONS));
    const bool more = AttributeFlag(VX_CONTACT_MORE);
    uint32_t old = 0;
    uint32_t after = 0;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        old = g_myContactOptions;
        g_myContactOptions = options;
        after = g_contactIterator;
        if (!more) g_contactIterator = 0;
    }
    if (more) wc_contact_query(static_cast<int32_t>(after));
    if (old == 0 && options == 0) {
        {
            std::lock_guard<std::mutex> lock(g_sessionLock);
            g_myContactOptions = kDefaultOwnOptions;
        }
        wc_contact_change(0, static_cast<int32_t>(kDefaultOwnOptions));
    }
}

bool AddContact(const char* name, int32_t options) {
    std::string bare = name ? name : "";
    if (!bare.empty() && bare[0] == '*') bare.erase(0, 1);
    return wc_contact_add(bare.c_str(), static_cast<int32_t>(AddContactOptions(options))) == 0;
}

bool RemoveContact(uint32_t number) {
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (g_contactNames.find(number) == g_contactNames.end()) return false;
    }
    if (wc_contact_delete(static_cast<int32_t>(number)) != 0) return false;
    std::lock_guard<std::mutex> lock(g_sessionLock);
    auto known = g_contactNames.find(number);
    if (known != g_contactNames.end()) {
        g_contacts.erase(known->second);
        g_contactNames.erase(known);
    }
    return true;
}

bool BlockContact(uint32_t number, uint8_t block) {
    uint32_t options = 0;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        const auto known = g_contactNames.find(number);
        if (known == g_contactNames.end()) return false;
        const auto stored = g_contacts.find(known->second);
        if (stored == g_contacts.end()) return false;
        options = BlockOptions(stored->second.options, block);
    }
    // The stored record changes when the server's contact event arrives.
    return wc_contact_change(static_cast<int32_t>(number), static_cast<int32_t>(options)) == 0;
}

bool AnswerContactRequest(uint32_t citizen, uint8_t allow) {
    int32_t reason = 0;
    if (allow)
        reason = wc_contact_confirm(static_cast<int32_t>(citizen), 0);
    else if (citizen != 0)
        reason = wc_contact_confirm(static_cast<int32_t>(citizen), -1);
    if (reason != 0) return false;
    std::lock_guard<std::mutex> lock(g_sessionLock);
    g_contactRequests.Erase(citizen);
    return true;
}

bool GetPrivacy(bool* hideStatus, bool* hideRoom, bool* confirm) {
    uint32_t options = 0;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        options = g_myContactOptions;
    }
    if (hideStatus) *hideStatus = OptionOn(options, kHideStatusShift);
    if (hideRoom) *hideRoom = OptionOn(options, kHideRoomShift);
    if (confirm) *confirm = OptionOn(options, kConfirmShift);
    return true;
}

bool SetPrivacy(uint8_t hideStatus, uint8_t hideRoom, uint8_t confirm) {
    uint32_t options = 0;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        options = PrivacyOptions(g_myContactOptions, hideStatus, hideRoom, confirm);
        g_myContactOptions = options;
    }
    return wc_contact_change(0, static_cast<int32_t>(options)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Telegrams

TelegramMap CopyTelegrams() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    return g_telegrams;
}

bool FetchNextTelegram() {
    if (AttributeFlag(VX_TELEGRAM_MORE)) {
        wc_telegram_next();
        return true;
    }
    if (g_telegramWaiting.load()) wc_telegram_next();
    g_telegramWaiting = false;
    return false;
}

namespace {

// A contact request arrived as a telegram.
void OnContactRequest(const ContactRequest& request) {
    if (request.citizen == 0 || request.name.empty()) return;
    bool confirm = false;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        confirm = OptionOn(g_myContactOptions, kConfirmShift);
        if (confirm) {
            g_contactRequests.Put(request.citizen, request.name, false);
            AppendChatLineLocked("\r" + request.name + " requested adding to contacts.", true);
        }
    }
    if (confirm) return;
    // Confirmation is off: accept at once.
    const bool accepted = wc_contact_confirm(static_cast<int32_t>(request.citizen), 0) == 0;
    std::lock_guard<std::mutex> lock(g_sessionLock);
    if (accepted) g_contactRequests.Erase(request.citizen);
    AppendChatLineLocked("\r" + request.name + " added you to contacts.", true);
}

}  // namespace

void OnTelegram() {
    TelegramRecord record;
    record.peer = AttributeText(VX_TELEGRAM_FROM);
    record.text = AttributeText(VX_TELEGRAM_TEXT);
    if (!record.peer.empty() && !record.text.empty()) {
        ContactRequest request;
        if (ParseContactRequest(record.text, &request)) {
            OnContactRequest(request);
        } else {
            record.time = static_cast<uint32_t>(wc_int(VX_TELEGRAM_SENT));
            const int32_t status = wc_int(VX_TELEGRAM_STATUS);
            std::lock_guard<std::mutex> lock(g_sessionLock);
            // Stored already when a record of that second has this status, sender and text.
            const TelegramSlot slot = FindTelegramSlot(
                g_telegrams, static_cast<uint32_t>(record.time), [&](const TelegramRecord& t) {
                    return t.time == record.time && t.status == status && t.peer == record.peer &&
                           t.text == record.text;
                });
            if (!slot.found) {
                record.status = kTelegramReceived;
                g_telegrams.emplace(slot.key, std::move(record));
                TrimTelegrams(g_telegrams);
            }
        }
    }
    FetchNextTelegram();
}

void OnTelegramNotify() {
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        TrimTelegrams(g_telegrams);
    }
    g_telegramWaiting = true;
    UpdateTrayIcon(TrayIconAction::Modify, kTelegramBalloonText, AppState::MainWindow());
}

bool FetchWaitingTelegram() {
    if (!g_telegramWaiting.load() || !g_telegramPollArmed.load()) return false;
    const int32_t reason = wc_telegram_next();
    g_telegramWaiting = reason != 0;
    return reason == 0;
}

bool IsTelegramWaiting() {
    return g_telegramWaiting.load() && g_telegramPollArmed.load();
}

bool IsTelegramPollArmed() {
    return g_telegramPollArmed.load();
}

void OnTelegramJournalEntry() {
    TelegramRecord record;
    record.peer = AttributeText(VX_TELEGRAM_FROM);
    record.text = AttributeText(VX_TELEGRAM_TEXT);
    if (record.peer.empty() || record.text.empty()) return;
    const uint32_t sent = static_cast<uint32_t>(wc_int(VX_TELEGRAM_SENT));
    record.time = sent;
    record.status = wc_int(VX_TELEGRAM_STATUS);
    std::lock_guard<std::mutex> lock(g_sessionLock);
    TrimTelegrams(g_telegrams, kTelegramLimit - 1);
    if (sent > g_telegramSince) g_telegramSince = sent;
    StoreTelegram(g_telegrams, record);
}

void OnTelegramJournalRange() {
    const uint32_t start = static_cast<uint32_t>(wc_int(VX_TELEGRAM_JOURNAL_START));
    const uint32_t end = static_cast<uint32_t>(wc_int(VX_TELEGRAM_JOURNAL_END));
    size_t stored = 0;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        stored = g_telegrams.size();
    }
    if (stored < kTelegramLimit && start != 0 && end != 0 && start < end) {
        wc_telegram_journal_query(start, end);  // the next part of the journal
        return;
    }
    // The journal is complete: polling takes over.
    const int64_t now = Now();
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (g_telegramSince == 0) g_telegramSince = static_cast<uint32_t>(now - 60);
        g_nextTelegramPoll = now + kTelegramPollSeconds;
    }
    g_telegramPollArmed = true;
}

bool SendTelegram(const char* recipient, const char* text) {
    const std::string to = recipient ? recipient : "";
    const std::string body = text ? text : "";
    if (to.size() <= 2 || body.empty()) return false;
    const int64_t now = Now();
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (now < g_pendingTelegram.time + kTelegramSendSpacingSeconds) return false;
        g_pendingTelegram = TelegramRecord{to, body, now, kTelegramSentHere};
    }
    if (wc_telegram_send(to.c_str(), body.c_str()) == 0) return true;
    std::lock_guard<std::mutex> lock(g_sessionLock);
    AppendChatLineLocked("\rCannot send private message - no connection", true);
    ClearPendingLocked(now);
    return false;
}

void OnTelegramSendResult(int32_t reason) {
    const int64_t now = Now();
    if (reason != 0) {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        std::string line = "\rCannot send private message";
        if (!g_pendingTelegram.peer.empty()) line += " to " + g_pendingTelegram.peer;
        AppendChatLineLocked(std::move(line), true);
        ClearPendingLocked(now);
        return;
    }
    const uint32_t sent = static_cast<uint32_t>(wc_int(VX_TELEGRAM_SENT));
    const int64_t time = sent != 0 ? static_cast<int64_t>(sent) : now;
    std::lock_guard<std::mutex> lock(g_sessionLock);
    const TelegramSlot slot = FindTelegramSlot(
        g_telegrams, static_cast<uint32_t>(time),
        [&](const TelegramRecord& t) { return t.status == kTelegramSentHere && t.time == time; });
    // A result without a telegram of ours outstanding (a repeated or unasked one) stores nothing.
    if (!slot.found && g_pendingTelegram.status == kTelegramSentHere) {
        TelegramRecord record = g_pendingTelegram;
        record.time = time;
        record.status = kTelegramSentHere;
        g_telegrams.emplace(slot.key, std::move(record));
    }
    ClearPendingLocked(now);
    TrimTelegrams(g_telegrams);
}

// ---------------------------------------------------------------------------------------------
// Room list

void OnWorldListEntry() {
    const std::string name = AttributeText(VX_WORLDLIST_NAME);
    const int32_t status = wc_int(VX_WORLDLIST_STATUS);
    const int32_t rating = wc_int(VX_WORLDLIST_RATING);
    std::lock_guard<std::mutex> lock(g_sessionLock);
    g_roomList.Put(name, RoomListValues{status, rating});
}

int32_t GetWorldRating(const char* room) {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    const RoomListValues* found = g_roomList.Find(room ? room : "");
    return found ? found->rating : -1;
}

int32_t GetWorldStatus(const char* room) {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    const RoomListValues* found = g_roomList.Find(room ? room : "");
    return found ? found->status : -1;
}

}  // namespace WorldSession
