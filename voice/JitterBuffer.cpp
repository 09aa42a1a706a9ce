#include "voice/JitterBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/EpochClock.h"
#include "voice/Mixing.h"

namespace voice {

JitterBufferSet g_jitterBuffers;
JitterBuffer g_captureQueue;
JitterBuffer g_playbackQueue;

JitterBuffer::JitterBuffer(int32_t speaker, uint32_t maxLength, uint32_t timeoutMs)
    : m_speaker(speaker), m_maxLength(std::max<uint32_t>(maxLength, 1)), m_timeoutMs(timeoutMs) {}

JitterBuffer::~JitterBuffer() {
    Flush();
}

int JitterBuffer::Push(uint64_t timestamp, const void* data, uint32_t length, int32_t speaker,
                       bool opensStretch) {
    if (length == 0 || length > kAudioPacketCapacity || !data) return -1;
    auto packet = std::make_unique<AudioPacket>();
    packet->timestamp = timestamp;
    packet->length = length;
    packet->opensStretch = opensStretch;
    std::memcpy(packet->data.data(), data, length);

    std::lock_guard<std::mutex> lock(m_lock);
    const uint64_t now = NowMs();
    packet->queuedAt = now;
    // Nothing pushed for more than 540 ms: what is queued is stale.
    if (!m_packets.empty() && now > m_deadline + 2ull * m_timeoutMs) m_packets.clear();
    m_packets.push_back(std::move(packet));
    if (m_speaker == 0 && speaker != 0) m_speaker = speaker;
    if (m_packets.size() > m_maxLength) m_packets.pop_front();
    m_deadline = now + m_timeoutMs;
    return 0;
}

void JitterBuffer::Flush() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_packets.clear();
    m_deadline = NowMs() + m_timeoutMs;
}

std::unique_ptr<AudioPacket> JitterBuffer::Pop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_packets.empty()) return nullptr;
    std::unique_ptr<AudioPacket> packet = std::move(m_packets.front());
    m_packets.pop_front();
    return packet;
}

size_t JitterBuffer::Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_packets.size();
}

uint64_t JitterBuffer::Deadline() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_deadline;
}

int32_t JitterBuffer::Speaker() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_speaker;
}

JitterBufferSet::JitterBufferSet(uint32_t maxLength, size_t maxBuffers)
    : m_maxLength(maxLength), m_maxBuffers(std::max<size_t>(maxBuffers, 1)) {}

void JitterBufferSet::FreeIdle(uint64_t now) {
    std::erase_if(m_buffers, [now](const std::unique_ptr<JitterBuffer>& b) {
        return now > b->Deadline() + kJitterIdleFreeMs;
    });
}

JitterBuffer* JitterBufferSet::GetOrCreate(int32_t speaker) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const auto& buffer : m_buffers) {
        if (buffer->Speaker() == speaker) return buffer.get();
    }
    FreeIdle(NowMs());
    if (m_buffers.size() >= m_maxBuffers) {
        auto idlest = std::min_element(
            m_buffers.begin(), m_buffers.end(),
            [](const auto& a, const auto& b) { return a->Deadline() < b->Deadline(); });
        m_buffers.erase(idlest);
    }
    const uint32_t maxLength = m_maxLength >= 18 ? m_maxLength : kJitterMaxLength;
    auto buffer = std::make_unique<JitterBuffer>(speaker, maxLength, kJitterTimeoutMs);
    buffer->Flush();
    m_buffers.push_back(std::move(buffer));
    return m_buffers.back().get();
}

int JitterBufferSet::Push(int32_t speaker, uint64_t timestamp, const void* data, uint32_t length) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return GetOrCreate(speaker)->Push(timestamp, data, length, speaker);
}

void JitterBufferSet::Clear() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    while (!m_buffers.empty())
        m_buffers.erase(m_buffers.begin());
}

size_t JitterBufferSet::Size() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_buffers.size();
}

std::vector<int32_t> JitterBufferSet::Speakers() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<int32_t> speakers;
    for (const auto& buffer : m_buffers)
        speakers.push_back(buffer->Speaker());
    return speakers;
}

bool JitterBufferSet::LeastReady(uint64_t now, size_t* least) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    bool ready = false;
    size_t smallest = 0;
    for (const auto& buffer : m_buffers) {
        std::lock_guard<std::mutex> bufferLock(buffer->m_lock);
        const size_t count = buffer->m_packets.size();
        if (count < 2 && !(count == 1 && now >= buffer->m_deadline)) continue;
        if (!ready || count < smallest) smallest = count;
        ready = true;
    }
    if (ready && least) *least = smallest;
    return ready;
}

int JitterBufferSet::MixNext(int16_t* output, int* minimumFill, int64_t clockOffset,
                             MixResult* result) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_buffers.empty()) return 0;
    const uint64_t now = NowMs();
    const int fill = minimumFill ? *minimumFill : 0;

    std::vector<const int16_t*> streams;
    int count = 0;  // samples of the last decoded buffer
    __int128 timestampSum = 0;
    __int128 delaySum = 0;
    uint64_t heldSum = 0;
    for (const auto& buffer : m_buffers) {
        const size_t queued = buffer->Count();
        if (static_cast<int64_t>(queued) < fill && now < buffer->Deadline()) continue;
        std::unique_ptr<AudioPacket> packet = buffer->Pop();
        if (!packet) continue;
        if (!buffer->m_decoder) buffer->m_decoder = std::make_unique<OpusCodec>(48000, 1);
        int16_t* decoded = buffer->m_decoded.data();
        const int samples = buffer->m_decoder->Decode(
            packet->data.data(), static_cast<int>(packet->length), decoded, kVoiceFrameSamples);
        if (samples <= 0) continue;
        // A shorter frame must not leave the previous, longer frame's tail to be mixed.
        std::fill(decoded + samples, decoded + kVoiceFrameSamples, int16_t{0});
        streams.push_back(decoded);
        count = samples;
        timestampSum += packet->timestamp;
        delaySum +=
            static_cast<__int128>(now) + clockOffset - static_cast<__int128>(packet->timestamp);
        heldSum += HeldMs(*packet, now);
    }

    int bytes = 0;
    if (streams.size() == 1) {
        std::memcpy(output, streams[0], static_cast<size_t>(count) * sizeof(int16_t));
        bytes = count * 2;
    } else {
        std::fill(output, output + kVoiceFrameSamples, int16_t{0});
        if (!streams.empty()) {
            MixStreams(streams.data(), static_cast<int>(streams.size()), output,
                       static_cast<size_t>(count), 1.0f);
            bytes = count * 2;
        }
    }
    if (bytes > 0 && minimumFill && *minimumFill > 0) --*minimumFill;
    if (!streams.empty() && result) {
        const __int128 n = static_cast<__int128>(streams.size());
        result->meanTimestamp = static_cast<uint64_t>(timestampSum / n);
        const __int128 delay = delaySum / n;
        result->meanDelay = static_cast<int64_t>(std::clamp<__int128>(
            delay, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
        result->meanHeldMs = heldSum / streams.size();
    }
    return bytes;
}

}  // namespace voice
