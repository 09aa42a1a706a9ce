#pragma once
// tandro-headless programs against the local service's session world on free loopback ports.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/TestSupport.h"
#include "tools/localservice/SessionWorld.h"

namespace voicetest {

class HeadlessKit : public ::testing::Test {
protected:
    HeadlessKit() : world(localservice::DefaultSessionScenario(std::time(nullptr))) {}
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(world.Start(&error)) << error;
    }
    // Runs the program with its output and errors; *status gets its exit status.
    std::string Run(const std::string& arguments, int* status) {
        return testsupport::RunCommand("TANDRO_UNIVERSE=" + world.UniverseSetting() + " '" +
                                           TANDRO_HEADLESS_PROGRAM + "' " + arguments + " 2>&1",
                                       "", status);
    }
    localservice::SessionWorld world;
};

}  // namespace voicetest
