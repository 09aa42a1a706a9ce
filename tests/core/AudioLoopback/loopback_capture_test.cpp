/*
 * Drives LoopbackCapture against a FakeLoopbackSource whose open and start results, packet
 * delivery and self-ending the tests control, and checks what the capture does in each state. A
 * table test walks scenarios of Start, Stop, failed activation, failed stream start and source
 * end, checking the return code and the resulting state after every step. Other tests check the
 * request handed to the source and the 64-bit byte count. They also check that packets reach the
 * owner's callback only between a successful Start and Stop, and that a source end is reported
 * once and never while a packet is still in the callback. Harness owns the capture and keeps a raw
 * pointer to the source the capture owns, so the fake can be steered after it is handed over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/AudioLoopback/LoopbackCapture.h"
#include "tests/support/platform/LoopbackSourceFake.h"

namespace {

using loopback::LoopbackCapture;
using loopback::LoopbackState;
using namespace loopback;
using platform::FakeLoopbackSource;

// Start and Stop return this code when the call does not fit the current state: the table expects
// it for a Stop before any Start, a second Stop, a Start while capturing and a Start while in
// error.
constexpr int32_t kWrongState = static_cast<int32_t>(0x8007139F);
constexpr int32_t kRefused = static_cast<int32_t>(0x80070005);  // any failure code of a source

// Packets and endings are recorded under one mutex because the fake may deliver from other
// threads; tests that stay on one thread read the vectors directly.
struct Harness {
    FakeLoopbackSource* source;
    LoopbackCapture capture;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int32_t> endings;

    Harness() : Harness(std::make_unique<FakeLoopbackSource>()) {}
    // source must stay declared before capture: members initialize in declaration order, so
    // s.get() is read before capture moves s away, and swapping the two fields would leave source
    // null.
    explicit Harness(std::unique_ptr<FakeLoopbackSource> s) : source(s.get()), capture(std::move(s)) {}

    // Uses process 4321, no process tree, mono 48 kHz 16-bit and a duration of 600000, which the
    // packet-size test ties to 60 ms, that is 5760-byte packets; each packet's bytes are copied
    // into packets.
    int32_t Start(int64_t duration = 600000) {
        return capture.Start(
            4321, false, 1, 48000, 16, duration,
            [this](const uint8_t* d, uint32_t n) {
                std::lock_guard<std::mutex> lock(mutex);
                packets.emplace_back(d, d + n);
            },
            [this](int32_t reason) {
                std::lock_guard<std::mutex> lock(mutex);
                endings.push_back(reason);
            });
    }
    size_t Packets() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
};

// FailOpen and FailStart are Start calls made with the fake set to refuse opening or starting the
// stream; SourceEnds makes the fake end on its own with kRefused.
enum class Op { Start, Stop, FailOpen, FailStart, SourceEnds };

struct Step {
    Op op;
    int32_t result;  // of the call (source ends: unused)
    // The state the capture must report after the step, checked whether the call succeeded or was
    // refused.
    LoopbackState after;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

TEST(LoopbackCapture, StateMachineTable) {
    const std::vector<Scenario> scenarios = {
        {"stop without start is refused and changes nothing",
         {{Op::Stop, kWrongState, LOOPBACK_UNINITIALIZED}}},
        {"start, stop, stop again",
         {{Op::Start, 0, LOOPBACK_CAPTURING},
          {Op::Stop, 0, LOOPBACK_STOPPED},
          {Op::Stop, kWrongState, LOOPBACK_STOPPED}}},
        {"a second start while capturing is refused",
         {{Op::Start, 0, LOOPBACK_CAPTURING},
          {Op::Start, kWrongState, LOOPBACK_CAPTURING},
          {Op::Stop, 0, LOOPBACK_STOPPED}}},
        {"start after stop",
         {{Op::Start, 0, LOOPBACK_CAPTURING},
          {Op::Stop, 0, LOOPBACK_STOPPED},
          {Op::Start, 0, LOOPBACK_CAPTURING},
          {Op::Stop, 0, LOOPBACK_STOPPED}}},
        {"failed activation leaves error; only stop leads on",
         {{Op::FailOpen, kRefused, LOOPBACK_ERROR},
          {Op::Start, kWrongState, LOOPBACK_ERROR},
          {Op::Stop, 0, LOOPBACK_STOPPED},
          {Op::Start, 0, LOOPBACK_CAPTURING}}},
        {"failed start of the stream leaves error",
         {{Op::FailStart, kRefused, LOOPBACK_ERROR}, {Op::Stop, 0, LOOPBACK_STOPPED}}},
        {"the source ending by itself leaves error",
         {{Op::Start, 0, LOOPBACK_CAPTURING},
          {Op::SourceEnds, 0, LOOPBACK_ERROR},
          {Op::Stop, 0, LOOPBACK_STOPPED}}},
    };
    // Each scenario gets a fresh Harness, so no state carries over between scenarios; the traces
    // tag a failure with the scenario name and step index.
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        Harness h;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = sc.steps[i];
            // Both failure switches are set anew before every step, so a failure armed for one
            // step does not reach the next Start; after FailOpen the next Start runs with
            // openResult 0 and is still refused because the state is ERROR.
            h.source->openResult = step.op == Op::FailOpen ? kRefused : 0;
            h.source->startResult = step.op == Op::FailStart ? kRefused : 0;
            switch (step.op) {
            case Op::Start:
            case Op::FailOpen:
            case Op::FailStart: EXPECT_EQ(h.Start(), step.result); break;
            case Op::Stop: EXPECT_EQ(h.capture.Stop(), step.result); break;
            // Ending the source returns nothing to check, so step.result is ignored here and only
            // the state is compared.
            case Op::SourceEnds: h.source->End(kRefused); break;
            }
            EXPECT_EQ(h.capture.State(), step.after);
        }
    }
}

TEST(LoopbackCapture, RefusedCallsLeaveTheSourceAlone) {
    Harness h;
    // A refused Stop must not reach the source, and a refused second Start must neither open it
    // again nor stop the stream already running.
    EXPECT_EQ(h.capture.Stop(), kWrongState);
    EXPECT_EQ(h.source->Stops(), 0);
    ASSERT_EQ(h.Start(), 0);
    EXPECT_EQ(h.Start(), kWrongState);
    EXPECT_EQ(h.source->Opens(), 1);
    EXPECT_TRUE(h.source->Running());
}

TEST(LoopbackCapture, RequestCarriesTreeAndPacketSize) {
    struct Row {
        int channels, rate, bits;
        int64_t duration;
        size_t packetBytes;
    };
    // 60 ms of 48 kHz mono is 2880 frames of 2 bytes; 10 ms of 44.1 kHz stereo 441 frames of 4.
    const Row rows[] = {{1, 48000, 16, 600000, 5760}, {2, 44100, 16, 100000, 1764}};
    for (const Row& r : rows) {
        auto owned = std::make_unique<FakeLoopbackSource>();
        FakeLoopbackSource* source = owned.get();
        LoopbackCapture capture(std::move(owned));
        // No packet callback is given, so only the request built by Start is observed through
        // LastRequest.
        ASSERT_EQ(capture.Start(777, true, r.channels, r.rate, r.bits, r.duration, {}), 0);
        const platform::LoopbackRequest req = source->LastRequest();
        EXPECT_EQ(req.processId, 777);
        EXPECT_TRUE(req.includeTree);
        EXPECT_EQ(req.channels, r.channels);
        EXPECT_EQ(req.sampleRate, r.rate);
        EXPECT_EQ(req.packetBytes, r.packetBytes);
    }
}

TEST(LoopbackCapture, PacketsReachTheCallbackOnlyWhileCapturing) {
    Harness h;
    const uint8_t a[4] = {1, 2, 3, 4}, b[2] = {9, 8};
    EXPECT_TRUE(h.source->Deliver(a, sizeof a) == false);  // nothing opened yet
    ASSERT_EQ(h.Start(), 0);
    h.source->Deliver(a, sizeof a);
    h.source->Deliver(b, sizeof b);
    ASSERT_EQ(h.capture.Stop(), 0);
    h.source->Deliver(a, sizeof a);  // a late packet from a source that is still winding down
    ASSERT_EQ(h.packets.size(), 2u);
    EXPECT_EQ(h.packets[0], std::vector<uint8_t>(a, a + 4));
    EXPECT_EQ(h.packets[1], std::vector<uint8_t>(b, b + 2));
    // 4 + 2 = 6: the packet delivered after Stop counts neither as a callback nor as bytes.
    EXPECT_EQ(h.capture.BytesCaptured(), 6u);
}

TEST(LoopbackCapture, StopFromInsideTheCallbackCompletesAndDropsTheRest) {
    auto owned = std::make_unique<FakeLoopbackSource>();
    FakeLoopbackSource* source = owned.get();
    LoopbackCapture capture(std::move(owned));
    int calls = 0;
    int32_t innerStop = -1;
    ASSERT_EQ(capture.Start(1, false, 1, 48000, 16, 600000,
                            [&](const uint8_t*, uint32_t) {
                                // Stop is called from inside the callback on the second packet; it
                                // must return 0 rather than block or be refused, and the third and
                                // fourth deliveries must not reach the callback.
                                if (++calls == 2) innerStop = capture.Stop();
                            }),
              0);
    const uint8_t p[8] = {};
    for (int i = 0; i < 4; ++i) source->Deliver(p, sizeof p);
    EXPECT_EQ(innerStop, 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(capture.State(), LOOPBACK_STOPPED);
}

TEST(LoopbackCapture, ByteCounterRunsPastThirtyTwoBits) {
    Harness h;
    ASSERT_EQ(h.Start(), 0);
    // About 12.4 hours of 48 kHz mono: a 32-bit counter would stop the capture here.
    h.capture.SetBytesCapturedForTest(0xFFFFFFFFull - 100);
    std::vector<uint8_t> packet(5760, 7);
    h.source->Deliver(packet.data(), packet.size());
    EXPECT_EQ(h.Packets(), 1u);
    // 0xFFFFFFFF − 100 = 4294967195, plus 5760 gives 4294972955, past 2^32 − 1 with the capture
    // still running and no end reported.
    EXPECT_EQ(h.capture.BytesCaptured(), 4294972955ull);
    EXPECT_EQ(h.capture.State(), LOOPBACK_CAPTURING);
    EXPECT_TRUE(h.endings.empty());

    // Only a full 64-bit counter ends it, and the owner is told.
    h.capture.SetBytesCapturedForTest(~0ull - 10);
    // ~0 − 10 plus 5760 would overflow 64 bits, so this packet is not handed out: the capture
    // moves to ERROR and reports the code checked below once; the second delivery is dropped too,
    // leaving the packet count at 1.
    h.source->Deliver(packet.data(), packet.size());
    h.source->Deliver(packet.data(), packet.size());
    EXPECT_EQ(h.Packets(), 1u);
    EXPECT_EQ(h.capture.State(), LOOPBACK_ERROR);
    ASSERT_EQ(h.endings.size(), 1u);
    EXPECT_EQ(h.endings[0], static_cast<int32_t>(0x80070216));
    // Stop from ERROR succeeds, as in the state table.
    EXPECT_EQ(h.capture.Stop(), 0);
}

TEST(LoopbackCapture, SourceEndIsReportedOnceAndStopsDelivery) {
    Harness h;
    ASSERT_EQ(h.Start(), 0);
    const uint8_t p[4] = {};
    h.source->Deliver(p, sizeof p);
    h.source->End(kRefused);
    // The second End must not report again, and the delivery after the end is dropped, so only the
    // first packet counts.
    h.source->End(kRefused);
    h.source->Deliver(p, sizeof p);
    EXPECT_EQ(h.Packets(), 1u);
    ASSERT_EQ(h.endings.size(), 1u);
    EXPECT_EQ(h.endings[0], kRefused);
    // A fresh start reports a later end again.
    ASSERT_EQ(h.capture.Stop(), 0);
    ASSERT_EQ(h.Start(), 0);
    h.source->End(kRefused);
    EXPECT_EQ(h.endings.size(), 2u);
}

// The source ends on another thread while a packet is in the callback: the end is reported
// only after that packet, never while the owner may still be handed one.
TEST(LoopbackCapture, TheEndComesAfterAPacketBeingHandedOut) {
    Harness h;
    // inside is raised while the packet callback spins waiting for release; endedInside records
    // whether the end callback ran during that time.
    std::atomic<bool> inside{false}, release{false}, endedInside{false}, ended{false};
    ASSERT_EQ(h.capture.Start(
                  9, false, 1, 48000, 16, 600000,
                  [&](const uint8_t*, uint32_t) {
                      inside = true;
                      while (!release) std::this_thread::yield();
                      inside = false;
                  },
                  [&](int32_t) {
                      endedInside = inside.load();
                      ended = true;
                  }),
              0);
    const uint8_t p[4] = {};
    std::thread packet([&] { h.source->Deliver(p, sizeof p); });
    while (!inside) std::this_thread::yield();
    // The end is raised from a second thread only once the packet is known to be inside the
    // callback.
    std::thread end([&] { h.source->End(kRefused); });
    // Give a wrongly early end every chance to show before the packet is let go.
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release = true;
    packet.join();
    end.join();
    EXPECT_TRUE(ended);
    // ended must be true after release: the end was held back until the packet left the callback,
    // not lost.
    EXPECT_FALSE(endedInside);
}

TEST(LoopbackCapture, NoCallbackAfterStopWhilePacketsArriveOnAnotherThread) {
    Harness h;
    // closed is set right after each Stop returns and cleared before the next Start, so a callback
    // that sees it set ran after Stop had returned.
    std::atomic<bool> closed{true};
    std::atomic<int> late{0}, delivered{0};
    std::atomic<bool> done{false};
    auto onPacket = [&](const uint8_t*, uint32_t) {
        if (closed) ++late;
        ++delivered;
    };
    // The feeder delivers nonstop across all rounds, including while the capture is stopped, when
    // its packets must not reach onPacket.
    std::thread feeder([&] {
        std::vector<uint8_t> packet(5760, 1);
        while (!done) h.source->Deliver(packet.data(), packet.size());
    });
    for (int round = 0; round < 300; ++round) {
        closed = false;
        ASSERT_EQ(h.capture.Start(9, false, 1, 48000, 16, 600000, onPacket), 0);
        // Let a packet or so through; stop sometimes lands mid-callback.
        const int before = delivered;
        // Waits up to 100000 yields for at least one new delivery, so each round normally stops
        // with packets flowing.
        for (int spin = 0; spin < 100000 && delivered == before; ++spin) std::this_thread::yield();
        ASSERT_EQ(h.capture.Stop(), 0);
        closed = true;
    }
    done = true;
    feeder.join();
    EXPECT_EQ(late, 0);
    // A run where no packet ever got through would make late == 0 say nothing, hence this check.
    EXPECT_GT(delivered, 0);
}

}  // namespace
