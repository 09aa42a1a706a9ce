#include "platform/Clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace platform {
namespace {

std::atomic<ClockSource*> g_clockSource{nullptr};

uint64_t ReadClockMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t MonotonicMs() {
    if (ClockSource* s = g_clockSource.load(std::memory_order_acquire)) return s->MonotonicMs();
    return ReadClockMs(CLOCK_MONOTONIC);
}

uint64_t WallMs() {
    if (ClockSource* s = g_clockSource.load(std::memory_order_acquire)) return s->WallMs();
    return ReadClockMs(CLOCK_REALTIME);
}

int64_t WallSeconds() {
    return static_cast<int64_t>(WallMs() / 1000u);
}

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetClockSource(ClockSource* source) {
    g_clockSource.store(source, std::memory_order_release);
}

}  // namespace platform
