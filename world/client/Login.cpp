// The login to the universe server, the account requests that need no login, and the entry to
// a world and the leave from it, with the handlers of their replies.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/SecureZero.h"
#include "world/client/ClientInstance.h"
#include "world/client/HandlerTable.h"
#include "world/client/SessionMessages.h"
#include "world/transport/Md5.h"
#include "world/transport/ProtocolMessage.h"

namespace {

// Passwords of this many bytes or more are not digested.
constexpr size_t PASSWORD_DIGEST_LIMIT = 255;
constexpr size_t NAME_LIMIT = 21;
constexpr size_t EMAIL_NAME_LIMIT = 65;

using K = FieldKind;

// What an answered login stores, field by field.
constexpr FieldRule kLoginReply[] = {
    {FIELD_CITIZEN_NUMBER, K::Int, VX_CITIZEN_NUMBER},
    {50, K::Byte, VX_CITIZEN_BETA},
    {302, K::Byte, VX_CITIZEN_TRIAL},
    {62, K::Int, VX_CITIZEN_TIME_LEFT},
    {301, K::Int, VX_CITIZEN_PRIVACY},
    {FIELD_CITIZEN_NAME, K::Text, VX_CITIZEN_NAME},
    {99, K::Text, VX_LOGIN_PRIVILEGE_NAME},
    {226, K::Byte, VX_CITIZEN_PAV_ENABLED},
    {227, K::Byte, VX_CITIZEN_CAV_ENABLED},
    {373, K::Int, VX_CITIZEN_PWD_EXP},
    {396, K::Text, VX_CITIZEN_HASH},
};

// A received text field cut as every received text is (the empty text when absent).
std::string TextField(const ProtocolMessage& message, uint16_t id) {
    std::string text;
    if (!message.GetString(id, &text, MAX_STRING_FIELD_LENGTH)) return std::string();
    text.resize(Utf8Prefix(text.data(), text.size(), TEXT_FIELD_LIMIT));
    return text;
}

bool IntField(const ProtocolMessage& message, uint16_t id, int32_t* value) {
    *value = FieldInt(message, id);
    return message.FindField(id, FIELD_TYPE_INT) != nullptr;
}

void StartRequest(ProtocolMessage& message, uint16_t type, uint16_t version = LONG_FORM_VERSION) {
    message.SetHeader(type, 0, version);
}

// The digest of a name: the build number as 4 little-endian bytes, then the name.
void NameDigest(int32_t build, const std::string& name, uint8_t digest[DIGEST_LENGTH]) {
    const auto value = static_cast<uint32_t>(build);
    const uint8_t prefix[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16),
                               static_cast<uint8_t>(value >> 24)};
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, prefix, sizeof prefix);
    Md5Update(&context, name.data(), name.size());
    Md5Final(digest, &context);
}

// A request of the account pages (no login needed): the protocol field, then texts of the
// attribute table. With its callback registered the answer comes there; otherwise the request
// waits for its reply and returns the reason the reply stored.
int32_t SendAccountRequest(ClientInstance& self, uint16_t type,
                           std::initializer_list<std::pair<uint16_t, int32_t>> texts,
                           int32_t callback, uint16_t replyType) {
    ProtocolMessage message;
    StartRequest(message, type);
    message.AddInt(FIELD_PROTOCOL, LOGIN_PROTOCOL);
    for (const auto& [field, attribute] : texts)
        message.AddString(field, self.m_attributes.String(attribute));
    self.m_universe.SendMessage(message);
    if (self.GetCallback(callback)) return 0;
    if (int32_t code = self.WaitUniverseReply(replyType)) return code;
    return self.m_universe.m_lastReason;
}

bool IsRefusal(int32_t reason) {
    return reason == 466 || reason == 467;
}

}  // namespace

// ---- checks and digests ----

int32_t ClientInstance::CheckName(const char* name, bool quotesAllowed) {
    if (!name) return RC_NAME_TOO_SHORT;
    const size_t units = Utf16Length(name);
    if (units <= 1) return RC_NAME_TOO_SHORT;
    const bool at = std::strchr(name, '@') != nullptr;
    const bool dot = std::strchr(name, '.') != nullptr;
    if (units >= (at && dot ? EMAIL_NAME_LIMIT : NAME_LIMIT)) return RC_NAME_TOO_LONG;
    if (at && !dot) return RC_NAME_INVALID_CHARACTER;
    if (name[0] == ' ') return RC_NAME_LEADING_BLANK;
    if (name[std::strlen(name) - 1] == ' ') return RC_NAME_TRAILING_BLANK;
    if ((!quotesAllowed && std::strchr(name, '"')) || std::strpbrk(name, "[]"))
        return RC_NAME_INVALID_CHARACTER;
    return 0;
}

void ClientInstance::HashPassword(const char* text, uint8_t digest[DIGEST_LENGTH]) {
    const size_t length = text ? std::strlen(text) : 0;
    if (length == 0 || length >= PASSWORD_DIGEST_LIMIT) return;
    uint8_t buffer[4 + PASSWORD_DIGEST_LIMIT] = {};
    const auto count = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i)
        buffer[i] = static_cast<uint8_t>(count >> (8 * i));
    std::reverse_copy(text, text + length, buffer + 4);
    Md5Digest(buffer, 4 + length, digest);
    platform::SecureZero(buffer, sizeof buffer);
}

void ClientInstance::StoreUniverseReason(const ProtocolMessage& message) {
    m_universe.m_lastReason = MessageReason(message);
}

void ClientInstance::StoreWorldReason(const ProtocolMessage& message) {
    m_world.m_lastReason = MessageReason(message);
}

// ---- login ----

int32_t ClientInstance::Login() {
    InstanceFrame frame(*this);
    if (Raw(m_universe) != SOCK_CONNECTED || !m_universe.IsSecured()) return RC_NOT_CONNECTED;
    ExitWorld(true);
    m_attributes.SetInt(VX_CITRIGHT_TYPES, 0);
    m_attributes.SetString(VX_CITIZEN_HASH, "");

    ProtocolMessage message;
    StartRequest(message, MSG_LOGIN);
    message.AddInt(FIELD_BUILD, m_buildNumber);
    message.AddInt(FIELD_PROTOCOL, LOGIN_PROTOCOL);

    std::string name = m_attributes.String(VX_LOGIN_NAME);
    if (!name.empty()) {
        const char* password = m_attributes.String(VX_LOGIN_PASSWORD);
        if (name[0] == '"') {
            if (int32_t code = CheckName(name.c_str(), true)) return code;
            if (*password) return -1;  // a tourist has no password
        } else {
            const size_t stars = name.find_first_not_of('*');
            if (stars != 0) {
                name.erase(0, stars == std::string::npos ? name.size() : stars);
                m_attributes.SetString(VX_LOGIN_NAME, name.c_str());
            }
            if (int32_t code = CheckName(name.c_str(), false)) return code;
            if (int32_t code = CheckLoginPassword(password)) return code;
        }
        uint8_t digest[DIGEST_LENGTH] = {};
        HashPassword(password, digest);
        message.AddData(FIELD_PASSWORD_DIGEST, digest, sizeof digest);

        const int32_t privilege = m_attributes.Int(VX_LOGIN_PRIVILEGE_NUMBER);
        const char* privilegePassword = m_attributes.String(VX_LOGIN_PRIVILEGE_PASSWORD);
        if (privilege != 0 && *privilegePassword) {
            if (int32_t code = CheckPrivilegePassword(privilegePassword)) {
                platform::SecureZero(digest, sizeof digest);
                return code;
            }
            message.AddInt(FIELD_PRIVILEGE_NUMBER, privilege);
            uint8_t privilegeDigest[DIGEST_LENGTH] = {};
            HashPassword(privilegePassword, privilegeDigest);
            message.AddData(FIELD_PRIVILEGE_DIGEST, privilegeDigest, sizeof privilegeDigest);
            platform::SecureZero(privilegeDigest, sizeof privilegeDigest);
        }
        platform::SecureZero(digest, sizeof digest);
        if (const char* secondary = m_attributes.String(VX_CITIZEN_SEC_PASSWORD); *secondary)
            message.AddString(FIELD_SEC_PASSWORD, secondary);
        uint8_t nameDigest[DIGEST_LENGTH];
        NameDigest(m_buildNumber, name, nameDigest);
        message.AddData(FIELD_NAME_DIGEST, nameDigest, sizeof nameDigest);
    }
    message.AddInt(FIELD_CLIENT_FLAGS, LOGIN_CLIENT_FLAGS);
    message.AddString(FIELD_LOGIN_NAME, name);
    message.AddString(FIELD_LOGIN_EMAIL, m_attributes.String(VX_LOGIN_EMAIL));
    message.AddString(FIELD_LOGIN_APPLICATION, m_attributes.String(VX_LOGIN_APPLICATION));
    if (const uint32_t machine = m_machineId.Value())
        message.AddInt(FIELD_MACHINE_ID, static_cast<int32_t>(machine));
    m_universe.SendMessage(message);

    if (GetCallback(WC_CB_LOGIN_RESULT)) return 0;
    if (int32_t code = WaitUniverseReply(MSG_LOGIN)) {
        if (!LoggedIn()) ExitWorld(false);
        return code;
    }
    return m_loginReplyReason;
}

void ClientInstance::OnLoginReply(ClientInstance& self, const ProtocolMessage& message) {
    UniverseConnection& universe = self.m_universe;
    AttributeTable& a = self.m_attributes;
    self.StoreUniverseReason(message);
    const int32_t reason = universe.m_lastReason;
    int32_t session = 0;
    const bool hasSession = IntField(message, FIELD_SESSION, &session);

    // The server repeats its answer for the session it already gave: nothing changes, and the
    // account kind stays as the first answer set it.
    const bool repeated = self.LoggedIn() && hasSession && session == universe.m_sessionNumber &&
                          (reason == 13 || reason == 3);
    if (!repeated) {
        universe.m_tourist = false;
        universe.m_bot = false;
        universe.m_citizen = false;
        universe.m_customAvatar = false;

        for (const FieldRule& rule : kLoginReply)
            StoreField(a, message, rule);

        const char* citizenName = a.String(VX_CITIZEN_NAME);
        if (citizenName[0] == '\0' || citizenName[0] == '"')
            universe.m_tourist = true;
        else if (citizenName[0] == '[')
            universe.m_bot = true;
        else
            universe.m_citizen = true;
        if (*a.String(VX_CITIZEN_HASH))
            universe.m_customAvatar =
                (universe.m_citizen && a.Int(VX_CITIZEN_CAV_ENABLED)) ||
                (universe.m_tourist && a.Int(VX_UNIVERSE_ALLOW_TOURISTS_CAV)) ||
                (universe.m_bot && a.Int(VX_UNIVERSE_ALLOW_BOTS_CAV));

        // Only an accepted login carries a session.
        if (hasSession && reason == 0) {
            universe.m_sessionNumber = session;
            universe.m_citizenNumber = a.Int(VX_CITIZEN_NUMBER);
        } else {
            universe.m_sessionNumber = 0;
        }
        if (hasSession && (reason == 42 || reason == 43 || reason == 70 || reason == 80))
            a.SetInt(VX_LOGIN_PRIVILEGE_NUMBER, 0);
        universe.m_privilegeNumber =
            universe.m_sessionNumber != 0 ? a.Int(VX_LOGIN_PRIVILEGE_NUMBER) : 0;
        universe.m_sessionAccepted = universe.m_sessionNumber != 0;
        self.m_worldListIterator = 0;
        self.m_userListIterator = 0;
    }

    self.m_loginReplyReason = reason;
    self.FireCallback(WC_CB_LOGIN_RESULT, reason);
    if (self.IsClosed()) return;
    universe.m_lastReason = 0;
    if (self.LoggedIn() && self.m_worldName[0] != '\0') {
        const std::string world = self.m_worldName;
        self.EnterWorld(world.c_str(), self.m_worldGlobal);
        if (self.IsClosed()) return;
    }
    if (!self.LoggedIn()) self.ExitWorld(false);
}

// ---- requests without a login ----

int32_t ClientInstance::RequestPasswordReset() {
    InstanceFrame frame(*this);
    if (Raw(m_universe) != SOCK_CONNECTED) {
        m_universe.m_lastReason = RC_NOT_CONNECTED;
        return RC_NOT_CONNECTED;
    }
    return SendAccountRequest(
        *this, MSG_PASSWORD_RESET,
        {{FIELD_CITIZEN_NAME, VX_CITIZEN_NAME}, {FIELD_CITIZEN_EMAIL, VX_CITIZEN_EMAIL}},
        WC_CB_PASSWORD_RESET_RESULT, MSG_PASSWORD_RESET_REPLY);
}

int32_t ClientInstance::RequestNewAccount() {
    InstanceFrame frame(*this);
    if (Raw(m_universe) != SOCK_CONNECTED) return RC_NOT_CONNECTED;
    if (int32_t code = CheckName(m_attributes.String(VX_CITIZEN_NAME), false)) return code;
    return SendAccountRequest(*this, MSG_NEW_ACCOUNT,
                              {{FIELD_CITIZEN_NAME, VX_CITIZEN_NAME},
                               {FIELD_CITIZEN_PASSWORD, VX_CITIZEN_PASSWORD},
                               {FIELD_CITIZEN_EMAIL, VX_CITIZEN_EMAIL}},
                              WC_CB_ACCOUNT_RESULT, MSG_NEW_ACCOUNT_REPLY);
}

// ---- world entry and leave ----

// Steps every leave takes first: the transfer server hears that the world is left, and the
// voice relay is dropped with its address.
void ClientInstance::LeaveWorldLinks() {
    LeaveXferWorld();
    ResetVoipcast();
    SetVoipcastAddress(0, 0);
    ResetVoipcast();
    m_attributes.SetString(VX_WORLD_VOIPCAST_HOST, "");
    m_attributes.SetInt(VX_WORLD_VOIPCAST_PORT, 0);
    m_attributes.SetInt(VX_WORLD_VOIPCAST_DISABLE_SHARING, 0);
    m_attributes.SetInt(VX_CITRIGHT_TYPES, 0);
}

void ClientInstance::ForgetWorld() {
    m_world.m_lastReason = 0;
    m_worldName[0] = '\0';
    m_worldGlobal = false;
    m_enterPending = false;
    if (m_universe.m_lastReason != RC_RECONNECTING) m_reconnectTime = 0;
}

int32_t ClientInstance::EnterWorld(const char* name, bool global) {
    InstanceFrame frame(*this);
    if (!name || !*name) {
        m_world.Disconnect();
        LeaveWorldLinks();
        return RC_EMPTY_WORLD_NAME;
    }
    const std::string world = name;  // `name` may be the remembered name itself
    if (strcasecmp(world.c_str(), m_worldName) != 0 || global != m_worldGlobal)
        m_avatarStateSent = false;
    ExitWorld(true);
    if (!IsUp(m_universe)) return RC_NOT_CONNECTED;

    m_worldGlobal = global;
    m_world.m_lastReason = 0;
    m_enterPending = true;
    ProtocolMessage message;
    StartRequest(message, MSG_WORLD_ADDRESS);
    message.AddString(FIELD_WORLD_NAME, world);
    m_universe.SendMessage(message);
    if (GetCallback(WC_CB_ENTER_RESULT)) return 0;

    if (int32_t code = WaitUniverseReply(MSG_WORLD_ADDRESS)) return code;
    if (m_universe.m_lastReason != 0) return m_universe.m_lastReason;
    // The login reply can come in the same pump as the key exchange's end; it is not waited
    // for again then.
    const uint32_t replies = m_worldLoginReplies;
    if (int32_t code = WaitWorldReply(MSG_SESSION_KEY)) return code;
    if (m_worldLoginReplies == replies) {
        m_world.m_sessionAccepted = true;
        if (int32_t code = WaitWorldReply(MSG_WORLD_LOGIN)) return code;
    }
    if (!m_world.m_sessionAccepted && m_world.m_lastReason != 0) return m_world.m_lastReason;
    return m_universe.m_lastReason;
}

int32_t ClientInstance::ExitWorld(bool keepName) {
    InstanceFrame frame(*this);
    LeaveWorldLinks();
    if (!IsUp(m_world)) {
        // A full leave while an entry is still on its way cancels the entry: its world
        // connection is dropped and a late address reply finds nothing pending.
        if (keepName || !m_enterPending) return RC_NOT_CONNECTED;
        m_world.Disconnect();
        ForgetWorld();
        return 0;
    }
    m_world.Disconnect();
    if (keepName)
        m_voipcastRetryTime = 0;
    else
        ForgetWorld();
    return 0;
}

void ClientInstance::OnWorldAddressReply(ClientInstance& self, const ProtocolMessage& message) {
    // A reply to an entry that was cancelled since.
    if (!self.m_enterPending) return;
    self.m_world.Disconnect();
    self.StoreUniverseReason(message);
    const std::string name = TextField(message, FIELD_WORLD_NAME);
    int32_t reason = self.m_universe.m_lastReason;

    int32_t address = 0, port = 0;
    const MessageField* ticket = message.FindField(FIELD_WORLD_TICKET, FIELD_TYPE_DATA);
    const bool complete = IntField(message, FIELD_WORLD_ADDRESS, &address) &&
                          IntField(message, FIELD_WORLD_PORT, &port) && ticket;
    if (reason == 0 && !complete) return;
    // An address no server has, a port outside 1..65535 or an over-long ticket: unusable.
    if (reason == 0 && (address == 0 || address == -1 || port <= 0 || port > 65535 ||
                        ticket->Length() > SESSION_TICKET_LENGTH)) {
        reason = RC_TICKET_UNUSABLE;
        self.m_universe.m_lastReason = reason;
    }
    const uint64_t retry = static_cast<uint64_t>(NowSeconds() + WORLD_RECONNECT_SECONDS);
    if (reason != 0) {
        self.m_attributes.SetString(VX_WORLD_NAME, name.c_str());
        self.FireCallback(WC_CB_ENTER_RESULT, reason);
        self.m_world.m_lastReason = RC_RECONNECTING;
        self.m_reconnectTime = retry;
        return;
    }

    std::memcpy(self.m_worldName, name.data(), name.size());
    self.m_worldName[name.size()] = '\0';
    self.m_attributes.SetString(VX_WORLD_NAME, name.c_str());
    self.m_attributes.SetInt(VX_DISCONNECT_REASON, 0);
    self.m_world.m_lastReason = 0;
    self.m_reconnectTime = retry;
    self.m_worldTicketLength = static_cast<int32_t>(ticket->Length());
    if (ticket->Length() > 0 && ticket->Value())
        std::memcpy(self.m_worldTicket, ticket->Value(), ticket->Length());
    const auto target = static_cast<uint32_t>(address);
    if (self.m_world.Connect(target, static_cast<uint16_t>(port)) != 0)
        self.m_world.Connect(target, static_cast<uint16_t>(port));
}

void ClientInstance::SendWorldLogin() {
    ProtocolMessage message;
    StartRequest(message, MSG_WORLD_LOGIN, m_world.peerVersion());
    message.AddString(FIELD_WORLD_NAME, m_worldName);
    message.AddData(FIELD_WORLD_TICKET, m_worldTicket, static_cast<size_t>(m_worldTicketLength));
    message.AddInt(FIELD_SESSION, m_universe.m_sessionNumber);
    message.AddInt(FIELD_CITIZEN, m_universe.m_citizenNumber);
    message.AddByte(FIELD_GLOBAL, m_worldGlobal ? 1 : 0);
    message.AddInt(FIELD_EVENT_MASK, static_cast<int32_t>(EventMask()));
    if (const uint32_t machine = m_machineId.Value())
        message.AddInt(FIELD_MACHINE_ID, static_cast<int32_t>(machine));
    m_world.SendMessage(message);
}

void ClientInstance::OnWorldLoginReply(ClientInstance& self, const ProtocolMessage& message) {
    ++self.m_worldLoginReplies;
    self.StoreWorldReason(message);
    const int32_t reason = self.m_world.m_lastReason;
    self.m_world.m_sessionAccepted = reason == 0;
    self.FireCallback(WC_CB_ENTER_RESULT, reason);
    if (self.IsClosed()) return;

    if (reason == 0) {
        self.FireEvent(WC_EV_WORLD_ATTRIBUTES);
        if (self.IsClosed()) return;
        self.m_enterPending = false;
        if (self.m_avatarStateSent) self.SendAvatarState();
        self.SendXferWorld(self.m_worldName);
        // The next pass asks for the room's voice relay ticket at once.
        self.ResetVoipcast();
        self.m_voipcastRetryTime = 0;
        return;
    }

    if (IsRefusal(reason)) {
        // Refused for good: the world is forgotten and its connection closed.
        self.ExitWorld(false);
        self.m_world.Disconnect();
        self.ForgetWorld();
        self.m_world.m_lastReason = reason;
        self.m_attributes.SetInt(VX_DISCONNECT_REASON, reason);
        self.FireEvent(WC_EV_WORLD_DISCONNECTED);
        if (self.IsClosed()) return;
    } else {
        self.m_world.m_lastReason = RC_RECONNECTING;
        self.m_reconnectTime = static_cast<uint64_t>(NowSeconds() + WORLD_RECONNECT_SECONDS);
    }
    self.LeaveXferWorld();
    self.m_voipcastRetryTime = static_cast<uint64_t>(NowSeconds() + VOIPCAST_RETRY_SECONDS);
}
