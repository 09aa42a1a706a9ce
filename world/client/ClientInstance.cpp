#include "world/client/ClientInstance.h"

#include <cassert>
#include <cstring>

#include "platform/Clock.h"
#include "world/transport/ProtocolMessage.h"

namespace {

// The version of the messages that need not match the server's.
constexpr uint16_t DEFAULT_VERSION = LONG_FORM_VERSION;

// Server reasons after which the universe and world are not retried.
bool StopsRetry(int32_t reason) {
    return reason == 26 || reason == 466 || reason == 467;
}

// Event mask bits and the events whose handlers set them (all ids below 64).
struct MaskRule {
    uint32_t bit;
    uint64_t events;
};

constexpr uint64_t Events(std::initializer_list<int32_t> ids) {
    uint64_t bits = 0;
    for (int32_t id : ids)
        bits |= uint64_t{1} << id;
    return bits;
}

constexpr MaskRule kMaskRules[] = {
    {0x1, Events({WC_EV_AVATAR_APPEARED, WC_EV_AVATAR_CHANGED, WC_EV_AVATAR_LEFT,
                  WC_EV_CHAT_RECEIVED, WC_EV_OBJECT_NOTICE_51, WC_EV_OBJECT_NOTICE_56,
                  WC_EV_AVATAR_CLICKED, WC_EV_OBJECT_NOTICE_120})},
    {0x2, Events({WC_EV_AVATAR_CHANGED})},
    {0x4, Events({WC_EV_AVATAR_CLICKED})},
    {0x8, Events({WC_EV_CHAT_RECEIVED})},
    {0x10, Events({WC_EV_OBJECT_ADDED, WC_EV_OBJECT_REMOVED})},
    {0x20, Events({WC_EV_OBJECT_NOTICE_51})},
    {0x40, Events({WC_EV_OBJECT_NOTICE_120})},
    {0x80, Events({WC_EV_OBJECT_NOTICE_56})},
    {0x100, Events({WC_EV_TERRAIN_CHANGED})},
    {0x200,
     Events({WC_EV_ENTITY_ADDED, WC_EV_ENTITY_CHANGED, WC_EV_ENTITY_REMOVED, WC_EV_ENTITY_AVATAR_ON,
             WC_EV_ENTITY_AVATAR_OFF, WC_EV_ENTITY_AVATAR_MOVED, WC_EV_ENTITY_OBJECT})},
    {0x400, Events({WC_EV_CONSOLE_MESSAGE})},
    {0x800, Events({WC_EV_TOOLBAR_CLICKED, WC_EV_HUD_CLICKED, WC_EV_HUD_ELEMENT,
                    WC_EV_HUD_ELEMENT_REMOVED, WC_EV_HUD_ELEMENTS_CLEARED, WC_EV_LASER_BEAM})},
    {0x1000, Events({WC_EV_URL_CLICKED})},
    {0x2000, Events({WC_EV_VOIP_DATA, WC_EV_CAMERA})},
    {0x4000, Events({WC_EV_WORLD_CAV_127})},
};

constexpr uint32_t MaskBits() {
    uint32_t bits = 0;
    for (const MaskRule& rule : kMaskRules)
        bits |= rule.bit;
    return bits;
}

// A message of the instance's own, in the default version unless one is given.
void StartMessage(ProtocolMessage& message, uint16_t type, uint16_t version = DEFAULT_VERSION) {
    message.SetHeader(type, 0, version);
}

}  // namespace

int64_t NowSeconds() {
    return static_cast<int64_t>(platform::MonotonicMs() / 1000);
}

ClientInstance::ClientInstance(int32_t buildNumber) : m_buildNumber(buildNumber) {
    const int64_t now = NowSeconds();
    for (OwnedConnection* c :
         {static_cast<OwnedConnection*>(&m_universe), static_cast<OwnedConnection*>(&m_world),
          static_cast<OwnedConnection*>(&m_xfer), static_cast<OwnedConnection*>(&m_voipcast)}) {
        c->SetOwner(this);
        // The connection starts its timers on the wall clock; the instance counts on its own.
        c->m_lastReceiveTime = now;
        c->m_lastHeartbeatTime = now;
    }
}

ClientInstance::~ClientInstance() {
    // The owner deletes an instance only once none of its operations is running.
    assert(!InUse());
    if (!IsClosed()) Close();
    for (int32_t n = CONNECTION_UNIVERSE; n <= CONNECTION_VOIPCAST; ++n)
        Connection(n)->SetOwner(nullptr);
}

void ClientInstance::Close() {
    if (m_closed.exchange(true)) return;
    m_world.Disconnect();
    m_xfer.Disconnect();
    m_voipcast.Disconnect();
    m_universe.Disconnect();
    ClearReplyBuffer();
}

void ClientInstance::ClearReplyBuffer() {
    m_replyBuffer.fill(0);
    m_replyLength = 0;
}

// ---- handler slots ----

bool ClientInstance::FireEvent(int32_t id) {
    if (IsClosed()) return true;
    if (static_cast<uint32_t>(id) >= WC_EVENT_COUNT || !m_events[id]) return false;
    InstanceFrame frame(*this);
    m_events[id]();
    return true;
}

bool ClientInstance::FireCallback(int32_t id, int32_t reason) {
    if (IsClosed()) return true;
    if (static_cast<uint32_t>(id) >= WC_CALLBACK_COUNT || !m_callbacks[id]) return false;
    InstanceFrame frame(*this);
    m_callbacks[id](reason);
    return true;
}

bool ClientInstance::FireReplyCallback(int32_t id, int32_t connection, ReasonAfterCallback after) {
    OwnedConnection* c = Connection(connection);
    if (!c) return false;
    const bool registered = GetCallback(id) != nullptr;
    const bool fired = FireCallback(id, c->m_lastReason);
    if (after == ReasonAfterCallback::Cleared ||
        (after == ReasonAfterCallback::Taken && registered))
        c->m_lastReason = 0;
    return fired;
}

EventHandler ClientInstance::GetEvent(int32_t id) const {
    return static_cast<uint32_t>(id) < WC_EVENT_COUNT ? m_events[id] : nullptr;
}

CallbackHandler ClientInstance::GetCallback(int32_t id) const {
    return static_cast<uint32_t>(id) < WC_CALLBACK_COUNT ? m_callbacks[id] : nullptr;
}

int32_t ClientInstance::SetCallback(int32_t id, CallbackHandler handler) {
    if (static_cast<uint32_t>(id) >= WC_CALLBACK_COUNT) return RC_INVALID_INDEX;
    m_callbacks[id] = handler;
    return 0;
}

int32_t ClientInstance::SetEvent(int32_t id, EventHandler handler) {
    if (static_cast<uint32_t>(id) >= WC_EVENT_COUNT) return RC_INVALID_INDEX;
    m_events[id] = handler;
    if (UpdateEventMask() && m_world.m_sessionAccepted && Raw(m_world) == SOCK_CONNECTED)
        SendEventMask();
    return 0;
}

bool ClientInstance::UpdateEventMask() {
    uint64_t registered = 0;
    for (int32_t id = 0; id < 64; ++id)
        if (m_events[id]) registered |= uint64_t{1} << id;
    uint32_t mask = m_eventMask & ~MaskBits();
    for (const MaskRule& rule : kMaskRules)
        if (registered & rule.events) mask |= rule.bit;
    const bool changed = mask != m_eventMask;
    m_eventMask = mask;
    return changed;
}

void ClientInstance::SendEventMask() {
    ProtocolMessage message;
    StartMessage(message, MSG_EVENT_MASK, m_world.peerVersion());
    message.AddInt(FIELD_EVENT_MASK, static_cast<int32_t>(m_eventMask));
    m_world.SendMessage(message);
}

void ClientInstance::SetProxy(uint32_t address, uint16_t port) {
    m_universe.SetRelay(address, port, CONNECTION_UNIVERSE);
    m_world.SetRelay(address, port, CONNECTION_WORLD);
    if (address == 0 || port == 0) {
        m_xfer.SetRelay(address, port, CONNECTION_XFER);
        m_voipcast.SetRelay(address, port, CONNECTION_VOIPCAST);
    }
}

int32_t ClientInstance::UniverseSession() const {
    return IsUp(m_universe) ? m_universe.m_sessionNumber : 0;
}

OwnedConnection* ClientInstance::Connection(int32_t number) {
    switch (number) {
        case CONNECTION_UNIVERSE:
            return &m_universe;
        case CONNECTION_WORLD:
            return &m_world;
        case CONNECTION_XFER:
            return &m_xfer;
        case CONNECTION_VOIPCAST:
            return &m_voipcast;
        default:
            return nullptr;
    }
}

void ClientInstance::ClearBookkeeping(OwnedConnection& c) {
    c.m_lastReason = 0;
    c.m_lastType = 0;
    c.m_sessionAccepted = false;
}

// ---- universe connect and the blocking waits ----

int32_t ClientInstance::ConnectUniverse(uint32_t address, uint16_t port) {
    InstanceFrame frame(*this);
    const int64_t start = NowSeconds();
    m_voipcast.Disconnect();
    ClearBookkeeping(m_voipcast);
    m_voipcastRetryTime = 0;
    m_xfer.Disconnect();
    ClearBookkeeping(m_xfer);
    ClearBookkeeping(m_universe);
    m_reconnectTime = 0;
    m_universeState = 2;

    m_universe.Disconnect();
    if (int32_t code = m_universe.Connect(address, port)) {
        m_universe.Disconnect();
        m_universeState = 0;
        m_reconnectTime = start + UNIVERSE_RECONNECT_SECONDS;
        m_universe.m_lastReason = RC_RECONNECTING;
        FireCallback(WC_CB_UNIVERSE_CONNECT_RESULT, code);
        return code;
    }

    // With callback 0 the key exchange reports through it; the connect time-out of the
    // processing pass counts from here.
    if (GetCallback(WC_CB_UNIVERSE_CONNECT_RESULT)) {
        m_universe.m_lastReceiveTime = start;
        return 0;
    }

    if (int32_t code = PumpUntilConnected(m_universe, REPLY_WAIT_MS)) {
        if (code == RC_TIMEOUT) {
            m_universeState = 0;
            m_reconnectTime = start + UNIVERSE_RECONNECT_SECONDS;
            m_universe.m_lastReason = RC_RECONNECTING;
        }
        return code;
    }

    if (int32_t code = WaitUniverseReply(MSG_SESSION_KEY)) {
        m_universe.m_lastReason = RC_RECONNECTING;
        m_reconnectTime = start + UNIVERSE_RECONNECT_SECONDS;
        return code;
    }
    return 0;
}

int32_t ClientInstance::PumpUntilConnected(OwnedConnection& c, uint64_t limitMs) {
    const uint64_t start = platform::MonotonicMs();
    for (;;) {
        if (c.m_lastType != 0 || Raw(c) == SOCK_CONNECTED) return 0;
        if (IsClosed()) return RC_NO_INSTANCE;
        if (platform::MonotonicMs() - start >= limitMs) return RC_TIMEOUT;
        c.Process(platform::WallSeconds());
        if (c.m_lastType == 0 && Raw(c) != SOCK_CONNECTED) platform::SleepMs(WAIT_STEP_MS);
    }
}

int32_t ClientInstance::WaitUniverseReply(uint16_t type) {
    if (IsClosed()) return RC_NO_INSTANCE;
    if (Raw(m_universe) != SOCK_CONNECTED) {
        m_universe.m_lastReason = RC_NOT_CONNECTED;
        return RC_NOT_CONNECTED;
    }
    m_universe.m_lastReason = 0;
    return WaitReply(m_universe, type);
}

int32_t ClientInstance::WaitWorldReply(uint16_t type) {
    if (IsClosed()) return RC_NO_INSTANCE;
    if (type != MSG_SESSION_KEY && type != 35 && !IsUp(m_world)) {
        m_world.m_lastReason = RC_NOT_CONNECTED;
        return RC_NOT_CONNECTED;
    }
    m_world.m_lastReason = 0;
    return WaitReply(m_world, type);
}

int32_t ClientInstance::WaitReply(OwnedConnection& c, uint16_t type) {
    InstanceFrame frame(*this);
    const uint64_t start = platform::MonotonicMs();
    int32_t result = RC_TIMEOUT;
    for (;;) {
        const int32_t arrived = c.m_arrivedType;
        c.m_arrivedType = 0;
        if (arrived == type) {
            result = 0;
            break;
        }
        c.m_awaitedType = type;
        if (c.Process(platform::WallSeconds()) != 0) break;
        if (c.m_arrivedType == type) {
            c.m_arrivedType = 0;
            result = 0;
            break;
        }
        // A handler closed the instance: nothing will arrive any more.
        if (IsClosed()) {
            result = RC_NO_INSTANCE;
            break;
        }
        if (platform::MonotonicMs() - start >= REPLY_WAIT_MS) break;
        platform::SleepMs(WAIT_STEP_MS);
    }
    // A reply that comes after the wait satisfies nothing.
    c.m_awaitedType = 0;
    return result;
}

// ---- the processing pass ----

void ClientInstance::Process() {
    if (IsClosed()) return;
    InstanceFrame frame(*this);
    m_now = static_cast<uint64_t>(NowSeconds());
    m_transportNow = platform::WallSeconds();
    const int64_t now = static_cast<int64_t>(m_now);

    m_universe.Drain(m_transportNow);
    if (IsClosed()) return;

    if (Raw(m_universe) != SOCK_CONNECTED && m_universeState == 2 &&
        GetCallback(WC_CB_UNIVERSE_CONNECT_RESULT) &&
        m_universe.m_lastReceiveTime + UNIVERSE_CONNECT_TIMEOUT_SECONDS < now) {
        m_universe.Disconnect();
        m_universeState = 0;
        m_world.Disconnect();
        ResetVoipcast();
        ResetXfer();
        FireCallback(WC_CB_UNIVERSE_CONNECT_RESULT, RC_SERVER_UNAVAILABLE);
        return;
    }

    for (int32_t n = CONNECTION_UNIVERSE; n <= CONNECTION_VOIPCAST; ++n) {
        Connection(n)->Drain(m_transportNow);
        if (IsClosed()) return;
    }
    CheckHeartbeats(m_now);
    if (IsClosed()) return;
    if (m_reconnectTime != 0 && m_now > m_reconnectTime && !Reconnect()) return;
    if (IsClosed()) return;
    RequestVoipcastTicketWhenDue();
}

void ClientInstance::SendHeartbeat(OwnedConnection& c, int64_t now) {
    ProtocolMessage message;
    StartMessage(message, MSG_HEARTBEAT);
    c.SendMessage(message);
    c.m_lastHeartbeatTime = now;
}

void ClientInstance::CheckHeartbeats(uint64_t nowSeconds) {
    InstanceFrame frame(*this);
    const int64_t now = static_cast<int64_t>(nowSeconds);
    auto silent = [now](const OwnedConnection& c) {
        return c.m_lastReceiveTime + SILENCE_DROP_SECONDS < now || c.broken();
    };
    auto heartbeat = [&](OwnedConnection& c) {
        if (c.m_lastHeartbeatTime + HEARTBEAT_SECONDS < now && IsUp(c)) SendHeartbeat(c, now);
    };

    if (Raw(m_universe) == SOCK_CONNECTED) {
        if (silent(m_universe)) {
            m_universe.m_lastReason = 0;
            DropUniverse();
            return;
        }
        heartbeat(m_universe);
    }
    struct Link {
        OwnedConnection& connection;
        void (ClientInstance::*drop)();
    };
    const Link links[] = {{m_world, &ClientInstance::OnWorldDisconnected},
                          {m_xfer, &ClientInstance::OnXferDisconnected},
                          {m_voipcast, &ClientInstance::OnVoipcastDisconnected}};
    for (const Link& link : links) {
        if (!IsUp(link.connection)) continue;
        if (silent(link.connection)) {
            link.connection.m_lastReason = 0;
            (this->*link.drop)();
            return;
        }
        heartbeat(link.connection);
    }
}

bool ClientInstance::Reconnect() {
    // The universe was lost and will be retried.
    if (Raw(m_universe) != SOCK_CONNECTED && m_universe.m_lastReason == RC_RECONNECTING) {
        if (ConnectUniverse(m_universe.m_connectAddress, m_universe.m_connectPort) != 0) {
            m_universe.m_lastReason = RC_RECONNECTING;
            m_reconnectTime = m_now + UNIVERSE_RECONNECT_SECONDS;
            return false;
        }
        if (IsClosed()) return false;
        if (Login() != 0) m_universe.m_lastReason = RC_RECONNECTING;
        if (m_universe.m_lastReason == RC_RECONNECTING)
            m_reconnectTime = m_now + UNIVERSE_RECONNECT_SECONDS;
        else if (m_worldName[0] == '\0' && m_world.m_lastReason != RC_RECONNECTING)
            m_reconnectTime = 0;
        return true;
    }

    // The remembered world is re-entered when it was lost.
    if (m_worldName[0] != '\0' &&
        (m_world.m_lastReason == RC_RECONNECTING || Raw(m_world) != SOCK_CONNECTED)) {
        if (!LoggedIn()) return true;
        m_world.m_lastReason = 0;
        m_world.m_lastType = 0;
        m_world.m_lastReceiveTime = 0;
        if (EnterWorld(m_worldName, m_worldGlobal) != 0) {
            m_world.m_lastReason = RC_RECONNECTING;
            m_reconnectTime = m_now + WORLD_RECONNECT_SECONDS;
            return false;
        }
        if (IsClosed()) return false;
        const int32_t pumped = PumpUntilConnected(m_world, REENTRY_WAIT_MS);
        if (pumped == RC_NO_INSTANCE) return false;
        if (pumped == RC_TIMEOUT) {
            ExitWorld(true);
            m_world.m_lastReason = RC_RECONNECTING;
            m_attributes.SetInt(VX_DISCONNECT_REASON, RC_RECONNECTING);
            FireEvent(WC_EV_WORLD_DISCONNECTED);
        }
        if (m_world.m_lastReason == RC_RECONNECTING) {
            m_reconnectTime = m_now + REENTRY_FAILED_SECONDS;
        } else if (Raw(m_world) != SOCK_CONNECTED) {
            m_world.m_lastReason = RC_RECONNECTING;
            m_reconnectTime = m_now + REENTRY_UNCONNECTED_SECONDS;
        }
        return true;
    }

    // Nothing pending any more.
    if (LoggedIn() && m_universe.m_lastReason == 0 && Raw(m_universe) == SOCK_CONNECTED &&
        (m_worldName[0] == '\0' || (m_world.m_sessionAccepted && m_world.m_lastReason == 0 &&
                                    Raw(m_world) == SOCK_CONNECTED)))
        m_reconnectTime = 0;
    return true;
}

void ClientInstance::RequestVoipcastTicketWhenDue() {
    if (IsUp(m_voipcast)) return;
    if (Raw(m_voipcast) != SOCK_CONNECTING && LoggedIn() && IsUp(m_universe) &&
        m_world.m_sessionAccepted && IsUp(m_world) && m_voipcastRetryTime < m_now) {
        RequestVoipcastTicket();
        m_voipcastRetryTime = m_now + VOIPCAST_RETRY_SECONDS;
    }
}

// ---- connection notifications ----

void ClientInstance::OnUniverseMessage(ProtocolMessage& message) {
    DispatchMessage(message, CONNECTION_UNIVERSE);
}
void ClientInstance::OnWorldMessage(ProtocolMessage& message) {
    DispatchMessage(message, CONNECTION_WORLD);
}
void ClientInstance::OnXferMessage(ProtocolMessage& message) {
    DispatchMessage(message, CONNECTION_XFER);
}
void ClientInstance::OnVoipcastMessage(ProtocolMessage& message) {
    DispatchMessage(message, CONNECTION_VOIPCAST);
}

namespace {
void SendKeyExchangeStart(OwnedConnection& c) {
    ProtocolMessage message;
    StartMessage(message, MSG_KEY_EXCHANGE_START, KEY_EXCHANGE_VERSION);
    c.SendMessage(message);
}
}  // namespace

void ClientInstance::OnUniverseConnected() {
    m_worldListIterator = 0;
    m_userListIterator = 0;
    SendKeyExchangeStart(m_universe);
}
void ClientInstance::OnWorldConnected() {
    SendKeyExchangeStart(m_world);
}
void ClientInstance::OnXferConnected() {
    SendKeyExchangeStart(m_xfer);
}
void ClientInstance::OnVoipcastConnected() {
    SendKeyExchangeStart(m_voipcast);
}

void ClientInstance::DropUniverse() {
    OnUniverseDisconnected();
    // As the connection's own loss does: the login is gone, the account kind stays known.
    m_universe.m_sessionNumber = 0;
    m_universe.m_citizenNumber = 0;
    m_universe.m_privilegeNumber = 0;
    m_universe.m_bot = false;
    m_universe.m_tourist = false;
    m_universe.m_customAvatar = false;
}

void ClientInstance::OnUniverseDisconnected() {
    InstanceFrame frame(*this);
    m_universe.Disconnect();
    m_worldListIterator = 0;
    m_userListIterator = 0;
    m_universe.m_sessionAccepted = false;
    ClearReplyBuffer();
    const int32_t reason = m_universe.m_lastReason;
    if (!StopsRetry(reason)) m_universe.m_lastReason = RC_RECONNECTING;
    OnVoipcastDisconnected();
    OnXferDisconnected();
    OnWorldDisconnected();
    // The universe's outcome is settled after the world's loss, which writes its own reason
    // and reconnect time: the universe is retried 9 s after its loss, and a server's refusal
    // stays readable as the disconnect reason.
    if (StopsRetry(reason)) {
        m_attributes.SetInt(VX_DISCONNECT_REASON, reason);
    } else {
        m_attributes.SetInt(VX_DISCONNECT_REASON, RC_RECONNECTING);
        if (!IsClosed()) m_reconnectTime = NowSeconds() + UNIVERSE_RECONNECT_SECONDS;
    }
    FireEvent(WC_EV_UNIVERSE_DISCONNECTED);
}

void ClientInstance::OnWorldDisconnected() {
    InstanceFrame frame(*this);
    m_world.Disconnect();
    int32_t reason = m_world.m_lastReason;
    if (!StopsRetry(reason) && reason != RC_NOT_CONNECTED && reason != RC_RECONNECTING) reason = 0;
    m_world.m_lastReason = reason;
    if (LoggedIn() && m_universe.m_lastReason != RC_RECONNECTING) m_reconnectTime = 0;
    if (reason == 0 && !IsClosed()) {
        m_world.m_lastReason = RC_RECONNECTING;
        m_attributes.SetInt(VX_DISCONNECT_REASON, RC_RECONNECTING);
    } else {
        m_attributes.SetInt(VX_DISCONNECT_REASON, reason);
    }
    if (m_world.m_lastReason == RC_RECONNECTING)
        m_reconnectTime = NowSeconds() + WORLD_RECONNECT_SECONDS;
    FireEvent(WC_EV_WORLD_DISCONNECTED);
    if (IsUp(m_universe)) {
        if (IsUp(m_xfer)) SendXferWorldName("");
    } else if (Raw(m_xfer) == SOCK_CONNECTED) {
        OnXferDisconnected();
    }
    ResetVoipcast();
}

void ClientInstance::OnXferDisconnected() {
    InstanceFrame frame(*this);
    m_xfer.Disconnect();
    const int32_t reason = m_xfer.m_lastReason;
    if (StopsRetry(reason) || reason == RC_NOT_CONNECTED || reason == RC_RECONNECTING) {
        m_attributes.SetInt(VX_XFER_DISCONNECT_REASON, reason);
    } else if (!IsClosed()) {
        m_xfer.m_lastReason = RC_RECONNECTING;
        m_attributes.SetInt(VX_XFER_DISCONNECT_REASON, RC_RECONNECTING);
    } else {
        m_attributes.SetInt(VX_XFER_DISCONNECT_REASON, 0);
    }
    m_attributes.SetInt(VX_XFER_SHOW_CAPABILITY, 0);
    if (!IsClosed()) FireEvent(WC_EV_XFER_DISCONNECTED);
}

void ClientInstance::OnVoipcastDisconnected() {
    m_voipcast.Disconnect();
    const int32_t reason = m_voipcast.m_lastReason;
    if (!IsClosed() && reason != 20 && !StopsRetry(reason)) {
        m_voipcast.m_lastReason = RC_RECONNECTING;
        m_voipcastRetryTime = static_cast<uint64_t>(NowSeconds() + VOIPCAST_RETRY_SECONDS);
    } else {
        m_voipcastRetryTime = VOIPCAST_RETRY_NEVER;
    }
}

void ClientInstance::OnConnectionLog(const char* text) {
    if (m_logFunction) m_logFunction(text);
}

// ---- voice relay and transfer ----

void ClientInstance::ResetVoipcast() {
    m_voipcast.Disconnect();
    ClearBookkeeping(m_voipcast);
    m_voipcastRetryTime = static_cast<uint64_t>(NowSeconds() + VOIPCAST_RETRY_SECONDS);
}

void ClientInstance::ResetXfer() {
    m_xfer.Disconnect();
    ClearBookkeeping(m_xfer);
    m_attributes.SetInt(VX_XFER_SHOW_CAPABILITY, 0);
}

int32_t ClientInstance::SendXferWorldName(const char* name) {
    ProtocolMessage message;
    StartMessage(message, MSG_XFER_WORLD);
    message.AddString(FIELD_XFER_WORLD_NAME, name ? name : "");
    return m_xfer.SendMessage(message);
}

// ---- key exchange ----

OwnedConnection& ClientInstance::Link(KeyExchangeLink link) {
    switch (link) {
        case KeyExchangeLink::Universe:
            return m_universe;
        case KeyExchangeLink::World:
            return m_world;
        case KeyExchangeLink::Xfer:
            return m_xfer;
        case KeyExchangeLink::Voipcast:
            break;
    }
    return m_voipcast;
}

StreamCipher& ClientInstance::SendCipher(KeyExchangeLink link) {
    return Link(link).sendCipher();
}
StreamCipher& ClientInstance::RecvCipher(KeyExchangeLink link) {
    return Link(link).recvCipher();
}
KeySession& ClientInstance::OwnSession(KeyExchangeLink link) {
    return Link(link).ownSession();
}
KeySession& ClientInstance::PeerSession(KeyExchangeLink link) {
    return Link(link).peerSession();
}

void ClientInstance::SetLastReason(KeyExchangeLink link, int32_t reason) {
    Link(link).m_lastReason = reason;
}

void ClientInstance::SendMessage(KeyExchangeLink link, ProtocolMessage& message) {
    Link(link).SendMessage(message);
}

void ClientInstance::FireUniverseConnectResult(int32_t reason) {
    FireCallback(WC_CB_UNIVERSE_CONNECT_RESULT, reason);
}
