/*
 * Registers itself as the process notification-icon sink while alive and unregisters on
 * destruction, storing each call under a mutex; Calls hands back a copy.
 */
#include "tests/support/platform/NotifyIconRecorder.h"

namespace platform {

NotifyIconRecorder::NotifyIconRecorder() {
    SetNotifyIconSink(this);
}

NotifyIconRecorder::~NotifyIconRecorder() {
    SetNotifyIconSink(nullptr);
}

std::vector<NotifyIconRecorder::Call> NotifyIconRecorder::Calls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

void NotifyIconRecorder::Take(NotifyIconCommand command, const NotifyIconData& data) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back({command, data});
}

}  // namespace platform
