#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

#include "tests/support/platform/AudioDeviceFake.h"

namespace platform {

struct FakeAudioDevices::Device {
    OpenCall call;
    AudioSpec spec;
    AudioCallback callback = nullptr;
    void* user = nullptr;
    bool paused = true;
    uint64_t phase = 0;  // tone position of an auto-run capture device
};

struct FakeAudioDevices::Shared {
    mutable std::mutex lock;  // everything below but the callbacks
    // Held while a callback runs, and by Pause and Close, so that neither returns
    // while the device's callback is still inside the engine.
    std::mutex callbackLock;
    std::vector<std::optional<std::string>> names[2];
    GrantRule grant;
    std::vector<OpenCall> opens;
    std::map<uint32_t, Device> devices;
    uint32_t nextId = 2;  // SDL hands out ids from 2 on
    std::string error;

    std::thread runner;
    std::condition_variable wake;
    int periodMs = 0;
    bool stopRunner = false;
};

FakeAudioDevices::FakeAudioDevices() : m_shared(std::make_shared<Shared>()) {}

FakeAudioDevices::~FakeAudioDevices() {
    AutoRun(0);
}

void FakeAudioDevices::SetDevices(bool capture, std::vector<std::optional<std::string>> names) {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_shared->names[capture ? 1 : 0] = std::move(names);
}

void FakeAudioDevices::SetGrantRule(GrantRule rule) {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_shared->grant = std::move(rule);
}

std::vector<FakeAudioDevices::OpenCall> FakeAudioDevices::Opens() const {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    return m_shared->opens;
}

void FakeAudioDevices::ClearOpens() {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_shared->opens.clear();
}

std::vector<uint32_t> FakeAudioDevices::OpenDevices(bool capture) const {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    std::vector<uint32_t> ids;
    for (const auto& [id, device] : m_shared->devices)
        if (device.call.capture == capture) ids.push_back(id);
    return ids;
}

AudioSpec FakeAudioDevices::Spec(uint32_t device) const {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    auto it = m_shared->devices.find(device);
    return it == m_shared->devices.end() ? AudioSpec{} : it->second.spec;
}

bool FakeAudioDevices::Drive(uint32_t device, uint8_t* data, int length) {
    std::lock_guard<std::mutex> callbackLock(m_shared->callbackLock);
    AudioCallback callback = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_shared->lock);
        auto it = m_shared->devices.find(device);
        if (it == m_shared->devices.end() || it->second.paused) return false;
        callback = it->second.callback;
        user = it->second.user;
    }
    if (callback) callback(user, data, length);
    return true;
}

void FakeAudioDevices::AutoRun(int periodMs) {
    std::shared_ptr<Shared> shared = m_shared;
    {
        std::lock_guard<std::mutex> lock(shared->lock);
        shared->stopRunner = true;
    }
    shared->wake.notify_all();
    if (shared->runner.joinable()) shared->runner.join();
    if (periodMs <= 0) return;
    std::lock_guard<std::mutex> lock(shared->lock);
    shared->stopRunner = false;
    shared->periodMs = periodMs;
    shared->runner = std::thread([shared] {
        std::vector<uint8_t> buffer;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(shared->lock);
                if (shared->wake.wait_for(lock, std::chrono::milliseconds(shared->periodMs),
                                          [&] { return shared->stopRunner; })) {
                    return;
                }
            }
            std::lock_guard<std::mutex> callbackLock(shared->callbackLock);
            std::vector<Device> running;
            {
                std::lock_guard<std::mutex> lock(shared->lock);
                for (auto& [id, device] : shared->devices) {
                    if (device.paused) continue;
                    running.push_back(device);
                    device.phase += device.spec.samples;
                }
            }
            for (Device& device : running) {
                buffer.assign(device.spec.size, 0);
                if (device.call.capture && device.spec.format == kAudioS16LSB) {
                    auto* samples = reinterpret_cast<int16_t*>(buffer.data());
                    const size_t count = buffer.size() / 2;
                    for (size_t i = 0; i < count; ++i) {
                        const double t =
                            static_cast<double>(device.phase + i / device.spec.channels);
                        samples[i] = static_cast<int16_t>(
                            3000 * std::sin(2 * M_PI * 440 * t / device.spec.frequency));
                    }
                }
                if (device.callback)
                    device.callback(device.user, buffer.data(), static_cast<int>(buffer.size()));
            }
        }
    });
}

int FakeAudioDevices::Count(bool capture) {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    return static_cast<int>(m_shared->names[capture ? 1 : 0].size());
}

std::optional<std::string> FakeAudioDevices::Name(int index, bool capture) {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    const auto& names = m_shared->names[capture ? 1 : 0];
    if (index < 0 || static_cast<size_t>(index) >= names.size()) return std::nullopt;
    return names[static_cast<size_t>(index)];
}

uint32_t FakeAudioDevices::Open(const char* name, bool capture, const AudioSpec& desired,
                                AudioSpec* obtained, int allowedChanges, AudioCallback callback,
                                void* user) {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    OpenCall call{name ? name : "", capture, desired, allowedChanges};
    m_shared->opens.push_back(call);
    std::optional<AudioSpec> granted = desired;
    if (m_shared->grant) granted = m_shared->grant(call);
    if (!granted) {
        m_shared->error = "fake device refused";
        return 0;
    }
    if (name && *name) {
        bool known = false;
        for (const auto& listed : m_shared->names[capture ? 1 : 0])
            known = known || (listed && *listed == name);
        if (!known) {
            m_shared->error = "no such device";
            return 0;
        }
    }
    AudioSpec spec = *granted;
    spec.size = static_cast<uint32_t>(spec.samples) * spec.channels * AudioSampleBytes(spec.format);
    if (obtained) *obtained = spec;
    const uint32_t id = m_shared->nextId++;
    m_shared->devices[id] = Device{call, spec, callback, user, true, 0};
    return id;
}

void FakeAudioDevices::Pause(uint32_t device, bool paused) {
    std::lock_guard<std::mutex> callbackLock(m_shared->callbackLock);
    std::lock_guard<std::mutex> lock(m_shared->lock);
    auto it = m_shared->devices.find(device);
    if (it != m_shared->devices.end()) it->second.paused = paused;
}

void FakeAudioDevices::Close(uint32_t device) {
    std::lock_guard<std::mutex> callbackLock(m_shared->callbackLock);
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_shared->devices.erase(device);
}

AudioStatus FakeAudioDevices::Status(uint32_t device) {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    auto it = m_shared->devices.find(device);
    if (it == m_shared->devices.end()) return AudioStatus::Stopped;
    return it->second.paused ? AudioStatus::Paused : AudioStatus::Playing;
}

void FakeAudioDevices::ClearQueued(uint32_t) {}

std::string FakeAudioDevices::Error() {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    return m_shared->error;
}

}  // namespace platform
