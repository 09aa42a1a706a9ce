/*
 * Tests the capture path on a fake voice DSP: endpoint lookup by name or id, the echo canceller's
 * index and mode fix-up, reassembly of queued bytes into 1920-byte frames, padding on pause, a
 * permanent fallback after a failed open, a restart when the device pair changes, and no delivery
 * after Stop. Each test owns its fake through a shared_ptr so the capture thread can share it.
 * Frames collects callback output under a mutex while tests poll with bounded waits. Capture needs
 * Start, then SignalStart, then a wait for Capturing before audio is queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/platform/VoiceDspFake.h"
#include "voice/DmoCapture.h"

namespace {

using platform::FakeVoiceDsp;
using namespace voice;

// Byte i is seed + 7i + 1 cut to eight bits, so seed 1 gives 2, 9, 16 and different seeds give
// frames that compare unequal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    return v;
}

// Frames the capture thread hands out.
struct Frames {
    // Guards list, because the callback appends on the capture thread while the test calls Count.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> list;

    // The lambda copies the bytes before returning, so stored frames do not depend on the sample
    // pointer staying valid; it captures this, so the Frames must outlive any thread given the
    // callback.
    DmoCaptureThread::FrameCallback Callback() {
        return [this](const int16_t* s, int bytes) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto* p = reinterpret_cast<const uint8_t*>(s);
            list.emplace_back(p, p + bytes);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size();
    }
    // Polls up to 500 times at 10 ms, about five seconds, and reports whether n frames came, so a
    // missing frame fails an assertion instead of hanging.
    bool WaitFor(size_t n) {
        for (int i = 0; i < 500 && Count() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Count() >= n;
    }
};

// Checks done once more after the loop, so the last state decides even when the final sleep ends
// the wait.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Starts the thread with the engine's switches and waits until it has taken the start.
bool StartCapturing(DmoCaptureThread& thread, Frames& frames) {
    // Start returns 0 on success; -1, -1 select the default endpoints and mode 5 is kept, as the
    // fix-up rows show, with noise suppression off and gain control on.
    if (thread.Start(frames.Callback(), -1, -1, 5, false, true, true) != 0) return false;
    thread.SignalStart();
    // Capturing turns true only after the start signal is taken, so audio queued after this wait
    // is captured.
    return WaitUntil([&] { return thread.Capturing(); });
}

// The default capture endpoint is second (index 1) and the default render endpoint first (index
// 0), so a fall-back to the default is distinguishable from one to the first endpoint.
void TwoDevices(FakeVoiceDsp& dsp) {
    dsp.captureEndpoints = {{"Microphone", "mic-0"}, {"Headset", "hs-1"}};
    dsp.renderEndpoints = {{"Speakers", "spk-0"}, {"Headphones", "hp-1"}};
    dsp.defaultCapture = {"Headset", "hs-1"};
    dsp.defaultRender = {"Speakers", "spk-0"};
}

// Lookup accepts a friendly name or an id; an empty or unknown name gives -1, and a capture name
// is not found among the render endpoints.
TEST(DmoCapture, DeviceNamesAndIndexFixUp) {
    auto owned = std::make_shared<FakeVoiceDsp>();
    FakeVoiceDsp& dsp = *owned;
    TwoDevices(dsp);
    struct Row {
        const char* name;
        int index;
    } rows[] = {{"", -1}, {"Headset", 1}, {"hs-1", 1}, {"Microphone", 0}, {"Nothing", -1}};
    for (const Row& r : rows)
        EXPECT_EQ(FindCaptureDeviceIndex(dsp, r.name), r.index) << r.name;
    EXPECT_EQ(FindRenderDeviceIndex(dsp, "Headphones"), 1);
    EXPECT_EQ(FindRenderDeviceIndex(dsp, "Headset"), -1);

    // No match means the default endpoint; a mode other than 0 or 5 becomes 0.
    struct Fix {
        int capture, render, mode;
        int wantCapture, wantRender, wantMode;
    } fixes[] = {{-1, -1, 5, 1, 0, 5}, {0, 1, 0, 0, 1, 0}, {7, 2, 3, 1, 0, 0}};
    // Row three: capture 7 and render 2 are out of range and become the defaults 1 and 0, and mode
    // 3 becomes 0.
    for (const Fix& f : fixes) {
        DmoEchoCanceller ec(dsp, f.capture, f.render, f.mode, false, true, true);
        ASSERT_TRUE(ec);
        EXPECT_EQ(ec.CaptureIndex(), f.wantCapture);
        EXPECT_EQ(ec.RenderIndex(), f.wantRender);
        EXPECT_EQ(ec.SystemMode(), f.wantMode);
        EXPECT_EQ(dsp.LastSettings().captureIndex, f.wantCapture);
        EXPECT_FALSE(dsp.LastSettings().noiseSuppression);
        EXPECT_TRUE(dsp.LastSettings().gainControl);
    }
    // A default that is not among the endpoints falls back to the first.
    dsp.defaultCapture = {"Gone", "gone"};
    // With the default capture endpoint not listed, index -1 resolves to 0.
    DmoEchoCanceller ec(dsp, -1, -1, 0, false, true, true);
    EXPECT_EQ(ec.CaptureIndex(), 0);
}

TEST(DmoCapture, FramesOf1920BytesBecome5760At48kHz) {
    auto owned = std::make_shared<FakeVoiceDsp>();
    FakeVoiceDsp& dsp = *owned;
    Frames frames;
    DmoCaptureThread thread(owned);
    ASSERT_TRUE(StartCapturing(thread, frames));
    // The first frame arrives as 1000 and 920 bytes and the second whole; two callbacks with bytes
    // equal to the inputs show pieces are joined across reads.
    const std::vector<uint8_t> first = Pattern(1920, 1), second = Pattern(1920, 50);
    dsp.Queue(first.data(), 1000);  // arrives in pieces
    dsp.Queue(first.data() + 1000, 920);
    dsp.Queue(second.data(), second.size());
    ASSERT_TRUE(frames.WaitFor(2));
    thread.Stop();
    // The list is read without the lock once Stop has returned.
    ASSERT_EQ(frames.list.size(), 2u);
    EXPECT_EQ(frames.list[0], first);
    EXPECT_EQ(frames.list[1], second);

    // 1920 bytes are 960 samples; the resampler returns 2880 int16 samples, three times as many,
    // so size times 2 is 5760 bytes.
    DmoFrameResampler conv;
    std::vector<int16_t> out;
    ASSERT_EQ(conv.Convert(reinterpret_cast<const int16_t*>(frames.list[0].data()), 1920, &out), 0);
    EXPECT_EQ(out.size() * 2, 5760u);
}

TEST(DmoCapture, PauseHandsOutTheHeldBytesPaddedToAFrame) {
    auto owned = std::make_shared<FakeVoiceDsp>();
    FakeVoiceDsp& dsp = *owned;
    Frames frames;
    DmoCaptureThread thread(owned);
    ASSERT_TRUE(StartCapturing(thread, frames));
    const std::vector<uint8_t> part = Pattern(1000, 3);
    dsp.Queue(part.data(), part.size());
    // Waiting reaching 0 means the thread read all 1000 bytes, yet no frame appears because fewer
    // than 1920 bytes are held.
    ASSERT_TRUE(WaitUntil([&] { return dsp.Waiting() == 0; }));
    EXPECT_EQ(frames.Count(), 0u);
    // Pausing hands out the 1000 held bytes padded with zeros to one 1920-byte frame.
    thread.SignalPause();
    ASSERT_TRUE(frames.WaitFor(1));
    ASSERT_EQ(frames.list[0].size(), 1920u);
    std::vector<uint8_t> expected = part;
    expected.resize(1920, 0);
    EXPECT_EQ(frames.list[0], expected);
    // Audio that comes while paused is drained and never delivered.
    dsp.Queue(part.data(), part.size());
    ASSERT_TRUE(WaitUntil([&] { return dsp.Waiting() == 0; }));
    thread.Stop();
    EXPECT_EQ(frames.list.size(), 1u);
}

TEST(DmoCapture, FailedStartFallsBackForGood) {
    // A null DSP gives 255 and a DSP whose open fails gives 254 with the thread ended; Stop must
    // then still be callable.
    DmoCaptureThread none(nullptr);
    EXPECT_EQ(none.Start({}, -1, -1, 5, false, true, true), 255);

    auto owned = std::make_shared<FakeVoiceDsp>();

    FakeVoiceDsp& dsp = *owned;
    dsp.failOpen = true;
    DmoCaptureThread thread(owned);
    EXPECT_EQ(thread.Start({}, -1, -1, 5, false, true, true), 254);
    EXPECT_TRUE(thread.Ended());
    EXPECT_FALSE(thread.Running());
    thread.Stop();

    Frames frames;
    // The first failed Open clears Allowed for good: later Open, SetCaptureActive and
    // CheckDevicePair make no further open, as the unchanged Opens count shows.
    DmoCapturePath path(owned, frames.Callback());
    ASSERT_TRUE(path.Allowed());
    EXPECT_EQ(path.Open("Microphone", "Speakers", true), -1);
    EXPECT_FALSE(path.Allowed());
    const int opens = dsp.Opens();
    dsp.failOpen = false;  // even a DSP that would now work is not tried again
    EXPECT_EQ(path.Open("Microphone", "Speakers", true), -1);
    EXPECT_FALSE(path.SetCaptureActive(true, "Microphone", "Speakers"));
    path.CheckDevicePair("Microphone", "Speakers", true);
    EXPECT_EQ(dsp.Opens(), opens);
}

TEST(DmoCapture, UnavailableDspIsNeverAllowed) {
    auto owned = std::make_shared<FakeVoiceDsp>();
    FakeVoiceDsp& dsp = *owned;
    dsp.available = false;
    // An unavailable DSP is refused up front, so Open returns -1 without a single open.
    DmoCapturePath path(owned, {});
    EXPECT_FALSE(path.Allowed());
    EXPECT_EQ(path.Open("", "", false), -1);
    EXPECT_EQ(dsp.Opens(), 0);
}

TEST(DmoCapture, ChangedDevicePairRestartsTheThread) {
    auto owned = std::make_shared<FakeVoiceDsp>();
    FakeVoiceDsp& dsp = *owned;
    TwoDevices(dsp);
    Frames frames;
    DmoCapturePath path(owned, frames.Callback());
    // Opening with capture off leaves the thread paused; reopening the same pair, by name or by
    // id, opens nothing.
    ASSERT_EQ(path.Open("Microphone", "Speakers", false), 0);
    EXPECT_EQ(dsp.Opens(), 1);
    EXPECT_TRUE(path.Thread().Paused());
    ASSERT_EQ(path.Open("Microphone", "Speakers", false), 0);  // same pair: nothing to do
    path.CheckDevicePair("mic-0", "spk-0", false);             // same endpoints by id
    EXPECT_EQ(dsp.Opens(), 1);

    // A different capture endpoint reopens the DSP with capture index 1, and since capture was
    // active the new thread is not paused.
    ASSERT_TRUE(path.SetCaptureActive(true, "Microphone", "Speakers"));
    path.CheckDevicePair("Headset", "Speakers", true);
    EXPECT_EQ(dsp.Opens(), 2);
    EXPECT_EQ(path.Thread().LastCaptureIndex(), 1);
    EXPECT_EQ(dsp.LastSettings().captureIndex, 1);
    EXPECT_FALSE(path.Thread().Paused());  // capture was on: the new thread captures
    ASSERT_TRUE(WaitUntil([&] { return path.Thread().Capturing(); }));
    const std::vector<uint8_t> frame = Pattern(1920, 9);
    dsp.Queue(frame.data(), frame.size());
    ASSERT_TRUE(frames.WaitFor(1));
    EXPECT_EQ(frames.list.back(), frame);

    // A change of render endpoint alone also reopens, now with render index 1.
    path.CheckDevicePair("Headset", "Headphones", true);
    EXPECT_EQ(dsp.Opens(), 3);
    EXPECT_EQ(dsp.LastSettings().renderIndex, 1);
    EXPECT_TRUE(path.Allowed());
    path.Stop();
}

TEST(DmoCapture, ThreadThatDiedFallsBackWithoutWaiting) {
    auto owned = std::make_shared<FakeVoiceDsp>();
    FakeVoiceDsp& dsp = *owned;
    DmoCapturePath path(owned, {});
    ASSERT_EQ(path.Open("Microphone", "Speakers", false), 0);
    ASSERT_TRUE(path.SetCaptureActive(true, "Microphone", "Speakers"));
    // A read failing with kVoiceDspStopping ends the thread.
    dsp.FailNextRead(platform::kVoiceDspStopping);  // the DSP goes away under the thread
    ASSERT_TRUE(WaitUntil([&] { return path.Thread().Ended(); }));
    // Capture may be switched on from the session's thread: no new thread is waited for
    // there, the device takes over.
    EXPECT_FALSE(path.SetCaptureActive(true, "Microphone", "Speakers"));
    EXPECT_FALSE(path.Allowed());
    // Falling back opens nothing new, and the ended thread is released.
    EXPECT_EQ(dsp.Opens(), 1);
    EXPECT_FALSE(path.Thread().Exists());
}

TEST(DmoCapture, NoFrameAfterStopWhileAudioArrives) {
    auto owned = std::make_shared<FakeVoiceDsp>();
    FakeVoiceDsp& dsp = *owned;
    std::atomic<bool> closed{true}, done{false};
    std::atomic<int> late{0}, delivered{0};
    // Keeps up to 8000 bytes queued, refilled every 2 ms, so audio is arriving while each Stop
    // runs.
    std::thread feeder([&] {
        const std::vector<uint8_t> chunk = Pattern(640, 1);
        while (!done) {
            if (dsp.Waiting() < 8000) dsp.Queue(chunk.data(), chunk.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    DmoCaptureThread thread(owned);
    for (int round = 0; round < 8; ++round) {
        closed = false;
        ASSERT_EQ(thread.Start(
                      [&](const int16_t*, int) {
                          if (closed) ++late;
                          ++delivered;
                      },
                      -1, -1, 5, false, true, true),
                  0);
        thread.SignalStart();
        const int before = delivered;
        WaitUntil([&] { return delivered > before; });
        // Odd rounds pause first, so the flush on pause also races with Stop.
        if (round % 2) thread.SignalPause();
        thread.Stop();
        // closed is set only after Stop returns, so any callback that counts as late ran after
        // Stop.
        closed = true;
    }
    done = true;
    feeder.join();
    EXPECT_EQ(late, 0);
    EXPECT_GE(delivered, 8);
}

}  // namespace

// A sound server that hangs while the DSP opens: Stop lets the thread go, and the owner drops
// the DSP. When the server answers at last, the thread goes on with the DSP (ASan shows any
// touch of freed memory) and lets it go once it ends.
TEST(DmoCapture, ThreadLetGoWhileTheServerHangsKeepsItsDsp) {
    // Shared by the test and the hanging DSP: entered shows Open is blocked, open releases it, and
    // returned is set once the base Open has run.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false, entered = false;
        std::atomic<bool> returned{false};
    };
    class HangingDsp : public FakeVoiceDsp {
    public:
        explicit HangingDsp(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
        std::unique_ptr<platform::VoiceDspStream> Open(
            const platform::VoiceDspSettings& s) override {
            // The local copy keeps the Gate alive for the whole call, independent of this object.
            const std::shared_ptr<Gate> gate = m_gate;
            {
                std::unique_lock<std::mutex> lock(gate->mutex);
                gate->entered = true;
                gate->cv.notify_all();
                gate->cv.wait(lock, [&] { return gate->open; });
            }
            auto stream = FakeVoiceDsp::Open(s);  // reads this object's members
            gate->returned = true;
            return stream;
        }

    private:
        std::shared_ptr<Gate> m_gate;
    };

    auto gate = std::make_shared<Gate>();
    std::weak_ptr<HangingDsp> watch;
    {
        auto dsp = std::make_shared<HangingDsp>(gate);
        watch = dsp;
        DmoCaptureThread thread(dsp);
        // A zero timeout makes Start give up with kDmoDidNotComeUp while the thread is still
        // inside Open.
        thread.SetStartTimeoutMs(0);
        EXPECT_EQ(thread.Start([](const int16_t*, int) {}, -1, -1, 5, false, true, true),
                  kDmoDidNotComeUp);
        {
            std::unique_lock<std::mutex> lock(gate->mutex);
            // Waiting for entered makes Stop happen while the thread is blocked in the server.
            gate->cv.wait(lock, [&] { return gate->entered; });
        }
        thread.Stop();  // the thread hangs in the server: it is let go
    }
    // Both the thread object and the test's pointer are gone here, so only the let-go thread can
    // be keeping the DSP alive.
    EXPECT_FALSE(watch.expired()) << "the DSP went while a thread may still use it";
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    // Once released, Open completes on the still-live DSP, and the DSP then expires, showing the
    // thread drops its reference when it ends.
    EXPECT_TRUE(WaitUntil([&] { return gate->returned.load(); }));
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
}
