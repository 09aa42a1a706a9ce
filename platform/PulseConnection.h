#pragma once
// One connection to the sound server with its own threaded main loop, shared by the
// PulseAudio sources. Every wait is bounded so a stuck server cannot freeze a caller.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class PulseConnection {
public:
    PulseConnection() = default;
    ~PulseConnection() { Close(); }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects to `server` (empty: the user's default) and starts the loop thread. False
    // when the server cannot be reached or does not answer within timeoutMs.
    bool Connect(const std::string& server, const char* clientName, uint32_t timeoutMs);
    // Stops the loop thread and drops the connection. Never call it from the loop thread.
    void Close();

    explicit operator bool() const { return m_context != nullptr; }
    pa_context* Context() const { return m_context; }
    pa_threaded_mainloop* Loop() const { return m_loop; }
    bool InLoopThread() const { return m_loop && pa_threaded_mainloop_in_thread(m_loop); }

    // Called on the loop thread when a ready connection fails or ends.
    void SetLostHandler(std::function<void()> lost) { m_lost = std::move(lost); }

    // Waits (lock held; the lock is released while waiting) for an operation to finish and
    // unrefs it. False when it did not finish in time or op is null.
    bool Await(pa_operation* op, uint32_t timeoutMs);
    // Waits (lock held) until done() holds; false on timeout or when the connection dropped.
    bool AwaitUntil(const std::function<bool()>& done, uint32_t timeoutMs);

    // Holds the loop lock for a scope (not needed on the loop thread itself).
    class Lock {
    public:
        explicit Lock(PulseConnection& c) : m_loop(c.m_loop) {
            if (m_loop) pa_threaded_mainloop_lock(m_loop);
        }
        ~Lock() {
            if (m_loop) pa_threaded_mainloop_unlock(m_loop);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

private:
    static void OnState(pa_context* c, void* self);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_ready = false;
    std::function<void()> m_lost;
};

}  // namespace platform
