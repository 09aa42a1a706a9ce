// Two tandro-headless programs in one room through the local service: both join the voice,
// see each other, and one's talk reaches the other as talk states (without audio: the talk
// starts, no frame follows, and the end of talk goes out by the timer).
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/voice/HeadlessKit.h"

namespace {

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

using HeadlessVoice = voicetest::HeadlessKit;

TEST_F(HeadlessVoice, TwoClientsJoinAndSeeEachOthersTalk) {
    // Reaching the relay takes up to two of the world client's 10 s relay rounds.
    int statusA = -1;
    int statusB = -1;
    std::string outA;
    std::thread a([&] { outA = Run("Alice wonderland --talk --seconds 30", &statusA); });
    const std::string outB = Run("Bob builder1 --voice --seconds 28", &statusB);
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

TEST_F(HeadlessVoice, AnAudioOptionNeedsAFile) {
    int status = -1;
    const std::string out = Run("Alice wonderland --seconds 1 --audio-in", &status);
    EXPECT_EQ(status, 2) << out;
}

}  // namespace
