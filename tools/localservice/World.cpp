// The world server and the transfer server of the local service.
#include <string>

#include "tools/localservice/ScriptedService.h"

namespace localservice {

namespace {

constexpr uint16_t kAttributes = 6;
constexpr uint16_t kCapabilities = 16;
constexpr uint16_t kWorldLogin = 35;
constexpr uint16_t kHeartbeat = 37;
constexpr uint16_t kXferLogin = 172;
constexpr uint16_t kXferWorld = 175;
constexpr uint16_t kReason = 121;
constexpr uint16_t kVoipcastHost = 160;
constexpr uint16_t kVoipcastPort = 161;
constexpr uint16_t kSpeakCapability = 5;

}  // namespace

bool ScriptedService::World(Peer& peer, const ProtocolMessage& message, const Script& all) {
    const WorldScript& script = all.world;
    switch (message.Type()) {
        case kHeartbeat:
            if (script.answerHeartbeats) {
                ProtocolMessage beat;
                beat.SetHeader(kHeartbeat, 0, script.version);
                peer.Send(beat);
            }
            return true;
        case kWorldLogin: {
            if (!script.answerLogin) return true;
            ProtocolMessage attributes;
            attributes.SetHeader(kAttributes, 0, script.version);
            for (const TextField& field : script.attributes)
                attributes.AddString(field.first, field.second);
            if (script.sendVoipcast) {
                const int32_t port =
                    script.voipcastPort != 0 ? script.voipcastPort : Port(kVoipcast);
                attributes.AddString(kVoipcastHost, script.voipcastHost);
                attributes.AddString(kVoipcastPort, std::to_string(port));
            }
            ProtocolMessage reply;
            reply.SetHeader(kWorldLogin, 0, script.version);
            reply.AddInt(kReason, script.loginReason);
            const bool attributesToo = script.sendAttributes && script.loginReason == 0;
            if (attributesToo && script.attributesFirst) peer.Send(attributes);
            peer.Send(reply);
            if (attributesToo && !script.attributesFirst) peer.Send(attributes);
            if (script.sendCapabilities && script.loginReason == 0) {
                ProtocolMessage capabilities;
                capabilities.SetHeader(kCapabilities, 0, script.version);
                capabilities.AddString(kSpeakCapability, "1");
                peer.Send(capabilities);
            }
            return true;
        }
        default:
            return true;
    }
}

bool ScriptedService::Xfer(Peer& peer, const ProtocolMessage& message, const Script& all) {
    const XferScript& script = all.xfer;
    switch (message.Type()) {
        case kXferLogin: {
            if (!script.answerLogin) return true;
            ProtocolMessage reply;
            reply.SetHeader(kXferLogin, 0, script.version);
            reply.AddInt(kReason, script.loginReason);
            peer.Send(reply);
            return true;
        }
        case kXferWorld: {
            std::string world;
            message.GetString(315, &world, MAX_STRING_FIELD_LENGTH);
            ProtocolMessage reply;
            reply.SetHeader(kXferWorld, 0, script.version);
            reply.AddInt(140, 1);
            reply.AddString(88, world);
            reply.AddInt(329, world.empty() ? 0 : script.showCapability);
            peer.Send(reply);
            return true;
        }
        default:
            return true;
    }
}

}  // namespace localservice
