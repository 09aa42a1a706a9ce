#pragma once
// A test clock: installed as the process clock, it moves only when the test moves it.
#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace platform {

// A clock that only moves when told to. Thread-safe.
class FakeClock : public ClockSource {
public:
    explicit FakeClock(uint64_t monotonicMs = 1000000, uint64_t wallMs = 1700000000000ull)
        : m_monotonic(monotonicMs), m_wall(wallMs) {}
    uint64_t MonotonicMs() override { return m_monotonic.load(); }
    uint64_t WallMs() override { return m_wall.load(); }
    void AdvanceMs(uint64_t ms) {
        m_monotonic += ms;
        m_wall += ms;
    }
    void SetWallMs(uint64_t ms) { m_wall = ms; }

private:
    std::atomic<uint64_t> m_monotonic;
    std::atomic<uint64_t> m_wall;
};

// Installs a FakeClock for the lifetime of the object.
class ScopedFakeClock : public FakeClock {
public:
    explicit ScopedFakeClock(uint64_t monotonicMs = 1000000, uint64_t wallMs = 1700000000000ull)
        : FakeClock(monotonicMs, wallMs) {
        SetClockSource(this);
    }
    ~ScopedFakeClock() override { SetClockSource(nullptr); }
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
};

}  // namespace platform
