// The capture chain in a running engine, driven block by block: the test plays the
// engine's playback callback and its capture callback in lock-step (fake devices) and
// runs the chain where "voiceCapture" would, so every block can be judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/platform/AudioDeviceFake.h"
#include "tests/support/platform/ClockFake.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/AudioSignals.h"
#include "tests/support/EngineOnFakes.h"
#include "tests/support/FakeVoiceRelay.h"
#include "tests/support/TestSupport.h"
#include "voice/AudioEngine.h"
#include "voice/Denoiser.h"
#include "voice/JitterBuffer.h"
#include "voice/VoiceUdpTransport.h"

namespace {

namespace AE = voice::AudioEngine;
using Samples = std::vector<int16_t>;
constexpr size_t kBlock = 2880;

using testsupport::WaitFor;

// The engine running on fake devices with its worker threads stopped after start-up:
// the test is the playback device, the microphone and "voiceCapture".
class LockStep : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testsupport::InitEngineOnFakes(m_devices));
        ASSERT_NO_FATAL_FAILURE(testsupport::RunEngineAgainst(m_relay));
        FindDevices();
    }
    void FindDevices() {
        m_capture = m_devices.OpenDevices(true).at(0);
        m_playback = m_devices.OpenDevices(false).at(0);
    }
    void TearDown() override {
        AE::DisconnectTransport();
        AE::Stop(false);
        platform::SetAudioDevices(nullptr);
        voice::g_freehandMode = false;
        voice::g_denoiserKind = voice::kDefaultDenoiser;
    }

    // One 60 ms step: the loudspeaker plays `far`, the microphone hears `mic`. Returns
    // the block after the echo steps, as "voiceCapture" runs them on what the capture
    // callback queued, and runs the rest of the chain on it.
    Samples Step(const int16_t* far, const int16_t* mic) {
        if (far) voice::g_playbackQueue.Push(0, far, kBlock * 2, 0);
        std::vector<uint8_t> device(kBlock * 2);
        EXPECT_TRUE(m_devices.Drive(m_playback, device.data(), static_cast<int>(device.size())));
        std::vector<uint8_t> in(reinterpret_cast<const uint8_t*>(mic),
                                reinterpret_cast<const uint8_t*>(mic) + kBlock * 2);
        EXPECT_TRUE(m_devices.Drive(m_capture, in.data(), static_cast<int>(in.size())));
        std::unique_ptr<voice::AudioPacket> packet = voice::g_captureQueue.Pop();
        if (!packet) {
            ADD_FAILURE() << "no block queued";
            return Samples(kBlock);
        }
        Samples block(kBlock);
        std::memcpy(block.data(), packet->data.data(), kBlock * 2);
        // The callback queues what the microphone gave: the echo work is not on the device's
        // thread, whose pace some devices take from the callback's return.
        EXPECT_TRUE(std::equal(block.begin(), block.end(), mic))
            << "the callback changed the block";
        EXPECT_EQ(0, AE::CancelEcho(block.data(), static_cast<int>(kBlock * 2)));
        Samples processed = block;
        EXPECT_EQ(0, AE::ProcessCapture(processed.data(), static_cast<int>(kBlock * 2)));
        return block;
    }

    platform::ScopedFakeClock m_clock;
    platform::FakeAudioDevices m_devices;
    testsupport::FakeVoiceRelay m_relay;
    uint32_t m_capture = 0;
    uint32_t m_playback = 0;
};

Samples Repeat(const Samples& s, size_t n) {
    Samples out;
    while (out.size() < n)
        out.insert(out.end(), s.begin(), s.end());
    out.resize(n);
    return out;
}

// The loudspeaker reaches the microphone 300 ms later through a small room.
Samples EchoOf(const Samples& far) {
    const size_t delay = 14400;
    const struct {
        size_t at;
        double gain;
    } taps[] = {{0, 0.3}, {53, 0.15}, {311, -0.08}, {977, 0.04}};
    Samples echo(far.size());
    for (size_t i = 0; i < far.size(); ++i) {
        double v = 0;
        for (const auto& tap : taps)
            if (i >= delay + tap.at) v += tap.gain * far[i - delay - tap.at];
        echo[i] = static_cast<int16_t>(std::lround(v));
    }
    return echo;
}

// Second-order Butterworth high-pass (the audio EQ cookbook's biquad).
std::vector<double> HighPass(const Samples& x, double cutoff) {
    const double w0 = 2 * M_PI * cutoff / 48000, alpha = std::sin(w0) / std::sqrt(2.0);
    const double c = std::cos(w0), a0 = 1 + alpha;
    const double b0 = (1 + c) / 2 / a0, b1 = -(1 + c) / a0, b2 = b0;
    const double a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x[i], y2 = y1, y1 = v;
        y[i] = v;
    }
    return y;
}

double BandEnergy(const std::vector<double>& s, size_t from, size_t n) {
    double e = 0;
    for (size_t i = from; i < from + n; ++i)
        e += s[i] * s[i];
    return e;
}

TEST_F(LockStep, EchoIsCancelledAndNearSpeechKept) {
    const size_t total = 48000 * 12;
    const Samples far =
        Repeat(testsupport::Speech("Good morning everybody, this is the far end talking about the "
                                   "weather and the plans for the week ahead.",
                                   "en", -3),
               total);
    const Samples nearVoice = testsupport::Speech(
        "Hello there, I am the near speaker and I am talking now.", "en+f3", -6);
    ASSERT_GT(nearVoice.size(), 48000u);
    Samples nearRef(total, 0);
    const size_t nearStart = 48000 * 7;
    for (size_t i = 0; i < nearVoice.size() && nearStart + i < total; ++i)
        nearRef[nearStart + i] = nearVoice[i];
    const Samples echo = EchoOf(far);

    auto run = [&](bool withNear) {
        Samples out;
        Samples mic(kBlock);
        for (size_t b = 0; b + kBlock <= total; b += kBlock) {
            for (size_t i = 0; i < kBlock; ++i) {
                const int v = echo[b + i] + (withNear ? nearRef[b + i] : 0);
                mic[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
            }
            const Samples block = Step(far.data() + b, mic.data());
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    };

    // Echo alone: how much of it is left over the second half.
    const Samples echoOut = run(false);
    const size_t half = total / 2;
    const double erle = testsupport::Db(testsupport::Energy(echo.data() + half, total - half) /
                                        testsupport::Energy(echoOut.data() + half, total - half));
    EXPECT_GE(erle, 15.0);

    // Echo and near speech, with a fresh canceller: the near speech comes through.
    AE::SetCaptureActive(false);
    ASSERT_EQ(0, AE::StartThreads(true));
    ASSERT_EQ(0, AE::SetCaptureActive(true));
    ASSERT_EQ(0, AE::StartThreads(false));
    const Samples out = run(true);
    // The echo preprocessor hands each block out one block later (speexdsp's
    // preprocessor works with a whole frame of look-back): compare against the near
    // speech one block earlier. Both are judged in the speech band above 300 Hz: the
    // canceller's DC notch shifts the phase of the lowest partials, which a sample-wise
    // comparison would count as noise though nobody hears it.
    const size_t latency = kBlock;
    const std::vector<double> nearBand = HighPass(nearRef, 300);
    const std::vector<double> outBand = HighPass(out, 300);
    double snrSum = 0;
    int frames = 0;
    double loudest = 0;
    for (size_t i = nearStart; i + 960 + latency <= total; i += 960)
        loudest = std::max(loudest, BandEnergy(nearBand, i, 960));
    for (size_t i = nearStart; i + 960 + latency <= total; i += 960) {
        const double signal = BandEnergy(nearBand, i, 960);
        if (signal < loudest * 0.01) continue;  // speech-free stretch
        double noise = 0;
        for (size_t k = i; k < i + 960; ++k) {
            const double d = outBand[k + latency] - nearBand[k];
            noise += d * d;
        }
        snrSum += std::clamp(testsupport::Db(signal / std::max(noise, 1.0)), -10.0, 35.0);
        ++frames;
    }
    ASSERT_GT(frames, 20);
    EXPECT_GE(snrSum / frames, 10.0) << "over " << frames << " frames";
    testsupport::WriteRaw(testsupport::ArtifactPath("echo-mic-out.raw"), out);
}

TEST_F(LockStep, ChainIsBuiltOncePerModeAndOnlyForWholeBlocks) {
    const Samples quiet = testsupport::Tone(300, 500, static_cast<int>(kBlock));
    const uint64_t before = AE::GetStats().setups;
    Step(nullptr, quiet.data());
    Step(nullptr, quiet.data());
    EXPECT_EQ(before + 1, AE::GetStats().setups);
    voice::g_freehandMode = true;
    Step(nullptr, quiet.data());
    Step(nullptr, quiet.data());
    EXPECT_EQ(before + 2, AE::GetStats().setups);
    // Capture off and on drops the canceller: the next block builds the chain again.
    AE::SetCaptureActive(false);
    ASSERT_EQ(0, AE::StartThreads(true));
    ASSERT_EQ(0, AE::SetCaptureActive(true));
    ASSERT_EQ(0, AE::StartThreads(false));
    Step(nullptr, quiet.data());
    EXPECT_EQ(before + 3, AE::GetStats().setups);

    Samples odd(960, 100);
    EXPECT_EQ(voice::kErrBadArgument, AE::ProcessCapture(odd.data(), 1920));
    EXPECT_EQ(voice::kErrBadArgument, AE::ProcessCapture(nullptr, 5760));
    EXPECT_EQ(voice::kErrBadArgument, AE::ProcessCapture(odd.data(), 0));
}

TEST_F(LockStep, DeviceBuffersOfAnySizeBecomeWholeBlocks) {
    // 1024-sample buffers: blocks come out only when 2880 samples are together, in order.
    const Samples ramp = [] {
        Samples s(kBlock * 3);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<int16_t>(i % 30000);
        return s;
    }();
    AE::SetCaptureActive(false);  // no canceller: the blocks pass unchanged
    ASSERT_EQ(0, AE::StartThreads(true));
    ASSERT_EQ(0, AE::SetCaptureActive(true));
    ASSERT_EQ(0, AE::StartThreads(false));
    voice::g_captureQueue.Flush();
    for (size_t at = 0; at < ramp.size(); at += 960) {
        std::vector<uint8_t> bytes(1920);
        std::memcpy(bytes.data(), ramp.data() + at, 1920);
        ASSERT_TRUE(m_devices.Drive(m_capture, bytes.data(), 1920));
    }
    ASSERT_EQ(3u, voice::g_captureQueue.Count());
    for (size_t b = 0; b < 3; ++b) {
        auto packet = voice::g_captureQueue.Pop();
        ASSERT_EQ(5760u, packet->length);
        Samples got(kBlock);
        std::memcpy(got.data(), packet->data.data(), 5760);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), ramp.begin() + b * kBlock)) << b;
    }
}

// Power of one frequency in the samples (Goertzel).
double ToneLevel(const int16_t* s, size_t n, double hz) {
    const double k = 2 * std::cos(2 * M_PI * hz / 48000);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = s[i] + k * s1 - s2;
        s2 = s1, s1 = v;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(n) * n);
}

TEST_F(LockStep, CaptureAtAnotherRateIsResampledIntoWholeBlocks) {
    // A microphone that only gives 24 kHz stereo in buffers of 1000 frames.
    AE::SetCaptureActive(false);
    ASSERT_EQ(0, AE::StartThreads(true));
    m_devices.SetGrantRule(
        [](const platform::FakeAudioDevices::OpenCall& call) -> std::optional<platform::AudioSpec> {
            platform::AudioSpec spec = call.desired;
            if (call.capture) {
                if (!(call.allowedChanges & platform::kAllowFrequencyChange)) return std::nullopt;
                spec.frequency = 24000;
                spec.channels = 2;
                spec.samples = 1000;
            }
            return spec;
        });
    ASSERT_EQ(0, AE::SelectCaptureDevice("Default"));
    ASSERT_EQ(0, AE::SetCaptureActive(true));
    ASSERT_EQ(0, AE::StartThreads(false));
    FindDevices();
    ASSERT_EQ(24000, AE::CaptureSpec().frequency);
    voice::g_captureQueue.Flush();

    // 1.5 s of a 1 kHz tone on both channels.
    const size_t frames = 36000;
    std::vector<int16_t> stereo(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        stereo[2 * i] = stereo[2 * i + 1] =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 24000));
    std::vector<Samples> blocks;
    for (size_t at = 0; at < frames; at += 1000) {
        std::vector<uint8_t> bytes(4000);
        std::memcpy(bytes.data(), stereo.data() + at * 2, 4000);
        ASSERT_TRUE(m_devices.Drive(m_capture, bytes.data(), 4000));
        while (auto packet = voice::g_captureQueue.Pop()) {
            ASSERT_EQ(5760u, packet->length);
            blocks.emplace_back(kBlock);
            std::memcpy(blocks.back().data(), packet->data.data(), 5760);
        }
    }
    // 36000 frames at 24 kHz are 72000 samples at 48 kHz: 25 whole blocks, give or take
    // the resampler's own delay.
    EXPECT_GE(blocks.size(), 24u);
    EXPECT_LE(blocks.size(), 25u);
    for (size_t b = 0; b < blocks.size(); ++b) {
        const Samples& got = blocks[b];
        if (b == 0) continue;
        // Still a 1 kHz tone at 48 kHz, nothing at the rates a wrong conversion would give.
        EXPECT_GT(ToneLevel(got.data(), kBlock, 1000), 100 * ToneLevel(got.data(), kBlock, 2000))
            << b;
        EXPECT_GT(ToneLevel(got.data(), kBlock, 1000), 100 * ToneLevel(got.data(), kBlock, 500))
            << b;
    }
}

TEST_F(LockStep, FailedDenoiserDoesNotRebuildTheChainEveryBlock) {
    voice::g_denoiserKind = static_cast<voice::DenoiserKind>(99);  // every creation fails
    ASSERT_EQ(0, AE::Reopen());
    ASSERT_EQ(0, AE::StartThreads(false));
    FindDevices();  // a reopen opens new ones; capture stays on
    const Samples tone = testsupport::Tone(440, 8000, static_cast<int>(kBlock));
    const uint64_t before = AE::GetStats().setups;
    for (int i = 0; i < 5; ++i)
        Step(nullptr, tone.data());
    EXPECT_EQ(before + 1, AE::GetStats().setups);
    // Without a denoiser the capture gain still applies (two blocks: the gain control
    // hands out the block before).
    voice::g_captureGain = 0.0f;
    for (int i = 0; i < 2; ++i) {
        Samples block = tone;
        ASSERT_EQ(0, AE::ProcessCapture(block.data(), 5760));
    }
    EXPECT_EQ(0, voice::g_capturePeak.load());
    voice::g_captureGain = 1.0f;
}

int StartSource() {
    return 0;
}

TEST_F(LockStep, OtherProgramsSoundIsMixedInWithItsWeight) {
    voice::LoopbackHooks source;
    source.start = StartSource;
    AE::SetLoopbackHooks(source);
    ASSERT_EQ(0, AE::SetLoopback(true));
    voice::g_osMixGain = 1.0f;
    const Samples other = testsupport::Tone(1000, 12000, static_cast<int>(kBlock));
    const Samples silence(kBlock, 0);
    auto mixedLevel = [&] {
        Samples block = silence;
        EXPECT_EQ(0, AE::ProcessCapture(block.data(), 5760));
        return std::sqrt(testsupport::Energy(block.data(), kBlock) /
                         testsupport::Energy(other.data(), kBlock));
    };
    auto collect = [&] {
        AE::OnLoopbackAudio(reinterpret_cast<const uint8_t*>(other.data()), 5760);
    };

    voice::g_playbackPeak = 800;  // others speak loudly
    collect();
    EXPECT_NEAR(0.0, mixedLevel(), 0.01);  // one block stays in reserve
    collect();
    EXPECT_NEAR(0.1 * 0.5, mixedLevel(), 0.01);
    voice::g_playbackPeak = 0;  // they stop: a linear fade over 2.5 s
    m_clock.AdvanceMs(1250);
    collect();
    EXPECT_NEAR(0.5 * 0.5, mixedLevel(), 0.01);
    m_clock.AdvanceMs(1250);
    collect();
    EXPECT_NEAR(1.0 * 0.5, mixedLevel(), 0.01);
    // Off: what was collected is dropped.
    collect();
    collect();
    EXPECT_EQ(0, AE::SetLoopback(false));
    EXPECT_NEAR(0.0, mixedLevel(), 0.01);
    AE::SetLoopbackHooks({});
}

}  // namespace
