#pragma once
// Time sources for the whole client. Timers never read the system clocks directly:
// they go through these functions so tests can drive them with a FakeClock.
#include <atomic>
#include <cstdint>

namespace platform {

// Milliseconds from an arbitrary, monotonic origin.
uint64_t MonotonicMs();
// Seconds since the Unix epoch (wall clock).
int64_t WallSeconds();
// Milliseconds since the Unix epoch (wall clock).
uint64_t WallMs();
void SleepMs(uint32_t ms);

class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual uint64_t MonotonicMs() = 0;
    virtual uint64_t WallMs() = 0;
};

// Replaces the process clock; nullptr restores the real one. Not for use while
// other threads are reading the clock.
void SetClockSource(ClockSource* source);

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
