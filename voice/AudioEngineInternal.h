#pragma once
// State the engine's own files share: devices, the speexdsp states with their lock,
// the denoiser, the encoder and the worker threads. Nothing outside voice/AudioEngine*
// includes this.
#include <SDL.h>
#include <speex/speex_preprocess.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "voice/AudioEngine.h"
#include "voice/Denoiser.h"
#include "voice/EchoCanceller.h"
#include "voice/OpusCodec.h"
#include "voice/WakeSignal.h"

namespace voice::engine {

struct PreprocessDeleter {
    void operator()(SpeexPreprocessState* state) const {
        if (state) speex_preprocess_state_destroy(state);
    }
};
using Preprocessor = std::unique_ptr<SpeexPreprocessState, PreprocessDeleter>;

// Guards the echo canceller and both preprocessors: the echo steps, the capture
// chain's set-up, the playback feed and capture on and off.
extern std::mutex g_echoLock;
extern std::unique_ptr<EchoCanceller> g_echoCanceller;
extern Preprocessor g_echoPreprocessor;
extern Preprocessor g_agcPreprocessor;

// Guards the denoiser: "voiceCapture" holds it while denoising, so a replacement from
// another thread never frees a state in use.
extern std::mutex g_denoiserLock;
extern std::unique_ptr<Denoiser> g_denoiser;
// A creation failed: do not try again (and do not rebuild the chain) until the next Init.
extern std::atomic<bool> g_denoiserFailed;
std::unique_ptr<Denoiser> NewDenoiser();

// Guards the encoder, set up from the main thread and used by "voiceCapture".
extern std::mutex g_encoderLock;
extern std::unique_ptr<OpusCodec> g_voiceEncoder;
// Bitrate, bandwidth and signal for the freehand or headset mode (under g_encoderLock).
void ConfigureEncoder(bool freehand);

extern std::atomic<uint32_t> g_captureDeviceId;
extern std::atomic<uint32_t> g_playbackDeviceId;
// Written while the device is paused or closed, read by its callback.
extern platform::AudioSpec g_captureSpec;
extern platform::AudioSpec g_playbackSpec;

extern SDL_sem* g_captureSemaphore;
extern std::atomic<bool> g_playbackThreadUp;
extern std::atomic<SendCallback> g_sendCallback;
extern std::atomic<ReceiveGate> g_receiveGate;
extern std::atomic<PlaybackSleep> g_playbackSleep;
// Ends "voicePlayBack"'s wait: received or relayed audio arrived, or the thread should stop.
extern WakeSignal& g_playbackWake;
void WakePlayback();
extern DmoPath g_dmoPath;
extern LoopbackHooks g_loopbackHooks;
// The source as last set, read under the device lock that its setter takes.
LoopbackHooks CurrentLoopbackHooks();

// Capture side: the re-blocking state, reset whenever the capture device opens.
void ResetCaptureConversion(const platform::AudioSpec& granted);
void FreeCaptureConversion();
// Other programs' sound: drop everything collected.
void ClearLoopbackBlocks();
// Resets the capture chain's remembered mode so the next block sets up again.
void ForgetCaptureSetup();

int VoiceCaptureThread(void*);
int VoicePlaybackThread(void*);

// Clears every jitter buffer and flushes the playback queue.
void DropReceivedAudio();

struct Counters {
    std::atomic<uint64_t> setups{0};
    std::atomic<uint64_t> capturedBlocks{0};
    std::atomic<uint64_t> sentFrames{0};
    std::atomic<uint64_t> mixedBlocks{0};
    std::atomic<int64_t> lastMixDelayMs{0};
    std::atomic<uint64_t> lastMixMs{0};
    std::atomic<uint64_t> lastMixQueued{0};
    std::atomic<uint64_t> playedBlocks{0};
    std::atomic<uint64_t> silentCallbacks{0};
    std::atomic<int64_t> mixDelaySumMs{0};
    std::atomic<uint64_t> mixQueuedSum{0};
    std::atomic<uint64_t> playbackCallbacks{0};
    std::atomic<uint64_t> shedBlocks{0};
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> underrunCallbacks{0};
    std::atomic<uint64_t> captureWaitTimeouts{0};
    std::atomic<uint64_t> captureTakenBlocks{0};
    std::atomic<uint64_t> heldInCaptureQueueMs{0};
    std::atomic<uint64_t> heldInJitterBuffersMs{0};
    std::atomic<uint64_t> heldInPlaybackQueueMs{0};
    // The playback callback's own view, reset when the device opens: a block was played
    // on this device, and the silent calls since the last one.
    std::atomic<bool> playedOnDevice{false};
    std::atomic<uint64_t> silentSincePlayed{0};
    // The last played block, as one pair.
    std::mutex playedLock;
    uint64_t lastPlayedCallback = 0;
    uint64_t lastPlayedTimestamp = 0;
};
extern Counters g_counters;

}  // namespace voice::engine
