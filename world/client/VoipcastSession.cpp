// The voice relay session (ticket from the universe server, login, ready state, retries) and
// the transfer session (offered by the universe server, login, world announcements), with the
// voice data and voice control messages and the send-queue figures.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "world/client/ClientInstance.h"
#include "world/client/HandlerTable.h"
#include "world/client/SessionMessages.h"
#include "world/transport/ProtocolMessage.h"

namespace {

// A ticket field of exactly the ticket length, copied out; false for anything else.
bool TakeTicket(const ProtocolMessage& message, uint16_t id, uint8_t* ticket, int32_t* length) {
    const MessageField* field = message.FindField(id, FIELD_TYPE_DATA);
    if (!field || field->Length() != SESSION_TICKET_LENGTH || !field->Value()) return false;
    std::memcpy(ticket, field->Value(), SESSION_TICKET_LENGTH);
    *length = static_cast<int32_t>(SESSION_TICKET_LENGTH);
    return true;
}

bool StopsRelay(int32_t reason) {
    return reason == 20 || reason == 466 || reason == 467;
}

uint64_t RetryAt() {
    return static_cast<uint64_t>(NowSeconds() + VOIPCAST_RETRY_SECONDS);
}

}  // namespace

// ---- the login of the relay and the transfer server ----

std::string ClientInstance::RelayLoginName() const {
    const std::string name = m_attributes.String(VX_LOGIN_NAME);
    if (m_universe.m_tourist) return '"' + name + '"';
    if (m_universe.m_citizen) return name.starts_with('*') ? name : '*' + name;
    return std::string();
}

// The fields the relay and transfer logins share after their ticket.
void ClientInstance::AddSessionLoginFields(ProtocolMessage& message) const {
    message.AddInt(FIELD_SESSION, m_universe.m_sessionNumber);
    message.AddInt(FIELD_CITIZEN, m_universe.m_citizenNumber);
    if (const uint32_t machine = m_machineId.Value())
        message.AddInt(FIELD_MACHINE_ID, static_cast<int32_t>(machine));
    message.AddInt(FIELD_BUILD, m_buildNumber);
    message.AddInt(FIELD_PROTOCOL, LOGIN_PROTOCOL);
    message.AddString(FIELD_LOGIN_NAME, RelayLoginName());
}

// ---- voice relay ----

void ClientInstance::SetVoipcastAddress(uint32_t address, uint16_t port) {
    m_voipcastAddress = address;
    m_voipcastPort = port;
    if (address == 0 || port == 0) {
        m_voipcastTicketPending = false;
        ResetVoipcast();
    }
}

bool ClientInstance::VoipcastReady() const {
    return m_voipcastAddress != 0 && m_voipcastPort != 0 && m_voipcast.m_sessionAccepted;
}

int32_t ClientInstance::RequestVoipcastTicket() {
    InstanceFrame frame(*this);
    ResetVoipcast();
    if (m_voipcastAddress == 0 || m_voipcastPort == 0) return 0;
    if (!IsUp(m_universe) || !IsUp(m_world)) return RC_NOT_CONNECTED;
    m_voipcast.m_lastReason = 0;
    // Tourists and bots have no voice relay.
    if (!m_universe.m_citizen) return 0;

    ProtocolMessage message;
    message.SetHeader(MSG_VOIPCAST_TICKET, 0, LONG_FORM_VERSION);
    message.AddInt(FIELD_SESSION, m_universe.m_sessionNumber);
    message.AddInt(FIELD_CITIZEN, m_universe.m_citizenNumber);
    if (const uint32_t machine = m_machineId.Value())
        message.AddInt(FIELD_MACHINE_ID, static_cast<int32_t>(machine));
    message.AddInt(FIELD_VOIPCAST_ADDRESS, static_cast<int32_t>(m_voipcastAddress));
    message.AddInt(FIELD_VOIPCAST_PORT, m_voipcastPort);
    message.AddString(FIELD_VOIPCAST_WORLD, m_worldName);
    m_voipcastTicketPending = true;
    int32_t code = m_universe.SendMessage(message);
    if (code == 0) code = m_universe.Process(m_transportNow);
    if (code == 0 && m_universe.m_lastReason == 0) return m_voipcast.m_lastReason;
    if (IsClosed()) return code;
    ResetVoipcast();
    m_voipcast.m_lastReason = code | m_universe.m_lastReason;
    return code;
}

void ClientInstance::OnVoipcastTicket(ClientInstance& self, const ProtocolMessage& message) {
    // Only the answer to an outstanding request, while the relay is still wanted.
    if (!self.m_voipcastTicketPending || self.m_voipcastAddress == 0 || self.m_voipcastPort == 0)
        return;
    self.m_voipcastTicketPending = false;
    VoipcastConnection& relay = self.m_voipcast;
    relay.Disconnect();
    const int32_t reason = MessageReason(message);
    self.m_universe.m_lastReason = reason;
    self.m_voipcastRetryTime = RetryAt();
    if (reason != 0) {
        relay.m_lastReason = reason;
        self.m_universe.m_lastReason = 0;
        return;
    }
    if (!TakeTicket(message, FIELD_VOIPCAST_TICKET, self.m_voipcastTicket,
                    &self.m_voipcastTicketLength)) {
        relay.m_lastReason = RC_TICKET_UNUSABLE;
        return;
    }
    relay.m_lastReason = 0;
    relay.Connect(self.m_voipcastAddress, self.m_voipcastPort);
}

void ClientInstance::SendVoipcastLogin() {
    ProtocolMessage message;
    message.SetHeader(MSG_VOIPCAST_LOGIN, 0, m_voipcast.peerVersion());
    message.AddData(FIELD_VOIPCAST_TICKET, m_voipcastTicket,
                    static_cast<size_t>(m_voipcastTicketLength));
    AddSessionLoginFields(message);
    message.AddString(FIELD_VOIPCAST_WORLD, m_worldName);
    m_voipcast.SendMessage(message);
}

void ClientInstance::OnVoipcastLoginReply(ClientInstance& self, const ProtocolMessage& message) {
    VoipcastConnection& relay = self.m_voipcast;
    const int32_t reason = MessageReason(message);
    relay.m_lastReason = reason;
    if (reason == 0) {
        relay.m_sessionAccepted = true;
        return;
    }
    relay.m_sessionAccepted = false;
    self.ResetVoipcast();
    relay.m_lastReason = reason;
    self.m_voipcastRetryTime = RetryAt();
    // These refusals end the attempts until the application names a relay again.
    if (StopsRelay(reason)) {
        self.m_voipcastAddress = 0;
        self.m_voipcastPort = 0;
    }
}

// ---- voice data and control ----

int32_t ClientInstance::SendVoipData(const VoipPart (&parts)[VOIP_DATA_PARTS]) {
    if (!IsUp(m_world)) return RC_NOT_CONNECTED;
    ProtocolMessage message;
    message.SetHeader(MSG_VOIP_DATA, 0, LONG_FORM_VERSION);
    for (int i = 0; i < VOIP_DATA_PARTS; ++i) {
        const VoipPart& part = parts[i];
        if (i > 0 && (!part.bytes || part.length <= 0)) continue;
        if (part.length < 0) return RC_INVALID_ARGUMENT;
        // A part the message cannot carry is refused, not sent empty.
        if (static_cast<uint32_t>(part.length) > MAX_DATA_FIELD_LENGTH) return RC_TOO_LONG;
        message.AddData(static_cast<uint16_t>(FIELD_VOIP_PART + i), part.bytes,
                        static_cast<size_t>(part.length));
    }
    OwnedConnection* link = &m_world;
    if (m_voipcastAddress != 0 && m_voipcastPort != 0) {
        if (!IsUp(m_voipcast)) return RC_NOT_CONNECTED;
        link = &m_voipcast;
    }
    // A send the connection refused (a full queue, a peer gone) closes it: the caller must not
    // count these pieces as sent.
    return link->SendMessage(message) == 0 ? 0 : RC_NOT_CONNECTED;
}

int32_t ClientInstance::SendVoipControl(int32_t code, const char* text) {
    if (!IsUp(m_world)) return RC_NOT_CONNECTED;
    ProtocolMessage message;
    message.SetHeader(MSG_VOIP_CONTROL, 0, LONG_FORM_VERSION);
    message.AddInt(FIELD_VOIP_CODE, code);
    message.AddString(FIELD_VOIP_TEXT, text ? text : "");
    if (m_voipcastAddress != 0 && m_voipcastPort != 0) {
        // Dropped while the configured relay is not ready.
        if (IsUp(m_voipcast)) m_voipcast.SendMessage(message);
    } else {
        m_world.SendMessage(message);
    }
    return 0;
}

// ---- transfer ----

void ClientInstance::SendXferLogin() {
    ProtocolMessage message;
    message.SetHeader(MSG_XFER_LOGIN, 0, m_xfer.peerVersion());
    message.AddData(FIELD_XFER_TICKET, m_xferTicket, static_cast<size_t>(m_xferTicketLength));
    AddSessionLoginFields(message);
    m_xfer.SendMessage(message);
}

int32_t ClientInstance::SendXferWorld(const char* name) {
    const bool leaving = !name || !*name;
    if (IsUp(m_universe)) {
        if ((leaving || IsUp(m_world)) && IsUp(m_xfer)) {
            SendXferWorldName(leaving ? "" : name);
            return 0;
        }
        return RC_NOT_CONNECTED;
    }
    if (Raw(m_xfer) == SOCK_CONNECTED) OnXferDisconnected();
    return RC_NOT_CONNECTED;
}

void ClientInstance::LeaveXferWorld() {
    if (IsUp(m_universe)) {
        if (IsUp(m_xfer)) SendXferWorldName("");
    } else if (Raw(m_xfer) == SOCK_CONNECTED) {
        OnXferDisconnected();
    }
}

void ClientInstance::OnXferTicket(ClientInstance& self, const ProtocolMessage& message) {
    XferConnection& xfer = self.m_xfer;
    xfer.Disconnect();
    self.m_attributes.SetInt(VX_XFER_SHOW_CAPABILITY, 0);
    const int32_t reason = MessageReason(message);
    self.m_universe.m_lastReason = reason;
    if (reason != 0) {
        xfer.m_lastReason = reason;
        self.m_universe.m_lastReason = 0;
        self.FireCallback(WC_CB_XFER_CONNECT_RESULT, reason);
        return;
    }
    int32_t address = 0, port = 0;
    const bool usable =
        message.GetInt(FIELD_XFER_ADDRESS, &address) && address != 0 && address != -1 &&
        message.GetInt(FIELD_XFER_PORT, &port) && port > 0 && port <= 65535 &&
        TakeTicket(message, FIELD_XFER_TICKET, self.m_xferTicket, &self.m_xferTicketLength);
    if (!usable) {
        xfer.m_lastReason = RC_TICKET_UNUSABLE;
        self.FireCallback(WC_CB_XFER_CONNECT_RESULT, RC_TICKET_UNUSABLE);
        return;
    }
    self.m_attributes.SetInt(VX_XFER_DISCONNECT_REASON, 0);
    xfer.Connect(static_cast<uint32_t>(address), static_cast<uint16_t>(port));
}

void ClientInstance::OnXferLoginReply(ClientInstance& self, const ProtocolMessage& message) {
    XferConnection& xfer = self.m_xfer;
    const int32_t reason = MessageReason(message);
    xfer.m_lastReason = reason;
    xfer.m_sessionAccepted = reason == 0;
    self.FireCallback(WC_CB_XFER_CONNECT_RESULT, reason);
    if (self.IsClosed()) return;
    if (reason == 0) {
        self.SendXferWorld(self.m_worldName);
        return;
    }
    self.ResetXfer();
    if (reason == 466 || reason == 467) {
        self.m_attributes.SetInt(VX_DISCONNECT_REASON, reason);
        self.FireEvent(WC_EV_XFER_DISCONNECTED);
    }
}

void ClientInstance::OnXferWorldReply(ClientInstance& self, const ProtocolMessage& message) {
    AttributeTable& a = self.m_attributes;
    a.SetInt(VX_XFER_SHOW_CAPABILITY, 0);
    int32_t session = 0, show = 0;
    char world[2] = {};
    if (message.GetInt(FIELD_SESSION, &session) &&
        message.GetString(FIELD_WORLD_NAME, world, sizeof world) && world[0] != '\0' &&
        message.GetInt(FIELD_XFER_SHOW, &show))
        a.SetInt(VX_XFER_SHOW_CAPABILITY, show);
}

// ---- send-queue figures ----

int32_t ClientInstance::SendQueueStats(int32_t index, int32_t* buffers, int32_t* bytes) {
    if (!buffers && !bytes) return -3;
    int32_t first = 0, last = 0;
    if (index >= 0 && index <= 3) {
        first = last = CONNECTION_UNIVERSE + index;
    } else if (index == 99) {
        first = CONNECTION_UNIVERSE;
        last = CONNECTION_VOIPCAST;
    } else {
        return -4;
    }
    uint64_t count = 0, total = 0;
    for (int32_t n = first; n <= last; ++n) {
        const SOCK::QueueFigures figures = Connection(n)->QueueStats();
        count += figures.entries;
        total += figures.bytes;
    }
    // A queue holds at most a few hundred entries, but the figures saturate rather than wrap.
    if (buffers) *buffers = static_cast<int32_t>(std::min<uint64_t>(count, INT32_MAX));
    if (bytes) *bytes = static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
    return index;
}
