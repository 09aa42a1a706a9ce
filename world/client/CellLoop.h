#pragma once
// The download loop of a cell: once the world server has begun sending a cell, the world
// connection is pumped right inside the cell-begin handler until the cell's end message has
// arrived, a pump fails, or 10 s of the client tick have passed. The messages received meanwhile
// are dispatched as they arrive, so the cell's objects reach their handlers inside the loop.
//
// The loop never nests: a cell-begin message that arrives while a loop runs is handled like any
// other message and starts no loop of its own.
#include <cstdint>

constexpr uint64_t CELL_LOOP_LIMIT_MS = 10000;
// Fewer buffered bytes than this mean nothing is waiting: the loop sleeps 1 ms.
constexpr int CELL_LOOP_IDLE_BYTES = 10;
constexpr uint16_t MSG_CELL_BEGIN = 17;
constexpr uint16_t MSG_CELL_END = 18;

// What the loop pumps.
class CellLoopLink {
public:
    // One processing step of the connection; nonzero when it failed.
    virtual int Step() = 0;
    // Bytes waiting in the connection's receive buffer.
    virtual int Buffered() const = 0;
    // The type of the last message the connection received.
    virtual int32_t LastType() const = 0;

protected:
    ~CellLoopLink() = default;
};

enum class CellLoopEnd {
    CellEnded,  // the cell's end message arrived
    Failed,     // a step failed
    TimedOut,   // 10 s passed without the end
    Nested,     // a loop was already running: none was started
};

class CellLoop {
public:
    // Runs the loop on the link (timed by platform::MonotonicMs) unless one is running already.
    CellLoopEnd Run(CellLoopLink& link);
    bool Running() const { return m_running; }

private:
    bool m_running = false;
};
