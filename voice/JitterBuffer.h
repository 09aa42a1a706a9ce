#pragma once
// Locked queues of owned audio blocks: one per speaker (with the speaker's own
// decoder), plus the engine's capture and playback queues.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "voice/OpusCodec.h"

namespace voice {

inline constexpr uint32_t kAudioPacketCapacity = 11520;
inline constexpr uint32_t kJitterMaxLength = 17;
inline constexpr uint32_t kJitterTimeoutMs = 180;
// Buffers one set holds at most; a buffer idle this long is freed.
inline constexpr size_t kMaxJitterBuffers = 64;
inline constexpr uint64_t kJitterIdleFreeMs = 60000;

struct AudioPacket {
    uint64_t timestamp = 0;
    uint32_t length = 0;
    // In the playback queue: the first block of a stretch of speech (a silence before it is
    // a pause, not an underrun).
    bool opensStretch = false;
    // When it was queued (NowMs): how long each queue holds audio is measured from it.
    uint64_t queuedAt = 0;
    // Read as 16-bit samples in place: kept on their alignment whatever fields come before.
    alignas(8) std::array<uint8_t, kAudioPacketCapacity> data;
};

// How long a packet has waited in its queue at `now`; 0 when the clock stepped back.
inline uint64_t HeldMs(const AudioPacket& packet, uint64_t now) {
    return now > packet.queuedAt ? now - packet.queuedAt : 0;
}

class JitterBuffer {
public:
    explicit JitterBuffer(int32_t speaker = 0, uint32_t maxLength = kJitterMaxLength,
                          uint32_t timeoutMs = kJitterTimeoutMs);
    ~JitterBuffer();
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // 0; -1 when length is 0 or above 11520. Flushes first when the buffer is more
    // than two time-outs past its deadline; drops the oldest beyond the maximum length.
    int Push(uint64_t timestamp, const void* data, uint32_t length, int32_t speaker,
             bool opensStretch = false);
    // Deletes every packet; deadline = now + time-out.
    void Flush();
    // The oldest packet, or null when empty.
    std::unique_ptr<AudioPacket> Pop();

    size_t Count() const;
    uint64_t Deadline() const;
    int32_t Speaker() const;
    uint32_t MaxLength() const { return m_maxLength; }
    uint32_t TimeoutMs() const { return m_timeoutMs; }

private:
    friend class JitterBufferSet;

    mutable std::mutex m_lock;
    std::deque<std::unique_ptr<AudioPacket>> m_packets;
    int32_t m_speaker;
    const uint32_t m_maxLength;
    uint64_t m_deadline = 0;
    const uint32_t m_timeoutMs;
    // Touched only under the owning set's lock.
    std::unique_ptr<OpusCodec> m_decoder;
    std::array<int16_t, kAudioPacketCapacity / 2> m_decoded{};
};

struct MixResult {
    uint64_t meanTimestamp = 0;
    int64_t meanDelay = 0;
    // How long the mixed packets waited in their buffers, on average (local ms).
    uint64_t meanHeldMs = 0;
};

class JitterBufferSet {
public:
    explicit JitterBufferSet(uint32_t maxLength = kJitterMaxLength,
                             size_t maxBuffers = kMaxJitterBuffers);

    // The speaker's buffer, created when missing. Buffers idle for a long time are
    // freed first, and a full set gives up its longest-idle buffer. The pointer stays
    // valid while the caller holds Lock().
    JitterBuffer* GetOrCreate(int32_t speaker);
    // GetOrCreate and JitterBuffer::Push under the set's lock: 0, or -1 when refused.
    int Push(int32_t speaker, uint64_t timestamp, const void* data, uint32_t length);
    void Clear();

    // Mixes the next 60 ms block into output (at least 2880 samples): bytes, or 0
    // when no buffer was ready. minimumFill is lowered by one after a block.
    int MixNext(int16_t* output, int* minimumFill, int64_t clockOffset, MixResult* result);

    size_t Size();
    // Speaker ids of the buffers, in creation order.
    std::vector<int32_t> Speakers();
    // The least packet count over the buffers that are ready to play: at least two
    // packets, or one whose deadline has passed. False when none is ready.
    bool LeastReady(uint64_t now, size_t* least);
    std::unique_lock<std::recursive_mutex> Lock() {
        return std::unique_lock<std::recursive_mutex>(m_lock);
    }

private:
    void FreeIdle(uint64_t now);

    std::recursive_mutex m_lock;
    const uint32_t m_maxLength;
    const size_t m_maxBuffers;
    std::vector<std::unique_ptr<JitterBuffer>> m_buffers;
};

// The speakers' buffers and the engine's capture and playback queues.
extern JitterBufferSet g_jitterBuffers;
extern JitterBuffer g_captureQueue;
extern JitterBuffer g_playbackQueue;

}  // namespace voice
