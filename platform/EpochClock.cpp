#include "platform/EpochClock.h"

#include "platform/Clock.h"

namespace voice {
namespace {

// Days from 1601-01-01 to a proleptic Gregorian date.
constexpr uint64_t DaysSince1601(int year, int month, int day) {
    uint64_t days = 0;
    for (int y = 1601; y < year; ++y) {
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        days += leap ? 366 : 365;
    }
    constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    for (int m = 1; m < month; ++m)
        days += kMonthDays[m - 1] + ((m == 2 && leap) ? 1 : 0);
    return days + static_cast<uint64_t>(day - 1);
}

constexpr uint64_t kTicksPerDay = 86400ull * 10000000ull;
static_assert(DaysSince1601(1970, 1, 1) * kTicksPerDay == kUnixEpochFileTime);

// Linux has no adjustable timer resolution: these stand where it would be raised.
void BeginTimerPeriod() {}
void EndTimerPeriod() {}

}  // namespace

uint64_t SystemFileTime() {
    return platform::WallMs() * 10000u + kUnixEpochFileTime;
}

EpochClock::EpochClock() : m_base(DaysSince1601(1970, 1, 1) * kTicksPerDay) {
    BeginTimerPeriod();
}

EpochClock::~EpochClock() {
    EndTimerPeriod();
}

uint64_t EpochClock::NowMs() {
    const uint64_t now = SystemFileTime();
    m_last = now;
    return FileTimeToEpochMs(now, m_base);
}

uint64_t NowMs() {
    static EpochClock clock;
    (void)clock;
    // Compute from the reading alone: the function-local clock's m_last is not
    // touched, so concurrent callers share nothing after construction.
    return FileTimeToEpochMs(SystemFileTime());
}

EpochClock g_processClock;

void InitTimerResolution() {}

}  // namespace voice
