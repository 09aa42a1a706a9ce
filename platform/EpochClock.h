#pragma once
// Milliseconds since the Unix epoch: the one time base of voice, video and the UI.
// Readings come from platform::WallMs, so a clock installed with platform::SetClockSource
// (a test's) drives them.
#include <cstdint>

namespace voice {

// File time (100-ns ticks since 1601-01-01 UTC) of the Unix epoch.
inline constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

// Converts a file time to epoch milliseconds, truncating. Times before the epoch
// wrap like the unsigned subtraction they are.
constexpr uint64_t FileTimeToEpochMs(uint64_t fileTime, uint64_t base = kUnixEpochFileTime) {
    return (fileTime - base) / 10000u;
}

// Current system time as a file time.
uint64_t SystemFileTime();

// Holds a 1 ms timer resolution for its lifetime (a no-op where the platform has
// no adjustable resolution) and reads the wall clock in epoch milliseconds.
class EpochClock {
public:
    EpochClock();
    ~EpochClock();
    EpochClock(const EpochClock&) = delete;
    EpochClock& operator=(const EpochClock&) = delete;

    // Wall-clock milliseconds since the Unix epoch, truncated. Follows the system
    // clock, so it can move backwards. One thread per object.
    uint64_t NowMs();

private:
    uint64_t m_base;
    uint64_t m_last = 0;
};

// Same value from a process-wide clock built on first use; any thread.
uint64_t NowMs();

// The load-time clock the voice I/O thread reads.
extern EpochClock g_processClock;

// Kept for symmetry with the platforms that must raise the timer resolution at load;
// g_processClock is already constructed by then.
void InitTimerResolution();

}  // namespace voice
