// When a stretch of speech starts to play, and the gaps inside one, on a test clock: the
// engine's playback thread and the playback callback run millisecond by millisecond against
// packets that arrive at chosen moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/AudioSignals.h"
#include "tests/support/EngineOnFakes.h"
#include "tests/support/FakeVoiceRelay.h"
#include "tests/support/TestSupport.h"
#include "tests/support/platform/AudioDeviceFake.h"
#include "voice/AudioEngine.h"
#include "voice/JitterBuffer.h"
#include "voice/OpusCodec.h"
#include "voice/VoicePacket.h"
#include "voice/VoiceUdpTransport.h"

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

// The engine's own "voicePlayBack" thread on fake devices and a test clock: the thread waits
// on the test clock (each millisecond it waits through moves the clock on, delivers the packets
// that arrive then and runs `each`; the wait ends after the millisecond that woke the thread),
// so what it does, and when, is the same on every run.
class PlaybackStart : public ::testing::Test {
protected:
    void SetUp() override {
        queued.clear();
        transport = true;
        go = false;
        done = false;
    }
    void TearDown() override {
        go = true;  // a thread still held at its first sleep
        AE::DisconnectTransport();
        AE::Stop(false);
        AE::SetPlaybackSleep(nullptr);
        AE::SetStreamMode(0);
        platform::SetAudioDevices(nullptr);
        g_running = nullptr;
    }

    enum class Route { Relayed, Datagram };
    struct Arrival {
        uint64_t atMs;  // from the start
        int32_t speaker;
        int packet;
        // Pushed as the voice client pushes relayed audio, or sent by the relay as a datagram
        // that the transport's I/O thread queues.
        Route route = Route::Relayed;
    };
    struct Queued {
        uint64_t atMs;  // from the start
        bool opensStretch;
        Samples samples;
    };

    // Starts the engine and lets its playback thread run until `untilMs` after the start on
    // the test clock, with the arrivals delivered by their routes (one buffer per speaker).
    // Blocks the thread queued are taken out of the playback queue (in `queued`) unless a device
    // callback in `each` takes them (`keepQueued`). The engine's counters from just before the
    // start to the end are `before` and `after`.
    void Run(uint64_t untilMs, const std::vector<Arrival>& arrivals, const Speech& speech,
             const std::function<void(uint64_t)>& each = {}, bool keepQueued = false) {
        m_until = untilMs;
        m_arrivals = &arrivals;
        m_speech = &speech;
        m_each = each;
        m_keepQueued = keepQueued;
        g_running = this;
        AE::SetPlaybackSleep(&SleepOnTestClock);
        m_keepAlivesBefore = relay.KeepAlives();
        // With the transport up the thread also looks for received datagrams while it waits.
        if (transport) {
            ASSERT_TRUE(AE::ConnectTransport("127.0.0.1", relay.Port()));
        }
        // Datagrams need an own session id: its keep-alive also tells the relay where we are.
        if (std::any_of(arrivals.begin(), arrivals.end(),
                        [](const Arrival& a) { return a.route == Route::Datagram; })) {
            AE::SetTransportIds(kSession, 5);
        }
        start = clock.WallMs();  // the thread's first reading: only its sleeps move the clock
        ASSERT_NO_FATAL_FAILURE(testsupport::InitEngineOnFakes(devices));
        AE::SetStreamMode(1);  // one jitter buffer per speaker
        before = AE::GetStats();
        go = true;
        const bool finished = testsupport::WaitFor([this] { return done.load(); });
        if (!finished) {
            done = true;
            AE::Stop(false);  // the thread must not outlive the arrivals
        }
        ASSERT_TRUE(finished);
    }

    // The thread's wait. Waits (in real time) until the test lets the thread go, and once
    // the run has ended keeps the thread from moving the clock until it is stopped.
    static void SleepOnTestClock(uint32_t ms, const std::atomic<bool>& woken) {
        PlaybackStart& f = *g_running;
        while (!f.go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (f.done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        f.TakeQueued();
        for (uint32_t i = 0; i < ms && !woken; ++i) {
            f.clock.AdvanceMs(1);
            const uint64_t t = f.clock.WallMs() - f.start;
            if (t >= f.m_until) {
                f.after = AE::GetStats();
                f.done = true;
                return;
            }
            size_t sent = 0;
            for (const Arrival& a : *f.m_arrivals) {
                if (a.atMs != t) continue;
                const Bytes& p = f.m_speech->packets[static_cast<size_t>(a.packet)];
                const uint64_t timestamp = 5000 + static_cast<uint64_t>(a.packet);
                if (a.route == Route::Relayed) {
                    EXPECT_EQ(0, AE::PushRelayedAudio(timestamp, a.speaker, 64,
                                                      static_cast<int32_t>(p.size()), p.data()));
                } else {
                    f.SendDatagram(timestamp, a.speaker, p);
                    ++sent;
                }
            }
            // The datagrams travel in real time while this clock stands still: the millisecond
            // ends once the transport has queued them all (the thread takes none meanwhile: it
            // is in here) and they woke the thread, which follows their queueing at once.
            if (sent > 0) {
                EXPECT_TRUE(testsupport::WaitFor(
                    [&] { return voice::g_voiceTransport.ReceiveQueued() >= sent; }));
                EXPECT_TRUE(testsupport::WaitFor([&] { return woken.load(); }, 2000))
                    << sent << " datagrams queued at " << t << " ms did not wake the thread";
            }
            if (f.m_each) f.m_each(t);
        }
    }

    void SendDatagram(uint64_t timestamp, int32_t speaker, const Bytes& payload) {
        // The relay learns this run's address from its first keep-alive.
        ASSERT_TRUE(
            testsupport::WaitFor([this] { return relay.KeepAlives() > m_keepAlivesBefore; }));
        voice::VoicePacketHeader h;
        h.totalLength = static_cast<uint32_t>(voice::kVoiceHeaderSize + payload.size());
        h.timestamp = timestamp;
        h.payloadLength = static_cast<uint16_t>(payload.size());
        h.from = speaker;
        h.to = kSession;
        h.kind = voice::kKindVoice;
        h.nonce = 0x1234;
        relay.SendToClient(h, payload);
    }

    void TakeQueued() {
        if (m_keepQueued) return;
        while (auto packet = voice::g_playbackQueue.Pop()) {
            const auto* s = reinterpret_cast<const int16_t*>(packet->data.data());
            queued.push_back({packet->queuedAt - start, packet->opensStretch,
                              Samples(s, s + packet->length / 2)});
        }
    }

    uint64_t Shed() const { return after.shedBlocks - before.shedBlocks; }
    uint64_t HeldInJitter() const {
        return after.heldInJitterBuffersMs - before.heldInJitterBuffersMs;
    }

    static inline PlaybackStart* g_running = nullptr;
    static constexpr int32_t kSession = 7;

    platform::ScopedFakeClock clock{1000, 1700000000000ull};
    platform::FakeAudioDevices devices;
    testsupport::FakeVoiceRelay relay;
    uint64_t start = 0;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::vector<Queued> queued;  // written by the thread, read once `done` is set
    bool transport = true;       // Run connects the transport
    AE::Stats before, after;

private:
    uint64_t m_until = 0;
    const std::vector<Arrival>* m_arrivals = nullptr;
    const Speech* m_speech = nullptr;
    std::function<void(uint64_t)> m_each;
    bool m_keepQueued = false;
    size_t m_keepAlivesBefore = 0;
};

// The thread's first slot comes 60 ms after its start and finds it idle; from then on, with
// nothing to play, its slots fall on 61, 121, 181, ... ms, so speech that starts at kT meets a
// slot at once and every 60 ms after. Between two idle slots the thread waits half of the
// time left at a time and looks for ready speech each time it wakes: 30, 45, 52, 56, 58 and
// 59 ms into the slot, and whenever audio arrives.
constexpr uint64_t kT = 61;

// A stretch starts with two packets in hand, or with one once its 180 ms deadline passed:
// on a slot; between two slots, on the millisecond the packet that makes it ready arrives
// (over either route), or at the thread's next wake-up after a lone packet's deadline, rather
// than at its next slot. The first block is the first packet, decoded alone, and marks the
// start of the stretch.
TEST_F(PlaybackStart, TwoPacketsOrOnePastItsDeadline) {
    const Speech speech(3);
    constexpr Route kUdp = Route::Datagram;
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        uint64_t firstBlockAfter;  // after kT
        bool transport = true;
    };
    const Case cases[] = {
        {"two packets together play at once", {{kT, 4, 0}, {kT, 4, 1}}, 0},
        {"the second packet a block later starts the stretch", {{kT, 4, 0}, {kT + 60, 4, 1}}, 60},
        {"the second packet 100 ms later starts it as it arrives (161), not at the next "
         "wake-up (166)",
         {{kT, 4, 0}, {kT + 100, 4, 1}},
         100},
        {"two datagrams 5 ms into an idle slot play as they arrive, not at the wake-up 30 ms in",
         {{kT + 5, 4, 0, kUdp}, {kT + 5, 4, 1, kUdp}},
         5},
        {"two relayed packets 5 ms into an idle slot play as they arrive",
         {{kT + 5, 4, 0}, {kT + 5, 4, 1}},
         5},
        {"without a transport the idle thread waits out the slot in one, but two relayed "
         "packets 5 ms in still play as they arrive, not at the next slot (121)",
         {{kT + 5, 4, 0}, {kT + 5, 4, 1}},
         5,
         false},
        {"a datagram that wakes the thread but is alone does not start a stretch; the second, "
         "40 ms in, does (not the wake-up at 45)",
         {{kT + 5, 4, 0, kUdp}, {kT + 40, 4, 1, kUdp}},
         40},
        {"one packet alone waits for its deadline", {{kT, 4, 0}}, 180},
        {"a lone packet between two slots plays at the wake-up after its deadline (251 -> 271), "
         "not at the next slot (301)",
         {{kT + 10, 4, 0}},
         210},
        {"a second speaker's lone packet does not hold the first back",
         {{kT, 9, 2}, {kT, 4, 0}, {kT, 4, 1}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        transport = c.transport;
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
    // Worked out by hand from the arrivals, the two-packet start, the 180 ms deadline of a
    // lone packet and device calls at 30 + 60 n ms. Packets 0..2 are mixed at 121, 181 and
    // 241 ms; packet 3 waits for its deadline (421); packet 4 goes with packet 5 at 511, then
    // 571 and 631; packet 7 waits for its deadline (811). The second stretch mixes at 1593,
    // 1653 and 1713, and its last packet at its deadline (1893).
    EXPECT_EQ(heard, std::string("..###..#.###..#") + std::string(12, '.') + "###..#");
    EXPECT_EQ(after.underruns - before.underruns, 4u);
    EXPECT_EQ(after.underrunCallbacks - before.underrunCallbacks, 7u);
    EXPECT_EQ(Shed(), 0u) << "a device that keeps pace loses nothing";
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
    // after its mix (121 -> 150, ..., 781 -> 810). Between two slots (81 + 60 k): packet 1
    // comes at 141 and wakes the idle thread, waiting since its slot at 121, which starts the
    // stretch then rather than at its next wake-up (151) or slot (181); the slots follow from
    // there (141 + 60 k), so packets 0..8 are mixed 60 ms after they came, packet 9 (621) at its
    // deadline, 801; each block is taken 9 ms after its mix (141 -> 150, ..., 801 -> 810).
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
        std::vector<uint8_t> device(voice::VOICE_BLOCK_BYTES);
        Run(
            900, arrivals, speech,
            [&](uint64_t t) {
                if (t % 60 != 30) return;
                ASSERT_EQ(AE::FillPlayback(device.data(), voice::VOICE_BLOCK_BYTES), 0);
            },
            true);
        ASSERT_EQ(after.playedBlocks - before.playedBlocks, 10u);
        EXPECT_EQ(HeldInJitter(), c.heldInJitter);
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
    EXPECT_GE(Shed(), 9u) << "the ten blocks of the stall, but for one";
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
