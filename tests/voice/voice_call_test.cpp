// A call between two tandro-headless programs through the local service on 127.0.0.1, audio
// through SDL's disk driver: Alice talks from a file of espeak-ng speech, Bob's output file
// follows her whole speech envelope (judged by numpy); both reach the joined state with two
// users, and Bob sees Alice's talk start. The files stay under artifacts/ for listening.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/voice/HeadlessKit.h"

namespace {

using VoiceCall = voicetest::HeadlessKit;

TEST_F(VoiceCall, BobHearsAliceSpeak) {
    const std::string in = testsupport::ArtifactPath("call-alice-in.raw");
    const std::string out = testsupport::ArtifactPath("call-bob-out.raw");
    const std::vector<int16_t> speech = voicetest::WriteCallSpeech(in);
    ASSERT_GT(speech.size(), 48000u * 5);

    // Reaching the relay takes up to two of the world client's 10 s relay rounds; the rest is
    // the call.
    // A relay clock well apart from ours, so an offset of about zero cannot pass for it.
    constexpr int64_t kSkewMs = 1234;
    world.scripted().Edit([](localservice::Script& s) { s.relay.clockSkewMs = kSkewMs; });
    int statusA = -1, statusB = -1;
    std::string outA;
    std::thread alice([&] {
        outA = Run("Alice wonderland --talk --audio-in '" + in + "' --seconds 34", &statusA);
    });
    const std::string outB = Run("Bob builder1 --audio-out '" + out + "' --seconds 34", &statusB);
    alice.join();
    EXPECT_EQ(statusA, 0) << outA;
    EXPECT_EQ(statusB, 0) << outB;
    for (const std::string* text : {static_cast<const std::string*>(&outA), &outB}) {
        EXPECT_NE(text->find("\nvoice 2\n"), std::string::npos) << *text;
        EXPECT_NE(text->find("\nusers 2\n"), std::string::npos) << *text;
    }
    EXPECT_NE(outB.find("\ntalk 500"), std::string::npos) << outB;

    // Both take the relay's clock from its replies to their keep-alives, which go out one
    // every 5490 ms once joined (none sooner: no storm of them; the call is long enough for
    // several).
    for (const std::string* text : {static_cast<const std::string*>(&outA), &outB}) {
        std::istringstream lines(*text);
        long long clock = 0, session = 0;
        bool clockSeen = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("clock ", 0) == 0) clockSeen = true, clock = std::stoll(line.substr(6));
            if (line.rfind("session ", 0) == 0) session = std::stoll(line.substr(8));
        }
        ASSERT_TRUE(clockSeen) << *text;
        EXPECT_NEAR(clock, kSkewMs, 10) << *text;
        const std::vector<uint64_t> keepAlives =
            world.scripted().voice().KeepAlives(static_cast<int32_t>(session));
        // A loaded machine can spend most of the call reaching the relay, leaving time for
        // only the first ones, which answer the join and the transport's start at once; the
        // spacing is judged on those that follow.
        ASSERT_GE(keepAlives.size(), 2u) << "session " << session;
        for (size_t i = 3; i < keepAlives.size(); ++i)
            EXPECT_GE(keepAlives[i] - keepAlives[i - 1], 5490u - 20) << "session " << session;
    }

    // Bob's playback follows the envelope of the whole of Alice's speech (her capture starts
    // reading the file when she starts talking): a playback that runs dry now and then falls
    // further behind with every gap, and no single lag fits the whole talk any more.
    int status = 0;
    const std::string judged =
        testsupport::RunPython("voice/envelope_follow.py", {in, out}, "", &status);
    ASSERT_EQ(status, 0) << judged;
    std::istringstream fields(judged);
    std::string word;
    double correlation = -1;
    long lagMs = 0, windows = 0, audible = 0;
    fields >> word >> correlation >> word >> lagMs >> word >> windows >> word >> audible;
    EXPECT_GE(audible, 20) << "less than a second of Alice reached Bob";
    EXPECT_GE(correlation, 0.7) << judged << outA << outB;
}

}  // namespace
