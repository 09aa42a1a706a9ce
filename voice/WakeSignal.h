#pragma once
// Ends one thread's timed wait early. A signal given while the thread is busy is kept for
// its next wait, so nothing that comes between a look and the wait is missed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace voice {

class WakeSignal {
public:
    void Signal() {
        {
            // Under the lock: a waiter between its check and its sleep would miss it.
            std::lock_guard<std::mutex> hold(m_lock);
            m_set = true;
        }
        m_wake.notify_one();
    }
    // Before a look: what comes from here on ends the next wait.
    void Clear() { m_set = false; }
    // At most `ms`, less once signalled; the signal stays until Clear.
    void WaitFor(uint32_t ms) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_set.load(); });
    }
    const std::atomic<bool>& Flag() const { return m_set; }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::atomic<bool> m_set{false};
};

}  // namespace voice
