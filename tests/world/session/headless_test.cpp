// tandro-headless as built: the demonstration script end to end (the local service program on
// free ports, a chat line through the room), a refused login, and the command line.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/TestSupport.h"
#include "tools/localservice/SessionWorld.h"

namespace {

using testsupport::RunCommand;
using testsupport::SourcePath;

std::string Headless() {
    return TANDRO_HEADLESS_PROGRAM;
}

TEST(Headless, DemoScriptSignsInAndChatsThroughTheRoom) {
    const std::string command = std::string("TANDRO_LOCALSERVICE='") + TANDRO_LOCALSERVICE_PROGRAM +
                                "' TANDRO_HEADLESS='" + Headless() + "' '" +
                                SourcePath("scripts/demo") + "' 2>&1";
    int status = -1;
    const std::string out = RunCommand(command, "", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("state 12 Voice ready\n"), std::string::npos) << out;
    EXPECT_NE(out.find("chat \tWelcome to VXWelcome, the room of the local service.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("demo: passed"), std::string::npos) << out;
}

class HeadlessAgainstService : public ::testing::Test {
protected:
    HeadlessAgainstService() : world(localservice::DefaultSessionScenario(std::time(nullptr))) {}
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(world.Start(&error)) << error;
    }
    std::string Run(const std::string& arguments, const std::string& input, int* status) {
        return RunCommand("TANDRO_UNIVERSE=" + world.UniverseSetting() + " '" + Headless() + "' " +
                              arguments + " 2>&1",
                          input, status);
    }
    localservice::SessionWorld world;
};

TEST_F(HeadlessAgainstService, RefusedLoginEndsWithStatusOneAndNeverShowsThePassword) {
    int status = -1;
    const std::string out = Run("Alice Secret-Word-77 --seconds 30", "", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("state 6 Login failed - password wrong\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Secret-Word-77"), std::string::npos) << out;
    EXPECT_EQ(out.find("state 12"), std::string::npos) << out;
}

TEST_F(HeadlessAgainstService, EndOfInputEndsOnceReadyAndEveryLineIsSent) {
    int status = -1;
    const std::string out =
        Run("Alice wonderland --seconds 30", "first line\nsecond line\n", &status);
    EXPECT_EQ(status, 0) << out;
    const size_t ready = out.find("state 12 Voice ready\n");
    ASSERT_NE(ready, std::string::npos) << out;
    // Both lines went out after the voice relay was ready, and came back from the echo.
    EXPECT_NE(out.find("chat Alice:\tfirst line\n", ready), std::string::npos) << out;
    EXPECT_NE(out.find("chat Echo:\tsecond line\n", ready), std::string::npos) << out;
    EXPECT_EQ(world.scripted().Count(localservice::kWorld, 48), 2);
}

TEST(Headless, WrongCommandLinesEndWithStatusTwo) {
    const char* cases[] = {"",
                           "Alice",
                           "Alice a b",
                           "Alice pw --seconds",
                           "Alice pw --seconds x",
                           "Alice pw --seconds -1"};
    for (const char* arguments : cases) {
        int status = -1;
        const std::string out =
            RunCommand("'" + Headless() + "' " + arguments + " 2>&1", "", &status);
        EXPECT_EQ(status, 2) << arguments;
        EXPECT_NE(out.find("usage: tandro-headless"), std::string::npos) << arguments;
    }
}

}  // namespace
