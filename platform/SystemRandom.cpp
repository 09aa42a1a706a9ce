#include "platform/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex g_sourceLock;
std::shared_ptr<SystemRandomSource> g_source;

bool KernelRandom(void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool SystemRandom(void* buffer, size_t length) {
    std::shared_ptr<SystemRandomSource> source;
    {
        std::lock_guard<std::mutex> lock(g_sourceLock);
        source = g_source;
    }
    return source ? (*source)(buffer, length) : KernelRandom(buffer, length);
}

void SetSystemRandomSource(SystemRandomSource source) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_source = source ? std::make_shared<SystemRandomSource>(std::move(source)) : nullptr;
}

}  // namespace platform
