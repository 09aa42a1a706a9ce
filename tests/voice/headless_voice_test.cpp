// Two tandro-headless programs in one room through the local service: both join the voice,
// see each other, and one's talk reaches the other as talk states (without audio: the talk
// starts, no frame follows, and the end of talk goes out by the timer).
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tools/localservice/SessionWorld.h"

namespace {

using testsupport::RunCommand;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return std::string::npos;
}

class HeadlessVoice : public ::testing::Test {
protected:
    HeadlessVoice() : world(localservice::DefaultSessionScenario(std::time(nullptr))) {}
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(world.Start(&error)) << error;
    }
    std::string Run(const std::string& arguments, int* status) {
        return RunCommand("TANDRO_UNIVERSE=" + world.UniverseSetting() + " '" +
                              TANDRO_HEADLESS_PROGRAM + "' " + arguments + " 2>&1",
                          "", status);
    }
    localservice::SessionWorld world;
};

TEST_F(HeadlessVoice, TwoClientsJoinAndSeeEachOthersTalk) {
    int statusA = -1;
    int statusB = -1;
    std::string outA;
    std::thread a([&] { outA = Run("Alice wonderland --talk --seconds 16", &statusA); });
    const std::string outB = Run("Bob builder1 --voice --seconds 14", &statusB);
    a.join();
    EXPECT_EQ(statusA, 0) << outA;
    EXPECT_EQ(statusB, 0) << outB;

    const std::vector<std::string> linesA = Lines(outA);
    const std::vector<std::string> linesB = Lines(outB);
    for (const auto* lines : {&linesA, &linesB}) {
        EXPECT_NE(IndexOf(*lines, "voice 2"), std::string::npos);
        EXPECT_NE(IndexOf(*lines, "users 2"), std::string::npos);
    }
    std::string sessionA;
    for (const std::string& line : linesA)
        if (line.rfind("session ", 0) == 0) sessionA = line.substr(8);
    ASSERT_FALSE(sessionA.empty()) << outA;
    // Bob sees Alice talk to the room, then stop 1.5 s later for want of voice frames.
    const size_t talking = IndexOf(linesB, "talk " + sessionA + " 1");
    ASSERT_NE(talking, std::string::npos) << outB;
    EXPECT_NE(IndexOf(linesB, "talk " + sessionA + " 0", talking), std::string::npos) << outB;
    // Alice never lists herself.
    EXPECT_EQ(IndexOf(linesA, "talk " + sessionA + " 1"), std::string::npos) << outA;
}

TEST_F(HeadlessVoice, AudioFilesNeedTheEngine) {
    int status = -1;
    const std::string out = Run("Alice wonderland --audio-in /dev/null --seconds 1", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("needs the audio engine"), std::string::npos) << out;
}

}  // namespace
