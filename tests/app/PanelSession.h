#pragma once
// The panels in process against the real world session and the local service's session world:
// frames run on the test's thread as the program's main loop runs them, while the session
// thread talks to the service.
#include <chrono>
#include <functional>
#include <memory>

#include "tests/app/PanelHarness.h"
#include "tests/support/SessionWorldKit.h"

namespace apptest {

class PanelSessionFixture : public testsupport::SessionWorldFixture {
protected:
    void SetUp() override {
        SessionWorldFixture::SetUp();
        if (HasFatalFailure()) return;
        panels = std::make_unique<PanelApp>();
        ASSERT_TRUE(panels->Started());
    }
    void TearDown() override {
        panels.reset();
        SessionWorldFixture::TearDown();
    }

    // Runs frames until `done` holds; false after realMs. Each frame reads the session's
    // status as the program does.
    bool FramesUntil(const std::function<bool()>& done, int realMs = 45000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            panels->Frame();
        }
        return done();
    }

    std::unique_ptr<PanelApp> panels;
};

}  // namespace apptest
