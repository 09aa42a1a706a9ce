/*
 * Sends debug text to one process-wide sink, or to stderr as a line when none is installed.
 * Writers copy the shared_ptr under the mutex and call it unlocked. DebugCapture swaps in a sink
 * that appends to its own text and restores the previous sink when destroyed.
 */
#include "platform/DebugOutput.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex g_sinkLock;
std::shared_ptr<DebugSink> g_sink;

}  // namespace

void DebugOutput(std::string_view text) {
    // Copied under the lock and called outside it, so a sink can call SetDebugSink itself, and a
    // sink replaced meanwhile stays alive until this call ends.
    std::shared_ptr<DebugSink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkLock);
        sink = g_sink;
    }
    if (sink) {
        (*sink)(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
}

void DebugPrintf(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the full length, so longer output is cut to the 1023 characters the buffer
    // holds.
    DebugOutput(std::string_view(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1));
}

void SetDebugSink(DebugSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = sink ? std::make_shared<DebugSink>(std::move(sink)) : nullptr;
}

struct DebugCapture::Impl {
    mutable std::mutex lock;
    std::string text;
    std::shared_ptr<DebugSink> previous;  // restored when the capture ends, so captures nest
};

DebugCapture::DebugCapture() : m_impl(std::make_shared<Impl>()) {
    // The lambda owns Impl too, so its text outlives a writer that finishes after the capture.
    auto sink = std::make_shared<DebugSink>([impl = m_impl](std::string_view t) {
        std::lock_guard<std::mutex> lock(impl->lock);
        impl->text.append(t);
        if (t.empty() || t.back() != '\n') impl->text.push_back('\n');
    });
    std::lock_guard<std::mutex> lock(g_sinkLock);
    m_impl->previous = std::exchange(g_sink, std::move(sink));
}

DebugCapture::~DebugCapture() {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = std::move(m_impl->previous);
}

std::string DebugCapture::Text() const {
    std::lock_guard<std::mutex> lock(m_impl->lock);
    return m_impl->text;
}

bool DebugCapture::Contains(std::string_view needle) const {
    return Text().find(needle) != std::string::npos;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_impl->lock);
    m_impl->text.clear();
}

}  // namespace platform
