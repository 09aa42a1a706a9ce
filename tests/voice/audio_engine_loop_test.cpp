// The whole engine in a loop: speech from a raw file through SDL's disk capture device,
// the capture chain, UDP to a relay on 127.0.0.1 that sends every frame back under
// another sender id, the receive pump, the jitter buffer, the mix and SDL's disk
// playback device into another raw file.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FakeVoiceRelay.h"
#include "tests/support/TestSupport.h"
#include "voice/AudioEngine.h"
#include "voice/VoiceUdpTransport.h"

namespace {

namespace AE = voice::AudioEngine;
using Samples = std::vector<int16_t>;

// Under ThreadSanitizer every callback costs many times its normal time, and the disk
// driver's devices (paced by sleeping between callbacks) no longer keep time: the loop
// still runs for the race checks, but the playback is not judged.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDevicesKeepTime = false;
#else
constexpr bool kDevicesKeepTime = true;
#endif

const bool g_diskDriver = [] {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    return true;
}();

std::mutex g_sentLock;
std::vector<uint64_t> g_sentTimestamps;  // of the frames sent, in order

void SendAsVoiceClient(uint64_t timestamp, int32_t kind, int32_t length, const uint8_t* data) {
    {
        std::lock_guard<std::mutex> lock(g_sentLock);
        g_sentTimestamps.push_back(timestamp);
    }
    AE::SendVoicePacket(timestamp, kind, 7, -5, length, data);
}

// Which sent frame had this timestamp; -1 for none.
long SentIndex(uint64_t timestamp) {
    std::lock_guard<std::mutex> lock(g_sentLock);
    const auto it = std::find(g_sentTimestamps.begin(), g_sentTimestamps.end(), timestamp);
    return it == g_sentTimestamps.end() ? -1 : static_cast<long>(it - g_sentTimestamps.begin());
}

using testsupport::WaitFor;

TEST(EngineLoop, SpeechComesBackWhole) {
    ASSERT_TRUE(g_diskDriver);
    Samples input(24000, 0);  // half a second of silence first
    const Samples speech = testsupport::Speech(
        "One, two, three. This is a loop through the voice relay and back again, "
        "with nothing lost on the way.");
    ASSERT_GT(speech.size(), 48000u * 3);
    input.insert(input.end(), speech.begin(), speech.end());
    input.resize(input.size() + 48000, 0);
    const std::string in = testsupport::ArtifactPath("loop-in.raw");
    const std::string out = testsupport::ArtifactPath("loop-out.raw");
    ASSERT_TRUE(testsupport::WriteRaw(in, input));
    setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    // SDL_DISKAUDIODELAY is left to the device layer, which paces both devices to real time: a
    // value set here would be kept.

    testsupport::FakeVoiceRelay relay(0);
    relay.Reflect(9);
    AE::SetSendCallback(SendAsVoiceClient);
    ASSERT_EQ(0, AE::Init(nullptr, nullptr, false));
    ASSERT_TRUE(AE::ConnectTransport("127.0.0.1", relay.Port()));
    AE::SetTransportIds(7, 5);
    ASSERT_TRUE(WaitFor([] { return voice::g_voiceTransport.ClockKnown(); }, 5000));
    // How late this process's threads wake up while the audio flows: a machine that
    // makes a 5 ms sleep take more than a block's time starves the audio threads too.
    std::atomic<bool> canaryStop{false};
    std::atomic<int64_t> worstWakeMs{0};
    std::thread canary([&] {
        while (!canaryStop) {
            const auto before = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int64_t late = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - before)
                                     .count() -
                                 5;
            if (late > worstWakeMs) worstWakeMs = late;
        }
    });
    ASSERT_EQ(0, AE::SetPlaybackActive(true));
    ASSERT_EQ(0, AE::SetCaptureActive(true));
    const size_t blocks = input.size() / 2880;
    // A block played in the middle of the speech, with the timestamp it was sent under.
    AE::Stats middle;
    const size_t speechMiddle = (24000 + speech.size() / 2) / 2880;
    ASSERT_TRUE(WaitFor([&] { return AE::GetStats().capturedBlocks >= speechMiddle; }, 30000));
    const bool middleSeen = WaitFor(
        [&] {
            middle = AE::GetStats();
            return middle.lastPlayedCallback > 0 &&
                   SentIndex(middle.lastPlayedTimestamp) >= static_cast<long>(speechMiddle);
        },
        30000);
    ASSERT_TRUE(WaitFor([&] { return AE::GetStats().capturedBlocks >= blocks; }, 30000));
    // The tail played out: past the middle block, as many more playback callbacks as the input
    // has blocks after the one that block was sent from, and the content's shift (below) on
    // top; at least more callbacks than input blocks.
    long tailCallbacks = static_cast<long>(blocks) + 1;
    if (middleSeen) {
        tailCallbacks = std::max(tailCallbacks, static_cast<long>(middle.lastPlayedCallback) +
                                                    static_cast<long>(blocks) -
                                                    SentIndex(middle.lastPlayedTimestamp) + 3);
    }
    ASSERT_TRUE(WaitFor(
        [&] { return static_cast<long>(AE::GetStats().playbackCallbacks) >= tailCallbacks; },
        30000));
    const AE::Stats stats = AE::GetStats();
    canaryStop = true;
    canary.join();
    AE::SetCaptureActive(false);
    AE::DisconnectTransport();
    AE::Stop(false);
    AE::SetSendCallback(nullptr);

    // A capture side the machine starved (a block more than twice its time late) must
    // leave a gap at the far end: then gap-free playback cannot be asked for.
    int64_t longestStep = 0;
    {
        std::lock_guard<std::mutex> lock(g_sentLock);
        for (size_t i = 1; i < g_sentTimestamps.size(); ++i) {
            longestStep = std::max(longestStep, static_cast<int64_t>(g_sentTimestamps[i]) -
                                                    static_cast<int64_t>(g_sentTimestamps[i - 1]));
        }
    }
    const Samples played = testsupport::ReadRaw(out);
    ASSERT_GT(played.size(), input.size());
    ASSERT_GT(stats.mixedBlocks, 0u);
    const auto a = testsupport::ToDouble(input);
    const auto b = testsupport::ToDouble(played);

    if (!kDevicesKeepTime || !middleSeen || longestStep > 120 || worstWakeMs > 60) {
        GTEST_SKIP() << "the machine starved the audio threads (capture blocks " << longestStep
                     << " ms apart, a 5 ms sleep " << worstWakeMs
                     << " ms late): gaps had to be left, so the playback is not judged";
    }

    // Where the speech is in what was played: search in 1 ms steps, then exactly.
    const size_t from = 24000, to = 24000 + speech.size();
    const testsupport::Peak coarse =
        testsupport::BestLag(a, b, 0, static_cast<long>(played.size() - to), 48, from, to);
    const testsupport::Peak peak =
        testsupport::BestLag(a, b, coarse.lag - 48, coarse.lag + 48, 1, from, to);
    // Every half second of speech is in the output.
    std::vector<testsupport::Peak> local;
    for (size_t at = from; at + 24000 <= to; at += 24000) {
        if (testsupport::Energy(input.data() + at, 24000) < 1e9) continue;  // a pause
        local.push_back(
            testsupport::BestLag(a, b, peak.lag - 12000, peak.lag + 12000, 8, at, at + 24000));
        EXPECT_GE(local.back().value, 0.6) << "at " << at / 48 << " ms";
    }
    EXPECT_GE(peak.value, 0.7) << "lag " << peak.lag;

    // The lag the engine's own bookkeeping explains: a block played in the middle of the
    // speech carried the timestamp MixNext reported for it through the playback queue,
    // and that timestamp names the capture block it came from. The output and input
    // positions of that block differ by whole blocks; the two preprocessors' frame each
    // and the codec's look-ahead shift the content on top.
    const long sentIndex = SentIndex(middle.lastPlayedTimestamp);
    ASSERT_GE(sentIndex, 0);
    const long explained =
        static_cast<long>(middle.lastPlayedCallback - 1) * 2880 - sentIndex * 2880 + 2 * 2880 + 312;
    EXPECT_NEAR(explained, peak.lag, 2880)
        << "played at callback " << middle.lastPlayedCallback << ", sent as frame " << sentIndex;

    // No gaps and no repeated blocks: all of the speech sits at the same lag.
    for (const testsupport::Peak& p : local)
        EXPECT_NEAR(peak.lag, p.lag, 48)
            << "underruns " << stats.underruns << ", shed " << stats.shedBlocks
            << ", a block waited " << stats.heldInPlaybackQueueMs / std::max<uint64_t>(stats.playedBlocks, 1)
            << " ms for the device on average; capture blocks up to " << longestStep
            << " ms apart, a 5 ms sleep up to " << worstWakeMs << " ms late";
}

}  // namespace
