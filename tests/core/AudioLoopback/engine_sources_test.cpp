// The platform sources wired into a running engine (fake devices, the test in the place of
// "voiceCapture"): other programs' sound from a private PulseAudio daemon in the sent blocks
// with the fade's weights, the end of the source, and the voice-capture DSP path's open,
// fallback and restart on a changed device pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/AudioLoopback/AudioSources.h"
#include "tests/support/platform/AudioDeviceFake.h"
#include "tests/support/platform/ClockFake.h"
#include "tests/support/platform/LoopbackSourceFake.h"
#include "tests/support/platform/VoiceDspFake.h"
#include "tests/support/EngineOnFakes.h"
#include "tests/support/FakeVoiceRelay.h"
#include "tests/support/PulseDaemon.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToneMeter.h"
#include "voice/AudioEngine.h"
#include "voice/JitterBuffer.h"
#include "voice/VoiceUdpTransport.h"

namespace {

namespace AE = voice::AudioEngine;
using Samples = std::vector<int16_t>;
using testsupport::PulseDaemon;
constexpr size_t kBlock = 2880;

using testsupport::WaitFor;

// The engine on fake devices with its worker threads stopped after start-up.
class EngineSources : public ::testing::Test {
protected:
    void StartEngine(std::unique_ptr<platform::LoopbackSource> source,
                     std::unique_ptr<platform::VoiceDsp> dsp) {
        voice::g_dmoAllowed = true;
        loopback::InstallAudioSources(std::move(source), std::move(dsp));
        ASSERT_NO_FATAL_FAILURE(
            testsupport::InitEngineOnFakes(m_devices, {"Out", "Out 2"}, {"Mic", "Mic 2"}));
        ASSERT_NO_FATAL_FAILURE(testsupport::RunEngineAgainst(m_relay));
    }
    void TearDown() override {
        AE::DisconnectTransport();
        AE::Stop(false);
        loopback::RemoveAudioSources();
        platform::SetAudioDevices(nullptr);
        voice::g_playbackPeak = 0;
    }

    // Runs the chain on a silent block, as "voiceCapture" would, and reads the 1 kHz tone
    // of other programs' sound in what would be sent.
    double MixedTone() {
        Samples block(kBlock, 0);
        EXPECT_EQ(0, AE::ProcessCapture(block.data(), static_cast<int>(kBlock * 2)));
        return testsupport::ToneAmplitude(block.data(), kBlock, 1000, 48000);
    }
    // Waits (bounded) until two blocks of other programs' sound are waiting, so the mix takes
    // one even before its first (one block stays in reserve), then mixes one block.
    double NextMixedTone() {
        if (!WaitFor([] { return AE::OsSoundBlocksWaiting() >= 2; })) {
            ADD_FAILURE() << "no sound of other programs came in";
            return -1;
        }
        return MixedTone();
    }
    // The capture hands packets on only while it runs: stopped or ended, nothing more comes
    // in to be mixed, however long one waited.
    static bool CaptureDelivers() {
        const loopback::LoopbackCapture* capture = loopback::InstalledLoopbackCapture();
        const loopback::LoopbackState state =
            capture ? capture->State() : loopback::LOOPBACK_UNINITIALIZED;
        return state == loopback::LOOPBACK_STARTING || state == loopback::LOOPBACK_CAPTURING;
    }
    // The clearest of five blocks mixed at the same moment of the test clock: a loaded
    // machine may leave gaps in the player's stream.
    double ClearestMixedTone() {
        double best = 0;
        for (int i = 0; i < 5; ++i) best = std::max(best, NextMixedTone());
        return best;
    }

    platform::ScopedFakeClock m_clock;
    platform::FakeAudioDevices m_devices;
    testsupport::FakeVoiceRelay m_relay;
};

// Blocks of other programs' sound handed to the engine directly: at most three wait, the oldest
// going first, and each mix takes the oldest.
class EngineOsSoundBlocks : public EngineSources {
protected:
    void SetUp() override {
        StartEngine(std::make_unique<platform::FakeLoopbackSource>(), nullptr);
        voice::g_osMixGain = 1.0f;
    }
};

TEST_F(EngineOsSoundBlocks, AtMostThreeWaitAndTheOldestGoesFirst) {
    const int16_t levels[] = {20000, 16000, 12000, 8000};
    for (const int16_t level : levels) {
        const Samples block(kBlock, level);
        ASSERT_EQ(0, AE::OnLoopbackAudio(reinterpret_cast<const uint8_t*>(block.data()),
                                         static_cast<int>(kBlock * 2)));
    }
    EXPECT_EQ(AE::OsSoundBlocksWaiting(), 3u);
    // Each silent block sent carries the oldest waiting block at one weight (the test clock
    // stands still): their levels keep the ratios of what was collected, the first one gone.
    double mixed[4];
    for (double& m : mixed) {
        Samples block(kBlock, 0);
        ASSERT_EQ(0, AE::ProcessCapture(block.data(), static_cast<int>(kBlock * 2)));
        double sum = 0;
        for (size_t i = kBlock / 2; i < kBlock; ++i) sum += block[i];
        m = sum / (kBlock / 2);
    }
    ASSERT_GT(mixed[2], 10);
    EXPECT_NEAR(mixed[0] / mixed[2], 16000.0 / 8000, 0.1);
    EXPECT_NEAR(mixed[1] / mixed[2], 12000.0 / 8000, 0.1);
    EXPECT_LT(std::abs(mixed[3]), 1);  // nothing left to mix
    EXPECT_EQ(AE::OsSoundBlocksWaiting(), 0u);
}

class EngineLoopback : public EngineSources {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_daemon.Ok()) << m_daemon.Error();
        const std::string tone = m_daemon.Dir() + "/tone.wav";
        int status = -1;
        testsupport::RunCommand("sox -n -r 48000 -c 1 -b 16 '" + tone + "' synth 20 sine 1000 vol 0.25", "", &status);
        ASSERT_EQ(status, 0);
        m_player = m_daemon.SpawnDetached({"paplay", "--latency-msec=250", "--device=" + std::string(PulseDaemon::kSink), tone});
        StartEngine(platform::CreatePulseLoopbackSource(m_daemon.Server()), nullptr);
        voice::g_osMixGain = 1.0f;
    }
    void TearDown() override {
        EngineSources::TearDown();
        PulseDaemon::Kill(m_player);
    }
    // Waits (bounded) until the other program's tone is being mixed.
    bool WaitForTone() {
        return WaitFor([&] { return NextMixedTone() > 100; }, 30000);
    }

    PulseDaemon m_daemon;
    pid_t m_player = -1;
};

TEST_F(EngineLoopback, ToneReachesTheSentBlocksWithTheFadeWeights) {
    // Not asked for: the capture does not run, so nothing is mixed now or later.
    EXPECT_FALSE(CaptureDelivers());
    EXPECT_LT(MixedTone(), 1);
    ASSERT_EQ(0, AE::SetLoopback(true));
    ASSERT_TRUE(CaptureDelivers());
    voice::g_playbackPeak = 800;  // others speak loudly: a tenth
    ASSERT_TRUE(WaitForTone());
    // sox played it at 8192; at full weight it enters at half of the mix gain.
    const double full = 8192 * 0.5;
    EXPECT_NEAR(ClearestMixedTone(), 0.1 * full, 0.25 * 0.1 * full);
    voice::g_playbackPeak = 0;  // they stop: a linear fade over 2.5 s
    m_clock.AdvanceMs(1250);
    EXPECT_NEAR(ClearestMixedTone(), 0.5 * full, 0.25 * 0.5 * full);
    m_clock.AdvanceMs(1250);
    EXPECT_NEAR(ClearestMixedTone(), 1.0 * full, 0.25 * full);

    ASSERT_EQ(0, AE::SetLoopback(false));
    EXPECT_EQ(AE::OsSoundBlocksWaiting(), 0u);
    EXPECT_LT(MixedTone(), 1);
    EXPECT_FALSE(CaptureDelivers());  // nothing more comes
}

TEST_F(EngineLoopback, SourceThatEndsStopsTheMix) {
    ASSERT_EQ(0, AE::SetLoopback(true));
    ASSERT_TRUE(WaitForTone());
    const uint64_t ends = AE::LoopbackEnds();
    m_daemon.Crash();
    loopback::LoopbackCapture* capture = loopback::InstalledLoopbackCapture();
    ASSERT_TRUE(WaitFor([&] { return capture->State() == loopback::LOOPBACK_ERROR; }));
    ASSERT_TRUE(WaitFor([&] { return AE::LoopbackEnds() == ends + 1; }));  // the engine was told
    EXPECT_EQ(AE::OsSoundBlocksWaiting(), 0u);
    // What was collected is dropped at once; nothing more comes.
    EXPECT_LT(MixedTone(), 1);
    EXPECT_FALSE(CaptureDelivers());
    // Switching it on again tries afresh (and fails: the server is gone).
    EXPECT_EQ(-1, AE::SetLoopback(true));
    EXPECT_EQ(0, AE::SetLoopback(false));
}

// The voice-capture DSP path against a fake DSP.
class EngineDsp : public EngineSources {
protected:
    void SetUp() override {
        auto dsp = std::make_unique<platform::FakeVoiceDsp>();
        m_dsp = dsp.get();
        m_dsp->captureEndpoints = {{"Mic", "mic-a"}, {"Mic 2", "mic-b"}};
        m_dsp->renderEndpoints = {{"Out", "out-a"}, {"Out 2", "out-b"}};
        m_dsp->defaultCapture = {"Mic", "mic-a"};
        m_dsp->defaultRender = {"Out", "out-a"};
        m_dsp->failOpen = failFirstOpen;
        StartEngine(std::make_unique<platform::FakeLoopbackSource>(), std::move(dsp));
    }
    // Speaks a frame into the DSP, as a microphone keeps doing, until a block comes out: a
    // thread that has not taken its start signal yet drains what it reads.
    std::unique_ptr<voice::AudioPacket> FeedUntilBlock(const Samples& frame) {
        std::unique_ptr<voice::AudioPacket> packet;
        for (int i = 0; i < 50 && !packet; ++i) {
            m_dsp->Queue(frame.data(), frame.size() * 2);
            WaitFor([&] { return (packet = voice::g_captureQueue.Pop()) != nullptr; }, 100);
        }
        return packet;
    }

    bool failFirstOpen = false;
    platform::FakeVoiceDsp* m_dsp = nullptr;
};

TEST_F(EngineDsp, FramesAt16kHzBecomeBlocksAt48kHz) {
    EXPECT_TRUE(voice::g_dmoAllowed);
    EXPECT_FALSE(AE::CaptureDeviceOpen());  // the DSP captures, not the device
    EXPECT_EQ(m_dsp->Opens(), 1);
    Samples frame(960);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 1000 * i / 16000.0)));
    std::unique_ptr<voice::AudioPacket> packet = FeedUntilBlock(frame);
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(packet->length, 5760u);
    const int16_t* samples = reinterpret_cast<const int16_t*>(packet->data.data());
    // The first sample interpolates from silence; the tone is there at its frequency.
    EXPECT_NEAR(testsupport::ToneAmplitude(samples + 3, 2877, 1000, 48000), 9000, 400);

    // Capture off while the DSP still delivers (the worker threads are stopped, so the switch
    // is the engine's flag): its frames are not queued. The DSP thread hands frames on in
    // order, so the first block once capture is back on shows what became of the earlier one.
    voice::g_engineFlags &= ~voice::ENGINE_CAPTURE_ACTIVE;
    voice::g_captureQueue.Flush();
    m_dsp->Queue(frame.data(), 1920);
    ASSERT_TRUE(WaitFor([&] { return m_dsp->Waiting() == 0; }));
    voice::g_engineFlags |= voice::ENGINE_CAPTURE_ACTIVE;
    Samples higher(960);
    for (size_t i = 0; i < higher.size(); ++i)
        higher[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 2000 * i / 16000.0)));
    packet = FeedUntilBlock(higher);
    ASSERT_NE(packet, nullptr);
    samples = reinterpret_cast<const int16_t*>(packet->data.data());
    EXPECT_LT(testsupport::ToneAmplitude(samples + 3, 2877, 1000, 48000), 500);
    EXPECT_NEAR(testsupport::ToneAmplitude(samples + 3, 2877, 2000, 48000), 9000, 600);
}

TEST_F(EngineDsp, ChangedDevicePairRestartsTheThread) {
    EXPECT_EQ(m_dsp->Opens(), 1);  // the default pair (no names chosen)
    ASSERT_EQ(0, AE::SelectPlaybackDevice("Out 2"));
    EXPECT_EQ(m_dsp->Opens(), 2);
    EXPECT_EQ(m_dsp->LastSettings().renderIndex, 1);
    ASSERT_EQ(0, AE::SelectPlaybackDevice("Out 2"));  // the same pair again: kept
    EXPECT_EQ(m_dsp->Opens(), 2);
    EXPECT_TRUE(voice::g_dmoAllowed);
    EXPECT_FALSE(AE::CaptureDeviceOpen());
    // Capture was on: the new thread captures.
    EXPECT_NE(FeedUntilBlock(Samples(960, 1000)), nullptr);

    ASSERT_EQ(0, AE::SelectCaptureDevice("Mic 2"));
    EXPECT_EQ(m_dsp->Opens(), 3);
    EXPECT_EQ(m_dsp->LastSettings().captureIndex, 1);
    EXPECT_EQ(m_dsp->LastSettings().renderIndex, 1);
}

class EngineDspFails : public EngineDsp {
protected:
    void SetUp() override {
        failFirstOpen = true;
        EngineDsp::SetUp();
    }
};

TEST_F(EngineDspFails, FailedStartFallsBackToTheDeviceForGood) {
    EXPECT_FALSE(voice::g_dmoAllowed);
    EXPECT_TRUE(AE::CaptureDeviceOpen());
    const int opens = m_dsp->Opens();
    m_dsp->failOpen = false;  // even a DSP that would work now is not tried again
    ASSERT_EQ(0, AE::SelectPlaybackDevice("Out 2"));
    ASSERT_EQ(0, AE::SelectCaptureDevice("Mic 2"));
    EXPECT_TRUE(AE::CaptureDeviceOpen());
    EXPECT_EQ(m_dsp->Opens(), opens);
    EXPECT_FALSE(voice::g_dmoAllowed);
}

}  // namespace
