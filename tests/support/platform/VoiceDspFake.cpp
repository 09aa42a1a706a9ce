/*
 * Serves one byte queue, filled by Queue, to every stream Open returns; streams read and flush it
 * through a raw pointer under the owner's mutex, so the FakeVoiceDsp must outlive them. A one-shot
 * result set by FailNextRead replaces the next read.
 */
#include "tests/support/platform/VoiceDspFake.h"

#include <algorithm>

namespace platform {

class FakeVoiceDspStream : public VoiceDspStream {
public:
    explicit FakeVoiceDspStream(FakeVoiceDsp* dsp) : m_dsp(dsp) {}

    int Read(uint8_t* dest, size_t capacity, size_t* bytes) override {
        *bytes = 0;
        // A requested stop wins over a pending failure and is never reset, so each later Read
        // answers Stopping.
        if (m_stop) return kVoiceDspStopping;
        std::lock_guard<std::mutex> lock(m_dsp->m_mutex);
        // The scripted result is used once, then reads deliver data again.
        if (m_dsp->m_nextResult != kVoiceDspData) {
            const int r = m_dsp->m_nextResult;
            m_dsp->m_nextResult = kVoiceDspData;
            return r;
        }
        // Only an even number of bytes is read: capacity 7 with 10 bytes queued yields 6, and
        // capacity 1 yields NothingYet.
        const size_t n = std::min(m_dsp->m_audio.size(), capacity & ~size_t{1});
        if (n == 0) return kVoiceDspNothingYet;
        std::copy(m_dsp->m_audio.begin(), m_dsp->m_audio.begin() + static_cast<std::ptrdiff_t>(n), dest);
        m_dsp->m_audio.erase(m_dsp->m_audio.begin(), m_dsp->m_audio.begin() + static_cast<std::ptrdiff_t>(n));
        *bytes = n;
        return kVoiceDspData;
    }

    // Empties the queue shared by all streams, not just this one.
    void Flush() override {
        std::lock_guard<std::mutex> lock(m_dsp->m_mutex);
        m_dsp->m_audio.clear();
        ++m_dsp->m_flushes;
    }

    void RequestStop() override { m_stop = true; }

private:
    FakeVoiceDsp* m_dsp;
    std::atomic<bool> m_stop{false};
};

std::vector<VoiceDspEndpoint> FakeVoiceDsp::Endpoints(VoiceDspFlow flow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return flow == VoiceDspFlow::Capture ? captureEndpoints : renderEndpoints;
}

VoiceDspEndpoint FakeVoiceDsp::DefaultEndpoint(VoiceDspFlow flow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return flow == VoiceDspFlow::Capture ? defaultCapture : defaultRender;
}

std::unique_ptr<VoiceDspStream> FakeVoiceDsp::Open(const VoiceDspSettings& settings) {
    ++m_opens;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Settings are recorded and the attempt counted before failOpen is checked, so
        // LastSettings also reflects a failed open.
        m_settings = settings;
    }
    if (failOpen) return nullptr;
    return std::make_unique<FakeVoiceDspStream>(this);
}

void FakeVoiceDsp::Queue(const void* data, size_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto* p = static_cast<const uint8_t*>(data);
    m_audio.insert(m_audio.end(), p, p + bytes);
}

void FakeVoiceDsp::FailNextRead(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextResult = result;
}

size_t FakeVoiceDsp::Waiting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audio.size();
}

VoiceDspSettings FakeVoiceDsp::LastSettings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

}  // namespace platform
