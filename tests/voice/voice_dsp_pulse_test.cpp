// The voice-capture DSP on a private PulseAudio daemon: a tone another program plays is
// captured at 16 kHz, framed, resampled and comes out at 48 kHz at the same frequency.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/VoiceDsp.h"
#include "tests/support/PulseDaemon.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToneMeter.h"
#include "voice/DmoCapture.h"

namespace {

using testsupport::PulseDaemon;

TEST(VoiceDspPulse, ToneComesOutAt48kHzAtTheSameFrequency) {
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Ok()) << daemon.Error();
    const std::string tone = daemon.Dir() + "/tone.wav";
    int status = -1;
    testsupport::RunCommand("sox -n -r 48000 -c 1 -b 16 '" + tone + "' synth 10 sine 1000 vol 0.25",
                            "", &status);
    ASSERT_EQ(status, 0);
    const pid_t player = daemon.SpawnChild(
        {"paplay", "--latency-msec=40", "--device=" + std::string(PulseDaemon::kSink), tone});

    std::shared_ptr<platform::VoiceDsp> dsp = platform::CreatePulseVoiceDsp(daemon.Server(), true);
    ASSERT_TRUE(dsp->Available());
    const std::string monitor = std::string(PulseDaemon::kSink) + ".monitor";
    const int capture = voice::FindCaptureDeviceIndex(*dsp, monitor);
    ASSERT_GE(capture, 0);
    EXPECT_EQ(voice::FindRenderDeviceIndex(*dsp, PulseDaemon::kSink), 0);
    EXPECT_EQ(dsp->DefaultEndpoint(platform::VoiceDspFlow::Render).id, PulseDaemon::kSink);

    std::mutex mutex;
    std::vector<int16_t> out;
    std::vector<int> frameBytes;
    voice::DmoFrameResampler resampler;
    voice::DmoCaptureThread thread(dsp);
    ASSERT_EQ(thread.Start(
                  [&](const int16_t* s, int bytes) {
                      std::vector<int16_t> block;
                      ASSERT_EQ(resampler.Convert(s, bytes, &block), 0);
                      std::lock_guard<std::mutex> lock(mutex);
                      out.insert(out.end(), block.begin(), block.end());
                      frameBytes.push_back(bytes);
                  },
                  capture, -1, voice::kDmoModeSingleChannelNsAgc, false, true, true),
              0);
    thread.SignalStart();
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return out.size();
    };
    // A second and a half: the gain control settles, the last half second is measured.
    for (int i = 0; i < 1000 && count() < 72000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    thread.Stop();
    PulseDaemon::Kill(player);

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(out.size(), 72000u);
    for (int b : frameBytes)
        EXPECT_EQ(b, 1920);
    EXPECT_EQ(out.size(), frameBytes.size() * 2880);
    const int16_t* tail = out.data() + out.size() - 24000;
    const double at1000 = testsupport::ToneAmplitude(tail, 24000, 1000, 48000);
    // sox played it at 8192; the tone must come through clearly (a loaded machine may leave
    // gaps in the player's stream, so the gain control's lift is not judged here).
    EXPECT_GT(at1000, 2000);
    // Frames taken for 48 kHz would put it at 333 Hz, or at 3 kHz the other way round.
    EXPECT_LT(testsupport::ToneAmplitude(tail, 24000, 1000.0 / 3, 48000), at1000 / 30);
    EXPECT_LT(testsupport::ToneAmplitude(tail, 24000, 3000, 48000), at1000 / 30);
}

TEST(VoiceDspPulse, OffUnlessTheUserAsks) {
    unsetenv("TANDRO_VOICE_DSP");
    EXPECT_FALSE(platform::CreatePulseVoiceDsp("unix:/nonexistent")->Available());
    setenv("TANDRO_VOICE_DSP", "1", 1);
    EXPECT_TRUE(platform::VoiceDspWanted());
    // Wanted, but no server there.
    EXPECT_FALSE(platform::CreatePulseVoiceDsp("unix:/nonexistent")->Available());
    unsetenv("TANDRO_VOICE_DSP");
}

}  // namespace
