#include "core/AudioLoopback/LoopbackCapture.h"

#include <limits>

#include "platform/DebugOutput.h"

namespace loopback {
namespace {

// The capture whose callback this thread is running, so a Stop from inside it does not wait
// for itself.
thread_local const LoopbackCapture* t_delivering = nullptr;

constexpr int64_t kHundredNsPerSecond = 10000000;

}  // namespace

LoopbackCapture::LoopbackCapture(std::unique_ptr<platform::LoopbackSource> source)
    : m_source(std::move(source)) {}

LoopbackCapture::~LoopbackCapture() {
    const LoopbackState s = m_state;
    if (s == LOOPBACK_CAPTURING || s == LOOPBACK_ERROR) Stop();
    m_source.reset();
}

int32_t LoopbackCapture::Start(pid_t processId, bool includeTree, int channels, int sampleRate,
                               int bitsPerSample, int64_t bufferDuration, Callback callback,
                               EndedCallback ended) {
    // Only an idle capture starts: a second start would pull the running source away from
    // under its callback.
    LoopbackState idle = m_state;
    if (idle != LOOPBACK_UNINITIALIZED && idle != LOOPBACK_INITIALIZED && idle != LOOPBACK_STOPPED)
        return platform::kLoopbackWrongState;
    if (!m_state.compare_exchange_strong(idle, LOOPBACK_STARTING))
        return platform::kLoopbackWrongState;

    platform::LoopbackRequest request;
    request.processId = processId;
    request.includeTree = includeTree;
    request.channels = channels;
    request.sampleRate = sampleRate;
    request.bitsPerSample = bitsPerSample;
    const int64_t blockAlign = static_cast<int64_t>(bitsPerSample) * channels / 8;
    if (channels > 0 && sampleRate > 0 && bitsPerSample > 0 && bufferDuration > 0 &&
        bufferDuration <= kHundredNsPerSecond) {
        request.packetBytes = static_cast<size_t>(
            blockAlign * (static_cast<int64_t>(sampleRate) * bufferDuration / kHundredNsPerSecond));
    } else {
        request.packetBytes = 0;  // the source refuses it
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_callback = std::move(callback);
    }
    {
        std::lock_guard<std::mutex> lock(m_endedLock);
        m_ended = std::move(ended);
        m_endReported = false;
    }
    int32_t result = m_source->Open(
        request, [this](const uint8_t* data, size_t bytes) { OnPacket(data, bytes); },
        [this](int32_t reason) { OnSourceEnded(reason); });
    if (result != platform::kLoopbackOk) {
        platform::DebugPrintf("LoopbackCapture: activation failed [%08X]", static_cast<unsigned>(result));
        m_state = LOOPBACK_ERROR;
        return result;
    }
    result = m_source->Start();
    if (result != platform::kLoopbackOk) {
        platform::DebugPrintf("LoopbackCapture: start failed [%08X]", static_cast<unsigned>(result));
        m_state = LOOPBACK_ERROR;
        return result;
    }
    LoopbackState starting = LOOPBACK_STARTING;
    m_state.compare_exchange_strong(starting, LOOPBACK_CAPTURING);  // unless it ended meanwhile
    return platform::kLoopbackOk;
}

int32_t LoopbackCapture::Stop() {
    LoopbackState s = m_state;
    do {
        if (s != LOOPBACK_CAPTURING && s != LOOPBACK_ERROR) return platform::kLoopbackWrongState;
    } while (!m_state.compare_exchange_weak(s, LOOPBACK_STOPPING));
    // A packet being handed out finishes first; later ones see the stopping state. From
    // inside the callback there is nothing to wait for.
    if (t_delivering != this) {
        std::lock_guard<std::mutex> wait(m_lock);
    }
    m_source->Stop();
    m_state = LOOPBACK_STOPPED;
    return platform::kLoopbackOk;
}

void LoopbackCapture::OnPacket(const uint8_t* data, size_t bytes) {
    if (!data || bytes == 0) return;
    bool exhausted = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const LoopbackState s = m_state;
        if (s != LOOPBACK_CAPTURING && s != LOOPBACK_STARTING) return;
        const uint64_t before = m_bytesCaptured;
        if (bytes > std::numeric_limits<uint64_t>::max() - before) {
            exhausted = true;
        } else {
            const LoopbackCapture* outer = t_delivering;
            t_delivering = this;
            if (m_callback) m_callback(data, static_cast<uint32_t>(bytes));
            t_delivering = outer;
            m_bytesCaptured = before + bytes;
        }
    }
    if (exhausted) Fail(platform::kLoopbackOverflow);
}

void LoopbackCapture::OnSourceEnded(int32_t reason) {
    Fail(reason);
}

void LoopbackCapture::Fail(int32_t reason) {
    LoopbackState s = m_state;
    do {
        if (s != LOOPBACK_CAPTURING && s != LOOPBACK_STARTING) return;
    } while (!m_state.compare_exchange_weak(s, LOOPBACK_ERROR));
    // As in Stop: a packet being handed out finishes before the end is reported, so the
    // owner never gets a packet after it cleared up for the end.
    if (t_delivering != this) {
        std::lock_guard<std::mutex> wait(m_lock);
    }
    platform::DebugPrintf("LoopbackCapture: source ended [%08X]", static_cast<unsigned>(reason));
    EndedCallback ended;
    {
        std::lock_guard<std::mutex> lock(m_endedLock);
        if (m_endReported) return;
        m_endReported = true;
        ended = m_ended;
    }
    if (ended) ended(reason);
}

}  // namespace loopback
