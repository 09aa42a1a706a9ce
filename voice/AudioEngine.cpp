// The engine's skeleton: state, devices, device lists and choice, initialisation, stop
// and reopen, capture and playback on and off, meters, gains and the transport wrappers.
#include "voice/AudioEngine.h"

#include <strings.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "voice/AudioEngineInternal.h"
#include "voice/JitterBuffer.h"
#include "voice/VoiceControl.h"
#include "voice/VoiceUdpTransport.h"

namespace voice {

std::atomic<bool> g_engineRunning{false};
// Bit flags such as ENGINE_CAPTURE_ACTIVE and ENGINE_PER_SPEAKER; device callbacks and worker
// threads read them without the device lock, hence atomic.
std::atomic<int> g_engineFlags{0};
// Set by StartThreads to make "voiceCapture" and "voicePlayBack" leave their loops; cleared only
// just before new threads are created.
std::atomic<bool> g_stopThreads{false};
std::atomic<bool> g_freehandMode{false};
// Cleared when the DMO path fails to open or start; after that OpenCaptureDevice and
// SetCaptureActive take the ordinary device path.
std::atomic<bool> g_dmoAllowed{true};
// Factors in 0..1 set by SetParameter; ResetMetersAndGains puts this and the next two back to 1.
std::atomic<float> g_captureGain{1.0f};
std::atomic<float> g_playbackGain{1.0f};
std::atomic<float> g_osMixGain{1.0f};
// Half-duplex factors moved by StepHalfDuplex; reset to 1 when the capture thread starts or ends,
// when playback is switched off and when the engine stops.
std::atomic<float> g_captureDuck{1.0f};
std::atomic<float> g_playbackDuck{1.0f};
// Meters written by the capture and playback chains; GetLevel reports them only while the engine
// runs.
std::atomic<int> g_captureRms{0};
std::atomic<int> g_capturePeak{0};
std::atomic<int> g_playbackRms{0};
std::atomic<int> g_playbackPeak{0};
std::atomic<uint32_t> g_clientVersion{0};
std::atomic<uint32_t> g_osVersion{0};
std::atomic<bool> g_transportUp{false};
std::atomic<bool> g_keepAliveRequested{false};
// SendVoicePacket refuses to send while this is below 1; DisconnectTransport zeroes it.
std::atomic<int32_t> g_transportSessionId{0};
std::atomic<int32_t> g_transportChannel{0};

namespace engine {

// The echo canceller and both preprocessors are rebuilt under this lock, and CancelEcho runs the
// canceller under it.
std::mutex g_echoLock;
std::unique_ptr<EchoCanceller> g_echoCanceller;
Preprocessor g_echoPreprocessor;
Preprocessor g_agcPreprocessor;
std::mutex g_denoiserLock;
std::unique_ptr<Denoiser> g_denoiser;
// True when the last attempt to build a denoiser returned null, so ProcessCapture does not try
// again on every block.
std::atomic<bool> g_denoiserFailed{false};
std::mutex g_encoderLock;
std::unique_ptr<OpusCodec> g_voiceEncoder;
std::atomic<uint32_t> g_captureDeviceId{0};
std::atomic<uint32_t> g_playbackDeviceId{0};
platform::AudioSpec g_captureSpec;
platform::AudioSpec g_playbackSpec;
// Created during static initialisation; each captured block posts it, and StartThreads posts it to
// cut the capture thread's wait short.
SDL_sem* g_captureSemaphore = SDL_CreateSemaphore(0);  // lives as long as the process
std::atomic<bool> g_playbackThreadUp{false};
// Atomic function pointers, so a setter on another thread can swap one while the capture thread
// reads it once per block.
std::atomic<SendCallback> g_sendCallback{nullptr};
std::atomic<ReceiveGate> g_receiveGate{nullptr};
std::atomic<PlaybackSleep> g_playbackSleep{nullptr};
// Lives as long as the process: the transport's I/O thread may still signal it at exit.
WakeSignal& g_playbackWake = *new WakeSignal;
DmoPath g_dmoPath;
LoopbackHooks g_loopbackHooks;
Counters g_counters;

// Installed as the transport's receive hook and called by StartThreads to wake the playback
// thread.
void WakePlayback() {
    g_playbackWake.Signal();
}

std::unique_ptr<Denoiser> NewDenoiser() {
    // The kind is read at each call, so a change takes effect at the next chain set-up or Init.
    return CreateDenoiser(g_denoiserKind.load());
}

void ConfigureEncoder(bool freehand) {
    // Callers hold g_encoderLock; before Init creates the encoder there is nothing to configure.
    if (!g_voiceEncoder) return;
    // Automatic bitrate; wideband for a loudspeaker, super-wideband for a headset.
    g_voiceEncoder->SetBitrate(-1000, freehand ? 1103 : 1104);
    g_voiceEncoder->SetMusic(!freehand);
}

void DropReceivedAudio() {
    g_jitterBuffers.Clear();
    g_playbackQueue.Flush();
}

}  // namespace engine

using namespace engine;

namespace {

// One block in milliseconds: the wait between pausing and closing a device, and the size of the
// exact playback request (48000 * 60 / 1000 = 2880 samples).
constexpr int kBlockMs = 60;

// Guards devices, selection, threads and lists against the two threads that drive the
// engine (the main thread and the one that dispatches voice control messages). Never
// taken by a device callback or a worker thread.
std::recursive_mutex g_deviceLock;
// Serialises ConnectTransport and DisconnectTransport only.
std::mutex g_transportLock;
SDL_Thread* g_voicePlaybackThread = nullptr;
SDL_Thread* g_voiceCaptureThread = nullptr;
std::string g_selectedCaptureName;
std::string g_selectedPlaybackName;

// Device names plus the number of reads served from them since the last rebuild.
struct NameCache {
    std::vector<std::string> names;
    int calls = 0;
};
NameCache g_captureNameCache;
NameCache g_playbackNameCache;

// Case-insensitive prefix test: "stereo mix" matches, "My Stereo" does not.
bool IsStereoName(const std::string& name) {
    return name.size() >= 6 && strncasecmp(name.c_str(), "Stereo", 6) == 0;
}

bool IsDefaultName(const char* name) {
    // Case-sensitive prefix test on a non-null name, so "Default Input", "Default Output" and any
    // real device whose name starts with "Default" all count as the default.
    return std::strncmp(name, "Default", 7) == 0;
}

struct Listed {
    int index;
    std::string name;
};

// The devices of a kind as the back end lists them, without nameless entries and,
// for capture, without "Stereo…" devices (they record what we play).
std::vector<Listed> Enumerate(bool capture, int* count) {
    platform::AudioDevices& devices = platform::Audio();
    const int n = devices.Count(capture);
    *count = n;
    std::vector<Listed> listed;
    for (int i = 0; i < n; ++i) {
        std::optional<std::string> name = devices.Name(i, capture);
        if (!name) continue;
        if (capture && IsStereoName(*name)) continue;
        listed.push_back({i, std::move(*name)});
    }
    return listed;
}

// Rebuilds a cache; initialisation also selects the requested name and logs the list.
void RebuildCache(bool capture, bool initialising, const char* requested) {
    int count = 0;
    const std::vector<Listed> listed = Enumerate(capture, &count);
    NameCache& cache = capture ? g_captureNameCache : g_playbackNameCache;
    cache.names.clear();
    // The default entry appears only when the back end reports more than one device; with one
    // device the list holds just its name, if it has one.
    if (count > 1) cache.names.push_back(capture ? "Default Input" : "Default Output");
    for (const Listed& device : listed) {
        cache.names.push_back(device.name);
        if (!initialising) continue;
        // A requested name that matches no listed device leaves the selection empty, which means
        // the default device.
        const bool selected = requested && device.name == requested;
        if (selected) (capture ? g_selectedCaptureName : g_selectedPlaybackName) = device.name;
        if (capture) {
            SDL_Log(selected ? "* Capture  device #%d: '%s'\n" : "  Capture  device #%d: '%s'\n",
                    device.index, device.name.c_str());
        } else {
            SDL_Log(selected ? "* Playback device #%d: '%s'\n" : "  Playback device #%d: '%s'\n",
                    device.index, device.name.c_str());
        }
    }
}

// A filled cache is served for 100 calls after a rebuild; the 101st rebuilds it and restarts the
// count, and an empty cache is rebuilt on every call.
std::vector<std::string> ListDevices(bool capture) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    NameCache& cache = capture ? g_captureNameCache : g_playbackNameCache;
    if (!cache.names.empty()) {
        if (++cache.calls <= 100) return cache.names;
    }
    cache.calls = 0;
    RebuildCache(capture, false, nullptr);
    return cache.names;
}

void CloseDevice(std::atomic<uint32_t>& device, uint32_t waitMs) {
    // exchange zeroes the id before the device is touched, so CaptureDeviceOpen and
    // PlaybackDeviceOpen report closed at once and a second close does nothing.
    const uint32_t id = device.exchange(0);
    if (id == 0) return;
    platform::Audio().Pause(id, true);
    // Pause, then wait, so a callback already in flight can finish before the device is closed.
    SDL_Delay(waitMs);
    platform::Audio().Close(id);
}

void CloseCapture(uint32_t waitMs) {
    CloseDevice(g_captureDeviceId, waitMs);
    // Spec and conversion are cleared only after the close, once the capture callback can no
    // longer be using the stream.
    g_captureSpec = {};
    FreeCaptureConversion();
}

void ClosePlayback(uint32_t waitMs) {
    CloseDevice(g_playbackDeviceId, waitMs);
    g_playbackSpec = {};
}

// The rate and buffer size to request, plus the allowed-change flags passed to Open.
struct Attempt {
    int frequency;
    uint16_t samples;
    int allowed;
};

// Always asks for mono signed 16-bit little-endian; an empty selection passes a null name, which
// opens the back end's default device.
uint32_t OpenDevice(bool capture, const Attempt& attempt, platform::AudioSpec* granted) {
    const std::string& selected = capture ? g_selectedCaptureName : g_selectedPlaybackName;
    platform::AudioSpec desired;
    desired.frequency = attempt.frequency;
    desired.format = platform::kAudioS16LSB;
    desired.channels = 1;
    desired.samples = attempt.samples;
    return platform::Audio().Open(
        selected.empty() ? nullptr : selected.c_str(), capture, desired, granted, attempt.allowed,
        capture ? AudioEngine::OnCaptureAudio : AudioEngine::OnPlaybackAudio, nullptr);
}

// "Default…" clears the selection and an empty name fails; any other name must match a device in a
// fresh enumeration, not in the cache.
int SelectDevice(bool capture, const char* name) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    if (!name) return -1;
    if (IsDefaultName(name)) {
        (capture ? g_selectedCaptureName : g_selectedPlaybackName).clear();
        return 0;
    }
    if (!*name) return -1;
    int count = 0;
    for (const Listed& device : Enumerate(capture, &count)) {
        if (device.name != name) continue;
        (capture ? g_selectedCaptureName : g_selectedPlaybackName) = device.name;
        SDL_Log(capture ? "*SELECTED Capture device #%d: '%s'\n"
                        : "*SELECTED Playback device #%d: '%s'\n",
                device.index, device.name.c_str());
        return 0;
    }
    return -1;
}

void ResetMetersAndGains() {
    g_captureRms = 0;
    g_capturePeak = 0;
    g_playbackRms = 0;
    g_playbackPeak = 0;
    g_captureGain = 1.0f;
    g_playbackGain = 1.0f;
    g_osMixGain = 1.0f;
    g_captureDuck = 1.0f;
    g_playbackDuck = 1.0f;
}

void DropEchoStates() {
    // The preprocessor's link to the canceller is cleared before either is freed, so it never
    // points at a freed canceller.
    std::lock_guard<std::mutex> lock(g_echoLock);
    if (g_echoPreprocessor) {
        speex_preprocess_ctl(g_echoPreprocessor.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, nullptr);
    }
    g_echoPreprocessor.reset();
    g_echoCanceller.reset();
}

}  // namespace

// Packs the kernel release numbers: "5.15.0" gives 5 | 15 << 8 | 0 << 16 = 0x0F05. Unparsed fields
// stay 0, and the fields are masked to 8, 8 and 15 bits.
uint32_t PlatformVersionWord() {
    utsname name{};
    if (uname(&name) != 0) return 0;
    unsigned major = 0, minor = 0, build = 0;
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
    return (major & 0xFFu) | ((minor & 0xFFu) << 8) | ((build & 0x7FFFu) << 16);
}

bool IsRunningUnderWine() {
    // Always false here, so only g_dmoAllowed keeps OpenCaptureDevice off the DMO path.
    return false;
}

// Converts in place and returns the new length: -1 for bad arguments or too little capacity, -2
// when SDL cannot build or run the conversion, and length unchanged when no conversion is needed
// (0 from SDL_BuildAudioCVT).
int ConvertAudio(uint16_t fromFormat, int fromRate, int fromChannels, uint16_t toFormat, int toRate,
                 int toChannels, uint8_t* buffer, int length, int capacity) {
    if (!buffer || length < 0 || capacity < length) return -1;
    SDL_AudioCVT cvt;
    const int built = SDL_BuildAudioCVT(&cvt, fromFormat, static_cast<Uint8>(fromChannels),
                                        fromRate, toFormat, static_cast<Uint8>(toChannels), toRate);
    if (built < 0) return -2;
    if (built == 0) return length;
    // len_mult is SDL's growth factor; the 64-bit product cannot overflow. Example: length 1000,
    // len_mult 2 and capacity 1500 return -1.
    if (static_cast<int64_t>(length) * cvt.len_mult > capacity) return -1;
    cvt.buf = buffer;
    cvt.len = length;
    if (SDL_ConvertAudio(&cvt) < 0 || cvt.len_cvt > capacity || cvt.len_cvt < 0) return -2;
    return cvt.len_cvt;
}

namespace AudioEngine {

int Init(void*, const char* playbackName, const char* captureName) {
    // The first argument is ignored, and threads are never kept.
    return Init(playbackName, captureName, false);
}

int Init(const char* playbackName, const char* captureName, bool keepThreads) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    // Copies: the names may be the current selection, which is emptied below.
    const std::string playback = playbackName ? playbackName : "";
    const std::string capture = captureName ? captureName : "";
    // Only a running engine can keep its threads; a request on a stopped engine does a full start.
    keepThreads = keepThreads && g_engineRunning;
    if (g_engineRunning) Stop(keepThreads);
    {
        std::lock_guard<std::mutex> encoderLock(g_encoderLock);
        // Created once and kept across Stop, so only its configuration changes later.
        if (!g_voiceEncoder) g_voiceEncoder = std::make_unique<OpusCodec>(48000, 1);
    }
    g_clientVersion = VoiceClient::PackVersion(kClientVersionText);
    g_osVersion = PlatformVersionWord();
    // Emptied here; RebuildCache sets each name again only if a listed device matches the request.
    g_selectedCaptureName.clear();
    g_selectedPlaybackName.clear();

    if (!keepThreads && OpenPlaybackDevice() == 0) {
        SDL_Delay(1);
        ClosePlayback(5);
    }
    RebuildCache(false, true, playbackName ? playback.c_str() : nullptr);
    RebuildCache(true, true, captureName ? capture.c_str() : nullptr);
    // Restarts the read counts, so ListDevices serves the fresh caches for its next 100 calls.
    g_playbackNameCache.calls = 0;
    g_captureNameCache.calls = 0;
    // Marked running before the devices open, so Stop and Reopen still act after a failed playback
    // open, which returns -1.
    g_engineRunning = true;

    int result = OpenPlaybackDevice();
    if (result == 0) {
        // With keepThreads the old threads go on. The denoiser is renewed in both cases, and
        // capture is opened only after playback succeeds; a capture failure does not change the
        // result.
        if (!keepThreads) result = StartThreads(true);
        {
            std::lock_guard<std::mutex> denoiserLock(g_denoiserLock);
            g_denoiser = NewDenoiser();
            g_denoiserFailed = g_denoiser == nullptr;
        }
        OpenCaptureDevice();
    }
    return result;
}

int Stop(bool keepThreads) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    if (!g_engineRunning) return 0;
    // Dropping the flag first makes the capture callbacks ignore input while the devices close.
    // With keepThreads the flag, the DMO path, the threads and the denoiser all stay.
    if (!keepThreads) g_engineFlags &= ~ENGINE_CAPTURE_ACTIVE;
    ClosePlayback(kBlockMs);
    CloseCapture(kBlockMs);
    if (!keepThreads) {
        if (g_dmoAllowed && g_dmoPath.stop) g_dmoPath.stop();
        StartThreads(false);
    }
    ResetMetersAndGains();
    g_jitterBuffers.Clear();
    g_captureQueue.Flush();
    g_playbackQueue.Flush();
    if (!keepThreads) {
        std::lock_guard<std::mutex> denoiserLock(g_denoiserLock);
        g_denoiser.reset();
    }
    g_engineRunning = false;
    return 0;
}

int Reopen() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    if (!g_engineRunning) return kErrNoDevice;
    // Copies, because Init clears the selection before rebuilding it from these names; the threads
    // are kept.
    const std::string playback = g_selectedPlaybackName;
    const std::string capture = g_selectedCaptureName;
    return Init(playback.c_str(), capture.c_str(), true);
}

int StartThreads(bool start) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    // Both threads are always stopped first; the posts let each one see the flag without waiting
    // out its time-out.
    g_stopThreads = true;
    SDL_SemPost(g_captureSemaphore);  // "voiceCapture" need not wait out its time-out
    WakePlayback();                   // nor "voicePlayBack"
    if (g_voicePlaybackThread) SDL_WaitThread(g_voicePlaybackThread, nullptr);
    g_voicePlaybackThread = nullptr;
    g_playbackThreadUp = false;
    if (g_voiceCaptureThread) SDL_WaitThread(g_voiceCaptureThread, nullptr);
    g_voiceCaptureThread = nullptr;
    if (!start) return 0;
    g_stopThreads = false;
    g_playbackThreadUp = true;
    g_voicePlaybackThread = SDL_CreateThread(VoicePlaybackThread, "voicePlayBack", nullptr);
    if (!g_voicePlaybackThread) g_playbackThreadUp = false;
    g_voiceCaptureThread = SDL_CreateThread(VoiceCaptureThread, "voiceCapture", nullptr);
    if (!g_voicePlaybackThread || !g_voiceCaptureThread) {
        // If either thread failed to start, both are stopped again (the lock is recursive) and -1
        // is returned.
        StartThreads(false);
        return -1;
    }
    return 0;
}

int OpenCaptureDevice() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    {
        std::lock_guard<std::mutex> encoderLock(g_encoderLock);
        // The encoder is set for the current mode even if the open below fails.
        ConfigureEncoder(g_freehandMode);
    }
    CloseCapture(5);
    // The DMO path comes first and, on success, returns without opening an SDL device. On failure
    // it is stopped and disabled, and its queued blocks are dropped before the SDL attempts.
    if (g_dmoAllowed && !IsRunningUnderWine()) {
        if (g_dmoPath.open && g_dmoPath.open() == 0) return 0;
        if (g_dmoPath.stop) g_dmoPath.stop();
        g_dmoAllowed = false;
        g_captureQueue.Flush();
    }
    // Tried in order: 48 kHz with 2880-sample buffers allowing only a channel change, 24 kHz with
    // 1440 exactly, then 24 kHz allowing rate, format and channel changes. ResetCaptureConversion
    // converts whatever is granted to 48 kHz mono.
    static constexpr Attempt kAttempts[] = {
        {48000, 2880, platform::kAllowChannelsChange},
        {24000, 1440, 0},
        {24000, 1440,
         platform::kAllowFrequencyChange | platform::kAllowFormatChange |
             platform::kAllowChannelsChange},
    };
    platform::AudioSpec granted;
    uint32_t id = 0;
    for (const Attempt& attempt : kAttempts) {
        id = OpenDevice(true, attempt, &granted);
        if (id) break;
    }
    if (!id) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "Couldn't open an audio device for capture: %s!\n",
                     platform::Audio().Error().c_str());
        return -1;
    }
    // Spec and conversion are in place before the id is stored.
    g_captureSpec = granted;
    ResetCaptureConversion(granted);
    g_captureDeviceId = id;
    // A reopen while capture is on (a device refresh) goes on capturing.
    if (g_engineFlags & ENGINE_CAPTURE_ACTIVE) platform::Audio().Pause(id, false);
    return 0;
}

int OpenPlaybackDevice() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    ClosePlayback(5);
    // A playback reopen drops audio already queued or held in the jitter buffers.
    g_playbackQueue.Flush();
    g_jitterBuffers.Clear();
    static constexpr Attempt kAttempts[] = {
        {48000, 2880, platform::kAllowChannelsChange},
        {24000, 1440, 0},
    };
    platform::AudioSpec granted;
    uint32_t id = 0;
    const Attempt* used = nullptr;
    for (const Attempt& attempt : kAttempts) {
        id = OpenDevice(false, attempt, &granted);
        if (id) {
            used = &attempt;
            break;
        }
    }
    if (!id) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "Couldn't open an audio device for playback(1): %s!\n",
                     platform::Audio().Error().c_str());
        return -1;
    }
    // A granted buffer size other than the one asked for causes a reopen at the same rate with a
    // one-block buffer and no changes allowed, e.g. 48000 * 60 / 1000 = 2880; `used` is set
    // whenever id is nonzero.
    if (granted.samples != used->samples) {
        platform::Audio().Close(id);
        const Attempt exact{used->frequency,
                            static_cast<uint16_t>(used->frequency * kBlockMs / 1000), 0};
        id = OpenDevice(false, exact, &granted);
        if (!id) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Couldn't open an audio device for playback(2): %s!\n",
                         platform::Audio().Error().c_str());
            return -1;
        }
    }
    g_playbackSpec = granted;
    g_playbackDeviceId = id;
    // Playback statistics restart for the new device.
    g_counters.playbackCallbacks = 0;
    g_counters.playedOnDevice = false;
    g_counters.silentSincePlayed = 0;
    {
        std::lock_guard<std::mutex> lock(g_counters.playedLock);
        g_counters.lastPlayedCallback = 0;
        g_counters.lastPlayedTimestamp = 0;
    }
    platform::Audio().Pause(id, false);
    // The DMO path is told after every successful playback open.
    if (g_dmoPath.devicesChanged) g_dmoPath.devicesChanged();
    return 0;
}

std::vector<std::string> ListCaptureDevices() {
    return ListDevices(true);
}

std::vector<std::string> ListPlaybackDevices() {
    return ListDevices(false);
}

int SelectCaptureDevice(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    // Capture is switched off around the change and back on if it was on; the device is reopened
    // only for a successful selection on a running engine.
    const bool wasActive = g_engineFlags & ENGINE_CAPTURE_ACTIVE;
    SetCaptureActive(false);
    const int result = SelectDevice(true, name);
    if (result == 0 && g_engineRunning) OpenCaptureDevice();
    if (wasActive) SetCaptureActive(true);
    return result;
}

int SelectPlaybackDevice(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    const int result = SelectDevice(false, name);
    if (result == 0 && g_engineRunning) OpenPlaybackDevice();
    return result;
}

std::string SelectedCaptureDevice() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    return g_selectedCaptureName;
}

std::string SelectedPlaybackDevice() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    return g_selectedPlaybackName;
}

int SetCaptureActive(bool on) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    if (on) {
        if (!g_engineRunning) return kErrNotRunning;
        // Without playback nothing runs the capture chain: blocks would only pile up.
        if (!g_playbackDeviceId || !g_playbackThreadUp) return kErrNotRunning;
        {
            std::lock_guard<std::mutex> echoLock(g_echoLock);
            // Clears the canceller's far-end history before capture starts.
            EchoCanceller::ResetPlayback(g_echoCanceller.get());
        }
        if (g_dmoAllowed) {
            // OpenCaptureDevice can return 0 after falling back to an SDL device with g_dmoAllowed
            // cleared; the inner check sends that case on to the SDL path below.
            if ((g_dmoPath.running && g_dmoPath.running()) || OpenCaptureDevice() == 0) {
                if (g_dmoAllowed) {
                    if (g_dmoPath.start) g_dmoPath.start();
                    g_engineFlags |= ENGINE_CAPTURE_ACTIVE;
                    return 0;
                }
            }
            if (g_dmoPath.stop) g_dmoPath.stop();
            g_dmoAllowed = false;
        }
        const uint32_t open = g_captureDeviceId;
        // An already open device is reused; only a missing one is opened.
        if (!open && OpenCaptureDevice() != 0) {
            g_engineFlags &= ~ENGINE_CAPTURE_ACTIVE;
            return kErrNoDevice;
        }
        // Only a paused device starts afresh: while one runs, its callback owns the
        // conversion state (capture switched on twice).
        const uint32_t id = g_captureDeviceId;
        if (platform::Audio().Status(id) != platform::AudioStatus::Playing) {
            ResetCaptureConversion(g_captureSpec);
        }
        g_engineFlags |= ENGINE_CAPTURE_ACTIVE;
        platform::Audio().Pause(id, false);
        return 0;
    }
    g_engineFlags &= ~ENGINE_CAPTURE_ACTIVE;
    // Off: the DMO path is paused if it has a pause hook; otherwise the device is paused, given
    // one block to settle, and its queued and captured blocks are dropped.
    if (g_dmoAllowed && g_dmoPath.pause) {
        g_dmoPath.pause();
    } else if (const uint32_t id = g_captureDeviceId) {
        platform::Audio().Pause(id, true);
        SDL_Delay(kBlockMs);
        platform::Audio().ClearQueued(id);
        g_captureQueue.Flush();
    }
    // The echo states are dropped in both cases; ProcessCapture rebuilds the chain when it finds
    // no canceller.
    DropEchoStates();
    return 0;
}

int SetPlaybackActive(bool on) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    const uint32_t id = g_playbackDeviceId;
    if (!id) return kErrNoDevice;
    if (on) {
        // Resumes only a device that is not playing, clearing its queue first; switching off does
        // not pause the device, it only resets ducking and the playback meters.
        if (platform::Audio().Status(id) != platform::AudioStatus::Playing) {
            platform::Audio().ClearQueued(id);
            platform::Audio().Pause(id, false);
        }
    } else {
        g_captureDuck = 1.0f;
        g_playbackDuck = 1.0f;
        g_playbackRms = 0;
        g_playbackPeak = 0;
    }
    return 0;
}

// Returns the RMS and passes the peak out; both are 0 when the engine is stopped or `which` is
// unknown.
int GetLevel(int which, int* peak) {
    if (!g_engineRunning) {
        if (peak) *peak = 0;
        return 0;
    }
    if (which == kAudioCapture) {
        if (peak) *peak = g_capturePeak;
        return g_captureRms;
    }
    if (which == kAudioPlayback) {
        if (peak) *peak = g_playbackPeak;
        return g_playbackRms;
    }
    return 0;
}

int SetParameter(int which, int, int attenuation) {
    if (which != kAudioCapture && which != kAudioPlayback) return 0;
    // The middle argument is unused. Examples: 0 gives 1 - 1/100 = 0.99, above 0.98, so 1; 50
    // gives 0.49; -30 gives 1 - 29/100 = 0.71; 250 is limited to 100 and gives -0.01, clamped to
    // 0.
    const int c = std::abs(attenuation) <= 100 ? attenuation : 100;
    float gain = 1.0f - static_cast<float>(std::abs(c + 1)) / 100.0f;
    if (gain > 0.98f) gain = 1.0f;
    // The gains are factors of 0..1 wherever they are applied.
    gain = std::clamp(gain, 0.0f, 1.0f);
    (which == kAudioCapture ? g_captureGain : g_playbackGain) = gain;
    return 0;
}

int SetStreamMode(uint32_t code) {
    if (code & 0xBF) {
        g_engineFlags |= ENGINE_PER_SPEAKER;
    } else {
        g_engineFlags &= ~ENGINE_PER_SPEAKER;
    }
    // Returns the whole flag word after the change, capture flag included.
    return g_engineFlags;
}

int SetSendCallback(SendCallback callback) {
    g_sendCallback = callback;
    return 0;
}

void SetReceiveGate(ReceiveGate gate) {
    g_receiveGate = gate;
}

void SetPlaybackSleep(PlaybackSleep sleep) {
    g_playbackSleep = sleep;
}

void SetDmoPath(const DmoPath& path) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    g_dmoPath = path;
}

void SetLoopbackHooks(const LoopbackHooks& source) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    g_loopbackHooks = source;
}

int SetTransportIds(int32_t sessionId, int32_t channel) {
    g_transportSessionId = sessionId;
    g_transportChannel = channel;
    // New ids also ask for a keep-alive.
    g_keepAliveRequested = true;
    return 0;
}

bool ConnectTransport(const char* host, uint16_t port) {
    std::lock_guard<std::mutex> lock(g_transportLock);
    // When the transport is already up, only a keep-alive is requested. Otherwise the flag is
    // raised before Start, and an exception from Start puts it back down and reports failure.
    if (g_transportUp) {
        g_keepAliveRequested = true;
        return true;
    }
    g_transportUp = true;
    g_keepAliveRequested = false;
    g_voiceTransport.SetReceiveHook(&WakePlayback);
    try {
        g_voiceTransport.Start(host ? host : "", port);
    } catch (const std::exception&) {
        g_transportUp = false;
        return false;
    }
    g_keepAliveRequested = true;
    return true;
}

bool DisconnectTransport() {
    std::lock_guard<std::mutex> lock(g_transportLock);
    // The session id is cleared before the transport stops, so SendVoicePacket already refuses new
    // datagrams.
    g_transportSessionId = 0;
    g_transportChannel = 0;
    g_keepAliveRequested = false;
    g_voiceTransport.Stop();
    g_transportUp = false;
    return true;
}

platform::AudioSpec CaptureSpec() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    return g_captureSpec;
}

platform::AudioSpec PlaybackSpec() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    return g_playbackSpec;
}

// Lock-free: reads the atomic id.
bool CaptureDeviceOpen() {
    return g_captureDeviceId != 0;
}

bool PlaybackDeviceOpen() {
    return g_playbackDeviceId != 0;
}

bool ThreadsRunning() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    return g_voicePlaybackThread && g_voiceCaptureThread;
}

Stats GetStats() {
    // The counters are copied one at a time without a common lock, so fields may come from
    // slightly different moments; only the last-played pair is read together under its own lock.
    Stats s;
    s.setups = g_counters.setups;
    s.capturedBlocks = g_counters.capturedBlocks;
    s.sentFrames = g_counters.sentFrames;
    s.mixedBlocks = g_counters.mixedBlocks;
    s.lastMixDelayMs = g_counters.lastMixDelayMs;
    s.lastMixMs = g_counters.lastMixMs;
    s.lastMixQueued = g_counters.lastMixQueued;
    s.playedBlocks = g_counters.playedBlocks;
    s.silentCallbacks = g_counters.silentCallbacks;
    s.mixDelaySumMs = g_counters.mixDelaySumMs;
    s.mixQueuedSum = g_counters.mixQueuedSum;
    s.playbackCallbacks = g_counters.playbackCallbacks;
    s.underruns = g_counters.underruns;
    s.shedBlocks = g_counters.shedBlocks;
    s.underrunCallbacks = g_counters.underrunCallbacks;
    s.captureWaitTimeouts = g_counters.captureWaitTimeouts;
    s.captureTakenBlocks = g_counters.captureTakenBlocks;
    s.heldInCaptureQueueMs = g_counters.heldInCaptureQueueMs;
    s.heldInJitterBuffersMs = g_counters.heldInJitterBuffersMs;
    s.heldInPlaybackQueueMs = g_counters.heldInPlaybackQueueMs;
    {
        std::lock_guard<std::mutex> lock(g_counters.playedLock);
        s.lastPlayedCallback = g_counters.lastPlayedCallback;
        s.lastPlayedTimestamp = g_counters.lastPlayedTimestamp;
    }
    return s;
}

}  // namespace AudioEngine

LoopbackHooks engine::CurrentLoopbackHooks() {
    // Taken under the device lock, so the copy is never made halfway through a SetLoopbackHooks
    // assignment.
    std::lock_guard<std::recursive_mutex> lock(g_deviceLock);
    return g_loopbackHooks;
}

}  // namespace voice
