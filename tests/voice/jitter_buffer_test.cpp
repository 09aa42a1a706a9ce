#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/AudioSignals.h"
#include "platform/EpochClock.h"
#include "voice/JitterBuffer.h"
#include "voice/Mixing.h"
#include "voice/OpusCodec.h"

namespace {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;
using testsupport::Tone;

// Consecutive Opus packets of a tone, `frame` samples each.
std::vector<Bytes> TonePackets(double hz, int amplitude, int count,
                               int frame = voice::kVoiceFrameSamples) {
    voice::OpusCodec codec(48000, 1);
    std::vector<Bytes> packets;
    for (int k = 0; k < count; ++k) {
        Samples pcm = Tone(hz, amplitude, frame, k * frame);
        Bytes out(voice::kMaxOpusPacketBytes);
        const int n = codec.Encode(pcm.data(), frame, out.data(), static_cast<int>(out.size()));
        EXPECT_GT(n, 0);
        out.resize(n);
        packets.push_back(out);
    }
    return packets;
}

// What an independent decoder makes of the packets, each padded to 2880 samples.
std::vector<Samples> DecodeAll(const std::vector<Bytes>& packets) {
    voice::OpusCodec codec(48000, 1);
    std::vector<Samples> out;
    for (const Bytes& p : packets) {
        Samples s(voice::kVoiceFrameSamples, 0);
        EXPECT_GT(
            codec.Decode(p.data(), static_cast<int>(p.size()), s.data(), voice::kVoiceFrameSamples),
            0);
        out.push_back(s);
    }
    return out;
}

// The mix at gain 1, written out here from the mixing rule itself rather than taken from the
// mixer under test: each stream weighs its share of the summed magnitudes (0.001 for a silent
// one, 1 for all when everything is silent); weighted samples are truncated one by one, summed
// and saturated.
Samples MixOf(const std::vector<Samples>& streams, size_t count = voice::kVoiceFrameSamples) {
    std::vector<int64_t> energy(streams.size(), 0);
    int64_t total = 0;
    for (size_t k = 0; k < streams.size(); ++k) {
        for (size_t i = 0; i < count; ++i)
            energy[k] += std::abs(static_cast<int64_t>(streams[k][i]));
        total += energy[k];
    }
    Samples out(count);
    for (size_t i = 0; i < count; ++i) {
        int64_t sum = 0;
        for (size_t k = 0; k < streams.size(); ++k) {
            float weight = 1.0f;
            if (total != 0)
                weight = energy[k] <= 0
                             ? 0.001f
                             : std::min(1.0f, static_cast<float>(static_cast<double>(energy[k]) /
                                                                 static_cast<double>(total)));
            sum += static_cast<int64_t>(std::trunc(static_cast<float>(streams[k][i]) * weight));
        }
        out[i] = static_cast<int16_t>(std::clamp<int64_t>(sum, -32768, 32767));
    }
    return out;
}

class JitterBufferTest : public ::testing::Test {
protected:
    platform::ScopedFakeClock clock{1000, 1700000000000ull};
    uint8_t payload[voice::kAudioPacketCapacity + 1] = {};
};

TEST_F(JitterBufferTest, PushLimits) {
    voice::JitterBuffer buffer;
    EXPECT_EQ(buffer.Push(1, payload, 0, 0), -1);
    EXPECT_EQ(buffer.Push(1, payload, voice::kAudioPacketCapacity + 1, 0), -1);
    EXPECT_EQ(buffer.Count(), 0u);
    EXPECT_EQ(buffer.Push(1, payload, voice::kAudioPacketCapacity, 0), 0);

    for (uint64_t ts = 2; ts <= 18; ++ts)
        EXPECT_EQ(buffer.Push(ts, payload, 10, 0), 0);
    EXPECT_EQ(buffer.Count(), 17u) << "the eighteenth push dropped the oldest";
    auto oldest = buffer.Pop();
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->timestamp, 2u);
    EXPECT_EQ(oldest->length, 10u);
}

TEST_F(JitterBufferTest, DeadlineAndStaleFlush) {
    voice::JitterBuffer buffer;
    const uint64_t t0 = clock.WallMs();
    buffer.Flush();
    EXPECT_EQ(buffer.Deadline(), t0 + 180);

    ASSERT_EQ(buffer.Push(1, payload, 4, 0), 0);
    clock.AdvanceMs(540);
    ASSERT_EQ(buffer.Push(2, payload, 4, 0), 0);
    EXPECT_EQ(buffer.Count(), 2u) << "540 ms is not stale yet";
    EXPECT_EQ(buffer.Deadline(), t0 + 540 + 180);

    clock.AdvanceMs(541);
    ASSERT_EQ(buffer.Push(3, payload, 4, 0), 0);
    ASSERT_EQ(buffer.Count(), 1u) << "541 ms after the last push the queue was stale";
    EXPECT_EQ(buffer.Pop()->timestamp, 3u);

    // An empty buffer is never flushed, and a wall clock moved back is not "stale".
    clock.SetWallMs(t0 - 5000);
    ASSERT_EQ(buffer.Push(4, payload, 4, 0), 0);
    ASSERT_EQ(buffer.Push(5, payload, 4, 0), 0);
    EXPECT_EQ(buffer.Count(), 2u);
}

TEST_F(JitterBufferTest, AdoptsTheFirstSpeaker) {
    voice::JitterBuffer buffer;
    buffer.Push(1, payload, 1, 0);
    EXPECT_EQ(buffer.Speaker(), 0);
    buffer.Push(1, payload, 1, 42);
    buffer.Push(1, payload, 1, 43);
    EXPECT_EQ(buffer.Speaker(), 42);
}

TEST_F(JitterBufferTest, OnePacketWaitsForTheDeadlineTwoMixAtOnce) {
    const auto packets = TonePackets(440, 8000, 3);
    const auto decoded = DecodeAll(packets);
    voice::JitterBufferSet set;
    Samples out(voice::kVoiceFrameSamples);
    voice::MixResult result;

    ASSERT_EQ(set.Push(7, 1000, packets[0].data(), static_cast<uint32_t>(packets[0].size())), 0);
    int fill = 2;
    EXPECT_EQ(set.MixNext(out.data(), &fill, 0, &result), 0);
    clock.AdvanceMs(179);
    EXPECT_EQ(set.MixNext(out.data(), &fill, 0, &result), 0);
    EXPECT_EQ(fill, 2);
    clock.AdvanceMs(1);
    ASSERT_EQ(set.MixNext(out.data(), &fill, 0, &result), 2 * voice::kVoiceFrameSamples);
    EXPECT_EQ(fill, 1);
    EXPECT_EQ(out, decoded[0]) << "one speaker alone is copied unchanged";

    // Two queued packets are ready at once.
    set.Push(7, 2000, packets[1].data(), static_cast<uint32_t>(packets[1].size()));
    set.Push(7, 3000, packets[2].data(), static_cast<uint32_t>(packets[2].size()));
    fill = 2;
    ASSERT_EQ(set.MixNext(out.data(), &fill, 0, &result), 2 * voice::kVoiceFrameSamples);
    EXPECT_EQ(out, decoded[1]) << "the speaker's own decoder keeps its state";
    EXPECT_EQ(fill, 1);
    // Fill 1 takes the last one at once, and fill 0 stays 0.
    ASSERT_EQ(set.MixNext(out.data(), &fill, 0, &result), 2 * voice::kVoiceFrameSamples);
    EXPECT_EQ(fill, 0);
    EXPECT_EQ(set.MixNext(out.data(), &fill, 0, &result), 0) << "nothing left";
    EXPECT_EQ(fill, 0);
}

// Readiness for the playback thread: two packets, or one once its deadline passed; the least
// count over the ready buffers.
TEST_F(JitterBufferTest, ReadinessWantsTwoPacketsOrTheDeadline) {
    const auto packets = TonePackets(440, 8000, 3);
    voice::JitterBufferSet set;
    auto push = [&](int32_t speaker, size_t k) {
        set.Push(speaker, 1000, packets[k].data(), static_cast<uint32_t>(packets[k].size()));
    };
    size_t least = 99;
    EXPECT_FALSE(set.LeastReady(voice::NowMs(), &least)) << "empty set";
    push(7, 0);
    EXPECT_FALSE(set.LeastReady(voice::NowMs(), &least)) << "one packet before its deadline";
    push(7, 1);
    ASSERT_TRUE(set.LeastReady(voice::NowMs(), &least));
    EXPECT_EQ(least, 2u);
    push(7, 2);
    push(9, 0);  // a second speaker with one packet: not ready, so not the least
    ASSERT_TRUE(set.LeastReady(voice::NowMs(), &least));
    EXPECT_EQ(least, 3u);
    clock.AdvanceMs(179);
    ASSERT_TRUE(set.LeastReady(voice::NowMs(), &least));
    EXPECT_EQ(least, 3u) << "179 ms: the lone packet still waits";
    clock.AdvanceMs(1);  // both deadlines passed
    ASSERT_TRUE(set.LeastReady(voice::NowMs(), &least));
    EXPECT_EQ(least, 1u);
}

TEST_F(JitterBufferTest, PerSpeakerBuffersAreMixedSharedBufferDecodesInArrivalOrder) {
    const auto a = TonePackets(440, 8000, 2);
    const auto b = TonePackets(1000, 8000, 2);
    const uint64_t now = clock.WallMs();
    Samples out(voice::kVoiceFrameSamples);
    voice::MixResult result;

    voice::JitterBufferSet perSpeaker;
    perSpeaker.Push(11, now - 100, a[0].data(), static_cast<uint32_t>(a[0].size()));
    perSpeaker.Push(12, now - 300, b[0].data(), static_cast<uint32_t>(b[0].size()));
    EXPECT_EQ(perSpeaker.Size(), 2u);
    int fill = 1;
    ASSERT_EQ(perSpeaker.MixNext(out.data(), &fill, 50, &result), 2 * voice::kVoiceFrameSamples);
    EXPECT_EQ(out, MixOf({DecodeAll({a[0]})[0], DecodeAll({b[0]})[0]}));
    EXPECT_EQ(result.meanTimestamp, now - 200);
    EXPECT_EQ(result.meanDelay, 200 + 50) << "age in the server's time";

    // Equal loudness: each at about half amplitude.
    int peakA = 0, peakMix = 0;
    voice::MeasureLevel(DecodeAll({a[0]})[0].data(), voice::kVoiceFrameSamples, &peakA);
    voice::MeasureLevel(out.data(), voice::kVoiceFrameSamples, &peakMix);
    EXPECT_LT(peakMix, peakA);

    voice::JitterBufferSet shared;
    for (const Bytes* p : {&a[0], &b[0], &a[1]})
        shared.Push(1, now, p->data(), static_cast<uint32_t>(p->size()));
    EXPECT_EQ(shared.Size(), 1u);
    const auto sequential = DecodeAll({a[0], b[0], a[1]});
    for (int k = 0; k < 3; ++k) {
        fill = 0;
        ASSERT_EQ(shared.MixNext(out.data(), &fill, 0, &result), 2 * voice::kVoiceFrameSamples);
        EXPECT_EQ(out, sequential[k]) << k;
    }
}

TEST_F(JitterBufferTest, ShortFrameDoesNotMixTheEarlierFramesTail) {
    // Speaker 1 first sends 60 ms, then 20 ms; speaker 2 (mixed last) sends 60 ms both times.
    const auto longFrame = TonePackets(440, 12000, 1);
    const auto shortFrame = TonePackets(440, 12000, 1, 960);
    const auto other = TonePackets(700, 4000, 2);
    voice::JitterBufferSet set;
    Samples out(voice::kVoiceFrameSamples);
    voice::MixResult result;
    set.Push(1, 1, longFrame[0].data(), static_cast<uint32_t>(longFrame[0].size()));
    set.Push(2, 1, other[0].data(), static_cast<uint32_t>(other[0].size()));
    int fill = 0;
    ASSERT_GT(set.MixNext(out.data(), &fill, 0, &result), 0);

    set.Push(1, 2, shortFrame[0].data(), static_cast<uint32_t>(shortFrame[0].size()));
    set.Push(2, 2, other[1].data(), static_cast<uint32_t>(other[1].size()));
    ASSERT_EQ(set.MixNext(out.data(), &fill, 0, &result), 2 * voice::kVoiceFrameSamples);

    voice::OpusCodec first(48000, 1);
    Samples s1(voice::kVoiceFrameSamples, 0);
    first.Decode(longFrame[0].data(), static_cast<int>(longFrame[0].size()), s1.data(),
                 voice::kVoiceFrameSamples);
    Samples fresh(voice::kVoiceFrameSamples, 0);
    ASSERT_EQ(first.Decode(shortFrame[0].data(), static_cast<int>(shortFrame[0].size()),
                           fresh.data(), voice::kVoiceFrameSamples),
              960);
    EXPECT_EQ(out, MixOf({fresh, DecodeAll(other)[1]}));
}

TEST_F(JitterBufferTest, HostilePacketsAndTimestamps) {
    voice::JitterBufferSet set;
    Samples out(voice::kVoiceFrameSamples);
    voice::MixResult result;
    const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    set.Push(INT_MIN, 1, garbage, sizeof garbage);
    int fill = 0;
    EXPECT_EQ(set.MixNext(out.data(), &fill, 0, &result), 0) << "an undecodable packet is skipped";

    const auto p = TonePackets(440, 8000, 2);
    set.Push(INT_MAX, UINT64_MAX, p[0].data(), static_cast<uint32_t>(p[0].size()));
    set.Push(INT_MIN, UINT64_MAX, p[1].data(), static_cast<uint32_t>(p[1].size()));
    ASSERT_GT(set.MixNext(out.data(), &fill, INT64_MAX, &result), 0);
    EXPECT_EQ(result.meanTimestamp, UINT64_MAX);
    const __int128 delay =
        static_cast<__int128>(clock.WallMs()) + INT64_MAX - static_cast<__int128>(UINT64_MAX);
    EXPECT_EQ(result.meanDelay, static_cast<int64_t>(delay));
}

TEST_F(JitterBufferTest, SetIsBoundedAndFreesIdleBuffers) {
    voice::JitterBufferSet set(17, 4);
    for (int32_t speaker = 1; speaker <= 4; ++speaker) {
        set.Push(speaker, 1, payload, 1);
        clock.AdvanceMs(10);
    }
    set.Push(1, 2, payload, 1);  // speaker 1 is now the most recent
    set.Push(5, 1, payload, 1);
    EXPECT_EQ(set.Size(), 4u);
    {
        auto lock = set.Lock();
        EXPECT_EQ(set.GetOrCreate(1)->Count(), 2u) << "the active speaker kept its buffer";
    }
    EXPECT_EQ(set.Size(), 4u);
    set.Push(2, 1, payload, 1);  // speaker 2 was the longest idle and was given up
    EXPECT_EQ(set.Size(), 4u);
    {
        auto lock = set.Lock();
        EXPECT_EQ(set.GetOrCreate(2)->Count(), 1u);
    }

    // A long-idle buffer is freed when a new speaker arrives.
    clock.AdvanceMs(voice::kJitterIdleFreeMs + 1000);
    set.Push(9, 1, payload, 1);
    EXPECT_EQ(set.Size(), 1u);

    set.Clear();
    EXPECT_EQ(set.Size(), 0u);
    int fill = 0;
    Samples out(voice::kVoiceFrameSamples);
    EXPECT_EQ(set.MixNext(out.data(), &fill, 0, nullptr), 0);
}

TEST_F(JitterBufferTest, BuffersGetTheSetsLengthOnlyAboveSeventeen) {
    voice::JitterBufferSet small(5), large(20);
    auto l1 = small.Lock();
    auto l2 = large.Lock();
    EXPECT_EQ(small.GetOrCreate(3)->MaxLength(), 17u);
    EXPECT_EQ(large.GetOrCreate(3)->MaxLength(), 20u);
    EXPECT_EQ(large.GetOrCreate(3)->TimeoutMs(), 180u);
}

// Receive-side pushes and playback-side mixing from two threads (run under TSan).
TEST(JitterBufferThreads, PushAndMixConcurrently) {
    const auto packets = TonePackets(440, 8000, 4);
    voice::JitterBufferSet set;
    voice::JitterBuffer queue;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 400; ++i) {
            const Bytes& p = packets[i % packets.size()];
            set.Push(1 + i % 3, static_cast<uint64_t>(i), p.data(),
                     static_cast<uint32_t>(p.size()));
            queue.Push(static_cast<uint64_t>(i), p.data(), static_cast<uint32_t>(p.size()), 0);
            if (i % 100 == 0) set.Clear();
        }
        done = true;
    });
    Samples out(voice::kVoiceFrameSamples);
    int mixed = 0;
    while (!done || set.Size() > 0) {
        int fill = 0;
        voice::MixResult result;
        if (set.MixNext(out.data(), &fill, 0, &result) > 0) ++mixed;
        queue.Pop();
        if (done && mixed > 0) break;
    }
    producer.join();
    EXPECT_GT(mixed, 0);
    EXPECT_LE(queue.Count(), 17u);
}

}  // namespace
