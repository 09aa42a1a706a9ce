/*
 * Records the callbacks from the last successful Open and hands them packets and end notices when
 * the test asks, counting opens, starts and stops; the public atomic fields script what Open and
 * Start answer.
 */
#include "tests/support/platform/LoopbackSourceFake.h"

namespace platform {

int32_t FakeLoopbackSource::Open(const LoopbackRequest& request, PacketFn packet, EndedFn ended) {
    ++m_opens;
    const int32_t result = openResult;
    // A failed open is counted but keeps the previous request and callbacks.
    if (result != kLoopbackOk) return result;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_request = request;
    m_packet = std::move(packet);
    m_ended = std::move(ended);
    return kLoopbackOk;
}

int32_t FakeLoopbackSource::Start() {
    ++m_starts;
    const int32_t result = startResult;
    if (result == kLoopbackOk) m_running = true;
    return result;
}

void FakeLoopbackSource::Stop() {
    ++m_stops;
    m_running = false;
}

bool FakeLoopbackSource::Deliver(const void* data, size_t bytes) {
    // The callback is copied under the lock and called without it, so it may call back into this
    // fake without deadlocking on the non-recursive mutex.
    PacketFn packet;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        packet = m_packet;
    }
    if (!packet) return false;
    packet(static_cast<const uint8_t*>(data), bytes);
    return true;
}

void FakeLoopbackSource::End(int32_t reason) {
    EndedFn ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended = m_ended;
    }
    m_running = false;
    if (ended) ended(reason);
}

LoopbackRequest FakeLoopbackSource::LastRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
}

}  // namespace platform
