#include "tools/localservice/SessionWorld.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "world/transport/Md5.h"

namespace localservice {

namespace {

// Message types.
constexpr uint16_t kAttributes = 6;
constexpr uint16_t kCapabilities = 16;
constexpr uint16_t kConsole = 30;
constexpr uint16_t kContactAdd = 31;
constexpr uint16_t kContactChange = 32;
constexpr uint16_t kContactDelete = 33;
constexpr uint16_t kContact = 34;
constexpr uint16_t kWorldLogin = 35;
constexpr uint16_t kHeartbeat = 37;
constexpr uint16_t kLogin = 47;
constexpr uint16_t kChat = 48;
constexpr uint16_t kTelegram = 75;
constexpr uint16_t kTelegramNext = 76;
constexpr uint16_t kTelegramNotify = 77;
constexpr uint16_t kTelegramSend = 78;
constexpr uint16_t kWorldListEntry = 96;
constexpr uint16_t kWorldListResult = 97;
constexpr uint16_t kWorldAddress = 98;
constexpr uint16_t kJournalRange = 221;
constexpr uint16_t kJournalEntry = 222;

// Fields.
constexpr uint16_t kReason = 121;
constexpr uint16_t kPasswordDigest = 17;
constexpr uint16_t kLoginName = 96;
constexpr uint16_t kSession = 140;
constexpr uint16_t kCitizenNumber = 59;
constexpr uint16_t kCitizenName = 58;
constexpr uint16_t kCitizenCav = 227;
constexpr uint16_t kCitizen = 97;
constexpr uint16_t kWorldName = 88;
constexpr uint16_t kChatText = 102;
constexpr uint16_t kChatName = 29;
constexpr uint16_t kChatSession = 32;
constexpr uint16_t kChatCitizen = 27;
constexpr uint16_t kChatType = 103;
constexpr uint16_t kChatTypeSent = 376;  // the type a client sends; the channel it receives
constexpr uint16_t kContactName = 75;
constexpr uint16_t kContactWorld = 79;
constexpr uint16_t kContactState = 78;
constexpr uint16_t kContactNumber = 76;
constexpr uint16_t kContactOptions = 77;
constexpr uint16_t kContactLastSeen = 399;
constexpr uint16_t kContactMore = 74;
constexpr uint16_t kTelegramFrom = 141;
constexpr uint16_t kTelegramText = 142;
constexpr uint16_t kTelegramSent = 144;
constexpr uint16_t kTelegramMore = 143;
constexpr uint16_t kTelegramStatus = 402;
constexpr uint16_t kTelegramTo = 145;
constexpr uint16_t kJournalStart = 400;
constexpr uint16_t kJournalEnd = 401;
constexpr uint16_t kWorldListName = 194;
constexpr uint16_t kWorldListRating = 195;
constexpr uint16_t kWorldListIterator = 196;
constexpr uint16_t kWorldListStatus = 197;
constexpr uint16_t kWorldListUsers = 198;
constexpr uint16_t kWorldListMore = 193;
constexpr uint16_t kWorldListBots = 229;
// World attribute fields (positions in the world attribute map).
constexpr uint16_t kEntryPointField = 47;
constexpr uint16_t kTitleField = 112;
constexpr uint16_t kWelcomeField = 129;
constexpr uint16_t kVoipcastHostField = 160;
constexpr uint16_t kVoipcastPortField = 161;
constexpr uint16_t kSpeakCapability = 5;

constexpr int32_t kUniverseChannel = 0x1000000;

// Reasons.
constexpr int32_t kNoSuchAccount = 3;
constexpr int32_t kPasswordWrong = 13;
constexpr int32_t kNoSuchRoom = 27;

std::string Text(const ProtocolMessage& message, uint16_t id) {
    std::string text;
    message.GetString(id, &text, MAX_STRING_FIELD_LENGTH);
    return text;
}

int32_t Int(const ProtocolMessage& message, uint16_t id) {
    int32_t value = 0;
    message.GetInt(id, &value);
    return value;
}

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The login's password digest: MD5 of the length (32 bits, little-endian) and the text reversed.
std::vector<uint8_t> PasswordDigest(const std::string& password) {
    std::vector<uint8_t> input;
    const uint32_t length = static_cast<uint32_t>(password.size());
    for (int i = 0; i < 4; ++i)
        input.push_back(static_cast<uint8_t>(length >> (8 * i)));
    input.insert(input.end(), password.rbegin(), password.rend());
    std::vector<uint8_t> digest(16);
    Md5Digest(input.data(), input.size(), digest.data());
    return digest;
}

void Header(ProtocolMessage* message, uint16_t type) {
    message->SetHeader(type, 0, LONG_FORM_VERSION);
}

void FillContact(ProtocolMessage* message, const SessionContact& contact) {
    Header(message, kContact);
    message->AddString(kContactName, contact.name);
    message->AddString(kContactWorld, contact.world);
    message->AddInt(kContactState, contact.state);
    message->AddInt(kContactNumber, static_cast<int32_t>(contact.number));
    message->AddInt(kContactOptions, static_cast<int32_t>(contact.options));
    message->AddInt(kContactLastSeen, contact.lastSeen);
}

void FillOwnContact(ProtocolMessage* message, uint32_t options, bool more) {
    Header(message, kContact);
    message->AddString(kContactName, "");
    message->AddString(kContactWorld, "");
    message->AddInt(kContactState, 0);
    message->AddInt(kContactNumber, 0);
    message->AddInt(kContactOptions, static_cast<int32_t>(options));
    message->AddInt(kContactLastSeen, 0);
    message->AddByte(kContactMore, more ? 1 : 0);
}

void FillTelegram(ProtocolMessage* message, uint16_t type, const SessionTelegram& telegram) {
    Header(message, type);
    message->AddString(kTelegramFrom, telegram.from);
    message->AddString(kTelegramText, telegram.text);
    message->AddInt(kTelegramSent, static_cast<int32_t>(telegram.sent));
    message->AddInt(kTelegramStatus, telegram.status);
}

void FillChat(ProtocolMessage* message, const std::string& name, const std::string& text,
              int32_t session, int32_t citizen, int32_t type, int32_t channel) {
    Header(message, kChat);
    message->AddString(kChatText, text);
    message->AddString(kChatName, name);
    message->AddInt(kChatSession, session);
    message->AddInt(kChatCitizen, citizen);
    message->AddInt(kChatType, type);
    message->AddInt(kChatTypeSent, channel);
}

void FillRange(ProtocolMessage* message, uint32_t start, uint32_t end) {
    Header(message, kJournalRange);
    message->AddInt(kJournalStart, static_cast<int32_t>(start));
    message->AddInt(kJournalEnd, static_cast<int32_t>(end));
}

}  // namespace

SessionScenario DefaultSessionScenario(int64_t now) {
    SessionScenario scenario;
    scenario.citizens = {{kDefaultCitizen, kDefaultPassword, 1001}, {"Bob", "builder1", 1002}};
    SessionRoom welcome;
    welcome.name = "VXWelcome";
    welcome.title = "Welcome";
    welcome.welcome = "Welcome to VXWelcome, the room of the local service.";
    welcome.users = 2;
    scenario.rooms.push_back(welcome);
    const char* others[] = {"Garden", "Library", "Harbour", "Attic", "Cellar"};
    int32_t rating = 1;
    for (const char* name : others) {
        SessionRoom room;
        room.name = name;
        room.title = name;
        room.rating = rating++;
        scenario.rooms.push_back(room);
    }
    SessionRoom silent;
    silent.name = "Silent";
    silent.title = "A room without voice";
    silent.relay = false;
    silent.status = 2;
    scenario.rooms.push_back(silent);
    scenario.contacts = {
        {"Bob", 1002, 1, "VXWelcome", 0, static_cast<int32_t>(now - 60)},
        {"Carol", 1003, 0, "", 0, static_cast<int32_t>(now - 86400)},
        {"Dave", 1004, 0, "", 0, static_cast<int32_t>(now - 7 * 86400)},
    };
    scenario.waiting = {{"Bob", "Are you there?", static_cast<uint32_t>(now - 30), 0}};
    for (int i = 0; i < 5; ++i) {
        scenario.journal.push_back({i % 2 ? "Carol" : "Bob",
                                    "Journal note " + std::to_string(i + 1),
                                    static_cast<uint32_t>(now - (5 - i) * 86400), 3});
    }
    return scenario;
}

SessionWorld::SessionWorld(SessionScenario scenario, const ServiceOptions& options)
    : m_scripted(options), m_scenario(std::move(scenario)) {
    Install();
    // Its citizens talk to each other through the relay.
    m_scripted.Edit([](Script& script) { script.relay.voicePlane = true; });
}

SessionWorld::~SessionWorld() {
    Stop();
}

bool SessionWorld::Start(std::string* error) {
    return m_scripted.Start(error);
}

void SessionWorld::Stop() {
    m_scripted.Stop();
}

std::string SessionWorld::UniverseSetting() const {
    return "127.0.0.1:" + std::to_string(Port(kUniverse));
}

void SessionWorld::Edit(const std::function<void(SessionScenario&)>& change) {
    std::lock_guard<std::mutex> lock(m_lock);
    change(m_scenario);
}

SessionScenario SessionWorld::Current() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_scenario;
}

void SessionWorld::Install() {
    const auto take = [this](int32_t kind, uint16_t type,
                             bool (SessionWorld::*handler)(Peer&, const ProtocolMessage&)) {
        m_scripted.Override(kind, type, [this, handler](Peer& peer, const ProtocolMessage& m) {
            return peer.keyed() && (this->*handler)(peer, m);
        });
    };
    take(kUniverse, kLogin, &SessionWorld::Login);
    take(kUniverse, kWorldAddress, &SessionWorld::WorldAddress);
    take(kUniverse, kWorldListEntry, &SessionWorld::WorldList);
    take(kUniverse, kContact, &SessionWorld::ContactQuery);
    take(kUniverse, kContactAdd, &SessionWorld::ContactAdd);
    take(kUniverse, kContactChange, &SessionWorld::ContactAdd);
    take(kUniverse, kContactDelete, &SessionWorld::ContactDelete);
    take(kUniverse, kTelegramNext, &SessionWorld::NextTelegram);
    take(kUniverse, kTelegramSend, &SessionWorld::TelegramSend);
    take(kUniverse, kJournalRange, &SessionWorld::JournalQuery);
    take(kWorld, kWorldLogin, &SessionWorld::WorldLogin);
    take(kWorld, kChat, &SessionWorld::WorldChat);
    take(kVoipcast, kHeartbeat, &SessionWorld::RelayHeartbeat);
}

// The voice relay answers heartbeats too, so a quiet relay is not dropped after 91 s.
bool SessionWorld::RelayHeartbeat(Peer& peer, const ProtocolMessage& message) {
    ProtocolMessage beat;
    beat.SetHeader(kHeartbeat, 0, message.Version());
    peer.Send(beat);
    return true;
}

// ---- universe ----

bool SessionWorld::Login(Peer& peer, const ProtocolMessage& message) {
    const std::string name = Text(message, kLoginName);
    std::vector<uint8_t> digest(16);
    size_t digestLength = 0;
    message.GetData(kPasswordDigest, digest.data(), &digestLength, digest.size());
    int32_t reason = kNoSuchAccount;
    SessionCitizen citizen;
    bool notify = false;
    int32_t session = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const SessionCitizen& known : m_scenario.citizens) {
            if (!SameName(known.name, name)) continue;
            citizen = known;
            reason =
                digestLength == 16 && digest == PasswordDigest(known.password) ? 0 : kPasswordWrong;
        }
        if (reason == 0) {
            session = m_nextSession++;
            m_universePeers[peer.id()] = {citizen.name, session, citizen.number};
            notify = !m_scenario.waiting.empty();
        }
    }
    ProtocolMessage reply;
    Header(&reply, kLogin);
    reply.AddInt(kReason, reason);
    if (reason == 0) {
        reply.AddInt(kSession, session);
        reply.AddInt(kCitizenNumber, citizen.number);
        reply.AddString(kCitizenName, citizen.name);
        reply.AddByte(kCitizenCav, 1);
    }
    peer.Send(reply);
    if (notify) {
        ProtocolMessage waiting;
        Header(&waiting, kTelegramNotify);
        peer.Send(waiting);
    }
    return true;
}

bool SessionWorld::WorldAddress(Peer& peer, const ProtocolMessage& message) {
    const std::string name = Text(message, kWorldName);
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const SessionRoom& room : m_scenario.rooms)
            known = known || SameName(room.name, name);
    }
    if (known) return false;  // the script hands out the world server's address and a ticket
    ProtocolMessage reply;
    Header(&reply, kWorldAddress);
    reply.AddInt(kReason, kNoSuchRoom);
    reply.AddString(kWorldName, name);
    peer.Send(reply);
    return true;
}

bool SessionWorld::WorldList(Peer& peer, const ProtocolMessage& message) {
    const size_t from = static_cast<size_t>(std::max(0, Int(message, kWorldListIterator)));
    std::vector<SessionRoom> page;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const size_t pageSize = std::max<size_t>(1, m_scenario.worldListPage);
        for (size_t i = from; i < m_scenario.rooms.size() && page.size() < pageSize; ++i)
            page.push_back(m_scenario.rooms[i]);
        more = from + page.size() < m_scenario.rooms.size();
    }
    for (const SessionRoom& room : page) {
        ProtocolMessage entry;
        Header(&entry, kWorldListEntry);
        entry.AddString(kWorldListName, room.name);
        entry.AddByte(kWorldListRating, static_cast<uint8_t>(room.rating));
        entry.AddByte(kWorldListStatus, static_cast<uint8_t>(room.status));
        entry.AddInt(kWorldListUsers, room.users);
        entry.AddInt(kWorldListBots, 0);
        peer.Send(entry);
    }
    ProtocolMessage result;
    Header(&result, kWorldListResult);
    result.AddInt(kReason, 0);
    result.AddInt(kWorldListIterator, more ? static_cast<int32_t>(from + page.size()) : 0);
    result.AddByte(kWorldListMore, more ? 1 : 0);
    peer.Send(result);
    return true;
}

bool SessionWorld::ContactQuery(Peer& peer, const ProtocolMessage& message) {
    const uint32_t after = static_cast<uint32_t>(Int(message, kContactNumber));
    std::vector<SessionContact> page;
    uint32_t own = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<SessionContact> sorted = m_scenario.contacts;
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.number < b.number; });
        const size_t pageSize = std::max<size_t>(1, m_scenario.contactPage);
        for (const SessionContact& contact : sorted) {
            if (contact.number <= after) continue;
            if (page.size() == pageSize) {
                more = true;
                break;
            }
            page.push_back(contact);
        }
        own = m_scenario.ownOptions;
    }
    for (const SessionContact& contact : page) {
        ProtocolMessage record;
        FillContact(&record, contact);
        peer.Send(record);
    }
    ProtocolMessage closing;
    FillOwnContact(&closing, own, more);
    peer.Send(closing);
    return true;
}

// Adds (31) or changes (32) a contact; number 0 in a change is the own options.
bool SessionWorld::ContactAdd(Peer& peer, const ProtocolMessage& message) {
    const bool add = message.Type() == kContactAdd;
    const std::string name = Text(message, kContactName);
    const uint32_t number = static_cast<uint32_t>(Int(message, kContactNumber));
    const uint32_t options = static_cast<uint32_t>(Int(message, kContactOptions));
    SessionContact changed;
    bool announce = false;
    int32_t reason = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!add && number == 0) {
            m_scenario.ownOptions = options;
            return true;
        }
        auto& contacts = m_scenario.contacts;
        auto found = std::find_if(contacts.begin(), contacts.end(), [&](const auto& c) {
            return add ? SameName(c.name, name) : c.number == number;
        });
        if (found == contacts.end() && add) {
            const auto citizen =
                std::find_if(m_scenario.citizens.begin(), m_scenario.citizens.end(),
                             [&](const auto& c) { return SameName(c.name, name); });
            if (citizen == m_scenario.citizens.end()) {
                reason = kNoSuchAccount;
            } else {
                contacts.push_back(
                    {citizen->name, static_cast<uint32_t>(citizen->number), 0, "", options, 0});
                found = contacts.end() - 1;
            }
        }
        if (found != contacts.end()) {
            found->options = options;
            changed = *found;
            announce = true;
        }
    }
    if (add) {
        ProtocolMessage result;
        Header(&result, kContactAdd);
        result.AddInt(kReason, reason);
        peer.Send(result);
    }
    if (announce) {
        ProtocolMessage record;
        FillContact(&record, changed);
        peer.Send(record);
    }
    return true;
}

bool SessionWorld::ContactDelete(Peer& peer, const ProtocolMessage& message) {
    const uint32_t number = static_cast<uint32_t>(Int(message, kContactNumber));
    SessionContact removed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto& contacts = m_scenario.contacts;
        const auto found = std::find_if(contacts.begin(), contacts.end(),
                                        [&](const auto& c) { return c.number == number; });
        if (found == contacts.end()) return true;
        removed = *found;
        contacts.erase(found);
    }
    removed.state = 5;
    ProtocolMessage record;
    FillContact(&record, removed);
    peer.Send(record);
    return true;
}

bool SessionWorld::NextTelegram(Peer& peer, const ProtocolMessage&) {
    SessionTelegram telegram;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_scenario.waiting.empty()) return true;
        telegram = m_scenario.waiting.front();
        m_scenario.waiting.erase(m_scenario.waiting.begin());
        more = !m_scenario.waiting.empty();
        m_scenario.journal.push_back(telegram);
    }
    ProtocolMessage message;
    FillTelegram(&message, kTelegram, telegram);
    message.AddByte(kTelegramMore, more ? 1 : 0);
    peer.Send(message);
    return true;
}

bool SessionWorld::TelegramSend(Peer& peer, const ProtocolMessage& message) {
    const std::string to = Text(message, kTelegramTo);
    const std::string text = Text(message, kTelegramText);
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    int32_t reason = kNoSuchAccount;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto from = m_universePeers.find(peer.id());
        for (const SessionCitizen& citizen : m_scenario.citizens) {
            if (!SameName(citizen.name, to) || from == m_universePeers.end()) continue;
            reason = 0;
            m_scenario.journal.push_back({from->second.name, text, now, 2});
        }
    }
    ProtocolMessage result;
    Header(&result, kTelegramSend);
    result.AddInt(kReason, reason);
    result.AddInt(kTelegramSent, static_cast<int32_t>(now));
    peer.Send(result);
    return true;
}

bool SessionWorld::JournalQuery(Peer& peer, const ProtocolMessage& message) {
    const uint32_t start = static_cast<uint32_t>(Int(message, kJournalStart));
    const uint32_t end = static_cast<uint32_t>(Int(message, kJournalEnd));
    std::vector<SessionTelegram> page;
    uint32_t next = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<SessionTelegram> inRange;
        for (const SessionTelegram& telegram : m_scenario.journal)
            if (telegram.sent >= start && telegram.sent <= end) inRange.push_back(telegram);
        std::stable_sort(inRange.begin(), inRange.end(),
                         [](const auto& a, const auto& b) { return a.sent < b.sent; });
        const size_t pageSize = std::max<size_t>(1, m_scenario.journalPage);
        for (const SessionTelegram& telegram : inRange) {
            if (page.size() < pageSize) {
                page.push_back(telegram);
            } else {
                // The next part starts at the next telegram's second, and always moves on.
                next = std::max(telegram.sent, start + 1);
                break;
            }
        }
    }
    for (const SessionTelegram& telegram : page) {
        ProtocolMessage entry;
        FillTelegram(&entry, kJournalEntry, telegram);
        peer.Send(entry);
    }
    ProtocolMessage range;
    FillRange(&range, next, next != 0 ? end : 0);
    peer.Send(range);
    return true;
}

// ---- world ----

bool SessionWorld::WorldLogin(Peer& peer, const ProtocolMessage& message) {
    const std::string name = Text(message, kWorldName);
    const int32_t session = Int(message, kSession);
    const int32_t citizenNumber = Int(message, kCitizen);
    SessionRoom room;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const SessionRoom& candidate : m_scenario.rooms) {
            if (!SameName(candidate.name, name)) continue;
            room = candidate;
            known = true;
        }
        std::string citizen;
        for (const auto& [id, universe] : m_universePeers)
            if (universe.session == session) citizen = universe.name;
        if (known && room.enterReason == 0)
            m_worldPeers[peer.id()] = {room.name, citizen, session, citizenNumber};
    }
    const int32_t reason = known ? room.enterReason : kNoSuchRoom;
    const uint16_t version = m_scripted.Current().world.version;
    if (reason == 0) {
        ProtocolMessage attributes;
        attributes.SetHeader(kAttributes, 0, version);
        attributes.AddString(kTitleField, room.title);
        attributes.AddString(kEntryPointField, room.entryPoint);
        attributes.AddString(kWelcomeField, room.welcome);
        if (room.relay) {
            attributes.AddString(kVoipcastHostField, "127.0.0.1");
            attributes.AddString(kVoipcastPortField, std::to_string(Port(kVoipcast)));
        }
        peer.Send(attributes);
    }
    ProtocolMessage reply;
    reply.SetHeader(kWorldLogin, 0, version);
    reply.AddInt(kReason, reason);
    peer.Send(reply);
    if (reason == 0 && room.sendCapabilities) {
        ProtocolMessage capabilities;
        capabilities.SetHeader(kCapabilities, 0, version);
        capabilities.AddString(kSpeakCapability, "1");
        peer.Send(capabilities);
    }
    return true;
}

bool SessionWorld::WorldChat(Peer& peer, const ProtocolMessage& message) {
    const std::string text = Text(message, kChatText);
    const int32_t type = Int(message, kChatTypeSent);
    WorldPeer sender;
    std::string echo;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_worldPeers.find(peer.id());
        if (found == m_worldPeers.end()) return true;
        sender = found->second;
        echo = m_scenario.echoName;
    }
    // Everyone else in the room hears it as room chat.
    ProtocolMessage heard;
    FillChat(&heard, sender.name, text, sender.session, sender.citizen, 1, type == 0 ? 1 : type);
    std::vector<uint32_t> listeners;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [id, other] : m_worldPeers)
            if (id != peer.id() && SameName(other.room, sender.room)) listeners.push_back(id);
    }
    m_scripted.service().ForEachPeer(kWorld, [&](Peer& other) {
        if (other.keyed() &&
            std::find(listeners.begin(), listeners.end(), other.id()) != listeners.end())
            other.Send(heard);
    });
    if (!echo.empty()) {
        ProtocolMessage repeated;
        FillChat(&repeated, echo, text, 1, 0, 1, 1);
        peer.Send(repeated);
    }
    return true;
}

// ---- pushes ----

int SessionWorld::SendChat(const std::string& name, const std::string& text, int32_t type,
                           int32_t channel) {
    ProtocolMessage message;
    FillChat(&message, name, text, 2, 0, type, channel);
    return m_scripted.Send(channel == kUniverseChannel ? kUniverse : kWorld, message);
}

uint16_t SessionWorld::MoveVoiceRelay(const std::string& name, std::string* error) {
    SessionRoom room;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const SessionRoom& candidate : m_scenario.rooms)
            if (SameName(candidate.name, name)) room = candidate, known = true;
    }
    if (!known || !room.relay) {
        if (error) *error = "no room with a voice relay named " + name;
        return 0;
    }
    const uint16_t port = m_scripted.voice().MoveUdp(error);
    if (port == 0) return 0;
    ProtocolMessage attributes;
    Header(&attributes, kAttributes);
    attributes.AddString(kTitleField, room.title);
    attributes.AddString(kEntryPointField, room.entryPoint);
    attributes.AddString(kWelcomeField, room.welcome);
    attributes.AddString(kVoipcastHostField, "127.0.0.1");
    attributes.AddString(kVoipcastPortField, std::to_string(port));
    m_scripted.Send(kWorld, attributes);
    return port;
}

int SessionWorld::SendConsole(const std::string& text) {
    ProtocolMessage message;
    Header(&message, kConsole);
    message.AddString(kChatText, text);
    return m_scripted.Send(kWorld, message);
}

int SessionWorld::SendContact(const SessionContact& contact) {
    ProtocolMessage message;
    FillContact(&message, contact);
    return m_scripted.Send(kUniverse, message);
}

int SessionWorld::SendOwnContact(uint32_t options, bool more) {
    ProtocolMessage message;
    FillOwnContact(&message, options, more);
    return m_scripted.Send(kUniverse, message);
}

int SessionWorld::SendTelegram(const SessionTelegram& telegram, bool more) {
    ProtocolMessage message;
    FillTelegram(&message, kTelegram, telegram);
    message.AddByte(kTelegramMore, more ? 1 : 0);
    return m_scripted.Send(kUniverse, message);
}

int SessionWorld::NotifyTelegram() {
    ProtocolMessage message;
    Header(&message, kTelegramNotify);
    return m_scripted.Send(kUniverse, message);
}

int SessionWorld::SendJournalEntry(const SessionTelegram& telegram) {
    ProtocolMessage message;
    FillTelegram(&message, kJournalEntry, telegram);
    return m_scripted.Send(kUniverse, message);
}

int SessionWorld::SendJournalRange(uint32_t start, uint32_t end) {
    ProtocolMessage message;
    FillRange(&message, start, end);
    return m_scripted.Send(kUniverse, message);
}

int SessionWorld::SendTelegramResult(int32_t reason, uint32_t sent) {
    ProtocolMessage message;
    Header(&message, kTelegramSend);
    message.AddInt(kReason, reason);
    message.AddInt(kTelegramSent, static_cast<int32_t>(sent));
    return m_scripted.Send(kUniverse, message);
}

// ---- the program's mode ----

int RunSessionWorld(const ServiceOptions& options, const sigset_t& signals) {
    SessionWorld world(DefaultSessionScenario(std::time(nullptr)), options);
    std::string error;
    if (!world.Start(&error)) {
        std::fprintf(stderr, "tandro-localservice: %s\n", error.c_str());
        return 1;
    }
    for (int32_t kind = kUniverse; kind <= kVoipcast; ++kind)
        std::printf("%s 127.0.0.1:%u\n", KindName(kind), world.Port(kind));
    if (options.relay) std::printf("relay 127.0.0.1:%u\n", world.scripted().service().RelayPort());
    std::printf("ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    world.Stop();
    for (const std::string& note : world.scripted().service().Notes())
        std::fprintf(stderr, "%s\n", note.c_str());
    return 0;
}

}  // namespace localservice
