// The receive side: received datagrams into the speakers' jitter buffers, the
// keep-alive, the "voicePlayBack" thread that decodes and mixes one block per 60 ms,
// and the playback callback that plays it and feeds the echo canceller's far end.
#include <algorithm>
#include <array>
#include <cstring>

#include "voice/AudioEngineInternal.h"
#include "platform/EpochClock.h"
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

std::atomic<uint64_t> g_nextKeepAlive{0};

// Queues one speaker's payload: its own buffer in per-speaker mode, else the shared one.
void PushSpeakerAudio(int32_t sender, uint64_t timestamp, const uint8_t* data, uint32_t length) {
    const int32_t speaker = (g_engineFlags & ENGINE_PER_SPEAKER) ? sender : 1;
    g_jitterBuffers.Push(speaker, timestamp, data, length);
}

bool CanPlay() {
    return g_engineRunning && g_playbackThreadUp;
}

}  // namespace

namespace engine {

int VoicePlaybackThread(void*) {
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
    std::vector<int16_t> mix(kAudioScratchBytes / sizeof(int16_t));
    g_playbackQueue.Flush();
    g_jitterBuffers.Clear();
    g_keepAliveRequested = true;
    uint64_t slotLength = 60;
    uint64_t slotStart = 0;
    uint64_t playbackClock = 0;
    bool idle = false;
    int minimumFill = 0;

    while (!g_stopThreads) {
        const uint64_t now = NowMs();
        const uint64_t passed = now > slotStart ? now - slotStart : 0;
        const uint64_t wait = passed > slotLength ? slotLength : slotLength - passed;
        if (g_transportUp) {
            const uint64_t end = now + wait;
            for (;;) {
                AudioEngine::PumpReceived(NowMs());
                const uint64_t t = NowMs();
                if (t >= end || g_stopThreads) break;
                const uint64_t half = (end - t) / 2;
                SDL_Delay(static_cast<Uint32>(half < wait ? half : 0));
            }
        } else {
            SDL_Delay(static_cast<Uint32>(wait));
        }
        // Slots follow the clock, not the end of the last pass: with "now" as the next
        // start every pass would add its own overshoot, the mix would fall behind the
        // device and the device would play a gap now and then.
        const uint64_t after = NowMs();
        slotStart = (slotStart != 0 && after >= slotStart && after - slotStart < 2 * slotLength)
                        ? slotStart + slotLength
                        : after;

        size_t least = 0;
        // A stretch of speech starts playing only with a packet more in hand than it needs:
        // that block waits in the playback queue from then on and covers a packet (or a
        // device call) that comes up to a block late, which would otherwise be a gap heard
        // and a block of delay added for good.
        const size_t fewest = playbackClock == 0 ? 3 : 2;
        if (g_jitterBuffers.LeastReady(slotStart, &least, fewest)) {
            minimumFill = 2;
            const int blocks = least > 3 ? 2 : 1;  // a backlog everywhere: catch up
            for (int i = 0; i < blocks; ++i) {
                MixResult result;
                const int bytes = g_jitterBuffers.MixNext(mix.data(), &minimumFill,
                                                          g_voiceTransport.ClockOffset(), &result);
                if (bytes <= 0) break;
                g_playbackQueue.Push(result.meanTimestamp, mix.data(), static_cast<uint32_t>(bytes),
                                     0);
                const uint64_t at = NowMs();
                playbackClock =
                    std::max(playbackClock, at) + static_cast<uint64_t>(bytes) * 1000 / 96000;
                idle = false;
                g_counters.mixedBlocks++;
                g_counters.lastMixDelayMs = result.meanDelay;
                g_counters.lastMixMs = at;
                g_counters.lastMixQueued = g_playbackQueue.Count();
                g_counters.mixDelaySumMs += result.meanDelay;
                g_counters.mixQueuedSum += g_counters.lastMixQueued;
            }
            slotLength = 60;
            continue;
        }
        if (slotStart < playbackClock) {
            slotLength = 1;  // audio still queued: look for the next packet every millisecond
        } else {
            slotLength = idle ? 60 : 1;
            if (playbackClock + 180 < slotStart) {
                playbackClock = 0;
                idle = true;
            }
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
