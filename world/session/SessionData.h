#pragma once
// The session's records and the rules that keep them: the chat log's bound, contact option bits,
// the contact-request telegram format, and the telegram map's keys and bound. Plain data and
// functions, usable without a running session.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace WorldSession {

// One contact of the signed-in citizen.
struct ContactRecord {
    std::string name;
    uint32_t number = 0;  // the contact's citizen number
    int32_t state = 0;    // 5: removed; the others are the contacts panel's
    std::string world;    // the room the contact is in
    uint32_t options = 0;
    int64_t lastSeen = 0;  // seconds
    bool operator==(const ContactRecord&) const = default;
};

// Status values of a telegram record besides the journal's own.
constexpr int32_t kTelegramReceived = 1;
constexpr int32_t kTelegramSentHere = 2;

// One telegram: received, sent from here, or a journal entry.
struct TelegramRecord {
    std::string peer;  // sender, or the recipient of one sent here
    std::string text;
    int64_t time = 0;  // Unix seconds
    int32_t status = 0;
    bool operator==(const TelegramRecord&) const = default;
};

using ContactMap = std::map<std::string, ContactRecord>;    // by name, in byte order
using ContactNameMap = std::map<uint32_t, std::string>;     // contact number -> name
using ContactRequestMap = std::map<uint32_t, std::string>;  // citizen number -> name
// Key t * 1000 + n for a telegram of second t: time order, arrival order within a second.
using TelegramMap = std::map<int64_t, TelegramRecord>;
using ChatLog = std::deque<std::string>;

// ---- chat log ----
constexpr size_t kChatLogLimit = 1000;
// Bytes kept of a formatted chat line, and of the welcome line.
constexpr size_t kChatLineLimit = 4095;
constexpr size_t kWelcomeLineLimit = 1000;
// Drops the oldest lines while more than kChatLogLimit are held.
void TrimChatLog(ChatLog& log);
// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string CutLine(std::string_view text, size_t limit);

// ---- contact options: two-bit fields, 2 switches a property on and 1 off ----
constexpr int kHideStatusShift = 0;  // own options
constexpr int kHideRoomShift = 2;    // own options
constexpr int kConfirmShift = 12;    // own options: confirm requests; a contact's: pending
constexpr int kBlockedShift = 14;    // a contact's options
// Own options set when the server holds none: status and room shown, confirmation on.
constexpr uint32_t kDefaultOwnOptions = 8197;
// What an add request with options -1 sends: blocked, all lower bits set.
constexpr uint32_t kBlockStrangerOptions = 0xBFFF;

// The two bits at `shift`.
constexpr uint32_t OptionField(uint32_t options, int shift) {
    return (options >> shift) & 3u;
}
// `options` with the two bits at `shift` replaced by `value`.
constexpr uint32_t WithOptionField(uint32_t options, int shift, uint32_t value) {
    return (options & ~(3u << shift)) | ((value & 3u) << shift);
}
constexpr bool OptionOn(uint32_t options, int shift) {
    return OptionField(options, shift) == 2;
}
bool IsContactBlocked(uint32_t options);
bool IsContactPending(uint32_t options);
// Own options with the privacy fields replaced: each flag (0 or 1) stored as flag + 1.
uint32_t PrivacyOptions(uint32_t options, uint8_t hideStatus, uint8_t hideRoom, uint8_t confirm);
// A contact's options with the block field replaced by block + 1.
uint32_t BlockOptions(uint32_t options, uint8_t block);
// The options an add request sends for the given argument.
uint32_t AddContactOptions(int32_t options);

// ---- contact-request telegrams: 0x0A 0x01 "(%d)%s" ----
constexpr size_t kContactRequestMinBytes = 9;
constexpr size_t kContactRequestNameLimit = 80;
struct ContactRequest {
    uint32_t citizen = 0;  // 0 when the number is missing or not a 32-bit value
    std::string name;      // empty when missing
};
// True when `text` is a contact request (its leading bytes and length); then *request holds
// what could be read of it.
bool ParseContactRequest(std::string_view text, ContactRequest* request);

// ---- bounds on what the server fills ----
constexpr size_t kContactLimit = 2000;
constexpr size_t kContactRequestLimit = 100;
constexpr size_t kRoomListLimit = 2000;

// Drops contacts while more than `limit` are held, the longest unseen first (never `keep`, the
// record just stored), keeping `names` in step; one debug line per drop. Returns how many went.
size_t TrimContacts(ContactMap& contacts, ContactNameMap& names, const std::string& keep,
                    size_t limit = kContactLimit);

// The debug line of an entry a RecentMap dropped.
void RecentMapDropNotice(const char* what, size_t limit);

// A map that keeps at most `limit` entries, dropping the one stored or refreshed longest ago
// (with one debug line naming `what`) when a new key would go over.
template <typename Key, typename Value>
class RecentMap {
public:
    RecentMap(size_t limit, const char* what) : m_limit(limit), m_what(what) {}

    // Stores the value as the newest entry. An existing key takes the new value and becomes the
    // newest when `refresh`; otherwise it is left as it was. True when the value was stored.
    bool Put(const Key& key, Value value, bool refresh = true) {
        auto found = m_values.find(key);
        if (found != m_values.end()) {
            if (!refresh) return false;
            found->second = std::move(value);
            m_order.erase(m_stamps[key]);
        } else {
            m_values.emplace(key, std::move(value));
        }
        m_stamps[key] = m_next;
        m_order.emplace(m_next++, key);
        while (m_values.size() > m_limit) {
            const Key oldest = m_order.begin()->second;
            Erase(oldest);
            RecentMapDropNotice(m_what, m_limit);
        }
        return true;
    }
    bool Erase(const Key& key) {
        const auto stamp = m_stamps.find(key);
        if (stamp == m_stamps.end()) return false;
        m_order.erase(stamp->second);
        m_stamps.erase(stamp);
        m_values.erase(key);
        return true;
    }
    void Clear() {
        m_values.clear();
        m_stamps.clear();
        m_order.clear();
    }
    const Value* Find(const Key& key) const {
        const auto found = m_values.find(key);
        return found == m_values.end() ? nullptr : &found->second;
    }
    const std::map<Key, Value>& Values() const { return m_values; }
    size_t size() const { return m_values.size(); }

private:
    size_t m_limit;
    const char* m_what;
    std::map<Key, Value> m_values;
    std::map<Key, uint64_t> m_stamps;
    std::map<uint64_t, Key> m_order;  // stamp -> key, oldest first
    uint64_t m_next = 0;
};

// Contact requests by citizen number, oldest dropped first; a repeated request keeps its place.
using ContactRequestList = RecentMap<uint32_t, std::string>;
// One row of the room list.
struct RoomListValues {
    int32_t status = 0;
    int32_t rating = 0;
};
// The room list by name; a room the server lists again becomes the newest, so the rooms dropped
// first are those missing from the latest listings.
using RoomList = RecentMap<std::string, RoomListValues>;

// ---- telegram map ----
constexpr size_t kTelegramLimit = 1000;
// Where a telegram of second `time` goes: the first free key from time * 1000 on. `found` tells
// whether one of the used keys before it holds a record that `same` accepts.
struct TelegramSlot {
    bool found = false;
    int64_t key = 0;
};
template <typename Same>
TelegramSlot FindTelegramSlot(const TelegramMap& telegrams, uint32_t time, Same&& same) {
    TelegramSlot slot;
    slot.key = static_cast<int64_t>(time) * 1000;
    for (auto it = telegrams.find(slot.key); it != telegrams.end() && it->first == slot.key;
         ++it, ++slot.key) {
        if (!slot.found && same(it->second)) slot.found = true;
    }
    return slot;
}
// The received-telegram test: same time, status, peer and text.
bool SameTelegram(const TelegramRecord& a, const TelegramRecord& b);
// Stores `record` under its free key unless an equal one is stored; then drops the oldest
// while more than kTelegramLimit are held. True when it was stored.
bool StoreTelegram(TelegramMap& telegrams, const TelegramRecord& record);
// Drops the oldest (smallest keys) while more than `limit` are held.
void TrimTelegrams(TelegramMap& telegrams, size_t limit = kTelegramLimit);

}  // namespace WorldSession
