#pragma once
// The everyday traffic of a signed-in client, served by the local service: chat lines from other
// citizens, the contact list in pages, the world list in pages, waiting telegrams one at a time
// and the telegram journal in pages. A MainRoad takes over the query types of a ScriptedService
// while it lives; the lists are the test's to set at any time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/localservice/ScriptedService.h"

namespace localservice {

constexpr uint16_t kMsgContact = 34;
constexpr uint16_t kMsgChat = 48;
constexpr uint16_t kMsgAvatarState = 74;
constexpr uint16_t kMsgTelegram = 75;
constexpr uint16_t kMsgTelegramNext = 76;
constexpr uint16_t kMsgTelegramNotice = 77;
constexpr uint16_t kMsgWorldListEntry = 96;
constexpr uint16_t kMsgWorldListResult = 97;
constexpr uint16_t kMsgJournalRange = 221;
constexpr uint16_t kMsgJournalEntry = 222;

struct ChatLine {
    std::string name;
    std::string text;
    int32_t session = 0;
    int32_t citizen = 0;
    int32_t type = 1;
    int32_t channel = 1;
    bool sendChannel = true;
};

struct ContactEntry {
    std::string name;
    std::string world;
    int32_t state = 0;
    int32_t number = 0;
    int32_t options = 0;
    int32_t lastSeen = 0;
};

struct WorldEntry {
    std::string name;
    uint8_t rating = 0;
    uint8_t status = 1;
    int32_t users = 0;
    int32_t bots = 0;
};

struct TelegramEntry {
    std::string from;
    std::string text;
    int32_t sent = 0;  // seconds of the Unix epoch
    int32_t status = 0;
    int32_t fromNumber = 0;
    int32_t toNumber = 0;
};

// Message 48 as a server delivers another citizen's line.
void BuildChatLine(const ChatLine& line, ProtocolMessage* message);

class MainRoad {
public:
    explicit MainRoad(ScriptedService& service);
    ~MainRoad();
    MainRoad(const MainRoad&) = delete;
    MainRoad& operator=(const MainRoad&) = delete;

    // Contact queries (34, field 76 = the number after which the list goes on) are answered
    // with up to pageSize contacts, closed by the own record (number 0) with the more flag.
    void SetContacts(std::vector<ContactEntry> contacts, int32_t ownOptions, size_t pageSize);
    // World-list queries (96, field 196 = the iterator) get up to pageSize entries and a result
    // (97) with the next iterator and the more flag.
    void SetWorlds(std::vector<WorldEntry> worlds, size_t pageSize);
    // Each next-telegram request (76) delivers the oldest waiting one, saying whether more wait.
    void SetTelegrams(std::vector<TelegramEntry> waiting);
    // Journal queries (221, the range [start, end) in fields 400 and 401) get up to pageSize
    // entries of the range and, when more remain, the range still to fetch.
    void SetJournal(std::vector<TelegramEntry> journal, size_t pageSize);

    // Ranges asked of the journal, in order.
    std::vector<std::pair<int32_t, int32_t>> JournalQueries() const;

    // To every world (or universe) connection; the number reached.
    int SendChat(int32_t kind, const ChatLine& line);
    int NotifyTelegram();

private:
    struct State;
    ScriptedService& m_service;
    std::shared_ptr<State> m_state;  // shared with the handlers, which may outlive a removal
};

}  // namespace localservice
