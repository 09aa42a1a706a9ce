#pragma once
// Records every notification-icon call made while it lives instead of carrying them out.
#include <mutex>
#include <vector>

#include "platform/Notify.h"

namespace platform {

class NotifyIconRecorder : public NotifyIconSink {
public:
    struct Call {
        NotifyIconCommand command;
        NotifyIconData data;
    };
    NotifyIconRecorder();
    ~NotifyIconRecorder() override;
    NotifyIconRecorder(const NotifyIconRecorder&) = delete;
    NotifyIconRecorder& operator=(const NotifyIconRecorder&) = delete;

    std::vector<Call> Calls() const;
    void Take(NotifyIconCommand command, const NotifyIconData& data) override;

private:
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
};

}  // namespace platform
