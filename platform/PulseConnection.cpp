#include "platform/PulseConnection.h"

#include <chrono>
#include <thread>

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Polls with the loop lock released between looks; the loop thread needs the lock to make
// progress.
bool PollLocked(pa_threaded_mainloop* loop, const std::function<bool()>& done, uint32_t timeoutMs) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (SteadyClock::now() >= deadline) return false;
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

}  // namespace

void PulseConnection::OnState(pa_context* c, void* self) {
    auto* conn = static_cast<PulseConnection*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) {
        conn->m_ready = true;
    } else if (!PA_CONTEXT_IS_GOOD(state) && conn->m_ready) {
        conn->m_ready = false;
        if (conn->m_lost) conn->m_lost();
    }
}

bool PulseConnection::Connect(const std::string& server, const char* clientName,
                              uint32_t timeoutMs) {
    Close();
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop) return false;
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), clientName);
    if (!m_context) {
        Close();
        return false;
    }
    pa_context_set_state_callback(m_context, &PulseConnection::OnState, this);
    if (pa_context_connect(m_context, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(m_loop) < 0) {
        Close();
        return false;
    }
    bool ready;
    {
        Lock lock(*this);
        ready = PollLocked(m_loop,
                           [this] {
                               const auto s = pa_context_get_state(m_context);
                               return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                           },
                           timeoutMs) &&
                pa_context_get_state(m_context) == PA_CONTEXT_READY;
    }
    if (!ready) Close();
    return ready;
}

void PulseConnection::Close() {
    if (m_loop) pa_threaded_mainloop_stop(m_loop);
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    if (m_loop) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
    m_ready = false;
}

bool PulseConnection::Await(pa_operation* op, uint32_t timeoutMs) {
    if (!op) return false;
    const bool done = PollLocked(
        m_loop, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

bool PulseConnection::AwaitUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
    return PollLocked(m_loop,
                      [&] { return done() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); },
                      timeoutMs) &&
           done();
}

}  // namespace platform
