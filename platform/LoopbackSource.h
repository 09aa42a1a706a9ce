#pragma once
// A source of the sound other programs play: what the microphone mix of "other programs'
// sound" needs from the platform. It delivers signed 16-bit PCM packets on a worker thread
// from Start until Stop, and tells when it ends by itself.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Results are HRESULT-shaped codes, the loopback capture's own vocabulary.
inline constexpr int32_t kLoopbackOk = 0;
inline constexpr int32_t kLoopbackFailed = static_cast<int32_t>(0x80004005);      // E_FAIL
inline constexpr int32_t kLoopbackUnexpected = static_cast<int32_t>(0x8000FFFF);  // E_UNEXPECTED
inline constexpr int32_t kLoopbackBadFormat = static_cast<int32_t>(0x80070057);   // E_INVALIDARG
inline constexpr int32_t kLoopbackTimeout = static_cast<int32_t>(0x800705B4);     // ERROR_TIMEOUT
inline constexpr int32_t kLoopbackWrongState = static_cast<int32_t>(0x8007139F);  // ERROR_INVALID_STATE
inline constexpr int32_t kLoopbackOverflow = static_cast<int32_t>(0x80070216);    // ERROR_ARITHMETIC_OVERFLOW
inline constexpr int32_t kLoopbackServerLost = static_cast<int32_t>(0x80070040);  // ERROR_NETNAME_DELETED

struct LoopbackRequest {
    pid_t processId = 0;       // root of the process tree
    bool includeTree = false;  // true: only that tree; false: everything except it
    int channels = 1;
    int sampleRate = 48000;
    int bitsPerSample = 16;
    size_t packetBytes = 5760;  // every packet has exactly this size
};

class LoopbackSource {
public:
    using PacketFn = std::function<void(const uint8_t* data, size_t bytes)>;
    using EndedFn = std::function<void(int32_t reason)>;

    virtual ~LoopbackSource() = default;
    // Connects and checks the request; bounded by the source's own deadline. The functions
    // are called on the source's thread; `ended` once when the source stops by itself.
    virtual int32_t Open(const LoopbackRequest& request, PacketFn packet, EndedFn ended) = 0;
    virtual int32_t Start() = 0;
    // Ends delivery and releases the connection. Bounded. Called from inside a packet it only
    // marks the source stopped, and the next Open or the destructor finishes the job.
    virtual void Stop() = 0;
};

// Records each playback stream of the sound server whose process is (or, with includeTree,
// is not) outside the request's process tree, and mixes them. `server` empty: the default.
std::unique_ptr<LoopbackSource> CreatePulseLoopbackSource(const std::string& server = {},
                                                          uint32_t timeoutMs = 2000);

// Whether `pid` is `root` or one of its descendants; parentOf answers a process's parent
// (0 or negative when unknown). Loops and deep chains end the walk.
bool InProcessTree(pid_t pid, pid_t root, const std::function<pid_t(pid_t)>& parentOf);
// The parent of a live process from /proc, 0 when unknown.
pid_t ParentProcess(pid_t pid);

}  // namespace platform
