#pragma once
// The platform's voice-capture DSP: captures the microphone at 16000 Hz mono, signed 16-bit,
// and applies the platform's own processing (automatic gain control, optionally noise
// suppression) before the client sees it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kVoiceDspRate = 16000;

struct VoiceDspEndpoint {
    std::string name;  // what a user reads
    std::string id;    // what the system knows it by
};

enum class VoiceDspFlow { Capture, Render };

struct VoiceDspSettings {
    int captureIndex = -1;  // into Endpoints(Capture); the caller has replaced -1 already
    int renderIndex = -1;   // into Endpoints(Render)
    int systemMode = 0;
    bool noiseSuppression = true;
    bool gainControl = true;
    bool centreClip = true;
};

// Read results.
inline constexpr int kVoiceDspData = 0;
inline constexpr int kVoiceDspNothingYet = 1;
inline constexpr int kVoiceDspFailure = -1;
inline constexpr int kVoiceDspStopping = -2;

// One opened DSP. Reads never block.
class VoiceDspStream {
public:
    virtual ~VoiceDspStream() = default;
    // Copies up to `capacity` bytes of processed audio (whole samples) into dest.
    virtual int Read(uint8_t* dest, size_t capacity, size_t* bytes) = 0;
    // Drops whatever waits to be read.
    virtual void Flush() = 0;
    // Further reads answer kVoiceDspStopping.
    virtual void RequestStop() = 0;
};

class VoiceDsp {
public:
    virtual ~VoiceDsp() = default;
    virtual bool Available() = 0;
    // The active endpoints of a flow, in the system's order.
    virtual std::vector<VoiceDspEndpoint> Endpoints(VoiceDspFlow flow) = 0;
    // The flow's default endpoint; an empty id when there is none.
    virtual VoiceDspEndpoint DefaultEndpoint(VoiceDspFlow flow) = 0;
    // Null when the DSP cannot be brought up with these settings.
    virtual std::unique_ptr<VoiceDspStream> Open(const VoiceDspSettings& settings) = 0;
};

// The user asked for the DSP path (TANDRO_VOICE_DSP=1). Off otherwise: the client's own
// 48 kHz path with its echo canceller serves Linux better.
bool VoiceDspWanted();

// PulseAudio capture with webrtc-audio-processing's gain control and noise suppression.
// `server` empty: the default server. Available() also requires VoiceDspWanted() unless
// `force` is set.
std::unique_ptr<VoiceDsp> CreatePulseVoiceDsp(const std::string& server = {}, bool force = false);

}  // namespace platform
