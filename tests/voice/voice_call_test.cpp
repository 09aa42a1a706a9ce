// A call between two tandro-headless programs through the local service on 127.0.0.1, audio
// through SDL's disk driver: Alice talks from a file of espeak-ng speech, Bob's output file
// follows her whole speech envelope (judged by numpy); both reach the joined state with two
// users, and Bob sees Alice's talk start. The files stay under artifacts/ for listening.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/voice/HeadlessKit.h"

namespace {

class VoiceCall : public voicetest::HeadlessKit {
protected:
    // Alice talks from `in` while Bob plays into `out`, both for 34 s (reaching the relay takes
    // up to two of the world client's 10 s relay rounds; the rest is the call); both end well.
    void RunCall(const std::string& in, const std::string& out, std::string* outA,
                 std::string* outB) {
        int statusA = -1, statusB = -1;
        std::thread alice([&] {
            *outA = Run("Alice wonderland --talk --audio-in '" + in + "' --seconds 34", &statusA);
        });
        *outB = Run("Bob builder1 --audio-out '" + out + "' --seconds 34", &statusB);
        alice.join();
        EXPECT_EQ(statusA, 0) << *outA;
        EXPECT_EQ(statusB, 0) << *outB;
    }
};

// Bob's playback follows the envelope of the whole of Alice's speech (her capture starts
// reading the file when she starts talking): a playback that runs dry now and then falls
// further behind with every gap, and no single lag fits the whole talk any more.
void ExpectBobFollowsAlice(const std::string& in, const std::string& out,
                           const std::string& programs) {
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
    EXPECT_GE(correlation, 0.7) << judged << programs;
}

TEST_F(VoiceCall, BobHearsAliceSpeak) {
    const std::string in = testsupport::ArtifactPath("call-alice-in.raw");
    const std::string out = testsupport::ArtifactPath("call-bob-out.raw");
    const std::vector<int16_t> speech = voicetest::WriteCallSpeech(in);
    ASSERT_GT(speech.size(), 48000u * 5);

    // A relay clock well apart from ours, so an offset of about zero cannot pass for it.
    constexpr int64_t kSkewMs = 1234;
    world.scripted().Edit([](localservice::Script& s) { s.relay.clockSkewMs = kSkewMs; });
    std::string outA, outB;
    RunCall(in, out, &outA, &outB);
    for (const std::string* text : {&outA, &outB}) {
        EXPECT_NE(text->find("\nvoice 2\n"), std::string::npos) << *text;
        EXPECT_NE(text->find("\nusers 2\n"), std::string::npos) << *text;
    }
    EXPECT_NE(outB.find("\ntalk 500"), std::string::npos) << outB;

    // Both take the relay's clock from its replies to their keep-alives, which go out one
    // every 5490 ms once joined (none sooner: no storm of them; the call is long enough for
    // several).
    for (const std::string* text : {&outA, &outB}) {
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

    ExpectBobFollowsAlice(in, out, outA + outB);
}

// The relay's endpoint changes while Alice speaks: the world announces the new port and the
// relay tells both their identity again; both transports follow it (the old port then closes),
// and Bob still follows the whole of her speech.
TEST_F(VoiceCall, BobKeepsHearingAliceWhenTheRelayMoves) {
    const std::string in = testsupport::ArtifactPath("call-move-alice-in.raw");
    const std::string out = testsupport::ArtifactPath("call-move-bob-out.raw");
    const std::vector<int16_t> speech = voicetest::WriteCallSpeech(in);
    ASSERT_GT(speech.size(), 48000u * 5);

    localservice::VoicePlane& relay = world.scripted().voice();
    std::atomic<bool> done{false};
    uint16_t moved = 0;
    uint64_t forwardedAtClose = 0;
    std::string moveError;
    std::thread mover([&] {
        // Once a second of Alice's voice has gone through the relay, it moves.
        while (!done && relay.VoiceForwarded() < 16)
            platform::SleepMs(10);
        if (done) return;
        moved = world.MoveVoiceRelay("VXWelcome", &moveError);
        // The new attributes travel on the world connection, the identity on the relay's, and
        // the order of the two on arrival is not fixed: a client whose keep-alives still come
        // to the old port after the identity had not seen the move yet and is told again
        // (nobody else: a client that moved and lost its ids stays silent). Then the old port
        // closes: from there on only clients that moved hear and are heard.
        relay.AnnounceIdentity();
        for (int i = 0; i < 30 && !done; ++i) {
            platform::SleepMs(50);
            relay.AnnounceIdentity(true);
        }
        relay.CloseOldUdp();
        forwardedAtClose = relay.VoiceForwarded();
    });
    std::string outA, outB;
    RunCall(in, out, &outA, &outB);
    done = true;
    mover.join();
    ASSERT_NE(moved, 0) << "the relay never moved: " << moveError << outA << outB;
    // Voice went on through the new port once the old one had closed (about 16 datagrams a
    // second while she speaks).
    EXPECT_GE(relay.VoiceForwarded(), forwardedAtClose + 32) << outA << outB;
    ExpectBobFollowsAlice(in, out, outA + outB);
}

}  // namespace
