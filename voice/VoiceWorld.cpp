#include "voice/VoiceWorld.h"

#include <atomic>

#include "voice/VoiceClient.h"
#include "world/client/AttributeTable.h"
#include "world/client/WorldClient.h"
#include "world/session/WorldSession.h"

namespace VoiceClient {

namespace {

void RegisterForSession() {
    RegisterEventHandler();
}

class ApiWorldPort final : public WorldPort {
public:
    std::recursive_mutex& ApiLock() override { return g_apiLock; }
    int32_t VoipDataSend(const void* bytes, int32_t length) override {
        return wc_voip_data_send(bytes, length);
    }
    int32_t VoipControlSend(int32_t code, const char* text) override {
        return wc_voip_control_send(code, text);
    }
    int32_t UniverseSession() override { return wc_universe_session(); }
    bool VoipcastReady() override { return wc_voipcast_ready() != 0; }
    std::string VoipcastHost() override {
        const char* host = wc_string(VX_WORLD_VOIPCAST_HOST);
        return host ? host : "";
    }
    int32_t VoipcastPort() override { return wc_int(VX_WORLD_VOIPCAST_PORT); }
    std::string VoipRight() override {
        const char* right = wc_string(VX_WORLD_VOIP_RIGHT);
        return right ? right : "";
    }
    bool ReadVoipData(std::vector<uint8_t>* bytes) override {
        uint32_t length = 0;
        const uint8_t* data = wc_data(VX_VOIP_DATA, &length);
        if (!data) return false;
        bytes->assign(data, data + length);
        return true;
    }
    int32_t RegisterVoipHandler(void (*handler)()) override {
        return wc_event_set(WC_EV_VOIP_DATA, handler);
    }
    // Only a session this port started is stopped: a stop without a thread would mark the
    // session stopped, and the thread started next would begin with that stale mark, which the
    // first status read takes for a failure.
    void StopSession() override {
        if (m_started.exchange(false)) WorldSession::Stop();
    }
    void StartSession() override {
        WorldSession::SetVoiceEventRegistrar(&RegisterForSession);
        WorldSession::Start(true);
        m_started = true;
    }

private:
    std::atomic<bool> m_started{false};
};

}  // namespace

WorldPort& RealWorldPort() {
    static ApiWorldPort port;
    return port;
}

}  // namespace VoiceClient
