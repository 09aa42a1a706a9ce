// Cost of the audio engine's two hot paths, each beside the raw library calls that do the
// same work on the same data: one captured 60 ms block (capture callback, then CancelEcho with
// the echo canceller and its preprocessor, then ProcessCapture with denoiser, gain control and
// Opus, as "voiceCapture" runs them), and one played
// block (MixNext over 1, 4 and 16 speakers, then the playback callback).
#include <opus/opus.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/platform/AudioDeviceFake.h"
#include "tests/support/AudioSignals.h"
#include "tests/support/FakeVoiceRelay.h"
#include "voice/AudioEngine.h"
#include "voice/Denoiser.h"
#include "platform/EpochClock.h"
#include "voice/JitterBuffer.h"
#include "voice/VoiceUdpTransport.h"

namespace {

namespace AE = voice::AudioEngine;
using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;
// One block is 2880 samples, which is 60 ms at 48000 Hz mono. Each buffer of one block is
// therefore kFrame * 2 bytes.
constexpr int kFrame = 2880;
// 100 blocks make 6 s of audio. Block b always starts at sample b * kFrame of each test signal.
constexpr int kBlocks = 100;

// Calls body once per block index, `rounds` times over, and returns the mean microseconds per
// call. For example, rounds 3 gives 300 calls, and the elapsed time is divided by 300. The
// std::function call cost is inside both sides of every comparison.
double Time(int rounds, const std::function<void(int)>& body) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (int b = 0; b < kBlocks; ++b)
            body(b);
    const auto us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return us / (rounds * kBlocks);
}

// The last column is ours / raw. For example, 120.0 against 40.0 prints x3.00, meaning the engine
// path takes three times the bare calls.
void Row(const char* what, double ours, const char* rawName, double raw) {
    std::printf("%-34s %9.1f us/block   %-44s %9.1f us/block   x%.2f\n", what, ours, rawName, raw,
                ours / raw);
}

}  // namespace

int main() {
    // Both signals are built long enough for every block. The raw loop below reads mic and far
    // directly, so both paths see the same samples.
    const Samples mic = testsupport::SpeechLike(static_cast<size_t>(kFrame) * kBlocks, 1, 2500);
    const Samples far = testsupport::SpeechLike(static_cast<size_t>(kFrame) * kBlocks, 2, 2500);
    // The volatile sink keeps each call's result stored, so the measured calls cannot be dropped.
    // main's return value reads it.
    volatile int sink = 0;

    // The engine on fake devices, its worker threads stopped: this program is the
    // capture device, the playback device and "voiceCapture".
    platform::FakeAudioDevices devices;
    devices.SetDevices(false, {"Out"});
    devices.SetDevices(true, {"Mic"});
    platform::SetAudioDevices(&devices);
    testsupport::FakeVoiceRelay relay;
    // Any failure in Init or in turning capture on ends the benchmark with exit code 1 before
    // anything is timed.
    if (AE::Init(nullptr, nullptr, false) != 0 || AE::SetCaptureActive(true) != 0) return 1;
    AE::StartThreads(false);
    AE::ConnectTransport("127.0.0.1", relay.Port());
    AE::SetTransportIds(7, 5);
    AE::PumpReceived(voice::NowMs());
    // Waits at most 200 x 5 ms = 1 s for the transport clock, then carries on whether or not it
    // became known.
    for (int i = 0; i < 200 && !voice::g_voiceTransport.ClockKnown(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // These are the ids of the fake devices the engine opened. at(0) throws if it opened none.
    const uint32_t capture = devices.OpenDevices(true).at(0);
    const uint32_t playback = devices.OpenDevices(false).at(0);

    Bytes device(kFrame * 2);
    Samples block(kFrame);
    auto engineCapture = [&](int b) {
        // The loudspeaker's block first (far end), then the microphone's.
        voice::g_playbackQueue.Push(0, far.data() + b * kFrame, kFrame * 2, 0);
        devices.Drive(playback, device.data(), kFrame * 2);
        std::memcpy(device.data(), mic.data() + b * kFrame, kFrame * 2);
        devices.Drive(capture, device.data(), kFrame * 2);
        // The capture drive is expected to queue one packet per block. Pop's result is used
        // without a check.
        auto packet = voice::g_captureQueue.Pop();
        std::memcpy(block.data(), packet->data.data(), kFrame * 2);
        // CancelEcho and then ProcessCapture work in place on the popped block, in the same order
        // as the raw chain below.
        sink = AE::CancelEcho(block.data(), kFrame * 2);
        sink = AE::ProcessCapture(block.data(), kFrame * 2);
    };
    // The warm-up round is not reported, so set-up of the chain stays out of `ours`.
    Time(1, engineCapture);  // warm up: builds the chain
    const double ours = Time(3, engineCapture);

    // The same work as bare library calls.
    SpeexEchoState* echo = speex_echo_state_init(kFrame, 8 * kFrame);
    int rate = 48000, on = 1, off = 0, target = 28000, maxGain = 6;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    // This preprocessor is tied to the echo state with denoise and AGC switched off. A second
    // state does AGC alone, so the denoiser can sit between them.
    SpeexPreprocessState* echoPre = speex_preprocess_state_init(kFrame, 48000);
    speex_preprocess_ctl(echoPre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    speex_preprocess_ctl(echoPre, SPEEX_PREPROCESS_SET_DENOISE, &off);
    speex_preprocess_ctl(echoPre, SPEEX_PREPROCESS_SET_AGC, &off);
    SpeexPreprocessState* agc = speex_preprocess_state_init(kFrame, 48000);
    speex_preprocess_ctl(agc, SPEEX_PREPROCESS_SET_DENOISE, &off);
    speex_preprocess_ctl(agc, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(agc, SPEEX_PREPROCESS_SET_AGC_TARGET, &target);
    speex_preprocess_ctl(agc, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGain);
    // The denoiser is of the engine's default kind, and its name is printed under the row.
    std::unique_ptr<voice::Denoiser> denoiser = voice::CreateDenoiser(voice::kDefaultDenoiser);
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_SUPERWIDEBAND));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    Samples out(kFrame);
    std::vector<float> scratch(kFrame);
    Bytes encoded(1468);
    const double raw = Time(3, [&](int b) {
        // The raw side takes mic and far straight from the arrays. It has no queues, no device
        // callbacks and no copies.
        speex_echo_cancellation(echo, mic.data() + b * kFrame, far.data() + b * kFrame, out.data());
        speex_preprocess_run(echoPre, out.data());
        // The denoiser works on floats in steps of kDenoiseFrame samples. The conversion loops are
        // counted as part of the raw cost.
        for (int i = 0; i < kFrame; ++i)
            scratch[i] = out[i];
        for (int f = 0; f < kFrame; f += voice::kDenoiseFrame)
            denoiser->ProcessFrame(scratch.data() + f);
        // The float-to-int16 cast truncates and is not clamped.
        for (int i = 0; i < kFrame; ++i)
            out[i] = static_cast<int16_t>(scratch[i]);
        speex_preprocess_run(agc, out.data());
        // 2880 samples is a 60 ms frame, one of the frame sizes Opus accepts at 48 kHz. At most
        // 1468 bytes are written.
        sink = opus_encode(encoder, out.data(), kFrame, encoded.data(), 1468);
    });
    Row("capture, CancelEcho, ProcessCapture", ours, "echo, 2 preprocess, denoiser, opus_encode",
        raw);
    std::printf("  (denoiser: %s)\n", denoiser->Name());

    // Playback: one packet per speaker per block, mixed and played.
    std::vector<Bytes> packets(kBlocks);
    for (int b = 0; b < kBlocks; ++b) {
        packets[b].resize(1468);
        const int n =
            opus_encode(encoder, mic.data() + b * kFrame, kFrame, packets[b].data(), 1468);
        packets[b].resize(static_cast<size_t>(n > 0 ? n : 0));
    }
    AE::SetStreamMode(1);
    for (int speakers : {1, 4, 16}) {
        // Cleared for each speaker count, so buffers from the previous count do not add to this
        // one's mix.
        voice::g_jitterBuffers.Clear();
        Samples mixed(kFrame);
        auto play = [&](int b) {
            for (int s = 0; s < speakers; ++s) {
                // Speaker s is sent packet (b + s) % 100, so speakers carry different blocks. For
                // example, b = 99 and s = 3 gives packet 2.
                const Bytes& p = packets[(b + s) % kBlocks];
                // Speaker ids run from 1 to `speakers`.
                voice::g_jitterBuffers.Push(s + 1, 1, p.data(), static_cast<uint32_t>(p.size()));
            }
            int fill = 0;
            voice::MixResult result;
            // The mixed block is queued with the byte count MixNext returned and its mean
            // timestamp. FillPlayback then takes it from the queue into the device buffer.
            const int bytes = voice::g_jitterBuffers.MixNext(mixed.data(), &fill, 0, &result);
            voice::g_playbackQueue.Push(result.meanTimestamp, mixed.data(),
                                        static_cast<uint32_t>(bytes), 0);
            sink = AE::FillPlayback(device.data(), kFrame * 2);
        };
        // This path has no warm-up round, unlike capture.
        const double mixOurs = Time(3, play);
        // Opus decoders are stateful, so each speaker gets its own. The raw side only decodes; it
        // does not mix or play.
        std::vector<OpusDecoder*> decoders(speakers);
        for (auto& d : decoders)
            d = opus_decoder_create(48000, 1, &error);
        std::vector<Samples> pcm(speakers, Samples(kFrame));
        const double mixRaw = Time(3, [&](int b) {
            for (int s = 0; s < speakers; ++s) {
                const Bytes& p = packets[(b + s) % kBlocks];
                sink = opus_decode(decoders[s], p.data(), static_cast<opus_int32>(p.size()),
                                   pcm[s].data(), kFrame, 0);
            }
        });
        for (auto* d : decoders)
            opus_decoder_destroy(d);
        // Labels longer than 63 characters are cut by snprintf.
        char what[64], rawName[64];
        std::snprintf(what, sizeof what, "MixNext + FillPlayback, %d speaker%s", speakers,
                      speakers > 1 ? "s" : "");
        std::snprintf(rawName, sizeof rawName, "%d x opus_decode", speakers);
        Row(what, mixOurs, rawName, mixRaw);
    }
    std::printf("(one block is 60 ms = 60000 us of audio)\n");

    opus_encoder_destroy(encoder);
    speex_preprocess_state_destroy(agc);
    speex_preprocess_state_destroy(echoPre);
    speex_echo_state_destroy(echo);
    AE::DisconnectTransport();
    // The engine is stopped before the fake devices are unregistered.
    AE::Stop(false);
    platform::SetAudioDevices(nullptr);
    // Reading sink here keeps every store to it observable.
    return sink < -1000000 ? 1 : 0;
}
