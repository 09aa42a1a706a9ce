// Muting at the listener: Bob mutes Alice as soon as she is in voice, and although she talks
// from a file of speech the whole call, nothing of her reaches his output file (judged by
// numpy). The unmuted call test is the other half: there the same speech is heard.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/voice/HeadlessKit.h"

namespace {

using VoiceCallMute = voicetest::HeadlessKit;

TEST_F(VoiceCallMute, AMutedTalkerDoesNotReachTheListener) {
    const std::string in = testsupport::ArtifactPath("mute-alice-in.raw");
    const std::string out = testsupport::ArtifactPath("mute-bob-out.raw");
    const std::vector<int16_t> speech = voicetest::WriteCallSpeech(in);
    ASSERT_FALSE(speech.empty());

    int statusA = -1, statusB = -1;
    std::string outA;
    std::thread alice([&] {
        outA = Run("Alice wonderland --talk --audio-in '" + in + "' --seconds 30", &statusA);
    });
    const std::string outB =
        Run("Bob builder1 --mute --audio-out '" + out + "' --seconds 30", &statusB);
    alice.join();
    EXPECT_EQ(statusA, 0) << outA;
    EXPECT_EQ(statusB, 0) << outB;

    // Bob muted Alice (the only other user), and Alice talked: her client sent frames.
    long long aliceSession = 0;
    for (std::istringstream lines(outA); !lines.eof();) {
        std::string line;
        std::getline(lines, line);
        if (line.rfind("session ", 0) == 0) aliceSession = std::stoll(line.substr(8));
    }
    ASSERT_NE(aliceSession, 0) << outA;
    EXPECT_NE(outB.find("\nmute " + std::to_string(aliceSession) + "\n"), std::string::npos)
        << outB;
    const size_t sent = outA.find("audio captured ");
    ASSERT_NE(sent, std::string::npos) << outA;
    std::istringstream counts(outA.substr(sent));
    std::string word;
    unsigned long long captured = 0, frames = 0;
    counts >> word >> word >> captured >> word >> frames;
    EXPECT_GT(frames, 50u) << outA;

    int status = 0;
    const std::string judged =
        testsupport::RunPython("voice/envelope_follow.py", {in, out}, "", &status);
    ASSERT_EQ(status, 0) << judged;
    std::istringstream fields(judged);
    double correlation = -1;
    long lagMs = 0, windows = 0, audible = -1;
    fields >> word >> correlation >> word >> lagMs >> word >> windows >> word >> audible;
    EXPECT_EQ(audible, 0) << judged << outB;
}

}  // namespace
