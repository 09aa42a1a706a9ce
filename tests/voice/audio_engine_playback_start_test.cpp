// When a stretch of speech starts to play, and the gaps inside one, on a test clock: the
// playback thread's pacer and the playback callback run millisecond by millisecond against
// packets that arrive at chosen moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/AudioSignals.h"
#include "voice/AudioEngine.h"
#include "voice/AudioEnginePacer.h"
#include "platform/EpochClock.h"
#include "voice/JitterBuffer.h"
#include "voice/OpusCodec.h"

namespace {

namespace AE = voice::AudioEngine;
using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

constexpr int kBlock = voice::kVoiceFrameSamples;

// Consecutive Opus packets of a tone, and what an independent decoder makes of them.
struct Speech {
    std::vector<Bytes> packets;
    std::vector<Samples> decoded;
    explicit Speech(int count) {
        voice::OpusCodec encoder(48000, 1);
        voice::OpusCodec decoder(48000, 1);
        for (int k = 0; k < count; ++k) {
            Samples pcm = testsupport::Tone(440, 9000, kBlock, k * kBlock);
            Bytes out(voice::kMaxOpusPacketBytes);
            const int n =
                encoder.Encode(pcm.data(), kBlock, out.data(), static_cast<int>(out.size()));
            EXPECT_GT(n, 0);
            out.resize(static_cast<size_t>(n));
            Samples s(kBlock, 0);
            EXPECT_EQ(decoder.Decode(out.data(), n, s.data(), kBlock), kBlock);
            packets.push_back(out);
            decoded.push_back(s);
        }
    }
};

class PlaybackStart : public ::testing::Test {
protected:
    void SetUp() override {
        voice::g_jitterBuffers.Clear();
        voice::g_playbackQueue.Flush();
        start = clock.WallMs();
        nextSlot = 0;
        shed = 0;
        heldInJitter = 0;
        queued.clear();
        pacer =
            std::make_unique<voice::PlaybackPacer>(voice::g_jitterBuffers, voice::g_playbackQueue);
    }
    void TearDown() override {
        voice::g_jitterBuffers.Clear();
        voice::g_playbackQueue.Flush();
    }

    struct Arrival {
        uint64_t atMs;  // from the start
        int32_t speaker;
        int packet;
    };
    struct Queued {
        uint64_t atMs;  // from the start
        bool opensStretch;
        Samples samples;
    };

    // Runs the pacer as "voicePlayBack" does (a slot, then its wait) until `untilMs` after
    // the start, pushing the arrivals when they are due; `each` runs every millisecond after
    // the arrivals. Blocks the pacer queued are taken out of the playback queue unless a
    // device callback takes them (`keepQueued`).
    void Run(uint64_t untilMs, const std::vector<Arrival>& arrivals, const Speech& speech,
             const std::function<void(uint64_t)>& each = {}, bool keepQueued = false) {
        for (uint64_t t = clock.WallMs() - start; t < untilMs; ++t) {
            for (const Arrival& a : arrivals) {
                if (a.atMs != t) continue;
                const Bytes& p = speech.packets[static_cast<size_t>(a.packet)];
                voice::g_jitterBuffers.Push(a.speaker, 5000 + static_cast<uint64_t>(a.packet),
                                            p.data(), static_cast<uint32_t>(p.size()));
            }
            if (each) each(t);
            if (pacer->StartsEarly(clock.WallMs())) nextSlot = clock.WallMs();
            for (int guard = 0; guard < 4 && clock.WallMs() >= nextSlot; ++guard) {
                voice::PlaybackPacer::Block out[2];
                const int blocks = pacer->Slot(clock.WallMs(), 0, out);
                for (int i = 0; i < blocks; ++i) {
                    shed += out[i].shed ? 1 : 0;
                    heldInJitter += out[i].mix.meanHeldMs;
                }
                if (!keepQueued) {
                    for (int i = 0; i < blocks; ++i) {
                        auto packet = voice::g_playbackQueue.Pop();
                        ASSERT_TRUE(packet);
                        const auto* s = reinterpret_cast<const int16_t*>(packet->data.data());
                        queued.push_back(
                            {t, packet->opensStretch, Samples(s, s + packet->length / 2)});
                    }
                }
                nextSlot = clock.WallMs() + pacer->Wait(clock.WallMs());
            }
            clock.AdvanceMs(1);
        }
    }

    platform::ScopedFakeClock clock{1000, 1700000000000ull};
    uint64_t start = 0;
    uint64_t nextSlot = 0;
    std::unique_ptr<voice::PlaybackPacer> pacer;
    std::vector<Queued> queued;
    int shed = 0;  // blocks the pacer dropped from the playback queue
    uint64_t heldInJitter = 0;  // ms the mixed blocks' packets waited, summed over the blocks
};

// The pacer runs from 0 ms on; with nothing to play its slots fall on 1, 61, 121, ... ms, so
// speech that starts at kT meets a slot at once and every 60 ms after.
constexpr uint64_t kT = 61;

// A stretch starts with two packets in hand, or with one once its 180 ms deadline passed,
// at that moment rather than at the idle pacer's next slot; the first block is the first
// packet, decoded alone, and marks the start of the stretch.
TEST_F(PlaybackStart, TwoPacketsOrOnePastItsDeadline) {
    const Speech speech(3);
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        uint64_t firstBlockAfter;  // after kT
    };
    const Case cases[] = {
        {"two packets together play at once", {{kT, 4, 0}, {kT, 4, 1}}, 0},
        {"the second packet a block later starts the stretch", {{kT, 4, 0}, {kT + 60, 4, 1}}, 60},
        {"the second packet 100 ms later starts it at once, between two slots",
         {{kT, 4, 0}, {kT + 100, 4, 1}},
         100},
        {"one packet alone waits for its deadline", {{kT, 4, 0}}, 180},
        {"a lone packet between two slots plays at its deadline, not at the next slot",
         {{kT + 10, 4, 0}},
         190},
        {"a second speaker's lone packet does not hold the first back",
         {{kT, 9, 2}, {kT, 4, 0}, {kT, 4, 1}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Run(kT + 400, c.arrivals, speech);
        ASSERT_FALSE(queued.empty());
        EXPECT_EQ(queued[0].atMs, kT + c.firstBlockAfter);
        EXPECT_TRUE(queued[0].opensStretch);
        if (c.arrivals[0].speaker == 4) {
            EXPECT_EQ(queued[0].samples, speech.decoded[0]) << "the first packet, alone";
        }
    }
}

// The playback callback counts each gap inside a stretch once, with the silent device calls
// it took; the silence between two stretches is no underrun.
TEST_F(PlaybackStart, UnderrunsAreGapsInsideAStretch) {
    const Speech speech(12);
    std::vector<Arrival> arrivals;
    // A packet every 60 ms from kT; the fifth to eighth come 150 ms late.
    for (int k = 0; k < 8; ++k)
        arrivals.push_back({kT + 60 * static_cast<uint64_t>(k) + (k >= 4 ? 150 : 0), 4, k});
    // A second stretch, on the slots of the idle pacer (its slots fall on 1053 + 60 n once
    // the first stretch has ended).
    for (int k = 8; k < 12; ++k)
        arrivals.push_back({1533 + 60 * static_cast<uint64_t>(k - 8), 4, k});

    const AE::Stats before = AE::GetStats();
    std::vector<uint8_t> device(voice::VOICE_BLOCK_BYTES);
    std::string heard;  // per device call: '#' a block, '.' silence
    Run(
        1960, arrivals, speech,
        [&](uint64_t t) {
            if (t % 60 != 30) return;
            const uint64_t played = AE::GetStats().playedBlocks;
            ASSERT_EQ(AE::FillPlayback(device.data(), voice::VOICE_BLOCK_BYTES), 0);
            heard += AE::GetStats().playedBlocks > played ? '#' : '.';
        },
        true);
    const AE::Stats after = AE::GetStats();
    // Worked out by hand from the arrivals, the two-packet start, the 180 ms deadline of a
    // lone packet and device calls at 30 + 60 n ms. Packets 0..2 are mixed at 121, 181 and
    // 241 ms; packet 3 waits for its deadline (421); packet 4 goes with packet 5 at 511, then
    // 571 and 631; packet 7 waits for its deadline (811). The second stretch mixes at 1593,
    // 1653 and 1713, and its last packet at its deadline (1893).
    EXPECT_EQ(heard, std::string("..###..#.###..#") + std::string(12, '.') + "###..#");
    EXPECT_EQ(after.underruns - before.underruns, 4u);
    EXPECT_EQ(after.underrunCallbacks - before.underrunCallbacks, 7u);
    EXPECT_EQ(shed, 0) << "a device that keeps pace loses nothing";
}

// How long each queue holds a steady speaker's audio, as the engine reports it: a packet
// waits in its jitter buffer for the next one (60 ms), the last one for its deadline
// (180 ms), and each mixed block waits in the playback queue for the device's next call.
TEST_F(PlaybackStart, TheQueuesReportHowLongTheyHeldTheSpeech) {
    struct Case {
        const char* name;
        uint64_t firstArrival;  // then one packet every 60 ms; the device calls at 30 + 60 n
        uint64_t heldInJitter, heldInPlayback;  // summed over the ten blocks
    };
    // Worked out by hand. On the slots (61 + 60 k): packets 0..8 are mixed at 121 + 60 k,
    // one slot after they came, packet 9 (601) at its deadline, 781; each block is taken 29 ms
    // after its mix (121 -> 150, ..., 781 -> 810). Between two slots (81 + 60 k): the stretch
    // starts when packet 1 comes (141), not at the idle pacer's next slot (181, which the
    // device call at 150 would have missed by a whole block); packet 9 (621) at 801; each
    // block waits 9 ms (141 -> 150, ..., 801 -> 810).
    const Case cases[] = {
        {"arrivals on the slots", kT, 9 * 60 + 180, 10 * 29},
        {"arrivals between two slots", kT + 20, 9 * 60 + 180, 10 * 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const Speech speech(10);
        std::vector<Arrival> arrivals;
        for (int k = 0; k < 10; ++k)
            arrivals.push_back({c.firstArrival + 60 * static_cast<uint64_t>(k), 4, k});
        const AE::Stats before = AE::GetStats();
        std::vector<uint8_t> device(voice::VOICE_BLOCK_BYTES);
        Run(
            900, arrivals, speech,
            [&](uint64_t t) {
                if (t % 60 != 30) return;
                ASSERT_EQ(AE::FillPlayback(device.data(), voice::VOICE_BLOCK_BYTES), 0);
            },
            true);
        const AE::Stats after = AE::GetStats();
        ASSERT_EQ(after.playedBlocks - before.playedBlocks, 10u);
        EXPECT_EQ(heldInJitter, c.heldInJitter);
        EXPECT_EQ(after.heldInPlaybackQueueMs - before.heldInPlaybackQueueMs, c.heldInPlayback);
    }
}

// A device that stalls for 600 ms and then goes on at its pace (as a sound server does after
// its own underrun) would leave the ten blocks that piled up waiting for the rest of the call,
// 600 ms of delay for good. The queue sheds them: at once down to three waiting, then one for
// each two seconds in which a block waited at every mix; seven seconds after the stall a
// block is played by the device call after its mix again, and playback has no gap.
TEST_F(PlaybackStart, ADeviceThatFellBehindGetsItsDelayBack) {
    const Speech speech(1);
    std::vector<Arrival> arrivals;
    for (int k = 0; k < 160; ++k)  // 9.6 s of speech, the same packet over and over
        arrivals.push_back({kT + 60 * static_cast<uint64_t>(k), 4, 0});
    std::vector<uint8_t> device(voice::VOICE_BLOCK_BYTES);
    std::string heard;
    size_t mostWaitingLate = 0;  // blocks queued after each device call, from 8.6 s on
    Run(
        kT + 160 * 60, arrivals, speech,
        [&](uint64_t t) {
            if (t % 60 != 30 || (t > 1000 && t < 1600)) return;  // the stall
            const uint64_t played = AE::GetStats().playedBlocks;
            ASSERT_EQ(AE::FillPlayback(device.data(), voice::VOICE_BLOCK_BYTES), 0);
            heard += AE::GetStats().playedBlocks > played ? '#' : '.';
            if (t > 8600)
                mostWaitingLate = std::max(mostWaitingLate, voice::g_playbackQueue.Count());
        },
        true);
    EXPECT_GE(shed, 9) << "the ten blocks of the stall, but for one";
    EXPECT_EQ(mostWaitingLate, 0u) << "each block is played by the device call after its mix";
    const size_t first = heard.find('#');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(heard.find('.', first), std::string::npos) << heard;
}

// A backlog of four or more packets in every ready buffer is worked off two blocks a slot; a
// speaker who keeps two packets in hand and no more holds the catch-up back to a block a slot.
// Slot times worked out by hand from the arrivals: six packets together at kT give 6 and 4
// waiting, two blocks at kT and kT + 60; 2 waiting, one at kT + 120; the last one alone at its
// 180 ms deadline, kT + 180. With the steady second speaker the least count is 2 at every slot.
TEST_F(PlaybackStart, ABacklogEverywhereIsWorkedOffTwoBlocksASlot) {
    const Speech speech(12);
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        uint64_t until;                  // after kT
        std::vector<uint64_t> blocksAt;  // after kT
    };
    std::vector<Arrival> six;
    for (int k = 0; k < 6; ++k)
        six.push_back({kT, 4, k});
    std::vector<Arrival> withSteady = six;
    withSteady.push_back({kT, 9, 6});
    for (int k = 7; k < 12; ++k)
        withSteady.push_back({kT + 60 * static_cast<uint64_t>(k - 7), 9, k});
    const Case cases[] = {
        {"one speaker six packets behind", six, 400, {0, 0, 60, 60, 120, 180}},
        {"a second speaker two packets ahead", withSteady, 270, {0, 60, 120, 180, 240}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Run(kT + c.until, c.arrivals, speech);
        std::vector<uint64_t> at;
        for (const Queued& q : queued)
            at.push_back(q.atMs - kT);
        EXPECT_EQ(at, c.blocksAt);
    }
}

}  // namespace
