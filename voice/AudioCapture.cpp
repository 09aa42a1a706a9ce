// The capture chain: device buffers re-blocked to 60 ms and queued; on "voiceCapture"
// echo cancelling, denoising with the capture gain, automatic gain control, other
// programs' sound, Opus and the send callback; and the freehand half-duplex between
// blocks.
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <thread>

#include "voice/AudioEngineInternal.h"
#include "voice/DmoCapture.h"
#include "platform/EpochClock.h"
#include "voice/JitterBuffer.h"
#include "voice/Mixing.h"
#include "voice/VoicePacket.h"
#include "voice/VoiceUdpTransport.h"

namespace voice {

using namespace engine;

namespace {

constexpr int kMaxEncodedBytes = 1468;
constexpr int kCaptureWaitMs = 120;

// Device side (the capture callback's thread; reset only while the device is paused
// or closed). A device that does not deliver 48 kHz mono 16-bit goes through an SDL
// stream, which keeps its resampler state between buffers.
SDL_AudioStream* g_captureStream = nullptr;
std::array<int16_t, VOICE_BLOCK_SAMPLES> g_reblock{};
int g_reblockFill = 0;

// Other programs' sound: everything below is guarded by g_loopbackLock.
std::mutex g_loopbackLock;
std::array<uint8_t, VOICE_BLOCK_BYTES> g_osSoundStaging{};
int g_osSoundStagingFill = 0;
std::deque<std::array<int16_t, VOICE_BLOCK_SAMPLES>> g_osSoundBlocks;
bool g_osSoundPresent = false;
bool g_osMixStarted = false;
uint64_t g_osMixRampStart = 0;
constexpr size_t kMaxOsSoundBlocks = 3;
// Times the source of other programs' sound ended by itself (not under the lock).
std::atomic<uint64_t> g_loopbackEnds{0};

// "voiceCapture" side. The mode of the last set-up: -1 none yet, else the freehand flag.
std::atomic<int> g_lastSetupMode{-1};
std::array<float, VOICE_BLOCK_SAMPLES> g_denoiseScratch{};

// Hands one whole block to "voiceCapture". Nothing heavier happens on the device's
// thread: a device may take its pace from the callback's return (SDL's disk driver waits
// a whole block after each one), and a callback that also cancelled the echo there made
// the microphone run a few per cent slow, which the listeners heard as gaps.
void QueueCapturedBlock(const int16_t* block) {
    g_captureQueue.Push(0, block, VOICE_BLOCK_BYTES, 0);
    g_counters.capturedBlocks++;
    SDL_SemPost(g_captureSemaphore);
}

void TakeSamples(const int16_t* samples, int count) {
    while (count > 0) {
        const int take = std::min(count, VOICE_BLOCK_SAMPLES - g_reblockFill);
        std::memcpy(g_reblock.data() + g_reblockFill, samples,
                    static_cast<size_t>(take) * sizeof(int16_t));
        g_reblockFill += take;
        samples += take;
        count -= take;
        if (g_reblockFill == VOICE_BLOCK_SAMPLES) {
            QueueCapturedBlock(g_reblock.data());
            g_reblockFill = 0;
        }
    }
}

// Builds the speexdsp states for the mode, renews the denoiser and sets the encoder.
void SetUpChain(bool freehand) {
    std::lock_guard<std::mutex> lock(g_echoLock);
    g_lastSetupMode = freehand ? 1 : 0;
    {
        std::lock_guard<std::mutex> denoiserLock(g_denoiserLock);
        if (g_denoiser || !g_denoiserFailed) {
            g_denoiser = NewDenoiser();
            g_denoiserFailed = g_denoiser == nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> encoderLock(g_encoderLock);
        ConfigureEncoder(freehand);
    }
    if (g_echoPreprocessor) {
        speex_preprocess_ctl(g_echoPreprocessor.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, nullptr);
    }
    g_echoPreprocessor.reset();
    g_echoCanceller.reset();
    g_agcPreprocessor.reset();

    const int f = VOICE_BLOCK_SAMPLES;
    // The canceller sizes and pre-fills its far-end buffer from the depth at creation.
    SetEchoPlaybackDelay(4);
    g_echoCanceller = std::make_unique<EchoCanceller>(f, 8 * f, 48000);
    if (!*g_echoCanceller) g_echoCanceller.reset();

    int off = 0, on = 1;
    g_echoPreprocessor.reset(speex_preprocess_state_init(f, 48000));
    if (g_echoPreprocessor) {
        if (g_echoCanceller) {
            speex_preprocess_ctl(g_echoPreprocessor.get(), SPEEX_PREPROCESS_SET_ECHO_STATE,
                                 g_echoCanceller->State());
        }
        speex_preprocess_ctl(g_echoPreprocessor.get(), SPEEX_PREPROCESS_SET_DENOISE, &off);
        speex_preprocess_ctl(g_echoPreprocessor.get(), SPEEX_PREPROCESS_SET_AGC, &off);
    }
    g_agcPreprocessor.reset(speex_preprocess_state_init(f, 48000));
    if (g_agcPreprocessor) {
        SpeexPreprocessState* agc = g_agcPreprocessor.get();
        int target = freehand ? 24000 : 28000;
        int maxGain = freehand ? 3 : 6;
        speex_preprocess_ctl(agc, SPEEX_PREPROCESS_SET_DENOISE, freehand ? &on : &off);
        speex_preprocess_ctl(agc, SPEEX_PREPROCESS_SET_AGC, &on);
        speex_preprocess_ctl(agc, SPEEX_PREPROCESS_SET_AGC_TARGET, &target);
        speex_preprocess_ctl(agc, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGain);
    }
    g_counters.setups++;
}

void MixOtherSound(int16_t* block, int length, uint64_t now) {
    std::lock_guard<std::mutex> lock(g_loopbackLock);
    if (!g_osSoundPresent || length != VOICE_BLOCK_BYTES || g_osSoundBlocks.empty()) {
        g_osMixStarted = false;
        return;
    }
    // One block stays in reserve before the first mix.
    if (g_osSoundBlocks.size() == 1 && !g_osMixStarted) {
        g_osMixStarted = true;
        return;
    }
    const float weight = OsMixWeight(g_playbackPeak, now, &g_osMixRampStart);
    const int16_t* streams[2] = {block, g_osSoundBlocks.front().data()};
    const float gains[2] = {1.0f, weight * g_osMixGain.load() * 0.5f};
    MixStreamsWithGains(streams, 2, block, VOICE_BLOCK_SAMPLES, gains);
    g_osSoundBlocks.pop_front();
    g_osMixStarted = true;
}

}  // namespace

namespace engine {

void ResetCaptureConversion(const platform::AudioSpec& granted) {
    FreeCaptureConversion();
    g_reblockFill = 0;
    if (granted.frequency == 0) return;
    if (granted.frequency == 48000 && granted.format == platform::kAudioS16LSB &&
        granted.channels == 1) {
        return;
    }
    g_captureStream = SDL_NewAudioStream(granted.format, granted.channels, granted.frequency,
                                         AUDIO_S16LSB, 1, 48000);
}

void FreeCaptureConversion() {
    if (g_captureStream) SDL_FreeAudioStream(g_captureStream);
    g_captureStream = nullptr;
}

void ClearLoopbackBlocks() {
    std::lock_guard<std::mutex> lock(g_loopbackLock);
    g_osSoundPresent = false;
    g_osMixStarted = false;
    g_osSoundBlocks.clear();
    g_osSoundStagingFill = 0;
}

void ForgetCaptureSetup() {
    g_lastSetupMode = -1;
}

int VoiceCaptureThread(void*) {
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
    std::vector<int16_t> block(kAudioScratchBytes / sizeof(int16_t));
    g_captureQueue.Flush();
    g_captureDuck = 1.0f;
    g_playbackDuck = 1.0f;
    while (!g_stopThreads) {
        if (std::unique_ptr<AudioPacket> packet = g_captureQueue.Pop()) {
            g_counters.captureTakenBlocks++;
            g_counters.heldInCaptureQueueMs += HeldMs(*packet, NowMs());
            std::memcpy(block.data(), packet->data.data(), packet->length);
            if (g_engineFlags & ENGINE_CAPTURE_ACTIVE) {
                const int length = static_cast<int>(packet->length);
                AudioEngine::CancelEcho(block.data(), length);
                AudioEngine::ProcessCapture(block.data(), length);
            }
        }
        // A time-out (1) is the normal idle case; only a failed wait ends the thread.
        const int waited =
            g_captureSemaphore ? SDL_SemWaitTimeout(g_captureSemaphore, kCaptureWaitMs) : -1;
        if (waited < 0) break;
        if (waited == SDL_MUTEX_TIMEDOUT) g_counters.captureWaitTimeouts++;
        // Woken by the capture callback, this thread may have taken the CPU from the
        // device's thread before the callback returned: give it back first, so the device's
        // pace never includes this thread's work.
        if (waited == 0) std::this_thread::yield();
        AudioEngine::StepHalfDuplex();
    }
    g_captureQueue.Flush();
    g_captureDuck = 1.0f;
    g_playbackDuck = 1.0f;
    return 0;
}

}  // namespace engine

float OsMixWeight(int playbackPeak, uint64_t now, uint64_t* rampStart) {
    const int p = std::min(playbackPeak, 1000);
    if (*rampStart == 0) *rampStart = now;
    float t;
    if (p <= 1) {
        t = 1.0f;
    } else if (p > 750) {
        t = 0.0001f;
        *rampStart = now;
    } else {
        t = std::min(1.0f, static_cast<float>(1000 - p) * 0.01f);
        if (t <= 0.0f) {
            t = 0.0001f;
            *rampStart = now;
        }
    }
    if (t <= 0.0002f) {
        *rampStart = now;
    } else if (t > 0.9f) {
        // A clock that moved back restarts the fade rather than jumping to full level.
        const uint64_t elapsed = now > *rampStart ? now - *rampStart : 0;
        t = t * static_cast<float>(elapsed) / 2500.0f;
    }
    return t <= 0.1f ? 0.1f : std::min(1.0f, t);
}

namespace AudioEngine {

void OnCaptureAudio(void*, uint8_t* data, int length) {
    if (!data || length <= 0 || static_cast<uint32_t>(length) > g_captureSpec.size) return;
    if (!(g_engineFlags & ENGINE_CAPTURE_ACTIVE)) return;
    if (!g_captureStream) {
        std::array<int16_t, kAudioScratchBytes / sizeof(int16_t)> samples;
        const int count = std::min(length, kAudioScratchBytes) / 2;
        std::memcpy(samples.data(), data, static_cast<size_t>(count) * 2);
        TakeSamples(samples.data(), count);
        return;
    }
    if (SDL_AudioStreamPut(g_captureStream, data, length) < 0) return;
    for (;;) {
        const int want = (VOICE_BLOCK_SAMPLES - g_reblockFill) * 2;
        const int got = SDL_AudioStreamGet(g_captureStream, g_reblock.data() + g_reblockFill, want);
        if (got <= 0) break;
        g_reblockFill += got / 2;
        if (g_reblockFill == VOICE_BLOCK_SAMPLES) {
            QueueCapturedBlock(g_reblock.data());
            g_reblockFill = 0;
        }
    }
}

int CancelEcho(int16_t* block, int length) {
    if (!block || length != VOICE_BLOCK_BYTES) return kErrBadArgument;
    std::lock_guard<std::mutex> lock(g_echoLock);
    if (g_echoCanceller && g_echoCanceller->FrameSize() == VOICE_BLOCK_SAMPLES) {
        g_echoCanceller->Capture(block, block);
        if (g_echoPreprocessor) speex_preprocess_run(g_echoPreprocessor.get(), block);
    }
    return 0;
}

int ProcessCapture(int16_t* block, int length) {
    if (!block || length <= 0) return kErrBadArgument;
    // The canceller, the preprocessors and the encoder are built for whole blocks.
    if (length != VOICE_BLOCK_BYTES) return kErrBadArgument;
    if (!g_voiceTransport.ClockKnown()) return -1;
    const int f = length / 2;

    const bool freehand = g_freehandMode;
    bool setUp = g_lastSetupMode != (freehand ? 1 : 0);
    if (!setUp) {
        std::lock_guard<std::mutex> lock(g_echoLock);
        setUp = !g_echoCanceller;
    }
    if (!setUp) {
        std::lock_guard<std::mutex> lock(g_denoiserLock);
        setUp = !g_denoiser && !g_denoiserFailed;
    }
    if (setUp) SetUpChain(freehand);

    const float gain = std::clamp(g_captureDuck.load() * g_captureGain.load(), 0.0f, 1.0f);
    int denoised;
    {
        std::lock_guard<std::mutex> lock(g_denoiserLock);
        denoised = Denoise(g_denoiser.get(), block, f, g_denoiseScratch.data(), gain, true);
    }
    if (denoised < 0) ApplyGain(block, block, static_cast<size_t>(f), gain);
    if (g_agcPreprocessor) speex_preprocess_run(g_agcPreprocessor.get(), block);

    const uint64_t now = NowMs();
    const uint64_t timestamp = now + static_cast<uint64_t>(g_voiceTransport.ClockOffset());
    MixOtherSound(block, length, now);

    std::array<uint8_t, kMaxEncodedBytes> encoded;
    int bytes;
    {
        std::lock_guard<std::mutex> lock(g_encoderLock);
        bytes =
            g_voiceEncoder ? g_voiceEncoder->Encode(block, f, encoded.data(), kMaxEncodedBytes) : 0;
    }
    if (bytes < 0 || bytes > kMaxEncodedBytes) bytes = 0;
    // The relay and the transport drop datagrams shorter than kMinVoiceDatagram, which a
    // quiet frame can be: pad it (a padded Opus packet decodes to the same audio) so a
    // pause in speech does not become a hole in the stream.
    const int shortest = static_cast<int>(kMinVoiceDatagram - kVoiceHeaderSize);
    if (bytes > 0 && bytes < shortest &&
        opus_packet_pad(encoded.data(), bytes, shortest) == OPUS_OK)
        bytes = shortest;
    if (SendCallback send = g_sendCallback) {
        send(timestamp, static_cast<int32_t>(kKindVoice), bytes, encoded.data());
        g_counters.sentFrames++;
    }
    int peak = 0;
    g_captureRms = MeasureLevel(block, static_cast<size_t>(f), &peak);
    g_capturePeak = peak;
    return 0;
}

int SetLoopback(bool on) {
    // Called outside the lock: the source's start and stop wait for its own threads.
    const LoopbackHooks source = CurrentLoopbackHooks();
    if (on) return source.start && source.start() == 0 ? 0 : -1;
    if (source.stop) source.stop();
    ClearLoopbackBlocks();
    return 0;
}

void OnLoopbackEnded() {
    ClearLoopbackBlocks();
    ++g_loopbackEnds;
}

size_t OsSoundBlocksWaiting() {
    std::lock_guard<std::mutex> lock(g_loopbackLock);
    return g_osSoundBlocks.size();
}

uint64_t LoopbackEnds() {
    return g_loopbackEnds.load();
}

int OnDmoCaptureAudio(const int16_t* samples, int bytes) {
    if (!(g_engineFlags & ENGINE_CAPTURE_ACTIVE)) return 0;
    // Only the voice-capture thread calls this: the resampler keeps its position between
    // frames.
    static DmoFrameResampler resampler;
    static std::vector<int16_t> resampled;
    if (resampler.Convert(samples, bytes, &resampled) != 0) return -1;
    TakeSamples(resampled.data(), static_cast<int>(resampled.size()));
    return 0;
}

int OnLoopbackAudio(const uint8_t* data, int length) {
    if (length > VOICE_BLOCK_BYTES) return -1;
    if (!(g_engineFlags & ENGINE_CAPTURE_ACTIVE)) return kErrCaptureOff;
    if (length <= 0 || !data) return 0;
    std::lock_guard<std::mutex> lock(g_loopbackLock);
    while (length > 0) {
        const int take = std::min(length, VOICE_BLOCK_BYTES - g_osSoundStagingFill);
        std::memcpy(g_osSoundStaging.data() + g_osSoundStagingFill, data,
                    static_cast<size_t>(take));
        g_osSoundStagingFill += take;
        data += take;
        length -= take;
        if (g_osSoundStagingFill == VOICE_BLOCK_BYTES) {
            g_osSoundPresent = true;
            while (g_osSoundBlocks.size() >= kMaxOsSoundBlocks)
                g_osSoundBlocks.pop_front();
            g_osSoundBlocks.emplace_back();
            std::memcpy(g_osSoundBlocks.back().data(), g_osSoundStaging.data(), VOICE_BLOCK_BYTES);
            g_osSoundStagingFill = 0;
        }
    }
    return 0;
}

bool SendVoicePacket(uint64_t timestamp, int32_t kind, int32_t sender, int32_t recipient,
                     int32_t length, const uint8_t* payload) {
    if (!g_transportUp || length < 0 || length > static_cast<int32_t>(kMaxVoicePayload) ||
        g_transportSessionId < 1 || (length > 0 && !payload)) {
        return false;
    }
    VoiceSlot slot{};
    const uint64_t stamp = VoiceTimestamp(timestamp, g_voiceTransport.ClockOffset(), NowMs());
    if (!BuildVoiceDatagram(slot, stamp, kind, sender, recipient, payload,
                            static_cast<size_t>(length))) {
        return false;
    }
    g_voiceTransport.Enqueue(slot);
    return true;
}

void StepHalfDuplex() {
    if (!g_freehandMode) {
        g_captureDuck = 1.0f;
        g_playbackDuck = 1.0f;
        return;
    }
    auto fall = [](std::atomic<float>& f) {
        const float v = f;
        f = v > 0.185f ? v - 0.185f : 0.1f;
    };
    auto rise = [](std::atomic<float>& f) {
        const float v = f;
        if (v < 1.0f) f = std::min(1.0f, v + 0.25f);
    };
    if (g_playbackRms < g_captureRms) {
        fall(g_playbackDuck);
        rise(g_captureDuck);
    } else {
        fall(g_captureDuck);
        rise(g_playbackDuck);
    }
}

}  // namespace AudioEngine
}  // namespace voice
