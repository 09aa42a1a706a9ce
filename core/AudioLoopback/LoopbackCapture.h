#pragma once
// Capture of the sound other programs play, for mixing into the microphone. A small state
// machine over a platform loopback source: packets reach the callback from the source's
// thread between Start and Stop, never after Stop has returned.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/LoopbackSource.h"

namespace loopback {

enum LoopbackState : int {
    LOOPBACK_UNINITIALIZED = 0,
    LOOPBACK_ERROR = 1,
    LOOPBACK_INITIALIZED = 2,
    LOOPBACK_STARTING = 3,
    LOOPBACK_CAPTURING = 4,
    LOOPBACK_STOPPING = 5,
    LOOPBACK_STOPPED = 6,
};

class LoopbackCapture {
public:
    using Callback = std::function<void(const uint8_t* data, uint32_t bytes)>;
    // Told once when the source ends by itself (server gone, counter exhausted); the capture
    // is then in LOOPBACK_ERROR and the owner should stop mixing.
    using EndedCallback = std::function<void(int32_t reason)>;

    explicit LoopbackCapture(std::unique_ptr<platform::LoopbackSource> source);
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Opens and starts the source for everything except (includeTree: only) the process tree
    // of processId. bufferDuration in 100 ns units sets the packet size. 0 or a failure code;
    // bounded, and it takes no lock of the world client.
    int32_t Start(pid_t processId, bool includeTree, int channels, int sampleRate,
                  int bitsPerSample, int64_t bufferDuration, Callback callback,
                  EndedCallback ended = {});
    // From capturing or error only; returns once no further callback can run.
    int32_t Stop();

    LoopbackState State() const { return m_state.load(); }
    uint64_t BytesCaptured() const { return m_bytesCaptured.load(); }
    // Lets a test start the counter near a limit instead of capturing for hours.
    void SetBytesCapturedForTest(uint64_t bytes) { m_bytesCaptured = bytes; }

private:
    void OnPacket(const uint8_t* data, size_t bytes);
    void OnSourceEnded(int32_t reason);
    void Fail(int32_t reason);

    std::unique_ptr<platform::LoopbackSource> m_source;
    std::atomic<LoopbackState> m_state{LOOPBACK_UNINITIALIZED};
    std::atomic<uint64_t> m_bytesCaptured{0};
    std::mutex m_lock;  // held while a packet is handed to the callback
    Callback m_callback;
    EndedCallback m_ended;
    std::mutex m_endedLock;
    bool m_endReported = false;
};

}  // namespace loopback
