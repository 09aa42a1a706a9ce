#include "world/session/SessionData.h"

#include <cerrno>
#include <cstdlib>

#include "platform/DebugOutput.h"
#include "world/session/Utf8Text.h"

namespace WorldSession {

void TrimChatLog(ChatLog& log) {
    while (log.size() > kChatLogLimit)
        log.pop_front();
}

std::string CutLine(std::string_view text, size_t limit) {
    return std::string(Utf8Prefix(text, limit));
}

size_t TrimContacts(ContactMap& contacts, ContactNameMap& names, const std::string& keep,
                    size_t limit) {
    size_t dropped = 0;
    while (contacts.size() > limit) {
        auto victim = contacts.end();
        for (auto it = contacts.begin(); it != contacts.end(); ++it) {
            if (it->first == keep) continue;
            if (victim == contacts.end() || it->second.lastSeen < victim->second.lastSeen)
                victim = it;
        }
        if (victim == contacts.end()) break;
        const auto name = names.find(victim->second.number);
        if (name != names.end() && name->second == victim->first) names.erase(name);
        contacts.erase(victim);
        ++dropped;
        platform::DebugPrintf("session: contact list over %zu, dropped the longest unseen", limit);
    }
    return dropped;
}

void RecentMapDropNotice(const char* what, size_t limit) {
    platform::DebugPrintf("session: %s over %zu, dropped the oldest", what, limit);
}

bool IsContactBlocked(uint32_t options) {
    return OptionOn(options, kBlockedShift);
}

bool IsContactPending(uint32_t options) {
    return OptionOn(options, kConfirmShift);
}

uint32_t PrivacyOptions(uint32_t options, uint8_t hideStatus, uint8_t hideRoom, uint8_t confirm) {
    options = WithOptionField(options, kHideStatusShift, hideStatus + 1u);
    options = WithOptionField(options, kHideRoomShift, hideRoom + 1u);
    return WithOptionField(options, kConfirmShift, confirm + 1u);
}

uint32_t BlockOptions(uint32_t options, uint8_t block) {
    return WithOptionField(options, kBlockedShift, block + 1u);
}

uint32_t AddContactOptions(int32_t options) {
    return options == -1 ? kBlockStrangerOptions : static_cast<uint32_t>(options);
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool ParseContactRequest(std::string_view text, ContactRequest* request) {
    if (text.size() < kContactRequestMinBytes || text[0] != '\x0A' || text[1] != '\x01')
        return false;
    *request = ContactRequest{};
    std::string_view rest = text.substr(2);
    if (rest.empty() || rest[0] != '(') return true;
    rest.remove_prefix(1);

    // The number: an optionally signed decimal (blanks before it allowed) that must fit in
    // 32 bits, closed by a parenthesis.
    size_t pos = 0;
    while (pos < rest.size() && IsBlank(rest[pos]))
        ++pos;
    const size_t numberStart = pos;
    if (pos < rest.size() && (rest[pos] == '-' || rest[pos] == '+')) ++pos;
    const size_t firstDigit = pos;
    while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9' && pos - firstDigit < 12)
        ++pos;
    if (pos == firstDigit || pos >= rest.size() || rest[pos] != ')') return true;
    const std::string digits(rest.substr(numberStart, pos - numberStart));
    errno = 0;
    const long long number = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno != 0 || number < INT32_MIN || number > INT32_MAX) return true;
    rest.remove_prefix(pos + 1);

    // The name starts at the first word after the number and runs to the end of the text.
    size_t start = 0;
    while (start < rest.size() && IsBlank(rest[start]))
        ++start;
    std::string_view name = rest.substr(start);
    name = Utf8Prefix(name, kContactRequestNameLimit);
    while (!name.empty() && static_cast<unsigned char>(name.back()) <= 0x20)
        name.remove_suffix(1);
    request->citizen = static_cast<uint32_t>(static_cast<int32_t>(number));
    request->name = std::string(name);
    return true;
}

bool SameTelegram(const TelegramRecord& a, const TelegramRecord& b) {
    return a.time == b.time && a.status == b.status && a.peer == b.peer && a.text == b.text;
}

bool StoreTelegram(TelegramMap& telegrams, const TelegramRecord& record) {
    const TelegramSlot slot = FindTelegramSlot(
        telegrams, static_cast<uint32_t>(record.time),
        [&](const TelegramRecord& stored) { return SameTelegram(stored, record); });
    if (slot.found) return false;
    telegrams.emplace(slot.key, record);
    TrimTelegrams(telegrams);
    return true;
}

void TrimTelegrams(TelegramMap& telegrams, size_t limit) {
    while (telegrams.size() > limit)
        telegrams.erase(telegrams.begin());
}

}  // namespace WorldSession
