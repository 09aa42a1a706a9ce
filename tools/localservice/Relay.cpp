// The voice relay of the local service.
#include "tools/localservice/ScriptedService.h"

namespace localservice {

namespace {

constexpr uint16_t kVoipData = 94;
constexpr uint16_t kRelayLogin = 185;
constexpr uint16_t kReason = 121;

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
            return true;
        }
        case kVoipData:
            if (script.echoVoipData) peer.Send(message);
            return true;
        default:
            return true;
    }
}

}  // namespace localservice
