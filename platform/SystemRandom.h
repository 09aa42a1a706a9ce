#pragma once
// The operating system's cryptographic random source.
#include <cstddef>
#include <functional>

namespace platform {

// Fills length bytes; returns false when the source is unavailable or fails.
bool SystemRandom(void* buffer, size_t length);

// Tests replace the source to exercise fallbacks; an empty function restores the real one.
using SystemRandomSource = std::function<bool(void*, size_t)>;
void SetSystemRandomSource(SystemRandomSource source);

}  // namespace platform
