#pragma once
// What the voice client needs from the world client and from the audio engine, as two small
// interfaces. The real ones call wc_* and WorldSession, and AudioEngine; tests install
// recording fakes. Both are called with no lock of the voice client held, except that
// World::ApiLock is taken before the voice client's own locks.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace VoiceClient {

class WorldPort {
public:
    virtual ~WorldPort() = default;
    // The world client's API lock (recursive); taken before every lock of the voice client.
    virtual std::recursive_mutex& ApiLock() = 0;
    // One voice data message of one part; the world client's reason code.
    virtual int32_t VoipDataSend(const void* bytes, int32_t length) = 0;
    virtual int32_t VoipControlSend(int32_t code, const char* text) = 0;
    virtual int32_t UniverseSession() = 0;
    virtual bool VoipcastReady() = 0;
    virtual std::string VoipcastHost() = 0;
    virtual int32_t VoipcastPort() = 0;
    virtual std::string VoipRight() = 0;
    // The received voice data (VX_VOIP_DATA); false when there is none.
    virtual bool ReadVoipData(std::vector<uint8_t>* bytes) = 0;
    // Registers the voice data event handler; the world client's reason.
    virtual int32_t RegisterVoipHandler(void (*handler)()) = 0;
    // Stops and starts the world session (its thread).
    virtual void StopSession() = 0;
    virtual void StartSession() = 0;
};

// The audio engine's operations the voice client calls; results as the engine gives them.
class EnginePort {
public:
    using SendCallback = int (*)(uint64_t timestamp, int32_t kind, int32_t length,
                                 const uint8_t* bytes);
    virtual ~EnginePort() = default;
    virtual int Init(const char* playbackName, const char* captureName, bool keepThreads) = 0;
    virtual int Stop(bool keepThreads) = 0;
    virtual int Reopen() = 0;
    virtual int SetCaptureActive(bool on) = 0;
    virtual int SetPlaybackActive(bool on) = 0;
    virtual int PushRelayedAudio(uint64_t timestamp, int32_t from, int32_t kind, uint32_t length,
                                 const uint8_t* bytes) = 0;
    virtual int SendVoicePacket(uint64_t timestamp, int32_t kind, int32_t from, int32_t to,
                                uint32_t length, const uint8_t* bytes) = 0;
    virtual int SetStreamMode(int32_t code) = 0;
    virtual void SetSendCallback(SendCallback callback) = 0;
    virtual void SetTransportIds(int32_t session, int32_t channel) = 0;
    virtual int ConnectTransport(const char* host, int32_t port) = 0;
    virtual int DisconnectTransport() = 0;
    // RMS of capture (256) or playback (512); the peak through *peak.
    virtual int GetLevel(int32_t which, int* peak) = 0;
    virtual int SetParameter(int32_t which, float value, int32_t attenuation) = 0;
    virtual int SetLoopback(bool on) = 0;
    virtual void SetFreehand(bool on) = 0;
    virtual std::vector<std::string> ListCaptureDevices() = 0;
    virtual std::vector<std::string> ListPlaybackDevices() = 0;
    virtual int SelectCaptureDevice(const char* name) = 0;
    virtual int SelectPlaybackDevice(const char* name) = 0;
    // The platform's version word (major in the low byte, minor next, build in the high half).
    virtual uint32_t OsVersion() = 0;
};

// Installs the ports (null: none; calls then do nothing and fail). Only while the voice client
// is shut down: other threads read them unguarded.
void SetPorts(WorldPort* world, EnginePort* engine);

}  // namespace VoiceClient
