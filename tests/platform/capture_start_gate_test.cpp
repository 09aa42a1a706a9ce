// What a capture device hands over at its start: the audio a sound server held before the
// device started comes all at once, and only what keeps pace with real time goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CaptureStartGate.h"

namespace {

// 60 ms buffers of 48 kHz mono 16-bit audio: 96 bytes a millisecond.
constexpr int kBuffer = 5760;
constexpr double kBytesPerMs = 96;

struct Calls {
    double atMs;  // on the device's clock
    int buffers;  // handed over at that moment, one after the other
};

// '#' for each buffer that goes on, '.' for each dropped.
std::string Pass(const std::vector<Calls>& calls, double bytesPerMs = kBytesPerMs) {
    platform::CaptureStartGate gate;
    gate.SetBytesPerMs(bytesPerMs);
    std::string out;
    for (const Calls& c : calls)
        for (int i = 0; i < c.buffers; ++i)
            out += gate.Admit(c.atMs, kBuffer) ? '#' : '.';
    return out;
}

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// Worked out by hand from the rule: the first buffer holds audio captured before the first
// call; from then on, within the first second, a buffer goes on while what went on so far is
// at most the time since the first call plus one block (60 ms); a call more than 500 ms after
// the last one starts that count again.
TEST(CaptureStartGate, DropsWhatTheDeviceHeldBeforeItStarted) {
    std::vector<Calls> steady;  // a buffer every 60 ms from 0 to 960 ms
    for (int k = 0; k <= 16; ++k)
        steady.push_back({60.0 * k, 1});
    std::vector<Calls> steadyThenBurst = steady;
    steadyThenBurst.push_back({1000, 10});

    struct Case {
        const char* name;
        std::vector<Calls> calls;
        std::string passed;
        double bytesPerMs = kBytesPerMs;
    };
    const Case cases[] = {
        {"a second handed over at the start: the first buffer and one block ahead go on, then "
         "the device's own pace",
         {{0, 17}, {60, 1}, {120, 1}},
         "##" + Repeat('.', 15) + "##"},
        {"a device at its own pace, early or late by 10 ms, loses nothing",
         {{0, 1}, {70, 1}, {110, 1}, {190, 1}, {230, 1}, {310, 1}, {350, 1}},
         Repeat('#', 7)},
        {"after the first second a burst goes on", steadyThenBurst, Repeat('#', 27)},
        {"a device that resumes after a pause of 580 ms drops its held second again",
         {{0, 1}, {60, 1}, {120, 1}, {700, 17}},
         "###" + std::string("##") + Repeat('.', 15)},
        {"after a pause of 280 ms the device catches up to one block ahead of real time",
         {{0, 1}, {60, 1}, {120, 1}, {400, 17}},
         "###" + Repeat('#', 5) + Repeat('.', 12)},
        {"a device whose rate is unknown is left alone", {{0, 17}}, Repeat('#', 17), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pass(c.calls, c.bytesPerMs), c.passed);
    }
}

}  // namespace
