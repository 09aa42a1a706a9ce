// The engine's devices and lifecycle through the fake device seam: lists, choice by
// name, open attempts, failures, levels and gains, and reopening while audio flows.
#include <SDL.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/platform/AudioDeviceFake.h"
#include "tests/support/TestSupport.h"
#include "voice/AudioEngine.h"
#include "voice/JitterBuffer.h"

namespace {

using platform::FakeAudioDevices;
using Names = std::vector<std::optional<std::string>>;
using List = std::vector<std::string>;
namespace AE = voice::AudioEngine;

// Shared between CollectLog, which SDL may call from engine threads, and Logged on the test
// thread, so every access to g_logLines takes this lock.
std::mutex g_logLock;
std::vector<std::string> g_logLines;

// The userdata, category and priority are ignored and only the message text is kept, so Logged
// matches a line whatever priority it was logged at.
void CollectLog(void*, int, SDL_LogPriority, const char* message) {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_logLines.emplace_back(message);
}

// SDL's log drops the line's final newline.
bool Logged(std::string line) {
    // Expected lines are written with their trailing newline; dropping it lets "* Playback device
    // #1: 'Out B'\n" match the stored "* Playback device #1: 'Out B'".
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard<std::mutex> lock(g_logLock);
    // A match must be the whole stored line, not a substring of it.
    for (const std::string& l : g_logLines)
        if (l == line) return true;
    return false;
}

class EngineDevices : public ::testing::Test {
protected:
    // The fake seam is installed before any test calls Init, so every device the engine lists or
    // opens comes from m_devices.
    void SetUp() override {
        platform::SetAudioDevices(&m_devices);
        SDL_LogSetOutputFunction(CollectLog, nullptr);
        std::lock_guard<std::mutex> lock(g_logLock);
        g_logLines.clear();
    }
    // Stop runs while the fake is still installed, because stopping closes the devices through it.
    // Freehand mode is reset because ReopenedTwentyTimesWhileAudioFlows toggles that global.
    void TearDown() override {
        AE::Stop(false);
        m_devices.AutoRun(0);
        platform::SetAudioDevices(nullptr);
        SDL_LogSetOutputFunction(nullptr, nullptr);
        voice::g_freehandMode = false;
    }

    // Keeps only the recorded open calls of one direction. Each call holds the requested name, the
    // desired spec and the allowed changes.
    std::vector<FakeAudioDevices::OpenCall> Opens(bool capture) {
        std::vector<FakeAudioDevices::OpenCall> result;
        for (const auto& call : m_devices.Opens())
            if (call.capture == capture) result.push_back(call);
        return result;
    }

    FakeAudioDevices m_devices;
};

TEST_F(EngineDevices, ListsFollowTheDevicesTheBackEndReports) {
    struct Row {
        const char* what;
        Names capture, playback;
        List captureList, playbackList;
    };
    // A "Default" entry is added only when the back end reports two or more devices of that kind.
    // It counts reported devices, not survivors: in the stereo row four capture devices are
    // reported, three are dropped for containing "stereo" in any case, and the list still starts
    // with "Default Input". Playback names are not filtered.
    const Row rows[] = {
        {"one of each", {"Mic A"}, {"Speakers"}, {"Mic A"}, {"Speakers"}},
        {"two of each",
         {"Mic A", "Mic B"},
         {"Out A", "Out B"},
         {"Default Input", "Mic A", "Mic B"},
         {"Default Output", "Out A", "Out B"}},
        {"stereo capture devices in any case",
         {"Mic A", "stereo Mix (Realtek)", "STEREO loop", "Stereophonic"},
         {"Stereo Speakers"},
         {"Default Input", "Mic A"},
         {"Stereo Speakers"}},
        {"a nameless entry",
         {std::nullopt, "Mic A"},
         {"Out A"},
         {"Default Input", "Mic A"},
         {"Out A"}},
        {"no devices", {}, {"Out A"}, {}, {"Out A"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m_devices.SetDevices(true, row.capture);
        m_devices.SetDevices(false, row.playback);
        // Each row is a full Init and Stop, so the lists are read fresh from that row's devices.
        ASSERT_EQ(0, AE::Init(nullptr, nullptr, false));
        EXPECT_EQ(row.captureList, AE::ListCaptureDevices());
        EXPECT_EQ(row.playbackList, AE::ListPlaybackDevices());
        AE::Stop(false);
    }
}

// After Init the engine serves the capture list from a cache. The second device added here is
// invisible for calls 1 to 100, and the 101st call reads the back end again and returns three
// entries.
TEST_F(EngineDevices, ListsAreReadAgainOnEveryHundredAndFirstCall) {
    m_devices.SetDevices(true, {"Mic A"});
    m_devices.SetDevices(false, {"Out A"});
    ASSERT_EQ(0, AE::Init(nullptr, nullptr, false));
    m_devices.SetDevices(true, {"Mic A", "Mic B"});
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(List{"Mic A"}, AE::ListCaptureDevices()) << i;
    EXPECT_EQ((List{"Default Input", "Mic A", "Mic B"}), AE::ListCaptureDevices());
}

// In the log, "* " marks the selected device and "  " the others. "Capture" is padded with two
// spaces to line up with "Playback", and the numbers are the devices' indices.
TEST_F(EngineDevices, InitSelectsAndLogsTheRequestedDevices) {
    m_devices.SetDevices(true, {"Mic A", "Mic B"});
    m_devices.SetDevices(false, {"Out A", "Out B"});
    ASSERT_EQ(0, AE::Init("Out B", "Mic B", false));
    EXPECT_EQ("Mic B", AE::SelectedCaptureDevice());
    EXPECT_EQ("Out B", AE::SelectedPlaybackDevice());
    EXPECT_EQ("Out B", Opens(false).back().name);
    EXPECT_EQ("Mic B", Opens(true).back().name);
    EXPECT_TRUE(Logged("* Playback device #1: 'Out B'\n"));
    EXPECT_TRUE(Logged("  Playback device #0: 'Out A'\n"));
    EXPECT_TRUE(Logged("* Capture  device #1: 'Mic B'\n"));
    EXPECT_TRUE(Logged("  Capture  device #0: 'Mic A'\n"));

    // A name that is no device leaves the selection empty: the system default.
    AE::Stop(false);
    // Names that match no device do not fail Init. The selection stays empty and the device is
    // opened under the empty name.
    ASSERT_EQ(0, AE::Init("Out C", "Mic C", false));
    EXPECT_EQ("", AE::SelectedCaptureDevice());
    EXPECT_EQ("", Opens(true).back().name);
}

TEST_F(EngineDevices, ChoosingByName) {
    m_devices.SetDevices(true, {"Mic A", "Mic B"});
    m_devices.SetDevices(false, {"Default Output", "Out B"});
    ASSERT_EQ(0, AE::Init(nullptr, "Mic A", false));
    ASSERT_TRUE(AE::CaptureDeviceOpen());

    // An exact name selects and reopens that device.
    m_devices.ClearOpens();
    // An exact match reopens only the capture side, so exactly one capture open is recorded.
    EXPECT_EQ(0, AE::SelectCaptureDevice("Mic B"));
    EXPECT_EQ("Mic B", AE::SelectedCaptureDevice());
    ASSERT_EQ(1u, Opens(true).size());
    EXPECT_EQ("Mic B", Opens(true)[0].name);
    EXPECT_TRUE(Logged("*SELECTED Capture device #1: 'Mic B'\n"));

    // An unknown name is refused; selection and open device stay.
    m_devices.ClearOpens();
    const std::vector<uint32_t> before = m_devices.OpenDevices(true);
    // A refused name, including the empty one, returns -1 before anything is opened. The selection
    // and the open device handles are left as they were.
    EXPECT_EQ(-1, AE::SelectCaptureDevice("Mic Z"));
    EXPECT_EQ(-1, AE::SelectCaptureDevice(""));
    EXPECT_EQ("Mic B", AE::SelectedCaptureDevice());
    EXPECT_TRUE(Opens(true).empty());
    EXPECT_EQ(before, m_devices.OpenDevices(true));

    // A "Default" prefix means the system default, even where a device has that exact name.
    EXPECT_EQ(0, AE::SelectPlaybackDevice("Out B"));
    m_devices.ClearOpens();
    // "Default Output" is also a real playback device in this row, yet the prefix wins: the
    // selection becomes empty and the device opens under the empty name.
    EXPECT_EQ(0, AE::SelectPlaybackDevice("Default Output"));
    EXPECT_EQ("", AE::SelectedPlaybackDevice());
    ASSERT_EQ(1u, Opens(false).size());
    EXPECT_EQ("", Opens(false)[0].name);
    EXPECT_EQ(0, AE::SelectCaptureDevice("Default whatever"));
    EXPECT_EQ("", AE::SelectedCaptureDevice());
    // The prefix is case-sensitive.
    EXPECT_EQ(-1, AE::SelectCaptureDevice("default Input"));
}

TEST_F(EngineDevices, CaptureOpenTriesThreeWaysThenLogs) {
    m_devices.SetDevices(true, {"Mic A"});
    m_devices.SetDevices(false, {"Out A"});
    // Every capture open is refused and every playback open is granted as asked, which isolates
    // the capture retry sequence.
    m_devices.SetGrantRule(
        [](const FakeAudioDevices::OpenCall& call) -> std::optional<platform::AudioSpec> {
            if (call.capture) return std::nullopt;
            return call.desired;
        });
    EXPECT_EQ(0, AE::Init(nullptr, nullptr, false));  // capture failing does not fail Init
    const auto opens = Opens(true);
    ASSERT_EQ(3u, opens.size());
    struct Expect {
        int frequency, samples, allowed;
    };
    // Both sizes are 60 ms of audio: 2880 samples at 48000 Hz and 1440 samples at 24000 Hz. Only
    // the allowed-changes value differs between the second and third attempts.
    const Expect expected[] = {{48000, 2880, 0x04}, {24000, 1440, 0x00}, {24000, 1440, 0x07}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].frequency, opens[i].desired.frequency);
        EXPECT_EQ(expected[i].samples, opens[i].desired.samples);
        EXPECT_EQ(expected[i].allowed, opens[i].allowedChanges);
        EXPECT_EQ(0x8010, opens[i].desired.format);
        EXPECT_EQ(1, opens[i].desired.channels);
    }
    EXPECT_TRUE(Logged("Couldn't open an audio device for capture: fake device refused!\n"));
    EXPECT_FALSE(AE::CaptureDeviceOpen());
    // With no capture device open, activating capture returns kErrNoDevice and the active flag
    // stays clear.
    EXPECT_EQ(voice::kErrNoDevice, AE::SetCaptureActive(true));
    EXPECT_FALSE(voice::g_engineFlags & voice::ENGINE_CAPTURE_ACTIVE);
}

TEST_F(EngineDevices, PlaybackGrantedAnotherSizeIsReopenedAtExactlyOneBlock) {
    m_devices.SetDevices(false, {"Out A"});
    // Only playback opens that allow changes are granted 1024 samples. An open with allowedChanges
    // 0 gets exactly what it asked for.
    m_devices.SetGrantRule(
        [](const FakeAudioDevices::OpenCall& call) -> std::optional<platform::AudioSpec> {
            platform::AudioSpec spec = call.desired;
            if (!call.capture && call.allowedChanges != 0) spec.samples = 1024;
            return spec;
        });
    ASSERT_EQ(0, AE::Init(nullptr, nullptr, false));
    const platform::AudioSpec spec = AE::PlaybackSpec();
    EXPECT_EQ(48000, spec.frequency);
    EXPECT_EQ(2880, spec.samples);
    // The block size is 5760 bytes, which is 2880 samples times 2 bytes.
    EXPECT_EQ(5760u, spec.size);
    const auto opens = Opens(false);
    ASSERT_GE(opens.size(), 2u);
    EXPECT_EQ(2880, opens.back().desired.samples);
    EXPECT_EQ(0, opens.back().allowedChanges);
    // Only the reopened device is left open, and it plays.
    ASSERT_EQ(1u, m_devices.OpenDevices(false).size());
    EXPECT_EQ(platform::AudioStatus::Playing, m_devices.Status(m_devices.OpenDevices(false)[0]));
}

TEST_F(EngineDevices, WithoutPlaybackInitFailsAndCaptureCannotStart) {
    m_devices.SetDevices(true, {"Mic A"});
    m_devices.SetDevices(false, {"Out A"});
    m_devices.SetGrantRule(
        [](const FakeAudioDevices::OpenCall& call) -> std::optional<platform::AudioSpec> {
            if (!call.capture) return std::nullopt;
            return call.desired;
        });
    // Refused playback fails Init with -1, unlike refused capture.
    EXPECT_EQ(-1, AE::Init(nullptr, nullptr, false));
    EXPECT_TRUE(Logged("Couldn't open an audio device for playback(1): fake device refused!\n"));
    EXPECT_FALSE(AE::ThreadsRunning());
    // Without playback the threads never start, so capture reports kErrNotRunning, while playback
    // itself reports kErrNoDevice. Capture is never opened.
    EXPECT_EQ(voice::kErrNotRunning, AE::SetCaptureActive(true));
    EXPECT_FALSE(voice::g_engineFlags & voice::ENGINE_CAPTURE_ACTIVE);
    EXPECT_TRUE(m_devices.OpenDevices(true).empty());
    EXPECT_EQ(voice::kErrNoDevice, AE::SetPlaybackActive(true));
}

TEST_F(EngineDevices, StoppedEngineAnswers) {
    // Stop on an engine that never started still returns 0. GetLevel then succeeds and overwrites
    // the peak with 0.
    EXPECT_EQ(0, AE::Stop(false));
    EXPECT_EQ(voice::kErrNoDevice, AE::Reopen());
    int peak = 77;
    EXPECT_EQ(0, AE::GetLevel(voice::kAudioCapture, &peak));
    EXPECT_EQ(0, peak);
    EXPECT_EQ(voice::kErrNotRunning, AE::SetCaptureActive(true));
    EXPECT_TRUE(m_devices.Opens().empty());
}

TEST_F(EngineDevices, GainsFromAttenuation) {
    struct Row {
        int attenuation;
        float gain;
    };
    // The pairs read: 0 and -1 both give full gain, 50 gives 0.49, 98 gives 0.01, -51 gives 0.5
    // and 150 gives silence. Both directions map attenuation the same way.
    const Row rows[] = {{0, 1.0f}, {-1, 1.0f}, {50, 0.49f}, {98, 0.01f}, {-51, 0.5f}, {150, 0.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attenuation);
        AE::SetParameter(voice::kAudioCapture, 0, row.attenuation);
        AE::SetParameter(voice::kAudioPlayback, 0, row.attenuation);
        EXPECT_NEAR(row.gain, voice::g_captureGain.load(), 1e-6);
        EXPECT_NEAR(row.gain, voice::g_playbackGain.load(), 1e-6);
    }
    AE::SetParameter(voice::kAudioCapture, 0, 0);
    // Checked with EXPECT_EQ rather than EXPECT_NEAR: attenuation 0 must give exactly 1.0.
    EXPECT_EQ(1.0f, voice::g_captureGain.load());  // exactly
    // These kinds are neither capture nor playback, so the capture gain stays at 1.0.
    AE::SetParameter(1024, 0, 50);
    AE::SetParameter(2048, 0, 50);
    EXPECT_EQ(1.0f, voice::g_captureGain.load());
    // The gains are globals that TearDown does not reset, so playback is restored here for later
    // tests.
    AE::SetParameter(voice::kAudioPlayback, 0, 0);
}

TEST_F(EngineDevices, StreamModeFollowsTheRoomCode) {
    struct Row {
        uint32_t code;
        bool perSpeaker;
    };
    // By these rows, bit 0x01 or bit 0x80 selects per-speaker streams, and 0x40 on its own does
    // not.
    const Row rows[] = {{0x00, false}, {0x01, true}, {0x40, false}, {0x80, true}, {0x41, true}};
    for (const Row& row : rows) {
        const int flags = AE::SetStreamMode(row.code);
        EXPECT_EQ(row.perSpeaker, (flags & voice::ENGINE_PER_SPEAKER) != 0) << row.code;
    }
    AE::SetStreamMode(0);
}

TEST_F(EngineDevices, VersionWords) {
    int status = 0;
    const std::string release = testsupport::RunCommand("uname -r", "", &status);
    unsigned major = 0, minor = 0, build = 0;
    ASSERT_GE(std::sscanf(release.c_str(), "%u.%u.%u", &major, &minor, &build), 2);
    // The kernel release packs as major | minor << 8 | build << 16, so "6.5.0" gives 0x00000506.
    // If the release has only two numbers, build stays 0.
    EXPECT_EQ(major | (minor << 8) | (build << 16), voice::PlatformVersionWord());

    m_devices.SetDevices(false, {"Out A"});
    ASSERT_EQ(0, AE::Init(nullptr, nullptr, false));
    // Init also publishes the platform word through g_osVersion, which must equal
    // PlatformVersionWord.
    EXPECT_EQ(0x0500001Au, voice::g_clientVersion.load());
    EXPECT_EQ(voice::PlatformVersionWord(), voice::g_osVersion.load());
}

TEST_F(EngineDevices, ReopenedTwentyTimesWhileAudioFlows) {
    m_devices.SetDevices(true, {"Mic A", "Mic B"});
    m_devices.SetDevices(false, {"Out A", "Out B"});
    m_devices.AutoRun(3);
    ASSERT_EQ(0, AE::Init("Out A", "Mic B", false));
    ASSERT_EQ(0, AE::SetCaptureActive(true));
    // The capture gain is 0.49 going into the loop, so the 1.0 checked after each reopen shows
    // that the reopen reset it.
    AE::SetParameter(voice::kAudioCapture, 0, 50);
    for (int i = 0; i < 20; ++i) {
        voice::g_freehandMode = (i % 2) == 1;
        ASSERT_EQ(0, AE::Reopen()) << i;
        // Activating capture while it is already active returns 0 and leaves the reopened device
        // running.
        ASSERT_EQ(0, AE::SetCaptureActive(true));  // already on: the running device goes on
        ASSERT_TRUE(AE::ThreadsRunning());
        ASSERT_TRUE(voice::g_engineFlags & voice::ENGINE_CAPTURE_ACTIVE);
        ASSERT_EQ("Mic B", AE::SelectedCaptureDevice());
        ASSERT_EQ("Out A", AE::SelectedPlaybackDevice());
        // A reopen renews the gains.
        ASSERT_EQ(1.0f, voice::g_captureGain.load());
    }
    EXPECT_GT(AE::GetStats().capturedBlocks, 0u);
    // After Stop, every flag is cleared, both directions' handles are closed and the capture queue
    // is drained, even after twenty reopens.
    EXPECT_EQ(0, AE::Stop(false));
    EXPECT_FALSE(AE::ThreadsRunning());
    EXPECT_FALSE(voice::g_engineRunning.load());
    EXPECT_FALSE(voice::g_engineFlags & voice::ENGINE_CAPTURE_ACTIVE);
    EXPECT_TRUE(m_devices.OpenDevices(true).empty());
    EXPECT_TRUE(m_devices.OpenDevices(false).empty());
    EXPECT_EQ(0u, voice::g_captureQueue.Count());
}

}  // namespace
