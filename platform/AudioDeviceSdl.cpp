#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/AudioDevice.h"
#include "platform/CaptureStartGate.h"
#include "platform/SdlAudioEnvironment.h"

namespace platform {
namespace {

// A capture device's callback, reached through CaptureThreadEntry, with the gate that drops
// what the sound server held before the device started.
struct CaptureHook {
    AudioCallback callback;
    void* user;
    CaptureStartGate gate;
    // SDL's disk driver: the device's own pace, see PaceDiskDevice.
    bool paced = false;
    double periodMs = 0;
    std::chrono::steady_clock::time_point paceStart{};
    uint64_t paceCalls = 0;
};

// SDL's disk driver waits a fixed time after each buffer, so a device's period is that wait plus
// its callback's work plus however late the sleep returns: capture and playback run slower
// than real time by amounts that differ and wander with the machine's load, and the playback
// queue runs dry or piles up in turn. With the driver's wait shortened, the callback sleeps up
// to the buffer's moment on a schedule kept from the device's start, so both devices keep real
// time on average whatever each sleep overshoots.
void PaceDiskDevice(CaptureHook* hook) {
    if (!hook->paced || hook->periodMs <= 0) return;
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto period = std::chrono::duration<double, std::milli>(hook->periodMs);
    auto due = hook->paceStart + std::chrono::duration_cast<Clock::duration>(
                                     period * static_cast<double>(hook->paceCalls));
    // The first call, or one after a pause or a stall of several buffers: a new schedule.
    if (hook->paceCalls == 0 ||
        now - due > std::chrono::duration_cast<Clock::duration>(period * 4)) {
        hook->paceStart = now;
        hook->paceCalls = 0;
        due = now;
    }
    ++hook->paceCalls;
    if (now < due) std::this_thread::sleep_until(due);
}

void SDLCALL PlaybackThreadEntry(void* user, Uint8* data, int length) {
    auto* hook = static_cast<CaptureHook*>(user);
    PaceDiskDevice(hook);
    hook->callback(hook->user, data, length);
}

// SDL runs a playback device's thread at time-critical priority but a capture device's only
// at high priority; under load the microphone then falls behind the loudspeaker, and a device
// that paces itself by its thread (SDL's disk driver) captures slower than it plays. The first
// call on each capture thread gives it the playback thread's priority.
void SDLCALL CaptureThreadEntry(void* user, Uint8* data, int length) {
    thread_local bool raised = false;
    if (!raised) {
        SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
        raised = true;
    }
    auto* hook = static_cast<CaptureHook*>(user);
    const double nowMs = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    if (!hook->gate.Admit(nowMs, length)) return;
    PaceDiskDevice(hook);
    hook->callback(hook->user, data, length);
}

class SdlAudioDevices : public AudioDevices {
public:
    int Count(bool capture) override {
        if (!Ready()) return 0;
        return SDL_GetNumAudioDevices(capture ? 1 : 0);
    }

    std::optional<std::string> Name(int index, bool capture) override {
        if (!Ready()) return std::nullopt;
        const char* name = SDL_GetAudioDeviceName(index, capture ? 1 : 0);
        if (!name) return std::nullopt;
        return std::string(name);
    }

    uint32_t Open(const char* name, bool capture, const AudioSpec& desired, AudioSpec* obtained,
                  int allowedChanges, AudioCallback callback, void* user) override {
        if (!Ready()) return 0;
        SDL_AudioSpec want{};
        want.freq = desired.frequency;
        want.format = desired.format;
        want.channels = desired.channels;
        want.samples = desired.samples;
        want.callback = callback;
        want.userdata = user;
        std::unique_ptr<CaptureHook> hook;
        const char* driver = SDL_GetCurrentAudioDriver();
        const bool disk = driver && std::strcmp(driver, "disk") == 0;
        if (callback && (capture || disk)) {
            hook.reset(new CaptureHook{callback, user, {}});
            hook->paced = disk;
            want.callback = capture ? CaptureThreadEntry : PlaybackThreadEntry;
            want.userdata = hook.get();
            // The driver reads its wait (see PrepareSdlAudioEnvironment) when the device
            // opens; the callback keeps the pace.
        }
        SDL_AudioSpec have{};
        const SDL_AudioDeviceID id =
            SDL_OpenAudioDevice(name, capture ? 1 : 0, &want, &have, allowedChanges);
        if (id == 0) return 0;
        if (hook) {
            // Read by the device's thread only after the device is unpaused.
            hook->periodMs = have.freq > 0 ? have.samples * 1000.0 / have.freq : 0;
            hook->gate.SetBytesPerMs(have.freq * have.channels *
                                     (SDL_AUDIO_BITSIZE(have.format) / 8) / 1000.0);
            std::lock_guard<std::mutex> lock(m_hooksLock);
            m_hooks[id] = std::move(hook);
        }
        if (obtained) {
            obtained->frequency = have.freq;
            obtained->format = have.format;
            obtained->channels = have.channels;
            obtained->samples = have.samples;
            obtained->size = have.size;
        }
        return id;
    }

    void Pause(uint32_t device, bool paused) override {
        SDL_PauseAudioDevice(device, paused ? 1 : 0);
    }
    void Close(uint32_t device) override {
        SDL_CloseAudioDevice(device);  // its thread has ended when this returns
        std::lock_guard<std::mutex> lock(m_hooksLock);
        m_hooks.erase(device);
    }

    AudioStatus Status(uint32_t device) override {
        switch (SDL_GetAudioDeviceStatus(device)) {
            case SDL_AUDIO_PLAYING:
                return AudioStatus::Playing;
            case SDL_AUDIO_PAUSED:
                return AudioStatus::Paused;
            default:
                return AudioStatus::Stopped;
        }
    }

    void ClearQueued(uint32_t device) override { SDL_ClearQueuedAudio(device); }
    std::string Error() override { return SDL_GetError(); }

private:
    // The program's window set-up normally starts SDL's audio part; a program without
    // one (the headless client, the tests) gets it started here. SDL picks the driver,
    // or takes the one the user named in SDL_AUDIODRIVER.
    bool Ready() {
        // Before the first device opens, so before any device thread exists; a program that
        // starts SDL's audio itself has called it earlier.
        PrepareSdlAudioEnvironment();
        if (SDL_WasInit(SDL_INIT_AUDIO)) return true;
        std::lock_guard<std::mutex> lock(m_initLock);
        if (SDL_WasInit(SDL_INIT_AUDIO)) return true;
        return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    }

    std::mutex m_initLock;
    std::mutex m_hooksLock;
    std::map<uint32_t, std::unique_ptr<CaptureHook>> m_hooks;  // by open capture device
};

std::atomic<AudioDevices*> g_devices{nullptr};

}  // namespace

void PrepareSdlAudioEnvironment() {
    // SDL's disk driver waits this long after each buffer: shorter than a block, so the device
    // layer's pacing (PaceDiskDevice) keeps real time. A value the user set stays.
    static std::once_flag once;
    std::call_once(once, [] { setenv("SDL_DISKAUDIODELAY", "30", 0); });
}

AudioDevices& SdlAudio() {
    static SdlAudioDevices devices;
    return devices;
}

AudioDevices& Audio() {
    if (AudioDevices* devices = g_devices.load(std::memory_order_acquire)) return *devices;
    return SdlAudio();
}

void SetAudioDevices(AudioDevices* devices) {
    g_devices.store(devices, std::memory_order_release);
}

}  // namespace platform
