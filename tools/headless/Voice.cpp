#include "tools/headless/Voice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "voice/AudioEngine.h"
#include "voice/VoiceClient.h"
#include "voice/VoiceEngine.h"
#include "voice/VoiceUdpTransport.h"
#include "voice/VoiceWorld.h"
#include "world/session/SessionTables.h"

namespace HeadlessVoice {

namespace {

bool g_enabled = false;
bool g_talk = false;
bool g_mute = false;
std::string g_audioIn;
std::string g_audioOut;

// The voice client's engine side without audio: capture and playback switch on and off, and
// nothing is captured or played; the transport is not started. It lets the control protocol
// run (join, talk states, mute) where no audio engine is built.
class ControlOnlyEngine final : public VoiceClient::EnginePort {
public:
    int Init(const char*, const char*, bool) override { return 0; }
    int Stop(bool) override { return 0; }
    int Reopen() override { return 0; }
    int SetCaptureActive(bool) override { return 0; }
    int SetPlaybackActive(bool) override { return 0; }
    int PushRelayedAudio(uint64_t, int32_t, int32_t, uint32_t, const uint8_t*) override {
        return 0;
    }
    int SendVoicePacket(uint64_t, int32_t, int32_t, int32_t, uint32_t, const uint8_t*) override {
        return -4;
    }
    int SetStreamMode(int32_t) override { return 0; }
    void SetSendCallback(SendCallback) override {}
    void SetTransportIds(int32_t, int32_t) override {}
    int ConnectTransport(const char*, int32_t) override { return 0; }
    int DisconnectTransport() override { return 0; }
    int GetLevel(int32_t, int* peak) override {
        if (peak) *peak = 0;
        return 0;
    }
    int SetParameter(int32_t, float, int32_t) override { return 0; }
    int SetLoopback(bool) override { return -1; }
    void SetFreehand(bool) override {}
    std::vector<std::string> ListCaptureDevices() override { return {}; }
    std::vector<std::string> ListPlaybackDevices() override { return {}; }
    int SelectCaptureDevice(const char*) override { return -1; }
    int SelectPlaybackDevice(const char*) override { return -1; }
    uint32_t OsVersion() override { return 0; }
};

ControlOnlyEngine g_engine;

// What was printed last.
int32_t g_printedState = -100;
int32_t g_printedUsers = -1;
int32_t g_printedSession = 0;
bool g_clockPrinted = false;
int64_t g_printedClock = 0;
std::map<int32_t, int> g_printedTalk;
std::set<int32_t> g_muted;

}  // namespace

int TakeOption(int argc, char** argv, int* i) {
    const char* option = argv[*i];
    if (std::strcmp(option, "--voice") == 0) {
        g_enabled = true;
        return 1;
    }
    if (std::strcmp(option, "--talk") == 0) {
        g_enabled = g_talk = true;
        return 1;
    }
    if (std::strcmp(option, "--mute") == 0) {
        g_enabled = g_mute = true;
        return 1;
    }
    const bool in = std::strcmp(option, "--audio-in") == 0;
    if (in || std::strcmp(option, "--audio-out") == 0) {
        if (*i + 1 >= argc || !*argv[*i + 1]) return -1;
        (in ? g_audioIn : g_audioOut) = argv[++*i];
        g_enabled = true;
        return 1;
    }
    return 0;
}

bool Enabled() {
    return g_enabled;
}

bool Begin() {
    if (!g_enabled) return false;
    VoiceClient::EnginePort* engine = &g_engine;
    if (!g_audioIn.empty() || !g_audioOut.empty()) {
        // Files stand in for the devices: SDL's disk driver reads and writes raw samples at
        // the devices' pace. The engine opens SDL after this.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILEIN", g_audioIn.empty() ? "/dev/null" : g_audioIn.c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", g_audioOut.empty() ? "/dev/null" : g_audioOut.c_str(), 1);
        engine = &VoiceClient::RealEnginePort();
    }
    VoiceClient::SetPorts(&VoiceClient::RealWorldPort(), engine);
    VoiceClient::Init(VoiceClient::GetVoiceClient(), nullptr);
    return true;
}

void Frame(int32_t sessionState) {
    if (!g_enabled) return;
    const VoiceClient::Handle handle = VoiceClient::GetVoiceClient();
    if (sessionState == WS_VOICE_READY) VoiceClient::Tick(handle);

    const int32_t state = VoiceClient::State();
    if (state != g_printedState) {
        std::printf("voice %d\n", state);
        g_printedState = state;
    }
    const int32_t own = VoiceClient::OwnSession();
    if (state == VoiceClient::VOICE_JOINED && own != g_printedSession) {
        std::printf("session %d\n", own);
        g_printedSession = own;
    }
    if (voice::g_voiceTransport.ClockKnown()) {
        const int64_t offset = voice::g_voiceTransport.ClockOffset();
        if (!g_clockPrinted || offset != g_printedClock) {
            std::printf("clock %lld\n", static_cast<long long>(offset));
            g_clockPrinted = true;
            g_printedClock = offset;
        }
    }
    VoiceClient::UserMap users;
    const int32_t count = VoiceClient::GetUsers(handle, &users);
    if (count != g_printedUsers) {
        std::printf("users %d\n", count);
        g_printedUsers = count;
    }
    for (const auto& [session, name] : users) {
        if (session == own) continue;
        if (g_mute && state == VoiceClient::VOICE_JOINED && g_muted.insert(session).second) {
            VoiceClient::MuteUser(handle, session);
            std::printf("mute %d\n", session);
        }
        const int talk = VoiceClient::TalkState(session);
        const auto it = g_printedTalk.find(session);
        if (it != g_printedTalk.end() ? it->second == talk : talk == 0) continue;
        std::printf("talk %d %d\n", session, talk);
        g_printedTalk[session] = talk;
    }
    if (g_talk && state == VoiceClient::VOICE_JOINED && count >= 2 &&
        !VoiceClient::IsTalking(handle)) {
        if (VoiceClient::StartTalk(handle) != 0) g_talk = false;  // not allowed here: once
    }
}

void End() {
    if (!g_enabled) return;
    if (!g_audioIn.empty() || !g_audioOut.empty()) {
        // Read before the shutdown, which resets them.
        const voice::AudioEngine::Stats s = voice::AudioEngine::GetStats();
        std::printf(
            "audio captured %llu sent %llu mixed %llu played %llu silent %llu underruns %llu shed "
            "%llu\n",
            static_cast<unsigned long long>(s.capturedBlocks),
            static_cast<unsigned long long>(s.sentFrames),
            static_cast<unsigned long long>(s.mixedBlocks),
            static_cast<unsigned long long>(s.playedBlocks),
            static_cast<unsigned long long>(s.silentCallbacks),
            static_cast<unsigned long long>(s.underruns),
            static_cast<unsigned long long>(s.shedBlocks));
    }
    VoiceClient::Shutdown(VoiceClient::GetVoiceClient());
    VoiceClient::SetPorts(nullptr, nullptr);
}

}  // namespace HeadlessVoice
