#pragma once
// The process-wide audio engine: the capture and playback devices, the "voiceCapture"
// and "voicePlayBack" threads, echo cancelling, denoising, gain control, Opus, the
// jitter buffers and mixing, and the engine's side of the voice datagram transport.
// There is exactly one; it is a set of free functions over process-wide state.
//
// Audio everywhere inside: 48000 Hz, signed 16-bit little-endian, mono, in 60 ms blocks.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/AudioDevice.h"

namespace voice {

inline constexpr int VOICE_BLOCK_SAMPLES = 2880;
inline constexpr int VOICE_BLOCK_BYTES = 5760;
// Scratch buffers that hold converted device data.
inline constexpr int kAudioScratchBytes = 46080;

inline constexpr int ENGINE_CAPTURE_ACTIVE = 0x02;
inline constexpr int ENGINE_PER_SPEAKER = 0x10;

// GetLevel / SetParameter selectors.
inline constexpr int kAudioCapture = 256;
inline constexpr int kAudioPlayback = 512;

// Results besides 0 and -1.
inline constexpr int kErrBadArgument = -2;
inline constexpr int kErrNotRunning = -4;
inline constexpr int kErrCaptureOff = -99;
inline constexpr int kErrNoDevice = -104;
inline constexpr int kErrBadLength = -105;

inline constexpr const char* kClientVersionText = "5.0.0.26";

// Engine state shared between threads (the panels and the voice client write the
// gains and the freehand flag directly).
extern std::atomic<bool> g_engineRunning;
extern std::atomic<int> g_engineFlags;
extern std::atomic<bool> g_stopThreads;
extern std::atomic<bool> g_freehandMode;
// The capture may use the platform's voice-capture path; cleared for good once it fails.
extern std::atomic<bool> g_dmoAllowed;
extern std::atomic<float> g_captureGain;
extern std::atomic<float> g_playbackGain;
extern std::atomic<float> g_osMixGain;
extern std::atomic<float> g_captureDuck;
extern std::atomic<float> g_playbackDuck;
extern std::atomic<int> g_captureRms;
extern std::atomic<int> g_capturePeak;
extern std::atomic<int> g_playbackRms;
extern std::atomic<int> g_playbackPeak;
extern std::atomic<uint32_t> g_clientVersion;
extern std::atomic<uint32_t> g_osVersion;
extern std::atomic<bool> g_transportUp;
extern std::atomic<bool> g_keepAliveRequested;
extern std::atomic<int32_t> g_transportSessionId;
extern std::atomic<int32_t> g_transportChannel;

// Receives every encoded frame: server-time timestamp, kind, length, bytes.
using SendCallback = void (*)(uint64_t timestamp, int32_t kind, int32_t length,
                              const uint8_t* data);

// Asked for every received datagram that is addressed to us from a session id in
// 1..100001: whether the voice client takes it (joined, at least two users, a sender
// its user table holds). When it does, it marks voice as being received at `now`.
// Without a gate every such sender is taken.
using ReceiveGate = bool (*)(int32_t sender, uint64_t now);

// How "voicePlayBack" waits between its looks for received audio: at most `ms`, ending early
// once `woken` is up (a datagram came in, relayed audio was pushed, or the thread is asked to
// stop). A timed wait on the engine's wake-up signal, unless a test drives the thread on a
// test clock: its wait moves that clock on and returns once `woken` is up.
using PlaybackSleep = void (*)(uint32_t ms, const std::atomic<bool>& woken);

// The platform's voice-capture path, when one exists. Absent members mean no path.
struct DmoPath {
    int (*open)() = nullptr;             // start the capture thread; 0 when it runs
    void (*stop)() = nullptr;            // stop the capture thread
    void (*start)() = nullptr;           // capture on (signal its start event)
    void (*pause)() = nullptr;           // capture off (signal its pause event)
    bool (*running)() = nullptr;         // the thread runs
    void (*devicesChanged)() = nullptr;  // the playback device was (re)opened
};

// The engine's switch for other programs' sound (the capture itself is platform::LoopbackSource,
// wired in by core/AudioLoopback): starts or stops delivering blocks to
// AudioEngine::OnLoopbackAudio; start answers 0 when it runs.
struct LoopbackHooks {
    int (*start)() = nullptr;
    void (*stop)() = nullptr;
};

namespace AudioEngine {

// (Re)initialises: encoder, device lists, playback device, worker threads, denoiser,
// capture device. 0, or -1 when no playback device opens or a thread cannot start.
int Init(const char* playbackName, const char* captureName, bool keepThreads);
// The voice client's form; the window is not needed on this platform.
int Init(void* mainWindow, const char* playbackName, const char* captureName);
int Stop(bool keepThreads);
// Init again with the current selection, keeping the threads. -104 when not running.
int Reopen();
int StartThreads(bool start);
int OpenCaptureDevice();
int OpenPlaybackDevice();

std::vector<std::string> ListCaptureDevices();
std::vector<std::string> ListPlaybackDevices();
// 0 when selected; -1 (selection kept) when no device has that name.
int SelectCaptureDevice(const char* name);
int SelectPlaybackDevice(const char* name);
std::string SelectedCaptureDevice();
std::string SelectedPlaybackDevice();

// On: -4 when not running or nothing plays back, -104 when no capture device opens.
int SetCaptureActive(bool on);
int SetPlaybackActive(bool on);
int GetLevel(int which, int* peak = nullptr);
int SetParameter(int which, int value, int attenuation);
int SetStreamMode(uint32_t code);
int SetSendCallback(SendCallback callback);
void SetReceiveGate(ReceiveGate gate);
// nullptr restores the timed wait. Only while the worker threads are stopped.
void SetPlaybackSleep(PlaybackSleep sleep);
void SetDmoPath(const DmoPath& path);
void SetLoopbackHooks(const LoopbackHooks& source);

int SetTransportIds(int32_t sessionId, int32_t channel);
bool ConnectTransport(const char* host, uint16_t port);
bool DisconnectTransport();

// Capture chain. The device callback only converts and queues; "voiceCapture" runs
// CancelEcho and then ProcessCapture on each queued block.
void OnCaptureAudio(void* user, uint8_t* data, int length);
// The echo canceller against the far end, then its preprocessor, on one whole block in
// place (nothing before the chain is set up). 0; kErrBadArgument for anything but a block.
int CancelEcho(int16_t* block, int length);
int ProcessCapture(int16_t* block, int length);
int SetLoopback(bool on);
int OnLoopbackAudio(const uint8_t* data, int length);
// The source of other programs' sound ended by itself: stop mixing what it left.
void OnLoopbackEnded();
// Blocks of other programs' sound waiting to be mixed; times the source ended by itself.
size_t OsSoundBlocksWaiting();
uint64_t LoopbackEnds();
// A 16 kHz frame from the platform's voice-capture path: resampled to 48 kHz and queued
// like a device block. 0 (also while capture is off); -1 for a bad length.
int OnDmoCaptureAudio(const int16_t* samples, int bytes);
bool SendVoicePacket(uint64_t timestamp, int32_t kind, int32_t sender, int32_t recipient,
                     int32_t length, const uint8_t* payload);
// One step of the freehand half-duplex (run by "voiceCapture" after every block and
// every 120 ms without one).
void StepHalfDuplex();

// Receive side.
int PumpReceived(uint64_t now);
int PushRelayedAudio(uint64_t timestamp, int32_t speaker, int32_t kind, int32_t length,
                     const uint8_t* data);
void OnPlaybackAudio(void* user, uint8_t* buffer, int length);
int FillPlayback(uint8_t* buffer, int length);

// What the devices granted (zeroed while closed).
platform::AudioSpec CaptureSpec();
platform::AudioSpec PlaybackSpec();
bool CaptureDeviceOpen();
bool PlaybackDeviceOpen();
bool ThreadsRunning();

// Counters for diagnostics and tests.
struct Stats {
    uint64_t setups = 0;               // capture chain set-ups (speexdsp states built)
    uint64_t capturedBlocks = 0;       // 2880-sample blocks queued by the capture side
    uint64_t sentFrames = 0;           // frames handed to the send callback
    uint64_t mixedBlocks = 0;          // blocks "voicePlayBack" queued for playback
    int64_t lastMixDelayMs = 0;        // mean delay MixNext reported for the last block
    uint64_t lastMixMs = 0;            // when that block was queued
    uint64_t lastMixQueued = 0;        // blocks in the playback queue after it was queued
    uint64_t playedBlocks = 0;         // blocks the playback callback took
    uint64_t silentCallbacks = 0;      // playback callbacks with nothing queued
    int64_t mixDelaySumMs = 0;         // sum of the mean delays of all mixed blocks
    uint64_t mixQueuedSum = 0;         // sum of the playback queue lengths after each
    uint64_t playbackCallbacks = 0;    // playback callbacks since the device opened
    uint64_t lastPlayedCallback = 0;   // the callback (from 1) that last played a block
    uint64_t lastPlayedTimestamp = 0;  // that block's timestamp
    // Gaps inside a stretch of speech: the playback queue ran dry between two of its
    // blocks (a pause longer than the playback thread's 180 ms wait ends the stretch).
    uint64_t underruns = 0;
    // Blocks dropped from the playback queue because the device had fallen behind.
    uint64_t shedBlocks = 0;
    uint64_t underrunCallbacks = 0;  // the silent device calls those gaps took
    uint64_t captureWaitTimeouts = 0;  // "voiceCapture" waited its 120 ms for a block in vain
    uint64_t captureTakenBlocks = 0;   // blocks "voiceCapture" took from the capture queue
    // Milliseconds each queue held audio, summed over what left it: the capture queue over
    // the blocks "voiceCapture" took, the jitter buffers over the mixed blocks (each the mean
    // of its packets), the playback queue over the played blocks.
    uint64_t heldInCaptureQueueMs = 0;
    uint64_t heldInJitterBuffersMs = 0;
    uint64_t heldInPlaybackQueueMs = 0;
};
Stats GetStats();

}  // namespace AudioEngine

// Weight of other programs' sound for the loudspeaker peak now playing: held at a tenth
// while others speak loudly, faded in over 2.5 s once they stop. `rampStart` is the
// fade's start (0: not yet set), moved as the rule says.
float OsMixWeight(int playbackPeak, uint64_t now, uint64_t* rampStart);

// The platform's version word: major in the low byte, minor in the next, build above.
uint32_t PlatformVersionWord();
// Whether the program runs under a Windows compatibility layer: never on this platform.
bool IsRunningUnderWine();

// Converts audio in place from one format to another. The new length; -1 when the
// capacity is too small; -2 when SDL cannot convert.
int ConvertAudio(uint16_t fromFormat, int fromRate, int fromChannels, uint16_t toFormat, int toRate,
                 int toChannels, uint8_t* buffer, int length, int capacity);

}  // namespace voice
