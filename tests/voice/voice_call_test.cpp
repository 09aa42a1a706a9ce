// A call between two tandro-headless programs through the local service on 127.0.0.1, audio
// through SDL's disk driver: Alice talks from a file of espeak-ng speech, Bob's output file
// follows her speech envelope; both reach the joined state with two users, and Bob sees Alice's
// talk start. The files stay under artifacts/ for listening.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/voice/HeadlessKit.h"

namespace {

// RMS per 50 ms.
std::vector<double> Envelope(const std::vector<int16_t>& s) {
    constexpr size_t kWindow = 2400;
    std::vector<double> e;
    for (size_t i = 0; i + kWindow <= s.size(); i += kWindow)
        e.push_back(std::sqrt(testsupport::Energy(s.data() + i, kWindow) / kWindow));
    return e;
}

double Mean(const std::vector<double>& v, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += v[i];
    return to > from ? sum / static_cast<double>(to - from) : 0;
}

// Pearson correlation of b[i + lag] against a[i] over their overlap.
double Pearson(const std::vector<double>& a, const std::vector<double>& b, long lag) {
    size_t from = 0, to = 0;
    std::vector<double> x, y;
    for (size_t i = 0; i < a.size(); ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(b.size())) continue;
        x.push_back(a[i]);
        y.push_back(b[static_cast<size_t>(j)]);
    }
    to = x.size();
    if (to < 40) return -1;
    const double mx = Mean(x, from, to), my = Mean(y, from, to);
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < to; ++i) {
        xy += (x[i] - mx) * (y[i] - my);
        xx += (x[i] - mx) * (x[i] - mx);
        yy += (y[i] - my) * (y[i] - my);
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1;
}

using VoiceCall = voicetest::HeadlessKit;

TEST_F(VoiceCall, BobHearsAliceSpeak) {
    const std::vector<int16_t> speech = testsupport::Speech(
        "Tandro voice call. The quick brown fox jumps over the lazy dog. One two three four "
        "five six seven eight nine ten. Pack my box with five dozen liquor jugs.");
    ASSERT_GT(speech.size(), 48000u * 5);
    const std::string in = testsupport::ArtifactPath("call-alice-in.raw");
    const std::string out = testsupport::ArtifactPath("call-bob-out.raw");
    ASSERT_TRUE(testsupport::WriteRaw(in, speech));

    // Reaching the relay takes up to two of the world client's 10 s relay rounds; the rest is
    // the call.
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

    // Bob's playback follows the envelope of the start of Alice's speech (her capture starts
    // reading the file when she starts talking). Only the first 2 s are compared: further on
    // the playback falls behind by the gaps it fills with silence (see the report of this
    // branch), which a whole-signal comparison would mistake for a wrong signal.
    const std::vector<double> sent = Envelope(speech);
    const std::vector<double> heard = Envelope(testsupport::ReadRaw(out));
    constexpr size_t kWindows = 40;
    ASSERT_GT(sent.size(), kWindows);
    const std::vector<double> start(sent.begin(), sent.begin() + kWindows);
    double best = -1;
    long bestLag = 0;
    for (long lag = 0; lag + static_cast<long>(kWindows) <= static_cast<long>(heard.size());
         ++lag) {
        const double c = Pearson(start, heard, lag);
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    size_t audible = 0;
    for (const double e : heard)
        audible += e > 100;
    EXPECT_GE(audible, 20u) << "less than a second of Alice reached Bob";
    EXPECT_GE(best, 0.5) << "at " << bestLag * 50 << " ms into Bob's output\n" << outA << outB;
}

}  // namespace
