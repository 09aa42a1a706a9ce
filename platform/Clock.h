#pragma once
// Time sources for the whole client. Timers never read the system clocks directly:
// they go through these functions so tests can drive them with a clock of their own
// (SetClockSource).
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

}  // namespace platform
