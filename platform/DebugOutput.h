#pragma once
// The debugger-output channel: socket-level failures and similar low-level notices.
// Lines go to stderr unless a test installs its own sink.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

void DebugOutput(std::string_view text);
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

using DebugSink = std::function<void(std::string_view)>;
// Replaces the sink; an empty function restores stderr.
void SetDebugSink(DebugSink sink);

// Collects every line written while it lives (thread-safe); the sink it replaced comes back
// when it ends. A logger that took the sink just before the capture ended may still write into
// it: the collected text lives as long as the last such writer.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;
    std::string Text() const;
    bool Contains(std::string_view needle) const;
    void Clear();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace platform
