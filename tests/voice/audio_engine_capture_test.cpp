// The capture chain through SDL's disk driver: speech read from a raw file leaves the
// engine as 60 ms Opus frames, only once the relay's clock is known; plus the pieces
// of the chain that need no device (half-duplex steps, weights of other programs'
// sound, the denoiser's framing and range).
#include <SDL.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FakeVoiceRelay.h"
#include "tests/support/TestSupport.h"
#include "voice/AudioEngine.h"
#include "voice/Denoiser.h"
#include "voice/VoiceUdpTransport.h"

namespace {

namespace AE = voice::AudioEngine;

// Before anything starts SDL: this program's audio is SDL's disk driver. A driver
// the user named is honoured by the engine, so naming one here is all it takes.
const bool g_diskDriver = [] {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    return true;
}();

using testsupport::WaitFor;

struct Frame {
    uint64_t timestamp;
    int32_t kind;
    std::vector<uint8_t> bytes;
    bool freehand;
};
std::mutex g_framesLock;
std::vector<Frame> g_frames;

void CollectFrame(uint64_t timestamp, int32_t kind, int32_t length, const uint8_t* data) {
    {
        std::lock_guard<std::mutex> lock(g_framesLock);
        g_frames.push_back({timestamp, kind, std::vector<uint8_t>(data, data + length),
                            voice::g_freehandMode.load()});
    }
    // What the voice client does with a frame: our session to our channel.
    AE::SendVoicePacket(timestamp, kind, 7, -5, length, data);
}

size_t FrameCount() {
    std::lock_guard<std::mutex> lock(g_framesLock);
    return g_frames.size();
}

// Audio bandwidth from an Opus packet's first byte (RFC 6716, 3.1): 0 narrow, 1 medium,
// 2 wide, 3 super-wide, 4 full.
int TocBandwidth(uint8_t toc) {
    const int config = toc >> 3;
    if (config < 12) return config / 4;           // SILK: NB, MB, WB
    if (config < 16) return config < 14 ? 3 : 4;  // hybrid: SWB, FB
    static const int kCelt[4] = {0, 2, 3, 4};     // CELT: NB, WB, SWB, FB
    return kCelt[(config - 16) / 4];
}

std::vector<double> Envelope(const std::vector<int16_t>& s, size_t window = 480) {
    std::vector<double> e;
    for (size_t i = 0; i + window <= s.size(); i += window)
        e.push_back(std::sqrt(testsupport::Energy(s.data() + i, window) / window));
    return e;
}

TEST(CaptureChain, SpeechLeavesAsSixtyMsFramesOnceTheClockIsKnown) {
    ASSERT_TRUE(g_diskDriver);
    const std::vector<int16_t> speech = testsupport::Speech(
        "Tandro voice test. The quick brown fox jumps over the lazy dog, one two three four "
        "five six seven.");
    ASSERT_GT(speech.size(), 48000u * 3);
    const std::string in = testsupport::ArtifactPath("capture-in.raw");
    ASSERT_TRUE(testsupport::WriteRaw(in, speech));
    setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", testsupport::ArtifactPath("capture-out.raw").c_str(), 1);

    // The test clock stands still: the relay's reply then gives an offset of exactly 0.
    platform::ScopedFakeClock clock;
    testsupport::FakeVoiceRelay relay(0);
    AE::SetSendCallback(CollectFrame);
    ASSERT_EQ(0, AE::Init(nullptr, nullptr, false));
    EXPECT_EQ(48000, AE::PlaybackSpec().frequency);

    // Not connected yet: nothing can be sent.
    const uint8_t small[8] = {};
    EXPECT_FALSE(AE::SendVoicePacket(0, 64, 7, -5, sizeof small, small));

    // "voiceCapture" waits 120 ms at a time for blocks; running out of time is no reason
    // to end (the frames below come from that same thread).
    const uint64_t timeouts = AE::GetStats().captureWaitTimeouts;
    ASSERT_TRUE(WaitFor([&] { return AE::GetStats().captureWaitTimeouts >= timeouts + 3; }));
    ASSERT_EQ(0, AE::SetCaptureActive(true));
    ASSERT_TRUE(WaitFor([] { return AE::GetStats().capturedBlocks >= 5; }));
    EXPECT_EQ(0u, FrameCount());  // blocks are captured but nothing goes out
    EXPECT_EQ(0, voice::g_captureRms.load());

    ASSERT_TRUE(AE::ConnectTransport("127.0.0.1", relay.Port()));
    AE::SetTransportIds(7, 5);
    ASSERT_TRUE(WaitFor([] { return voice::g_voiceTransport.ClockKnown(); }));
    EXPECT_EQ(0, voice::g_voiceTransport.ClockOffset());
    ASSERT_TRUE(WaitFor([] { return FrameCount() >= 30; }));
    voice::g_freehandMode = true;
    ASSERT_TRUE(WaitFor([] { return FrameCount() >= 55; }));
    EXPECT_FALSE(AE::SendVoicePacket(0, 64, 7, -5, 1457, std::vector<uint8_t>(1457).data()));
    AE::SetCaptureActive(false);
    AE::DisconnectTransport();
    AE::Stop(false);
    AE::SetSendCallback(nullptr);
    voice::g_freehandMode = false;

    std::vector<Frame> frames;
    {
        std::lock_guard<std::mutex> lock(g_framesLock);
        frames = g_frames;
    }
    OpusDecoder* decoder = opus_decoder_create(48000, 1, nullptr);
    std::vector<int16_t> decoded;
    int headset = 0, freehand = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Frame& f = frames[i];
        ASSERT_GT(f.bytes.size(), 0u);
        EXPECT_EQ(64, f.kind);
        EXPECT_EQ(platform::WallMs(), f.timestamp);
        EXPECT_EQ(2880, opus_packet_get_nb_samples(f.bytes.data(),
                                                   static_cast<opus_int32>(f.bytes.size()), 48000));
        const int bandwidth = TocBandwidth(f.bytes[0]);
        // The mode may change while a frame is on its way: judge only settled frames.
        const bool settledFreehand = f.freehand && i > 0 && frames[i - 1].freehand;
        if (settledFreehand) {
            EXPECT_LE(bandwidth, 2);
            ++freehand;
        } else if (!f.freehand) {
            EXPECT_LE(bandwidth, 3);
            ++headset;
            std::vector<int16_t> pcm(2880);
            const int n = opus_decode(decoder, f.bytes.data(),
                                      static_cast<opus_int32>(f.bytes.size()), pcm.data(), 2880, 0);
            ASSERT_EQ(2880, n);
            decoded.insert(decoded.end(), pcm.begin(), pcm.end());
        }
    }
    opus_decoder_destroy(decoder);
    EXPECT_GE(headset, 25);
    EXPECT_GE(freehand, 15);

    // The speech is in the frames: its envelope lines up with the file's.
    const auto a = Envelope(decoded);
    const auto b = Envelope(speech);
    const testsupport::Peak peak = testsupport::BestLag(a, b, 0, static_cast<long>(b.size()) / 2);
    EXPECT_GE(peak.value, 0.6) << "lag " << peak.lag;

    // The datagrams the relay got carry the frame in the header's fields.
    ASSERT_TRUE(WaitFor([&] { return relay.Voice().size() >= frames.size() - 2; }));
    const auto datagrams = relay.Voice();
    for (size_t i = 0; i < std::min<size_t>(datagrams.size(), 10); ++i) {
        SCOPED_TRACE(i);
        const auto& h = datagrams[i].header;
        EXPECT_EQ(frames[i].bytes, datagrams[i].payload);
        EXPECT_EQ(frames[i].bytes.size() + 32, h.totalLength);
        EXPECT_EQ(frames[i].bytes.size(), h.payloadLength);
        EXPECT_EQ(frames[i].timestamp, h.timestamp);
        EXPECT_EQ(7, h.from);
        EXPECT_EQ(-5, h.to);
        EXPECT_EQ(64u, h.kind);
        bool nonceFits = false;  // low 48 bits of timestamp x r, r in 0..32767
        for (uint64_t r = 0; r < 32768 && !nonceFits; ++r)
            nonceFits = ((h.timestamp * r) & 0xFFFFFFFFFFFFull) == h.nonce;
        EXPECT_TRUE(nonceFits);
    }
}

TEST(CaptureChain, HalfDuplexSteps) {
    voice::g_freehandMode = true;
    voice::g_captureDuck = 1.0f;
    voice::g_playbackDuck = 1.0f;
    // The user is louder than the loudspeaker: the loudspeaker is ducked step by step.
    voice::g_captureRms = 3000;
    voice::g_playbackRms = 100;
    const float falling[] = {0.815f, 0.63f, 0.445f, 0.26f, 0.075f, 0.1f, 0.1f};
    for (float expected : falling) {
        AE::StepHalfDuplex();
        EXPECT_NEAR(expected, voice::g_playbackDuck.load(), 1e-5);
        EXPECT_EQ(1.0f, voice::g_captureDuck.load());
    }
    // Now the loudspeaker is louder: it comes back, and the microphone goes down.
    voice::g_playbackRms = 5000;
    const float rising[] = {0.35f, 0.6f, 0.85f, 1.0f, 1.0f};
    const float micFalling[] = {0.815f, 0.63f, 0.445f, 0.26f, 0.075f};
    for (size_t i = 0; i < 5; ++i) {
        AE::StepHalfDuplex();
        EXPECT_NEAR(rising[i], voice::g_playbackDuck.load(), 1e-5);
        EXPECT_NEAR(micFalling[i], voice::g_captureDuck.load(), 1e-5);
    }
    // Headset mode: no ducking at all.
    voice::g_freehandMode = false;
    AE::StepHalfDuplex();
    EXPECT_EQ(1.0f, voice::g_captureDuck.load());
    EXPECT_EQ(1.0f, voice::g_playbackDuck.load());
    voice::g_captureRms = 0;
    voice::g_playbackRms = 0;
}

TEST(CaptureChain, OtherProgramsSoundWeightFollowsTheLoudspeaker) {
    platform::ScopedFakeClock clock;
    uint64_t ramp = 0;
    const uint64_t t0 = platform::WallMs();
    struct Step {
        uint64_t at;  // ms after t0
        int peak;
        float weight;
    };
    const Step steps[] = {
        {0, 800, 0.1f},    // others speak loudly: held at a tenth
        {100, 751, 0.1f},  //
        {100, 0, 0.1f},    // they stop: the fade starts from the last loud block
        {725, 0, 0.25f},   // a quarter of the way
        {1350, 0, 0.5f},   // 1.25 s after the last loud block
        {2600, 0, 1.0f},   // 2.5 s after it: full level
        {9000, 1, 1.0f},  {9100, 2000, 0.1f},  // loud again (peak counted up to 1000)
    };
    for (const Step& s : steps) {
        EXPECT_NEAR(s.weight, voice::OsMixWeight(s.peak, t0 + s.at, &ramp), 1e-4)
            << s.at << " ms, peak " << s.peak;
    }
}

TEST(CaptureChain, OtherProgramsSoundIsCollectedInWholeBlocks) {
    voice::g_engineFlags &= ~voice::ENGINE_CAPTURE_ACTIVE;
    std::vector<uint8_t> data(5761, 1);
    EXPECT_EQ(-1, AE::OnLoopbackAudio(data.data(), 5761));
    EXPECT_EQ(voice::kErrCaptureOff, AE::OnLoopbackAudio(data.data(), 100));
    voice::g_engineFlags |= voice::ENGINE_CAPTURE_ACTIVE;
    EXPECT_EQ(0, AE::OnLoopbackAudio(data.data(), 0));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(0, AE::OnLoopbackAudio(data.data(), 1000));
    // Without a source the mix cannot be switched on; off always works.
    EXPECT_EQ(-1, AE::SetLoopback(true));
    EXPECT_EQ(0, AE::SetLoopback(false));
    voice::g_engineFlags &= ~voice::ENGINE_CAPTURE_ACTIVE;
}

// The source may be replaced while the mix is switched on and off from another thread; each
// switch reads a whole source. A switch calls one member of the pair it read, and both sources
// count alike, so a read of a half-replaced pair does nothing that the counts could show: the
// only fault this can find is an unguarded read racing with the replacement, which only the
// thread sanitizer sees. It runs in that build alone (scripts/tsan) and is skipped elsewhere.
namespace loopswitch {
std::atomic<int> starts{0}, stops{0};
int StartA() { return ++starts, 0; }
void StopA() { ++stops; }
int StartB() { return ++starts, 0; }
void StopB() { ++stops; }
}  // namespace loopswitch

TEST(CaptureChain, LoopbackSwitchWhileTheSourceChanges) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "finds its fault only under the thread sanitizer (scripts/tsan)";
#endif
    using namespace loopswitch;
    std::atomic<bool> replacing{false}, done{false};
    AE::SetLoopbackHooks({&StartA, &StopA});
    std::thread setter([&] {
        for (int i = 0; !done; ++i) {
            AE::SetLoopbackHooks(i % 2 ? voice::LoopbackHooks{&StartA, &StopA}
                                        : voice::LoopbackHooks{&StartB, &StopB});
            replacing = true;
        }
    });
    // The switches begin once the replacements run and go on beside them; switches made
    // before the setter has started would be over before it replaced anything.
    while (!replacing)
        std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(0, AE::SetLoopback(true));
        EXPECT_EQ(0, AE::SetLoopback(false));
    }
    done = true;
    setter.join();
    EXPECT_EQ(starts, 2000);
    EXPECT_EQ(stops, 2000);
    AE::SetLoopbackHooks({});
}

// A stand-in denoiser: scales every value by 4 and counts its frames.
class LoudDenoiser : public voice::Denoiser {
public:
    void ProcessFrame(float* frame) override {
        ++frames;
        lastFrame.assign(frame, frame + voice::kDenoiseFrame);
        for (int i = 0; i < voice::kDenoiseFrame; ++i)
            frame[i] *= 4;
    }
    const char* Name() const override { return "loud"; }
    int frames = 0;
    std::vector<float> lastFrame;
};

TEST(Denoiser, FramesGainAndSaturation) {
    LoudDenoiser loud;
    std::vector<int16_t> samples(500);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i % 2 ? 10000 : -10000);
    samples[499] = 1000;
    std::vector<float> scratch(500);
    EXPECT_EQ(0, voice::Denoise(&loud, samples.data(), 500, scratch.data(), 0.5f, true));
    EXPECT_EQ(2, loud.frames);  // 480 + a padded frame of 20
    for (int i = 20; i < voice::kDenoiseFrame; ++i)
        ASSERT_EQ(0.0f, loud.lastFrame[static_cast<size_t>(i)]) << i;
    // 10000 x 0.5 x 4 = 20000 fits; 1000 x 0.5 x 4 = 2000.
    EXPECT_EQ(20000, samples[1]);
    EXPECT_EQ(-20000, samples[0]);
    EXPECT_EQ(2000, samples[499]);
    // Past the 16-bit range the samples saturate rather than wrap around.
    std::fill(samples.begin(), samples.end(), int16_t{30000});
    samples[1] = -30000;
    EXPECT_EQ(0, voice::Denoise(&loud, samples.data(), 500, scratch.data(), 1.0f, true));
    EXPECT_EQ(32767, samples[0]);
    EXPECT_EQ(-32768, samples[1]);
    EXPECT_EQ(-1, voice::Denoise(nullptr, samples.data(), 500, scratch.data(), 1.0f, true));
    EXPECT_EQ(-1, voice::DenoiseFloat(nullptr, scratch.data(), 500));
}

TEST(Denoiser, BothKindsQuietenSteadyNoise) {
    const std::vector<int16_t> noise = testsupport::SoxNoise("pinknoise", 2.0, 0.1);
    ASSERT_EQ(96000u, noise.size());
    for (voice::DenoiserKind kind : {voice::DenoiserKind::WebRtc, voice::DenoiserKind::Speex}) {
        std::unique_ptr<voice::Denoiser> denoiser = voice::CreateDenoiser(kind);
        ASSERT_TRUE(denoiser);
        SCOPED_TRACE(denoiser->Name());
        std::vector<int16_t> out = noise;
        std::vector<float> scratch(2880);
        for (size_t i = 0; i < out.size(); i += 2880) {
            const int n = static_cast<int>(std::min<size_t>(2880, out.size() - i));
            voice::Denoise(denoiser.get(), out.data() + i, n, scratch.data(), 1.0f, true);
        }
        // Judged on the second second, once the noise estimate has settled.
        const double before = testsupport::Energy(noise.data() + 48000, 48000);
        const double after = testsupport::Energy(out.data() + 48000, 48000);
        EXPECT_LT(testsupport::Db(after / before), -6.0);
    }
}

TEST(ConvertAudio, FormatsAndCapacity) {
    std::vector<int16_t> block(2880, 1000);
    std::vector<uint8_t> buffer(46080);
    std::memcpy(buffer.data(), block.data(), 5760);
    // Same format: unchanged.
    EXPECT_EQ(5760,
              voice::ConvertAudio(0x8010, 48000, 1, 0x8010, 48000, 1, buffer.data(), 5760, 46080));
    // To stereo at 24 kHz: half the frames, two channels.
    EXPECT_EQ(5760,
              voice::ConvertAudio(0x8010, 48000, 1, 0x8010, 24000, 2, buffer.data(), 5760, 46080));
    // Not enough room for what the conversion needs.
    std::memcpy(buffer.data(), block.data(), 5760);
    EXPECT_EQ(-1,
              voice::ConvertAudio(0x8010, 48000, 1, 0x8120, 48000, 2, buffer.data(), 5760, 8000));
    EXPECT_EQ(-2,
              voice::ConvertAudio(0x8010, 48000, 1, 0x1234, 48000, 1, buffer.data(), 5760, 46080));
}

}  // namespace
