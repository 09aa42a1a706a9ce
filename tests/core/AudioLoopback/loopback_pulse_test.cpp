// Other programs' sound through a private PulseAudio daemon: what another process plays
// arrives, what this process (and its children) play does not.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/AudioLoopback/LoopbackCapture.h"
#include "tests/support/PulseDaemon.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToneMeter.h"

namespace {

using namespace loopback;
using testsupport::PulseDaemon;

// Amplitude of the in-process SDL sine; the thresholds below are fractions of it, 400 being 5 %
// and 6000 being 75 %.
constexpr double kAmplitude = 8000;

// Collects what the capture hands out.
struct Collector {
    // Guards all three vectors, since callbacks and the test's reads may run on different threads.
    std::mutex mutex;
    std::vector<int16_t> samples;
    std::vector<size_t> sizes;
    std::vector<int32_t> endings;

    LoopbackCapture::Callback Callback() {
        return [this](const uint8_t* d, uint32_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            // Each packet is read as 16-bit samples, n / 2 of them, matching the 16-bit requests
            // these tests make; sizes keeps the byte count of every packet.
            const auto* s = reinterpret_cast<const int16_t*>(d);
            samples.insert(samples.end(), s, s + n / 2);
            sizes.push_back(n);
        };
    }
    LoopbackCapture::EndedCallback Ended() {
        return [this](int32_t r) {
            std::lock_guard<std::mutex> lock(mutex);
            endings.push_back(r);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        // Only samples are cleared; sizes keeps every packet since Start, so the size check covers
        // the whole capture.
        samples.clear();
    }
    // Waits (bounded) until n samples have come.
    bool WaitFor(size_t n) {
        // Polls up to 1000 times at 10 ms, about ten seconds, before giving up.
        for (int i = 0; i < 1000 && Count() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Count() >= n;
    }
    // The strongest the tone reads in any 50 ms window of the last half second: a loaded
    // machine may leave gaps, which must not hide a tone that is there.
    double Tone(double hz) {
        std::lock_guard<std::mutex> lock(mutex);
        // 24000 samples is half a second at 48 kHz, cut into ten windows of 2400 (50 ms); with
        // fewer than 2400 samples no window fits and the result is 0.
        const size_t n = std::min<size_t>(samples.size(), 24000);
        const int16_t* tail = samples.data() + samples.size() - n;
        double best = 0;
        for (size_t off = 0; off + 2400 <= n; off += 2400)
            best = std::max(best, testsupport::ToneAmplitude(tail + off, 2400, hz, 48000));
        return best;
    }
};

// A sine played by SDL inside this process, as the client's own playback is.
class OwnPlayback {
public:
    explicit OwnPlayback(double hz) : m_hz(hz) {
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "tandro-test");
        // If the audio subsystem cannot start, m_device stays 0 and Ok() reports the failure.
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
        SDL_AudioSpec want{}, have{};
        want.freq = 48000;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        // 960 frames is 20 ms per callback at 48 kHz.
        want.samples = 960;
        want.callback = &OwnPlayback::Fill;
        want.userdata = this;
        m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        // 0 unpauses the device, so SDL starts calling Fill.
        if (m_device) SDL_PauseAudioDevice(m_device, 0);
    }
    ~OwnPlayback() {
        if (m_device) SDL_CloseAudioDevice(m_device);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    bool Ok() const { return m_device != 0; }

private:
    static void Fill(void* self, Uint8* stream, int len) {
        auto* me = static_cast<OwnPlayback*>(self);
        auto* s = reinterpret_cast<int16_t*>(stream);
        // len is in bytes, so len / 2 16-bit samples; m_phase keeps counting across calls so the
        // sine continues without a jump between buffers.
        for (int i = 0; i < len / 2; ++i, ++me->m_phase)
            s[i] = static_cast<int16_t>(kAmplitude * std::sin(2 * M_PI * me->m_hz * me->m_phase / 48000.0));
    }
    double m_hz;
    long m_phase = 0;
    SDL_AudioDeviceID m_device = 0;
};

class LoopbackPulse : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT here skips the test body; the environment is exported before the body creates
        // its SDL playback or spawns players.
        ASSERT_TRUE(daemon.Ok()) << daemon.Error();
        daemon.ExportEnvironment();
    }
    void TearDown() override {
        // Players are killed after every test, whether it passed or not.
        for (pid_t p : players) PulseDaemon::Kill(p);
    }
    // A ten-second tone file made by sox, the independent tone source.
    std::string ToneFile(int hz) {
        const std::string path = daemon.Dir() + "/tone" + std::to_string(hz) + ".wav";
        int status = -1;
        // sox writes 10 s of a hz sine, 48 kHz mono 16-bit, at a quarter of full scale; the path
        // is single-quoted for the shell.
        testsupport::RunCommand("sox -n -r 48000 -c 1 -b 16 '" + path + "' synth 10 sine " +
                                    std::to_string(hz) + " vol 0.25",
                                "", &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    // Detached players are outside this process tree while children are inside it, which the tree
    // tests rely on to tell them apart.
    void PlayDetached(int hz) {
        players.push_back(daemon.SpawnDetached({"paplay", "--latency-msec=40", "--device=" + std::string(PulseDaemon::kSink), ToneFile(hz)}));
    }
    void PlayAsChild(int hz) {
        players.push_back(daemon.SpawnChild({"paplay", "--latency-msec=40", "--device=" + std::string(PulseDaemon::kSink), ToneFile(hz)}));
    }

    PulseDaemon daemon;
    std::vector<pid_t> players;
};

TEST_F(LoopbackPulse, OtherProgramsArriveOwnProcessTreeNever) {
    OwnPlayback own(1500);
    ASSERT_TRUE(own.Ok()) << SDL_GetError();
    PlayAsChild(2000);
    PlayDetached(1000);

    Collector got;
    LoopbackCapture capture(platform::CreatePulseLoopbackSource(daemon.Server()));
    // getpid() with includeTree false asks for every stream except those of this process and its
    // children.
    ASSERT_EQ(capture.Start(getpid(), false, 1, 48000, 16, 600000, got.Callback(), got.Ended()), 0);
    ASSERT_TRUE(got.WaitFor(48000));  // a second of sound
    // The first second is discarded so start-up does not count; only the next half second is
    // measured.
    got.Clear();
    ASSERT_TRUE(got.WaitFor(24000));
    const double other = got.Tone(1000), own1500 = got.Tone(1500), child2000 = got.Tone(2000);
    EXPECT_EQ(capture.Stop(), 0);

    // sox's "vol 0.25" makes an amplitude of about 8192.
    // Played at 8000 each: leaked, they would read thousands. Gaps on a loaded machine
    // splatter a little of the 1 kHz tone into every window, hence 5 %, not zero.
    EXPECT_GT(other, 6000);
    EXPECT_LT(own1500, 400);
    EXPECT_LT(child2000, 400);
    // Every packet must be 5760 bytes, 60 ms of 48 kHz mono at 2 bytes per sample, as the duration
    // 600000 gives.
    for (size_t n : got.sizes) EXPECT_EQ(n, 5760u);
    EXPECT_TRUE(got.endings.empty());
}

TEST_F(LoopbackPulse, IncludeTreeRecordsOnlyOurOwn) {
    OwnPlayback own(1500);
    ASSERT_TRUE(own.Ok()) << SDL_GetError();
    PlayDetached(1000);
    Collector got;
    LoopbackCapture capture(platform::CreatePulseLoopbackSource(daemon.Server()));
    // includeTree true inverts the choice: only this process tree is recorded, so the in-process
    // 1500 Hz tone must read above 75 % of its amplitude and the detached 1000 Hz tone below 5 %.
    ASSERT_EQ(capture.Start(getpid(), true, 1, 48000, 16, 600000, got.Callback()), 0);
    ASSERT_TRUE(got.WaitFor(48000));
    got.Clear();
    ASSERT_TRUE(got.WaitFor(24000));
    const double own1500 = got.Tone(1500), other = got.Tone(1000);
    EXPECT_EQ(capture.Stop(), 0);
    EXPECT_GT(own1500, kAmplitude * 0.75);
    EXPECT_LT(other, 400);
}

// A program's stream moved to another sink while it is recorded goes on being heard.
TEST_F(LoopbackPulse, StreamMovedToAnotherSinkIsFollowed) {
    const std::string pactl = "pactl --server='" + daemon.Server() + "' ";
    int status = -1;
    // A second null sink at 48 kHz mono gives the player somewhere to be moved to.
    testsupport::RunCommand(pactl + "load-module module-null-sink sink_name=second rate=48000 channels=1", "", &status);
    ASSERT_EQ(status, 0);
    PlayDetached(1000);
    Collector got;
    LoopbackCapture capture(platform::CreatePulseLoopbackSource(daemon.Server()));
    ASSERT_EQ(capture.Start(getpid(), false, 1, 48000, 16, 600000, got.Callback(), got.Ended()), 0);
    ASSERT_TRUE(got.WaitFor(24000));
    ASSERT_GT(got.Tone(1000), 6000);

    std::string inputs;
    // The player may not have registered yet, so the sink-input list is polled for up to about a
    // second.
    for (int i = 0; i < 100 && inputs.empty(); ++i) {
        inputs = testsupport::RunCommand(pactl + "list short sink-inputs", "", &status);
        if (inputs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(inputs.empty());
    // The index is the first field of the first line; the detached paplay is the only player in
    // this test, so that line is its stream.
    const std::string index = inputs.substr(0, inputs.find_first_of(" \t"));
    testsupport::RunCommand(pactl + "move-sink-input " + index + " second", "", &status);
    ASSERT_EQ(status, 0);
    got.Clear();
    // A full second after the move must still carry the tone, with no end reported.
    ASSERT_TRUE(got.WaitFor(48000));
    EXPECT_GT(got.Tone(1000), 6000);
    EXPECT_EQ(capture.Stop(), 0);
    EXPECT_TRUE(got.endings.empty());
}

TEST_F(LoopbackPulse, StartStopWhilePacketsArrive) {
    PlayDetached(1000);
    Collector got;
    std::atomic<bool> closed{true};
    std::atomic<int> late{0};
    LoopbackCapture capture(platform::CreatePulseLoopbackSource(daemon.Server()));
    auto collect = got.Callback();
    for (int round = 0; round < 6; ++round) {
        closed = false;
        const size_t before = got.Count();
        ASSERT_EQ(capture.Start(getpid(), false, 1, 48000, 16, 600000,
                                [&](const uint8_t* d, uint32_t n) {
                                    if (closed) ++late;
                                    collect(d, n);
                                }),
                  0);
        // 2880 samples is one 5760-byte packet, so each round needs only one packet after Start.
        EXPECT_TRUE(got.WaitFor(before + 2880)) << "round " << round;
        ASSERT_EQ(capture.Stop(), 0);
        // Set after Stop returns; a callback that still sees closed counts as late.
        closed = true;
    }
    EXPECT_EQ(late, 0);
}

TEST_F(LoopbackPulse, ServerGoingAwayEndsTheSource) {
    PlayDetached(1000);
    Collector got;
    LoopbackCapture capture(platform::CreatePulseLoopbackSource(daemon.Server()));
    ASSERT_EQ(capture.Start(getpid(), false, 1, 48000, 16, 600000, got.Callback(), got.Ended()), 0);
    ASSERT_TRUE(got.WaitFor(2880));
    // After the daemon crashes, the end is polled for up to 500 × 10 ms; it must come exactly once
    // and leave ERROR, from which Stop still succeeds.
    daemon.Crash();
    auto endings = [&] {
        std::lock_guard<std::mutex> lock(got.mutex);
        return got.endings.size();
    };
    for (int i = 0; i < 500 && endings() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(endings(), 1u);
    EXPECT_EQ(capture.State(), LOOPBACK_ERROR);
    EXPECT_EQ(capture.Stop(), 0);
}

TEST(LoopbackPulseStuck, ServerThatNeverAnswersGivesATimeout) {
    // A socket that accepts connections (the kernel queues them) and never says a word.
    char dir[] = "/tmp/tandro-stuck-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/native";
    // The kernel queues connections to this listening socket up to a backlog of 4, but none is
    // ever accepted, so the client connects and then waits for an answer that never comes.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sizeof sun_path − 1 bytes are copied; the zero-initialized addr supplies the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    // With 300 passed to the source, Start must fail with the code checked below and leave ERROR,
    // from which Stop still returns 0.
    LoopbackCapture capture(platform::CreatePulseLoopbackSource("unix:" + path, 300));
    EXPECT_EQ(capture.Start(getpid(), false, 1, 48000, 16, 600000, {}), static_cast<int32_t>(0x800705B4));
    EXPECT_EQ(capture.State(), LOOPBACK_ERROR);
    EXPECT_EQ(capture.Stop(), 0);
    close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
