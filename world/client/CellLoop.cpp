#include "world/client/CellLoop.h"

#include "platform/Clock.h"

namespace {

// Marks the loop as running for the guard's lifetime.
class RunningMark {
public:
    explicit RunningMark(bool& running) : m_running(running) { m_running = true; }
    ~RunningMark() { m_running = false; }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    bool& m_running;
};

}  // namespace

CellLoopEnd CellLoop::Run(CellLoopLink& link) {
    if (m_running) return CellLoopEnd::Nested;
    RunningMark mark(m_running);
    const uint64_t start = platform::MonotonicMs();
    while (platform::MonotonicMs() <= start + CELL_LOOP_LIMIT_MS) {
        if (link.Step() != 0) return CellLoopEnd::Failed;
        if (link.Buffered() < CELL_LOOP_IDLE_BYTES) platform::SleepMs(1);
        if (link.LastType() == MSG_CELL_END) return CellLoopEnd::CellEnded;
    }
    return CellLoopEnd::TimedOut;
}
