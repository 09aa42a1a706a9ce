// The cell download loop: how it ends (the cell's end, a failed step, 10 s of the tick) on a
// scripted link, and that it never nests.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/platform/ClockFake.h"
#include "world/client/CellLoop.h"

namespace {

// A link whose steps a test scripts: step n (from 1) runs `onStep` and reports its result.
class ScriptedLink : public CellLoopLink {
public:
    int Step() override {
        ++steps;
        return onStep ? onStep(steps) : 0;
    }
    int Buffered() const override { return buffered; }
    int32_t LastType() const override { return lastType; }

    std::function<int(int)> onStep;
    int steps = 0;
    int buffered = 0;
    int32_t lastType = MSG_CELL_BEGIN;
};

class CellLoopTest : public ::testing::Test {
protected:
    platform::ScopedFakeClock clock;
    CellLoop loop;
    ScriptedLink link;
};

TEST_F(CellLoopTest, EndsWhenTheCellEndArrives) {
    link.buffered = 100;  // something waits: no sleeping between steps
    link.onStep = [this](int n) {
        if (n == 3) link.lastType = MSG_CELL_END;
        return 0;
    };
    EXPECT_EQ(loop.Run(link), CellLoopEnd::CellEnded);
    EXPECT_EQ(link.steps, 3);
    EXPECT_FALSE(loop.Running());
}

TEST_F(CellLoopTest, EndsAtOnceOnAFailedStep) {
    link.onStep = [](int n) { return n == 2 ? 10054 : 0; };
    EXPECT_EQ(loop.Run(link), CellLoopEnd::Failed);
    EXPECT_EQ(link.steps, 2);
    // A failure wins over a cell end that the same step brought.
    link.steps = 0;
    link.onStep = [this](int) {
        link.lastType = MSG_CELL_END;
        return -1;
    };
    EXPECT_EQ(loop.Run(link), CellLoopEnd::Failed);
}

TEST_F(CellLoopTest, EndsAfterTenSecondsOfTheTick) {
    // Each step takes one second of the (fake) tick; steps run while the tick is at most
    // start + 10000, so eleven of them.
    link.onStep = [this](int) {
        clock.AdvanceMs(1000);
        return 0;
    };
    EXPECT_EQ(loop.Run(link), CellLoopEnd::TimedOut);
    EXPECT_EQ(link.steps, 11);

    // A tick that jumps far ahead ends the loop after that step.
    link.steps = 0;
    link.onStep = [this](int) {
        clock.AdvanceMs(60 * 60 * 1000);
        return 0;
    };
    EXPECT_EQ(loop.Run(link), CellLoopEnd::TimedOut);
    EXPECT_EQ(link.steps, 1);
}

TEST_F(CellLoopTest, AnEndSeenBeforeTheLimitEndsTheLoopThere) {
    link.onStep = [this](int n) {
        clock.AdvanceMs(1000);
        if (n == 11) link.lastType = MSG_CELL_END;
        return 0;
    };
    EXPECT_EQ(loop.Run(link), CellLoopEnd::CellEnded);
    EXPECT_EQ(link.steps, 11);
}

TEST_F(CellLoopTest, ALoopStartedInsideALoopDoesNotRun) {
    int depth = 0;
    int maxDepth = 0;
    int nested = 0;
    link.onStep = [&](int n) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        // A burst of cell begins, each trying to start its own loop.
        for (int i = 0; i < 100; ++i)
            if (loop.Run(link) == CellLoopEnd::Nested) ++nested;
        --depth;
        if (n == 2) link.lastType = MSG_CELL_END;
        return 0;
    };
    EXPECT_EQ(loop.Run(link), CellLoopEnd::CellEnded);
    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(nested, 200);
    EXPECT_EQ(link.steps, 2);
    // Once it has ended, a new loop runs.
    EXPECT_FALSE(loop.Running());
    link.onStep = nullptr;
    EXPECT_EQ(loop.Run(link), CellLoopEnd::CellEnded);
}

}  // namespace
