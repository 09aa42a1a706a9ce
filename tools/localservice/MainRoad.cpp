#include "tools/localservice/MainRoad.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace localservice {

namespace {

constexpr uint16_t kFieldReason = 121;

int32_t IntField(const ProtocolMessage& message, uint16_t id) {
    int32_t value = 0;
    return message.GetInt(id, &value) ? value : 0;
}

void Begin(ProtocolMessage& message, uint16_t type) {
    message.SetHeader(type, 0, LONG_FORM_VERSION);
}

void SendTelegram(Peer& peer, uint16_t type, const TelegramEntry& t, const bool* more) {
    ProtocolMessage message;
    Begin(message, type);
    message.AddString(141, t.from);
    message.AddString(142, t.text);
    message.AddInt(144, t.sent);
    if (more) message.AddByte(143, *more ? 1 : 0);
    message.AddInt(402, t.status);
    message.AddInt(242, t.fromNumber);
    message.AddInt(243, t.toNumber);
    peer.Send(message);
}

// Sends items [from, from + pageSize) of a list, each as one message of `type` that `fill`
// completes; the end of the page sent.
template <typename T, typename Fill>
size_t SendPage(Peer& peer, const std::vector<T>& items, size_t from, size_t pageSize,
                uint16_t type, Fill fill) {
    const size_t to = std::min(items.size(), from + pageSize);
    for (size_t i = from; i < to; ++i) {
        ProtocolMessage message;
        Begin(message, type);
        fill(message, items[i]);
        peer.Send(message);
    }
    return to;
}

}  // namespace

struct MainRoad::State {
    mutable std::mutex lock;
    std::vector<ContactEntry> contacts;
    int32_t ownOptions = 0;
    size_t contactPage = 1;
    std::vector<WorldEntry> worlds;
    size_t worldPage = 1;
    std::vector<TelegramEntry> waiting;
    std::vector<TelegramEntry> journal;
    size_t journalPage = 1;
    std::vector<std::pair<int32_t, int32_t>> journalQueries;

    void Contacts(Peer& peer, int32_t after) {
        std::lock_guard<std::mutex> guard(lock);
        size_t from = 0;
        if (after != 0) {
            const auto it =
                std::find_if(contacts.begin(), contacts.end(),
                             [after](const ContactEntry& c) { return c.number == after; });
            from = it == contacts.end() ? contacts.size()
                                        : static_cast<size_t>(it - contacts.begin()) + 1;
        }
        const size_t to = SendPage(peer, contacts, from, contactPage, kMsgContact,
                                   [](ProtocolMessage& message, const ContactEntry& c) {
                                       message.AddString(75, c.name);
                                       message.AddString(79, c.world);
                                       message.AddInt(78, c.state);
                                       message.AddInt(76, c.number);
                                       message.AddInt(77, c.options);
                                       message.AddInt(399, c.lastSeen);
                                   });
        ProtocolMessage own;
        Begin(own, kMsgContact);
        own.AddInt(76, 0);
        own.AddInt(77, ownOptions);
        own.AddByte(74, to < contacts.size() ? 1 : 0);
        peer.Send(own);
    }

    void Worlds(Peer& peer, int32_t iterator) {
        std::lock_guard<std::mutex> guard(lock);
        const size_t from = std::min(static_cast<size_t>(std::max(iterator, 0)), worlds.size());
        const size_t to = SendPage(peer, worlds, from, worldPage, kMsgWorldListEntry,
                                   [](ProtocolMessage& message, const WorldEntry& w) {
                                       message.AddString(194, w.name);
                                       message.AddByte(195, w.rating);
                                       message.AddByte(197, w.status);
                                       message.AddInt(198, w.users);
                                       message.AddInt(229, w.bots);
                                   });
        const bool more = to < worlds.size();
        ProtocolMessage result;
        Begin(result, kMsgWorldListResult);
        result.AddInt(kFieldReason, 0);
        // The last page names no iterator: the next query starts over.
        if (more) result.AddInt(196, static_cast<int32_t>(to));
        result.AddByte(193, more ? 1 : 0);
        peer.Send(result);
    }

    void NextTelegram(Peer& peer) {
        std::lock_guard<std::mutex> guard(lock);
        if (waiting.empty()) return;
        const TelegramEntry next = waiting.front();
        waiting.erase(waiting.begin());
        const bool more = !waiting.empty();
        SendTelegram(peer, kMsgTelegram, next, &more);
    }

    void Journal(Peer& peer, int32_t start, int32_t end) {
        std::lock_guard<std::mutex> guard(lock);
        journalQueries.emplace_back(start, end);
        std::vector<const TelegramEntry*> inRange;
        for (const TelegramEntry& t : journal)
            if (t.sent >= start && t.sent < end) inRange.push_back(&t);
        std::stable_sort(
            inRange.begin(), inRange.end(),
            [](const TelegramEntry* a, const TelegramEntry* b) { return a->sent < b->sent; });
        const size_t count = std::min(inRange.size(), journalPage);
        for (size_t i = 0; i < count; ++i)
            SendTelegram(peer, kMsgJournalEntry, *inRange[i], nullptr);
        if (count == inRange.size()) return;
        ProtocolMessage rest;
        Begin(rest, kMsgJournalRange);
        rest.AddInt(400, inRange[count]->sent);
        rest.AddInt(401, end);
        peer.Send(rest);
    }
};

void BuildChatLine(const ChatLine& line, ProtocolMessage* message) {
    Begin(*message, kMsgChat);
    message->AddString(102, line.text);
    message->AddString(29, line.name);
    message->AddInt(32, line.session);
    message->AddInt(27, line.citizen);
    message->AddInt(103, line.type);
    if (line.sendChannel) message->AddInt(376, line.channel);
}

MainRoad::MainRoad(ScriptedService& service)
    : m_service(service), m_state(std::make_shared<State>()) {
    std::shared_ptr<State> state = m_state;
    m_service.Override(kUniverse, kMsgContact, [state](Peer& peer, const ProtocolMessage& m) {
        state->Contacts(peer, IntField(m, 76));
        return true;
    });
    m_service.Override(kUniverse, kMsgWorldListEntry,
                       [state](Peer& peer, const ProtocolMessage& m) {
                           state->Worlds(peer, IntField(m, 196));
                           return true;
                       });
    m_service.Override(kUniverse, kMsgTelegramNext, [state](Peer& peer, const ProtocolMessage&) {
        state->NextTelegram(peer);
        return true;
    });
    m_service.Override(kUniverse, kMsgJournalRange, [state](Peer& peer, const ProtocolMessage& m) {
        state->Journal(peer, IntField(m, 400), IntField(m, 401));
        return true;
    });
}

MainRoad::~MainRoad() {
    for (uint16_t type : {kMsgContact, kMsgWorldListEntry, kMsgTelegramNext, kMsgJournalRange})
        m_service.Override(kUniverse, type, nullptr);
}

void MainRoad::SetContacts(std::vector<ContactEntry> contacts, int32_t ownOptions,
                           size_t pageSize) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->contacts = std::move(contacts);
    m_state->ownOptions = ownOptions;
    m_state->contactPage = std::max<size_t>(pageSize, 1);
}

void MainRoad::SetWorlds(std::vector<WorldEntry> worlds, size_t pageSize) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->worlds = std::move(worlds);
    m_state->worldPage = std::max<size_t>(pageSize, 1);
}

void MainRoad::SetTelegrams(std::vector<TelegramEntry> waiting) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->waiting = std::move(waiting);
}

void MainRoad::SetJournal(std::vector<TelegramEntry> journal, size_t pageSize) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->journal = std::move(journal);
    m_state->journalPage = std::max<size_t>(pageSize, 1);
}

std::vector<std::pair<int32_t, int32_t>> MainRoad::JournalQueries() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->journalQueries;
}

int MainRoad::SendChat(int32_t kind, const ChatLine& line) {
    ProtocolMessage message;
    BuildChatLine(line, &message);
    return m_service.Send(kind, message);
}

int MainRoad::NotifyTelegram() {
    ProtocolMessage notice;
    Begin(notice, kMsgTelegramNotice);
    return m_service.Send(kUniverse, notice);
}

}  // namespace localservice
