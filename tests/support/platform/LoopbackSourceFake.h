#pragma once
// A loopback source for tests: the test decides what opening and starting answer, and
// delivers packets or ends the source from any thread, like a real source's worker would.
#include <atomic>
#include <mutex>

#include "platform/LoopbackSource.h"

namespace platform {

class FakeLoopbackSource : public LoopbackSource {
public:
    std::atomic<int32_t> openResult{kLoopbackOk};
    std::atomic<int32_t> startResult{kLoopbackOk};

    int32_t Open(const LoopbackRequest& request, PacketFn packet, EndedFn ended) override;
    int32_t Start() override;
    void Stop() override;

    // Hands a packet to whatever the last Open registered, even after Stop: a real source may
    // still be delivering one when it is told to stop. False when nothing was ever opened.
    bool Deliver(const void* data, size_t bytes);
    void End(int32_t reason);

    LoopbackRequest LastRequest() const;
    int Opens() const { return m_opens; }
    int Starts() const { return m_starts; }
    int Stops() const { return m_stops; }
    bool Running() const { return m_running; }

private:
    mutable std::mutex m_mutex;  // guards the request and the functions, not their calls
    LoopbackRequest m_request;
    PacketFn m_packet;
    EndedFn m_ended;
    std::atomic<int> m_opens{0}, m_starts{0}, m_stops{0};
    std::atomic<bool> m_running{false};
};

}  // namespace platform
