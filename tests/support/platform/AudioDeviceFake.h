#pragma once
// Audio devices for tests, installed with platform::SetAudioDevices.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioDevice.h"

namespace platform {

// A scriptable stand-in: fixed device lists, a grant rule, recorded opens, and
// callbacks that run on the test's thread when it drives them (or on a thread of the
// fake's own when AutoRun is on). Thread-safe.
class FakeAudioDevices : public AudioDevices {
public:
    struct OpenCall {
        std::string name;  // empty for the default
        bool capture = false;
        AudioSpec desired;
        int allowedChanges = 0;
    };
    // Decides what an open gets: the granted spec, or nothing to fail it.
    using GrantRule = std::function<std::optional<AudioSpec>(const OpenCall&)>;

    FakeAudioDevices();
    ~FakeAudioDevices() override;

    void SetDevices(bool capture, std::vector<std::optional<std::string>> names);
    // The default rule grants what was asked.
    void SetGrantRule(GrantRule rule);
    std::vector<OpenCall> Opens() const;
    void ClearOpens();

    // Open, unclosed devices of the kind.
    std::vector<uint32_t> OpenDevices(bool capture) const;
    AudioSpec Spec(uint32_t device) const;
    // Runs the device's callback once on this thread with `length` bytes; for a capture
    // device `data` is what the callback gets, for playback it receives the output.
    // False when the device is closed or paused.
    bool Drive(uint32_t device, uint8_t* data, int length);
    // Calls every unpaused device's callback with one buffer every `periodMs` from a
    // thread of its own (capture devices get a tone); 0 stops it.
    void AutoRun(int periodMs);

    int Count(bool capture) override;
    std::optional<std::string> Name(int index, bool capture) override;
    uint32_t Open(const char* name, bool capture, const AudioSpec& desired, AudioSpec* obtained,
                  int allowedChanges, AudioCallback callback, void* user) override;
    void Pause(uint32_t device, bool paused) override;
    void Close(uint32_t device) override;
    AudioStatus Status(uint32_t device) override;
    void ClearQueued(uint32_t device) override;
    std::string Error() override;

private:
    struct Device;
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace platform
