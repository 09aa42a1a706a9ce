#pragma once
// Audio devices as the voice engine needs them: list the devices of each kind, open one
// with a callback that the device's own thread calls for every buffer, pause, close and
// ask its status. The real implementation is SDL2's audio API; tests install a fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Sample formats and allowed changes use SDL's values.
inline constexpr uint16_t kAudioS16LSB = 0x8010;
inline constexpr uint16_t kAudioF32LSB = 0x8120;
inline constexpr int kAllowFrequencyChange = 0x01;
inline constexpr int kAllowFormatChange = 0x02;
inline constexpr int kAllowChannelsChange = 0x04;
inline constexpr int kAllowSamplesChange = 0x08;

struct AudioSpec {
    int frequency = 0;
    uint16_t format = 0;
    uint8_t channels = 0;
    uint16_t samples = 0;  // sample frames per callback buffer
    uint32_t size = 0;     // bytes per callback buffer (filled in by Open)
};

// Bytes per sample of one channel for a format code (its low byte counts bits).
inline uint32_t AudioSampleBytes(uint16_t format) {
    return (format & 0xFFu) / 8u;
}

using AudioCallback = void (*)(void* user, uint8_t* stream, int length);

enum class AudioStatus { Stopped = 0, Playing = 1, Paused = 2 };

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // Devices of the kind; -1 when the back end cannot tell.
    virtual int Count(bool capture) = 0;
    // The device's name, or nothing when the back end has none for that index.
    virtual std::optional<std::string> Name(int index, bool capture) = 0;
    // Opens a device (name null: the system default), paused. 0 on failure (see Error).
    virtual uint32_t Open(const char* name, bool capture, const AudioSpec& desired,
                          AudioSpec* obtained, int allowedChanges, AudioCallback callback,
                          void* user) = 0;
    // Pausing waits for a running callback to return; so does Close.
    virtual void Pause(uint32_t device, bool paused) = 0;
    virtual void Close(uint32_t device) = 0;
    virtual AudioStatus Status(uint32_t device) = 0;
    // Drops audio the back end queued for the device.
    virtual void ClearQueued(uint32_t device) = 0;
    virtual std::string Error() = 0;
};

// The devices in use: SDL's unless a test installed others.
AudioDevices& Audio();
// nullptr restores SDL's. Only while no device is open.
void SetAudioDevices(AudioDevices* devices);
// SDL's devices; initialises SDL's audio part on first use, honouring SDL_AUDIODRIVER.
AudioDevices& SdlAudio();

}  // namespace platform
