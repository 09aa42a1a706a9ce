#pragma once
// A voice-capture DSP for tests: endpoints are set by the test, opening can fail, and the
// audio to read is queued by the test from any thread.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/VoiceDsp.h"

namespace platform {

class FakeVoiceDsp : public VoiceDsp {
public:
    std::vector<VoiceDspEndpoint> captureEndpoints{{"Microphone", "mic-0"}};
    std::vector<VoiceDspEndpoint> renderEndpoints{{"Speakers", "spk-0"}};
    VoiceDspEndpoint defaultCapture{"Microphone", "mic-0"};
    VoiceDspEndpoint defaultRender{"Speakers", "spk-0"};
    std::atomic<bool> available{true};
    std::atomic<bool> failOpen{false};

    bool Available() override { return available; }
    std::vector<VoiceDspEndpoint> Endpoints(VoiceDspFlow flow) override;
    VoiceDspEndpoint DefaultEndpoint(VoiceDspFlow flow) override;
    std::unique_ptr<VoiceDspStream> Open(const VoiceDspSettings& settings) override;

    // Audio the open stream (and later ones) will read, in the order queued.
    void Queue(const void* data, size_t bytes);
    // The next read answers this once (kVoiceDspFailure, ...).
    void FailNextRead(int result);
    size_t Waiting() const;
    int Opens() const { return m_opens; }
    int Flushes() const { return m_flushes; }
    VoiceDspSettings LastSettings() const;

private:
    friend class FakeVoiceDspStream;
    mutable std::mutex m_mutex;
    std::deque<uint8_t> m_audio;
    int m_nextResult = kVoiceDspData;
    VoiceDspSettings m_settings;
    std::atomic<int> m_opens{0}, m_flushes{0};
};

}  // namespace platform
