// The receive side: received datagrams into the speakers' jitter buffers, the
// keep-alive, the "voicePlayBack" thread that decodes and mixes one block per 60 ms,
// and the playback callback that plays it and feeds the echo canceller's far end.
#include <algorithm>
#include <array>
#include <cstring>

#include "voice/AudioEngineInternal.h"
#include "platform/EpochClock.h"
#include "voice/AudioEnginePacer.h"
#include "voice/JitterBuffer.h"
#include "voice/Mixing.h"
#include "voice/VoicePacket.h"
#include "voice/VoiceUdpTransport.h"

namespace voice {

using namespace engine;

namespace {

constexpr uint64_t kKeepAliveMs = 5490;
constexpr uint64_t kKeepAliveRetryMs = 240;
constexpr int kMaxFillBytes = 23040;
// When the playback queue sheds a block the device no longer needs.
constexpr size_t kShedWaiting = 4;
constexpr int kShedRun = 32;

std::atomic<uint64_t> g_nextKeepAlive{0};

// Queues one speaker's payload: its own buffer in per-speaker mode, else the shared one.
void PushSpeakerAudio(int32_t sender, uint64_t timestamp, const uint8_t* data, uint32_t length) {
    const int32_t speaker = (g_engineFlags & ENGINE_PER_SPEAKER) ? sender : 1;
    g_jitterBuffers.Push(speaker, timestamp, data, length);
}

bool CanPlay() {
    return g_engineRunning && g_playbackThreadUp;
}

void PlaybackWait(uint64_t ms) {
    const uint32_t limit = static_cast<uint32_t>(ms);
    if (const PlaybackSleep sleep = g_playbackSleep.load()) {
        sleep(limit, g_playbackWake.Flag());
    } else {
        g_playbackWake.WaitFor(limit);
    }
}

}  // namespace

PlaybackPacer::PlaybackPacer(JitterBufferSet& speakers, JitterBuffer& playbackQueue)
    : m_speakers(speakers),
      m_playbackQueue(playbackQueue),
      m_mix(kAudioScratchBytes / sizeof(int16_t)) {}

uint64_t PlaybackPacer::Wait(uint64_t now) const {
    const uint64_t passed = now > m_slotStart ? now - m_slotStart : 0;
    return passed > m_slotLength ? m_slotLength : m_slotLength - passed;
}

int PlaybackPacer::Slot(uint64_t now, int64_t clockOffset, Block* blocks) {
    // Slots follow the clock, not the end of the last pass: with "now" as the next start
    // every pass would add its own overshoot, the mix would fall behind the device and the
    // device would play a gap now and then.
    // A slot started early (see StartsEarly) starts the schedule again from now.
    const uint64_t due = m_slotStart + m_slotLength;
    m_slotStart =
        (m_slotStart != 0 && now >= due && now - m_slotStart < 2 * m_slotLength) ? due : now;
    size_t least = 0;
    if (m_speakers.LeastReady(m_slotStart, &least)) {
        m_minimumFill = 2;
        const int wanted = least > 3 ? 2 : 1;  // a backlog everywhere: catch up
        int queued = 0;
        for (; queued < wanted; ++queued) {
            MixResult result;
            const int bytes =
                m_speakers.MixNext(m_mix.data(), &m_minimumFill, clockOffset, &result);
            if (bytes <= 0) break;
            const bool opens = m_playbackClock == 0;
            const size_t waiting = m_playbackQueue.Count();
            m_behindRun = waiting > 0 ? m_behindRun + 1 : 0;
            bool shed = false;
            if (waiting >= kShedWaiting || m_behindRun >= kShedRun) {
                shed = m_playbackQueue.Pop() != nullptr;
                m_behindRun = 0;
            }
            m_playbackQueue.Push(result.meanTimestamp, m_mix.data(), static_cast<uint32_t>(bytes),
                                 0, opens);
            m_playbackClock =
                std::max(m_playbackClock, now) + static_cast<uint64_t>(bytes) * 1000 / 96000;
            m_idle = false;
            if (blocks) blocks[queued] = Block{bytes, shed, result, now, m_playbackQueue.Count()};
        }
        m_slotLength = 60;
        return queued;
    }
    if (m_slotStart < m_playbackClock) {
        m_slotLength = 1;  // audio still queued: look for the next packet every millisecond
    } else {
        m_slotLength = m_idle ? 60 : 1;
        if (m_playbackClock + 180 < m_slotStart) {
            m_playbackClock = 0;
            m_idle = true;
        }
    }
    return 0;
}

namespace engine {

int VoicePlaybackThread(void*) {
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
    g_playbackQueue.Flush();
    g_jitterBuffers.Clear();
    g_keepAliveRequested = true;
    PlaybackPacer pacer(g_jitterBuffers, g_playbackQueue);

    while (!g_stopThreads) {
        const uint64_t now = NowMs();
        const uint64_t end = now + pacer.Wait(now);
        // Arriving audio ends the wait at once, so a stretch it makes ready starts then. With
        // a transport the thread also wakes after half the time left (at least 1 ms), which
        // sees a lone packet's deadline pass and sends a due keep-alive within a few ms.
        for (;;) {
            g_playbackWake.Clear();
            if (g_transportUp) AudioEngine::PumpReceived(NowMs());
            const uint64_t t = NowMs();
            if (t >= end || g_stopThreads || pacer.StartsEarly(t)) break;
            const uint64_t left = end - t;
            PlaybackWait(g_transportUp ? std::max<uint64_t>(left / 2, 1) : left);
        }
        PlaybackPacer::Block blocks[2];
        const int queued = pacer.Slot(NowMs(), g_voiceTransport.ClockOffset(), blocks);
        for (int i = 0; i < queued; ++i) {
            const PlaybackPacer::Block& b = blocks[i];
            g_counters.mixedBlocks++;
            g_counters.lastMixDelayMs = b.mix.meanDelay;
            g_counters.lastMixMs = b.queuedAt;
            g_counters.lastMixQueued = b.queueLength;
            g_counters.mixDelaySumMs += b.mix.meanDelay;
            g_counters.mixQueuedSum += b.queueLength;
            g_counters.heldInJitterBuffersMs += b.mix.meanHeldMs;
            if (b.shed) g_counters.shedBlocks++;
        }
    }
    g_playbackQueue.Flush();
    g_jitterBuffers.Clear();
    return 0;
}

}  // namespace engine

namespace AudioEngine {

int PumpReceived(uint64_t now) {
    VoiceSlot slot;
    while (g_transportUp && g_voiceTransport.Running() && g_voiceTransport.TakeReceived(slot)) {
        if (!DecipherDatagram(slot.data(), slot.size())) continue;
        const VoicePacketHeader h = VoicePacketHeader::Unpack(slot.data());
        if (h.payloadLength == 0 || h.payloadLength > kMaxVoicePayload ||
            h.totalLength != h.payloadLength + kVoiceHeaderSize) {
            continue;
        }
        if (!IsAddressedToUs(h.to, h.from, g_transportSessionId, g_transportChannel)) continue;
        const ReceiveGate gate = g_receiveGate;
        if (gate && !gate(h.from, now)) continue;
        if (CanPlay()) {
            PushSpeakerAudio(h.from, h.timestamp, slot.data() + kVoiceHeaderSize, h.payloadLength);
        } else {
            DropReceivedAudio();
        }
    }
    if (!g_keepAliveRequested && now < g_nextKeepAlive) return 1;
    const int32_t session = g_transportSessionId;
    if (session <= 0) return -1;
    g_keepAliveRequested = false;
    BuildKeepAlive(slot, session, NowMs());
    const int refused = g_voiceTransport.Enqueue(slot);
    g_nextKeepAlive = now + (refused != 0 ? kKeepAliveRetryMs : kKeepAliveMs);
    return 0;
}

int PushRelayedAudio(uint64_t timestamp, int32_t speaker, int32_t, int32_t length,
                     const uint8_t* data) {
    if (!data || length <= 0 || length > static_cast<int32_t>(kAudioPacketCapacity)) return -1;
    if (!CanPlay()) {
        DropReceivedAudio();
        return -1;
    }
    PushSpeakerAudio(speaker, timestamp, data, static_cast<uint32_t>(length));
    WakePlayback();
    return 0;
}

void OnPlaybackAudio(void*, uint8_t* buffer, int length) {
    if (!buffer || length <= 0) return;
    // SDL does not clear the buffer: whatever is not filled must be silence.
    if (static_cast<uint32_t>(length) > g_playbackSpec.size || FillPlayback(buffer, length) != 0) {
        std::memset(buffer, 0, static_cast<size_t>(length));
    }
}

int FillPlayback(uint8_t* buffer, int length) {
    if (!buffer || length <= 0 || length > kMaxFillBytes) return kErrBadLength;
    static std::array<int16_t, kAudioScratchBytes / sizeof(int16_t)> samples;
    static const std::array<int16_t, VOICE_BLOCK_SAMPLES> silence{};

    const uint64_t callback = ++g_counters.playbackCallbacks;
    std::unique_ptr<AudioPacket> packet = g_playbackQueue.Pop();
    if (!packet) {
        std::memset(buffer, 0, static_cast<size_t>(length));
        if (g_engineFlags & ENGINE_CAPTURE_ACTIVE) {
            std::lock_guard<std::mutex> lock(g_echoLock);
            if (g_echoCanceller) g_echoCanceller->Playback(silence.data());
        }
        g_playbackRms = 0;
        g_playbackPeak = 0;
        g_captureDuck = 1.0f;
        g_playbackDuck = 1.0f;
        g_counters.silentCallbacks++;
        if (g_counters.playedOnDevice) g_counters.silentSincePlayed++;
        return 0;
    }
    const int b = static_cast<int>(packet->length & ~1u);
    const size_t count = static_cast<size_t>(b) / 2;
    std::memcpy(samples.data(), packet->data.data(), static_cast<size_t>(b));
    ApplyGain(samples.data(), samples.data(), count, g_playbackDuck.load() * g_playbackGain.load());
    int peak = 0;
    g_playbackRms = MeasureLevel(samples.data(), count, &peak);
    g_playbackPeak = peak;
    g_counters.playedBlocks++;
    g_counters.heldInPlaybackQueueMs += HeldMs(*packet, NowMs());
    const uint64_t gap = g_counters.silentSincePlayed.exchange(0);
    if (gap > 0 && !packet->opensStretch && g_counters.playedOnDevice) {
        g_counters.underruns++;
        g_counters.underrunCallbacks += gap;
    }
    g_counters.playedOnDevice = true;
    {
        std::lock_guard<std::mutex> lock(g_counters.playedLock);
        g_counters.lastPlayedCallback = callback;
        g_counters.lastPlayedTimestamp = packet->timestamp;
    }
    if (g_engineFlags & ENGINE_CAPTURE_ACTIVE) {
        std::lock_guard<std::mutex> lock(g_echoLock);
        if (g_echoCanceller) {
            // The far end is always one whole block: a short one is padded with silence.
            if (count == static_cast<size_t>(g_echoCanceller->FrameSize())) {
                g_echoCanceller->Playback(samples.data());
            } else {
                std::array<int16_t, VOICE_BLOCK_SAMPLES> frame{};
                std::memcpy(frame.data(), samples.data(),
                            std::min(count, frame.size()) * sizeof(int16_t));
                g_echoCanceller->Playback(frame.data());
            }
        }
    }

    const platform::AudioSpec spec = g_playbackSpec;
    int converted = b;
    if (!(spec.frequency == 48000 && spec.format == platform::kAudioS16LSB && spec.channels == 1 &&
          length == b)) {
        converted = ConvertAudio(platform::kAudioS16LSB, 48000, 1, spec.format, spec.frequency,
                                 spec.channels, reinterpret_cast<uint8_t*>(samples.data()), b,
                                 kAudioScratchBytes);
    }
    const int copy = std::min(length, converted > 0 ? converted : b);
    std::memcpy(buffer, samples.data(), static_cast<size_t>(copy));
    std::memset(buffer + copy, 0, static_cast<size_t>(length - copy));
    return 0;
}

}  // namespace AudioEngine
}  // namespace voice
