// tandro-headless as built: the demonstration script end to end (the local service program on
// free ports, a chat line through the room), a refused login, and the command line.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>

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

localservice::SessionScenario RefusingDefaultRoom() {
    localservice::SessionScenario scenario =
        localservice::DefaultSessionScenario(std::time(nullptr));
    for (auto& room : scenario.rooms)
        if (room.name == "VXWelcome") room.enterReason = 466;
    return scenario;
}

class HeadlessAgainstService : public ::testing::Test {
protected:
    explicit HeadlessAgainstService(localservice::SessionScenario scenario =
                                        localservice::DefaultSessionScenario(std::time(nullptr)))
        : world(std::move(scenario)) {}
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

// A count that nothing could reach is refused at start with one line, before any session:
// otherwise the run would end only by its other ends, never by the count.
TEST_F(HeadlessAgainstService, UntilCountsWithoutWhatTheyCountAreRefusedAtStart) {
    const std::string frames = testing::TempDir() + "headless_until_frames";
    const struct {
        std::string arguments;
        std::string line;
    } cases[] = {
        {"--until-sent 3", "tandro-headless: --until-sent needs --share\n"},
        {"--until-sent 3 --frames-out '" + frames + "'",
         "tandro-headless: --until-sent needs --share\n"},
        {"--until-frames 3", "tandro-headless: --until-frames needs --frames-out\n"},
        {"--share Dorq --until-frames 3", "tandro-headless: --until-frames needs --frames-out\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        const std::string out = Run("Alice wonderland --seconds 10 " + c.arguments, "", &status);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(out, c.line);
    }
    EXPECT_EQ(world.scripted().Connections(localservice::kUniverse), 0);
}

class HeadlessRefusedRoom : public HeadlessAgainstService {
protected:
    HeadlessRefusedRoom() : HeadlessAgainstService(RefusingDefaultRoom()) {}
};

// A refused room entry rests at the failure, as the window does: one attempt, its text, and
// the program ends without trying again.
TEST_F(HeadlessRefusedRoom, RefusedRoomEntryEndsTheSessionAfterOneAttempt) {
    int status = -1;
    const std::string out = Run("Alice wonderland --seconds 60", "", &status);
    EXPECT_EQ(status, 1) << out;
    const std::string refused = "state 9 Room enter failed - no rights to enter\n";
    const size_t first = out.find(refused);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(refused, first + 1), std::string::npos) << "entered again:\n" << out;
    EXPECT_EQ(out.find("state 12"), std::string::npos) << out;
}

// A malformed wrap key stops every program at start with one line that names the setting,
// instead of a session that retries against servers it cannot reach.
TEST(Headless, MalformedWrapKeyStopsEveryProgramAtStartWithStatusTwo) {
    const std::string programs[] = {Headless() + " Alice wonderland --seconds 30",
                                    std::string(TANDRO_LOCALSERVICE_PROGRAM) + " --session"};
    const char* values[] = {"''", "0123",
                            "zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
    for (const std::string& program : programs) {
        for (const char* value : values) {
            SCOPED_TRACE(program + " with " + value);
            int status = -1;
            // Standard output is dropped: only the reason on standard error counts.
            const std::string err =
                RunCommand("TANDRO_UNIVERSE=127.0.0.1:9 TANDRO_WRAP_KEY=" + std::string(value) +
                               " " + program + " 2>&1 >/dev/null",
                           "", &status);
            EXPECT_EQ(status, 2) << err;
            EXPECT_NE(err.find("TANDRO_WRAP_KEY: "), std::string::npos) << err;
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        }
    }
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
