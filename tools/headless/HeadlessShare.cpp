#include "tools/headless/HeadlessShare.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <cstdio>
#include <vector>

#include "state/FrameStore.h"
#include "platform/Clock.h"
#include "video_process/ColourConvert.h"
#include "video_process/VideoProcess.h"
#include "video_process/VideoWorld.h"
#include "video_process/sharing/WindowList.h"
#include "voice/AudioEngine.h"
#include "voice/VoiceClient.h"
#include "voice/VoicePorts.h"
#include "voice/VoiceWorld.h"
#include "world/client/AttributeTable.h"
#include "world/session/WorldSession.h"

namespace headless {

namespace {

// An engine without sound: the voice client's control side runs, and the transport ids it
// hands over are those the video sender sends from and to.
class SilentEngine final : public VoiceClient::EnginePort {
public:
    int Init(const char*, const char*, bool) override { return 0; }
    int Stop(bool) override { return 0; }
    int Reopen() override { return 0; }
    int SetCaptureActive(bool) override { return 0; }
    int SetPlaybackActive(bool) override { return 0; }
    int PushRelayedAudio(uint64_t, int32_t, int32_t, uint32_t, const uint8_t*) override { return 0; }
    int SendVoicePacket(uint64_t, int32_t, int32_t, int32_t, uint32_t, const uint8_t*) override {
        return 0;
    }
    int SetStreamMode(int32_t) override { return 0; }
    void SetSendCallback(SendCallback) override {}
    void SetTransportIds(int32_t session, int32_t channel) override {
        voice::g_transportSessionId = session;
        voice::g_transportChannel = channel;
    }
    int ConnectTransport(const char*, int32_t) override { return 0; }
    int DisconnectTransport() override { return 0; }
    int GetLevel(int32_t, int* peak) override {
        if (peak) *peak = 0;
        return 0;
    }
    int SetParameter(int32_t, float, int32_t) override { return 0; }
    int SetLoopback(bool) override { return 0; }
    void SetFreehand(bool) override {}
    std::vector<std::string> ListCaptureDevices() override { return {}; }
    std::vector<std::string> ListPlaybackDevices() override { return {}; }
    int SelectCaptureDevice(const char*) override { return 0; }
    int SelectPlaybackDevice(const char*) override { return 0; }
    uint32_t OsVersion() override { return 0; }
};

SilentEngine g_engine;
bool g_sharing = false;
uint64_t g_nextShareTry = 0;
uint64_t g_nextWrite = 0;
int g_received = 0;
DecodedFrame g_last;
bool g_lastWritten = true;

void TakeFrames() {
    DrainDecodedFrames([](const DecodedFrame& frame) {
        if (frame.id == VoiceClient::OwnSession()) return;  // the own preview
        if (g_received == 0)
            std::printf("frame %d %dx%d\n", frame.id, frame.width, frame.height);
        ++g_received;
        g_last = frame;
        g_lastWritten = false;
    });
}

void WriteLast(const ShareOptions& options) {
    if (g_lastWritten || g_last.pixels.empty()) return;
    // The frames are stored R, G, B, A: what a PNG holds.
    const std::string path = options.framesOut + "/last.png";
    if (!stbi_write_png(path.c_str(), g_last.width, g_last.height, 4, g_last.pixels.data(),
                        g_last.width * 4))
        std::fprintf(stderr, "tandro-headless: cannot write %s\n", path.c_str());
    g_lastWritten = true;
}

void TryShare(const ShareOptions& options) {
    const uint64_t now = platform::MonotonicMs();
    if (now < g_nextShareTry) return;
    g_nextShareTry = now + 1000;
    sharing::WindowList list;
    list.Refresh();
    for (const auto& [window, info] : list) {
        if (info.className != options.shareClass) continue;
        int32_t width = WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_DIMENSION);
        int32_t height = width * 9 / 16;
        if (video::ProcessSender().Start(video::CAPTURE_MODE_PRESENTATION, window, width, height) == 0) {
            std::printf("share %s\n", info.title.c_str());
            g_sharing = true;
        }
        return;
    }
    std::printf("share: no window of class %s\n", options.shareClass.c_str());
}

}  // namespace

void StartVoice(const ShareOptions& options) {
    if (!options.framesOut.empty()) {
        SetAppPresenceCheck([] { return true; });
        video::SetRendererKind(video::kBackendRgba);
        video::InstallVideoReceivers();
    }
    VoiceClient::SetPorts(&VoiceClient::RealWorldPort(), &g_engine);
    VoiceClient::Init(VoiceClient::GetVoiceClient(), nullptr);
}

bool Pass(const ShareOptions& options) {
    VoiceClient::Tick(VoiceClient::GetVoiceClient());
    if (!options.shareClass.empty() && !g_sharing &&
        VoiceClient::State() == VoiceClient::VOICE_JOINED && VoiceClient::UserCount() >= 2)
        TryShare(options);
    if (!options.framesOut.empty()) {
        TakeFrames();
        const uint64_t now = platform::MonotonicMs();
        if (now >= g_nextWrite) {
            g_nextWrite = now + 1000;
            WriteLast(options);
        }
    }
    return !options.framesOut.empty() && options.untilFrames > 0 && g_received >= options.untilFrames;
}

int Finish(const ShareOptions& options) {
    if (g_sharing) video::ProcessSender().Stop();
    VoiceClient::Shutdown(VoiceClient::GetVoiceClient());
    video::InstallVideoReceivers(false);
    video::DropAllReceivers();
    if (!options.framesOut.empty()) {
        TakeFrames();
        WriteLast(options);
        std::printf("frames %d\n", g_received);
    }
    VoiceClient::SetPorts(nullptr, nullptr);
    return g_received;
}

}  // namespace headless
