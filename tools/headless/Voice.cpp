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

void Begin() {
    if (!g_audioIn.empty() || !g_audioOut.empty()) {
        // Files stand in for the devices: SDL's disk driver reads and writes raw samples at
        // the devices' pace.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILEIN", g_audioIn.empty() ? "/dev/null" : g_audioIn.c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", g_audioOut.empty() ? "/dev/null" : g_audioOut.c_str(), 1);
    } else if (!g_enabled) {
        // Nobody asked for sound: the engine runs on a device that neither plays nor records.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    // Otherwise the user's devices, through the driver the user may have named.
    // The engine opens SDL's audio after this, on this thread.
    VoiceClient::SetPorts(&VoiceClient::RealWorldPort(), &VoiceClient::RealEnginePort());
    VoiceClient::Init(VoiceClient::GetVoiceClient(), nullptr);
}

void Frame(int32_t sessionState) {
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
    if (g_enabled) {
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
        // How long each queue held audio, on average over what left it.
        const auto mean = [](uint64_t sum, uint64_t n) {
            return n > 0 ? static_cast<double>(sum) / static_cast<double>(n) : 0.0;
        };
        std::printf("held capture-queue %.1f jitter %.1f playback-queue %.1f\n",
                    mean(s.heldInCaptureQueueMs, s.captureTakenBlocks),
                    mean(s.heldInJitterBuffersMs, s.mixedBlocks),
                    mean(s.heldInPlaybackQueueMs, s.playedBlocks));
    }
    VoiceClient::Shutdown(VoiceClient::GetVoiceClient());
    VoiceClient::SetPorts(nullptr, nullptr);
}

}  // namespace HeadlessVoice
