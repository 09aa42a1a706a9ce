// The universe server of the local service: attributes, login, world addresses, voice relay
// tickets, the account requests, heartbeats and the transfer offer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "tools/localservice/ScriptedService.h"

namespace localservice {

namespace {

constexpr uint16_t kAttributes = 6;
constexpr uint16_t kHeartbeat = 37;
constexpr uint16_t kLogin = 47;
constexpr uint16_t kWorldAddress = 98;
constexpr uint16_t kPasswordReset = 121;
constexpr uint16_t kPasswordResetReply = 122;
constexpr uint16_t kNewAccount = 155;
constexpr uint16_t kNewAccountReply = 156;
constexpr uint16_t kXferTicket = 171;
constexpr uint16_t kRelayTicket = 184;
constexpr uint16_t kReason = 121;

// The in-memory (network order) form of 127.0.0.1 as an integer field carries it.
int32_t Loopback() {
    return static_cast<int32_t>(htonl(INADDR_LOOPBACK));
}

std::string Text(const ProtocolMessage& message, uint16_t id) {
    std::string text;
    message.GetString(id, &text, MAX_STRING_FIELD_LENGTH);
    return text;
}

void AddTicket(ProtocolMessage& message, uint16_t id, size_t length, uint8_t seed) {
    const std::vector<uint8_t> ticket = ScriptedService::Ticket(length, seed);
    message.AddData(id, ticket.data(), ticket.size());
}

void Reply(Peer& peer, uint16_t type, int32_t reason) {
    ProtocolMessage reply;
    reply.SetHeader(type, 0, LONG_FORM_VERSION);
    reply.AddInt(kReason, reason);
    peer.Send(reply);
}

}  // namespace

void ScriptedService::SendUniverseAttributes(Peer& peer, const UniverseScript& script) {
    ProtocolMessage message;
    message.SetHeader(kAttributes, 0, LONG_FORM_VERSION);
    for (const TextField& field : script.attributes)
        message.AddString(field.first, field.second);
    peer.Send(message);
}

bool ScriptedService::Universe(Peer& peer, const ProtocolMessage& message, const Script& all) {
    const UniverseScript& script = all.universe;
    switch (message.Type()) {
        case kHeartbeat:
            if (script.answerHeartbeats) {
                ProtocolMessage beat;
                beat.SetHeader(kHeartbeat, 0, LONG_FORM_VERSION);
                peer.Send(beat);
            }
            return true;
        case kLogin: {
            if (!script.answerLogin) return true;
            ProtocolMessage reply;
            reply.SetHeader(kLogin, 0, LONG_FORM_VERSION);
            reply.AddInt(kReason, script.loginReason);
            if (script.sendSession) reply.AddInt(140, script.session);
            reply.AddInt(59, script.citizen);
            reply.AddString(58,
                            script.citizenName.empty() ? Text(message, 96) : script.citizenName);
            reply.AddByte(227, 1);
            peer.Send(reply);
            if (script.offerXfer && script.loginReason == 0) {
                ProtocolMessage offer;
                offer.SetHeader(kXferTicket, 0, LONG_FORM_VERSION);
                offer.AddInt(kReason, script.xferOfferReason);
                offer.AddInt(307, Loopback());
                offer.AddInt(308, Port(kXfer));
                AddTicket(offer, 305, script.xferTicketLength, 0x30);
                peer.Send(offer);
            }
            return true;
        }
        case kWorldAddress: {
            if (!script.answerWorldAddress) return true;
            ProtocolMessage reply;
            reply.SetHeader(kWorldAddress, 0, LONG_FORM_VERSION);
            reply.AddInt(kReason, script.worldAddressReason);
            reply.AddString(88, Text(message, 88));
            if (script.sendWorldAddress)
                reply.AddInt(188, script.worldAddress != 0
                                      ? static_cast<int32_t>(script.worldAddress)
                                      : Loopback());
            if (script.sendWorldPort)
                reply.AddInt(191, script.worldPort != 0 ? script.worldPort : Port(kWorld));
            if (script.sendWorldTicket) AddTicket(reply, 190, script.worldTicketLength, 0x10);
            peer.Send(reply);
            return true;
        }
        case kRelayTicket: {
            if (!script.answerRelayTicket) return true;
            ProtocolMessage reply;
            reply.SetHeader(kRelayTicket, 0, LONG_FORM_VERSION);
            reply.AddInt(kReason, script.relayTicketReason);
            AddTicket(reply, 344, script.relayTicketLength, 0x20);
            peer.Send(reply);
            return true;
        }
        case kPasswordReset:
            Reply(peer, kPasswordResetReply, script.passwordResetReason);
            return true;
        case kNewAccount:
            Reply(peer, kNewAccountReply, script.newAccountReason);
            return true;
        default:
            return true;  // recorded; nothing more to say
    }
}

}  // namespace localservice
