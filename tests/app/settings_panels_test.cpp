// The sharing and audio settings popups, opened from the footer: the capture source and type
// over an in-memory window system, the audio devices and levels over a recording engine, and
// when the settings file is written.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "app/SettingsPanels.h"
#include "app/UiState.h"
#include "state/AppState.h"
#include "tests/support/platform/ClockFake.h"
#include "tests/support/platform/WindowSystemFake.h"
#include "tests/app/DrawnItems.h"
#include "tests/app/PanelHarness.h"
#include "tests/voice/VoiceClientFakes.h"
#include "voice/AudioEngine.h"
#include "voice/VoiceClient.h"

namespace {

using apptest::NoBlanks;
using apptest::TextIn;

constexpr const char* kAutomatic = "Lumenreach 3D View & Desktop (auto)";

// An engine with the device lists and selection results a test gives it.
class DeviceEngine : public voicetest::FakeEngine {
public:
    std::vector<std::string> ListCaptureDevices() override { return capture; }
    std::vector<std::string> ListPlaybackDevices() override { return playback; }
    int SelectCaptureDevice(const char* name) override { return name == refused ? -1 : 0; }
    int SelectPlaybackDevice(const char* name) override { return name == refused ? -1 : 0; }
    int SetLoopback(bool on) override {
        loopback.push_back(on);
        return 0;
    }

    std::vector<std::string> capture, playback;
    std::string refused;
    std::vector<bool> loopback;
};

platform::FakeWindow Window(const std::string& title, uint32_t pid) {
    platform::FakeWindow w;
    w.attributes.visible = true;
    w.attributes.style = platform::kStyleCaption;
    w.attributes.window = platform::Rect{0, 0, 800, 600};
    w.attributes.client = platform::Rect{0, 0, 780, 560};
    w.className = "AppClass";
    w.title = title;
    w.pid = pid;
    return w;
}

void* Handle(uint64_t window) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(window));
}

class SettingsPanelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(panels.Started());
        settings_panels::ResetForTesting();
        VoiceClient::SetPorts(&world, &engine);
        system.SetProcessPath(11, "/usr/bin/paint.exe");
        system.SetProcessPath(12, "/opt/notes.bin");
        UiState& ui = panels.ui();
        ui.m_stopCapture = [this] { ++stops; };
        ui.m_captureEnabled = true;
        ui.m_captureWindow = nullptr;
        ui.m_captureMode = 0;
        panels.SetPanel([this] { panels.ui().DrawFooter(false); });
        panels.Frames(2);
        std::filesystem::remove(SettingsFile());
    }
    void TearDown() override {
        panels.SetPanel(nullptr);
        VoiceClient::SetPorts(nullptr, nullptr);
        settings_panels::ResetForTesting();
    }

    // Opens a popup from its footer button; its first frame only sizes it.
    void Open(const char* button) {
        panels.Click(button);
        panels.Frame();
    }
    // Opens a combo and takes one of its rows.
    void Choose(const std::string& combo, const std::string& row) {
        Open(combo.c_str());
        panels.Click(combo + "/" + row);
        panels.Frame();
    }
    // What a combo shows (with its label, when it has one).
    std::string Shown(const char* combo) { return TextIn(panels.Rect(combo)); }

    void Hold(float x, float y) { panels.HoldAt(x, y); }
    void Release() { panels.Frames(2); }

    static std::string SettingsFile() { return FindSettingsLocation().file; }
    static bool Saved() { return std::filesystem::exists(SettingsFile()); }
    static std::vector<std::string> SavedLines() {
        std::ifstream in(SettingsFile());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static bool SavedLine(const std::string& line) {
        const auto lines = SavedLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    platform::ScopedFakeClock clock;
    platform::FakeWindowSystem system;
    platform::ScopedWindowSystem scope{&system};
    voicetest::FakeWorld world;
    DeviceEngine engine;
    apptest::PanelApp panels;
    int stops = 0;
};

// ---- sharing ----

// Nothing is chosen at first: the popup takes the automatic choice at once and stops a capture
// of another window.
TEST_F(SettingsPanelsTest, FirstOpenTakesTheAutomaticChoice) {
    panels.ui().m_captureWindow = Handle(0x77);
    Open("Footer/SharingSettings");
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(panels.ui().m_captureWindow, nullptr);
    panels.Frames(3);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(Shown("Sharing/Screen"), "Screen" + NoBlanks(kAutomatic));
}

// The rows: automatic, "Desktop", then the windows by handle. A chosen window is shared; once it
// has left the list (refreshed at most once a second) the automatic choice comes back.
TEST_F(SettingsPanelsTest, ScreenRowsAndAWindowThatGoesAway) {
    system.AddWindow(0x300, Window("Notes", 12));
    system.AddWindow(0x200, Window("Canvas", 11));
    Open("Footer/SharingSettings");
    stops = 0;

    Open("Sharing/Screen");
    const char* rows[] = {kAutomatic, "Desktop", "[paint]: Canvas", "[notes]: Notes"};
    float above = -1;
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        const auto rect = panels.Rect(std::string("Sharing/Screen/") + row);
        EXPECT_GT(rect.y0, above);
        above = rect.y0;
        EXPECT_EQ(TextIn(rect, apptest::TopPopupDrawList()), NoBlanks(row));
    }
    panels.Click("Sharing/Screen/Desktop");
    panels.Frame();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(panels.ui().m_captureWindow, Handle(1));  // the fake's desktop
    EXPECT_EQ(Shown("Sharing/Screen"), "ScreenDesktop");

    Choose("Sharing/Screen", "[notes]: Notes");
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(panels.ui().m_captureWindow, Handle(0x300));

    const uint64_t opened = clock.WallMs();  // the list was refreshed when the popup opened
    system.RemoveWindow(0x300);
    clock.AdvanceMs(999);
    panels.Frame();
    EXPECT_EQ(panels.ui().m_captureWindow, Handle(0x300)) << "refreshed within the second";
    ASSERT_EQ(clock.WallMs(), opened + 999);
    clock.AdvanceMs(1);
    panels.Frame();
    EXPECT_EQ(stops, 3);
    EXPECT_EQ(panels.ui().m_captureWindow, nullptr);
    EXPECT_EQ(Shown("Sharing/Screen"), "Screen" + NoBlanks(kAutomatic));

    // A clock set back does not hold the list still.
    system.AddWindow(0x400, Window("Sketch", 11));
    clock.SetWallMs(clock.WallMs() - 3600000);
    panels.Frame();
    Open("Sharing/Screen");
    EXPECT_TRUE(panels.Has("Sharing/Screen/[paint]: Sketch"));
}

// The combo holds at most 128 rows: the two fixed ones and the first 126 windows by handle.
TEST_F(SettingsPanelsTest, AtMost126Windows) {
    for (int i = 1; i <= 130; ++i) {
        char title[16];
        std::snprintf(title, sizeof title, "W%03d", i);
        system.AddWindow(0x1000 + static_cast<uint64_t>(i), Window(title, 11));
    }
    Open("Footer/SharingSettings");
    Open("Sharing/Screen");
    EXPECT_TRUE(panels.Has("Sharing/Screen/[paint]: W001"));
    EXPECT_TRUE(panels.Has("Sharing/Screen/[paint]: W126"));
    EXPECT_FALSE(panels.Has("Sharing/Screen/[paint]: W127"));
}

// A window that became unfit after the list was made is not taken: the automatic choice and the
// running capture stay, though the combo shows the window.
TEST_F(SettingsPanelsTest, UnfitWindowIsNotTaken) {
    system.AddWindow(0x200, Window("Canvas", 11));
    Open("Footer/SharingSettings");
    stops = 0;
    system.UpdateWindow(0x200, [](platform::FakeWindow& w) { w.attributes.minimised = true; });
    Choose("Sharing/Screen", "[paint]: Canvas");
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(panels.ui().m_captureWindow, nullptr);
    EXPECT_EQ(Shown("Sharing/Screen"), "Screen" + NoBlanks("[paint]: Canvas"));
}

// The capture type and the enable box each stop the capture when they change; the main loop
// starts it again with the new settings.
TEST_F(SettingsPanelsTest, TypeAndEnableBoxStopTheCapture) {
    Open("Footer/SharingSettings");
    stops = 0;
    EXPECT_EQ(Shown("Sharing/Type"), NoBlanks("Thumbnail only"));
    Choose("Sharing/Type", "Presentation");
    EXPECT_EQ(panels.ui().m_captureMode, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(Shown("Sharing/Type"), "Presentation");
    Choose("Sharing/Type", "Thumbnail only");
    EXPECT_EQ(panels.ui().m_captureMode, 0);
    EXPECT_EQ(stops, 2);

    panels.Click("Sharing/Enable");
    EXPECT_FALSE(panels.ui().m_captureEnabled);
    EXPECT_EQ(stops, 3);
    panels.Click("Sharing/Enable");
    EXPECT_TRUE(panels.ui().m_captureEnabled);
    EXPECT_EQ(stops, 3);
}

// ---- audio ----

// The device combos show at most 16 rows; the saved device is shown; a chosen device that the
// engine takes is saved, one it refuses is shown but neither taken nor saved.
TEST_F(SettingsPanelsTest, DeviceCombos) {
    for (int i = 1; i <= 20; ++i) engine.capture.push_back("Mic " + std::to_string(i));
    engine.playback = {"Speakers", "Headphones"};
    engine.refused = "Mic 7";
    AppState::SetCaptureDevice("Mic 3");
    AppState::SetPlaybackDevice("Headphones");
    Open("Footer/AudioSettings");
    EXPECT_EQ(Shown("Audio/Capture"), "Mic3");
    EXPECT_EQ(Shown("Audio/Playback"), "Headphones");

    Open("Audio/Capture");
    EXPECT_TRUE(panels.Has("Audio/Capture/Mic 16"));
    EXPECT_FALSE(panels.Has("Audio/Capture/Mic 17"));
    panels.Click("Audio/Capture/Mic 5");
    panels.Frame();
    EXPECT_EQ(AppState::CaptureDevice(), "Mic 5");
    EXPECT_EQ(Shown("Audio/Capture"), "Mic5");
    // Each byte plus twice its place, in hex: 'M' 4d, 'i' 69+2, 'c' 63+4, ' ' 20+6, '5' 35+8.
    EXPECT_TRUE(SavedLine("audio_in=4d6b67263d"));

    std::filesystem::remove(SettingsFile());
    Choose("Audio/Capture", "Mic 7");
    EXPECT_EQ(AppState::CaptureDevice(), "Mic 5");
    EXPECT_EQ(Shown("Audio/Capture"), "Mic7");
    EXPECT_FALSE(Saved());

    // A device unplugged above the chosen one moves its row, not the choice.
    engine.capture.erase(engine.capture.begin() + 1);
    panels.Frame();
    EXPECT_EQ(Shown("Audio/Capture"), "Mic7");

    Choose("Audio/Playback", "Speakers");
    EXPECT_EQ(AppState::PlaybackDevice(), "Speakers");
    EXPECT_TRUE(Saved());
}

// Each level slider drives its engine gain and AppState while it is dragged, and the file is
// written once, when the drag ends. The mix slider is there only while the box is on, and
// follows AppState's mix level.
TEST_F(SettingsPanelsTest, LevelSlidersSaveOnceWhenDraggingEnds) {
    AppState::SetCaptureLevel(0.5f);
    AppState::SetPlaybackLevel(0.5f);
    AppState::SetMixLevel(0.2f);
    voice::g_captureGain = 0.5f;
    voice::g_playbackGain = 0.5f;
    Open("Footer/AudioSettings");
    EXPECT_FALSE(panels.Has("Audio/MixVolume"));
    panels.Click("Audio/OsSound");
    EXPECT_EQ(engine.loopback, std::vector<bool>{true});
    panels.Frame();
    ASSERT_TRUE(panels.Has("Audio/MixVolume"));
    EXPECT_FLOAT_EQ(voice::g_osMixGain.load(), 0.2f);

    struct Case {
        const char* slider;
        std::atomic<float>* gain;
        float (*level)();
        const char* savedAtFull;
    };
    const Case cases[] = {
        {"Audio/CaptureVolume", &voice::g_captureGain, AppState::CaptureLevel, "audio_in_lvl=1.0"},
        {"Audio/PlaybackVolume", &voice::g_playbackGain, AppState::PlaybackLevel, "audio_out_lvl=1.0"},
        {"Audio/MixVolume", &voice::g_osMixGain, AppState::MixLevel, "audio_mix_lvl=1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slider);
        std::filesystem::remove(SettingsFile());
        const auto rect = panels.Rect(c.slider);
        Hold(rect.x0 + 1, rect.CentreY());
        EXPECT_FLOAT_EQ(c.gain->load(), 0.0f);
        EXPECT_FLOAT_EQ(c.level(), 0.0f);
        Hold(rect.CentreX(), rect.CentreY());
        Hold(rect.x1 - 1, rect.CentreY());
        EXPECT_FLOAT_EQ(c.gain->load(), 1.0f);
        EXPECT_FLOAT_EQ(c.level(), 1.0f);
        EXPECT_FALSE(Saved()) << "nothing is written while dragging";
        Release();
        EXPECT_TRUE(SavedLine(c.savedAtFull));
        std::filesystem::remove(SettingsFile());
        panels.Frames(3);
        EXPECT_FALSE(Saved()) << "written once";
    }

    panels.Click("Audio/OsSound");
    EXPECT_EQ(engine.loopback, (std::vector<bool>{true, false}));
    panels.Frame();
    EXPECT_FALSE(panels.Has("Audio/MixVolume"));
}

// Dragging in the background colour's picker changes the colour at once and writes the file
// once, after the drag.
TEST_F(SettingsPanelsTest, BackgroundColourSavedOnceAfterDragging) {
    const float before[3] = {0.274f, 0.353f, 0.553f};
    std::copy(before, before + 3, panels.ui().m_backgroundColor);
    Open("Footer/AudioSettings");
    const auto swatch = panels.Rect("Audio/Background");
    panels.ClickAt(swatch.x0 + 8, swatch.CentreY());
    panels.Frame();
    const ImGuiContext& context = *ImGui::GetCurrentContext();
    ASSERT_GE(context.OpenPopupStack.Size, 2) << "the picker is open";
    const ImRect area = context.OpenPopupStack.back().Window->ContentRegionRect;

    Hold(area.Min.x + 40, area.Min.y + 80);
    Hold(area.Min.x + 160, area.Min.y + 120);
    EXPECT_FALSE(std::equal(before, before + 3, panels.ui().m_backgroundColor));
    Hold(area.Min.x + 200, area.Min.y + 200);
    EXPECT_FALSE(Saved()) << "nothing is written while dragging";
    Release();
    ASSERT_TRUE(Saved());
    const auto lines = SavedLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind("bkgColor=ff", 0), 0u);
    EXPECT_NE(lines[2], "bkgColor=ff8d5a45") << "the colour at the start";
    std::filesystem::remove(SettingsFile());
    panels.Frames(3);
    EXPECT_FALSE(Saved()) << "written once";
}

}  // namespace
