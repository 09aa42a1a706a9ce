#include "voice/VoiceEngine.h"

#include <algorithm>
#include <atomic>

#include "voice/AudioEngine.h"
#include "voice/VoiceClient.h"

namespace VoiceClient {

namespace {

std::atomic<EnginePort::SendCallback> g_voiceSend{nullptr};

// The engine's callback has no result: the voice client counts and reports refused frames.
void ForwardFrame(uint64_t timestamp, int32_t kind, int32_t length, const uint8_t* data) {
    if (const EnginePort::SendCallback send = g_voiceSend.load())
        send(timestamp, kind, length, data);
}

class AudioEnginePort final : public EnginePort {
public:
    int Init(const char* playbackName, const char* captureName, bool keepThreads) override {
        voice::AudioEngine::SetReceiveGate(&AcceptVoiceFrom);
        return voice::AudioEngine::Init(playbackName, captureName, keepThreads);
    }
    int Stop(bool keepThreads) override {
        voice::AudioEngine::SetReceiveGate(nullptr);
        return voice::AudioEngine::Stop(keepThreads);
    }
    int Reopen() override { return voice::AudioEngine::Reopen(); }
    int SetCaptureActive(bool on) override { return voice::AudioEngine::SetCaptureActive(on); }
    int SetPlaybackActive(bool on) override { return voice::AudioEngine::SetPlaybackActive(on); }
    int PushRelayedAudio(uint64_t timestamp, int32_t from, int32_t kind, uint32_t length,
                         const uint8_t* bytes) override {
        return voice::AudioEngine::PushRelayedAudio(timestamp, from, kind,
                                                    static_cast<int32_t>(length), bytes);
    }
    int SendVoicePacket(uint64_t timestamp, int32_t kind, int32_t from, int32_t to, uint32_t length,
                        const uint8_t* bytes) override {
        return voice::AudioEngine::SendVoicePacket(timestamp, kind, from, to,
                                                   static_cast<int32_t>(length), bytes)
                   ? 0
                   : -4;
    }
    int SetStreamMode(int32_t code) override {
        return voice::AudioEngine::SetStreamMode(static_cast<uint32_t>(code));
    }
    void SetSendCallback(SendCallback callback) override {
        g_voiceSend = callback;
        voice::AudioEngine::SetSendCallback(callback ? &ForwardFrame : nullptr);
    }
    void SetTransportIds(int32_t session, int32_t channel) override {
        voice::AudioEngine::SetTransportIds(session, channel);
    }
    int ConnectTransport(const char* host, int32_t port) override {
        if (port < 1 || port > 65535) return -1;
        return voice::AudioEngine::ConnectTransport(host, static_cast<uint16_t>(port)) ? 0 : -1;
    }
    int DisconnectTransport() override {
        return voice::AudioEngine::DisconnectTransport() ? 0 : -1;
    }
    int GetLevel(int32_t which, int* peak) override {
        return voice::AudioEngine::GetLevel(which, peak);
    }
    // The gains are the levels themselves (0..1).
    int SetParameter(int32_t which, float value, int32_t attenuation) override {
        const int result = voice::AudioEngine::SetParameter(which, 0, attenuation);
        const float gain = std::clamp(value, 0.0f, 1.0f);
        if (which == voice::kAudioCapture) voice::g_captureGain = gain;
        if (which == voice::kAudioPlayback) voice::g_playbackGain = gain;
        return result;
    }
    int SetLoopback(bool on) override { return voice::AudioEngine::SetLoopback(on); }
    void SetFreehand(bool on) override { voice::g_freehandMode = on; }
    std::vector<std::string> ListCaptureDevices() override {
        return voice::AudioEngine::ListCaptureDevices();
    }
    std::vector<std::string> ListPlaybackDevices() override {
        return voice::AudioEngine::ListPlaybackDevices();
    }
    int SelectCaptureDevice(const char* name) override {
        return voice::AudioEngine::SelectCaptureDevice(name);
    }
    int SelectPlaybackDevice(const char* name) override {
        return voice::AudioEngine::SelectPlaybackDevice(name);
    }
    uint32_t OsVersion() override { return voice::PlatformVersionWord(); }
};

}  // namespace

EnginePort& RealEnginePort() {
    static AudioEnginePort port;
    return port;
}

}  // namespace VoiceClient
