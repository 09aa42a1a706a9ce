// The voice relay of the local service.
#include "tools/localservice/ScriptedService.h"

namespace localservice {

namespace {

constexpr uint16_t kVoipData = 94;
constexpr uint16_t kRelayLogin = 185;
constexpr uint16_t kReason = 121;
constexpr uint16_t kSession = 140;
constexpr uint16_t kWorldField = 348;
constexpr size_t kMaxWorld = 256;

}  // namespace

bool ScriptedService::Relay(Peer& peer, const ProtocolMessage& message, const Script& all) {
    const RelayScript& script = all.relay;
    switch (message.Type()) {
        case kRelayLogin: {
            if (!script.answerLogin) return true;
            ProtocolMessage reply;
            reply.SetHeader(kRelayLogin, 0, script.version);
            reply.AddInt(kReason, script.loginReason);
            peer.Send(reply);
            if (script.loginReason != 0 || !script.voicePlane) return true;
            VoicePlaneSettings settings;
            settings.version = script.version;
            settings.permissions = script.permissions;
            settings.roomFlags = script.roomFlags;
            settings.streamMode = script.streamMode;
            settings.clockSkewMs = script.clockSkewMs;
            m_voice.SetSettings(settings);
            int32_t session = 0;
            std::string world;
            message.GetInt(kSession, &session);
            message.GetString(kWorldField, &world, kMaxWorld);
            m_voice.OnLogin(peer, session, world);
            return true;
        }
        case kVoipData:
            if (script.echoVoipData)
                peer.Send(message);
            else if (script.voicePlane)
                m_voice.OnVoiceData(peer, message);
            return true;
        default:
            return true;
    }
}

}  // namespace localservice
