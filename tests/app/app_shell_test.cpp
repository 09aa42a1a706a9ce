#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/Settings.h"
#include "app/WindowApp.h"
#include "state/FrameStore.h"
#include "tests/support/platform/ClockFake.h"
#include "platform/WindowSystem.h"
#include "tests/support/platform/WindowSystemFake.h"
#include "tests/app/FakeApp.h"
#include "tests/app/XDriver.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/TestSupport.h"
#include "video_process/VideoWorld.h"

namespace {

namespace fs = std::filesystem;
using apptest::FakeApp;
using apptest::RecordingLinks;

class AppShell : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tandro-shell-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        apptest::UseDummyVideoAndSettings(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A settings file with the name Bob and the old form of the password "wonderland".
    void SaveBob() {
        fs::create_directories(m_dir + "/Sorvane_Lumenreach");
        std::ofstream(m_dir + "/Sorvane_Lumenreach/user_settings.ini")
            << "name=427166\nauth=7771726a6d7c786f7e76\n";
    }

    std::string m_dir;
};

// Runs frames until SDL's queue is empty (showing the window queues a few events, and each one
// that changes the layout ends a pass's polling), then one more: SDL ends each polling cycle at
// a marker of its own, and a pass that stopped early leaves it queued.
void Settle(FakeApp& app) {
    for (int i = 0; i < 20; ++i) {
        SDL_PumpEvents();
        if (!SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) {
            ASSERT_TRUE(app.Frame());
            return;
        }
        ASSERT_TRUE(app.Frame());
    }
    FAIL() << "events keep coming";
}

TEST_F(AppShell, FramesAreStoredOnlyWhileTheAppExistsAndNoPixelsMeansBlank) {
    DrainDecodedFrames(nullptr);
    const std::vector<uint8_t> red = {255, 0, 0, 255, 255, 0, 0, 255};
    StoreDecodedFrame(7, 2, 1, red.data());
    EXPECT_EQ(WaitingDecodedFrames(), 0u);
    {
        RecordingLinks links;
        FakeApp app(&links);
        EXPECT_EQ(App::Instance(), &app);
        StoreDecodedFrame(7, 2, 1, red.data());
        StoreDecodedFrame(7, 2, 1, nullptr);  // same size, no pixels
        std::vector<uint8_t> seen;
        DrainDecodedFrames([&](const DecodedFrame& frame) {
            seen = frame.pixels;
            return true;
        });
        EXPECT_EQ(seen, std::vector<uint8_t>(8, 0));
    }
    EXPECT_EQ(App::Instance(), nullptr);
    StoreDecodedFrame(7, 2, 1, red.data());
    EXPECT_EQ(WaitingDecodedFrames(), 0u);
}

TEST_F(AppShell, ANameAndPasswordOnTheCommandLineReplaceTheSavedOnesAndLeaveNoTrace) {
    SaveBob();
    char program[] = "tandro", name[] = "Alice", password[] = "s3cret-pw";
    char* argv[] = {program, name, password, nullptr};
    RecordingLinks links;
    FakeApp app(&links);
    ASSERT_TRUE(app.Init(3, argv));
    EXPECT_STREQ(app.m_ui.m_name, "Alice");
    EXPECT_STREQ(app.m_ui.m_password, "s3cret-pw");
    EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '\0'));
    ASSERT_EQ(g_commandLine.size(), 3u);
    EXPECT_EQ(g_commandLine[1], "Alice");
    for (const std::string& argument : g_commandLine)
        EXPECT_EQ(argument.find("s3cret"), std::string::npos);
    EXPECT_EQ(links.calls, (std::vector<std::string>{"VoiceInit", "Login Alice s3cret-pw"}));
}

TEST_F(AppShell, ANameAloneKeepsTheSavedNameAndPassword) {
    SaveBob();
    char program[] = "tandro", name[] = "Alice";
    char* argv[] = {program, name, nullptr};
    RecordingLinks links;
    FakeApp app(&links);
    ASSERT_TRUE(app.Init(2, argv));
    EXPECT_STREQ(app.m_ui.m_name, "Bob");
    EXPECT_STREQ(app.m_ui.m_password, "wonderland");
    EXPECT_EQ(links.calls, (std::vector<std::string>{"VoiceInit"}));
}

TEST_F(AppShell, TheBuiltInFontsCarryCyrillicAndTheIconGlyphs) {
    char program[] = "tandro";
    char* argv[] = {program, nullptr};
    RecordingLinks links;
    FakeApp app(&links);
    ASSERT_TRUE(app.Init(1, argv));
    ImFont* text = app.m_ui.m_textFont;
    ImFont* mono = app.m_ui.m_monoFont;
    ASSERT_NE(text, nullptr);
    ASSERT_NE(mono, nullptr);
    EXPECT_FLOAT_EQ(text->FontSize, 25);
    EXPECT_FLOAT_EQ(mono->FontSize, 23);
    for (ImWchar c : {ImWchar(0xE9), ImWchar(0x416), ImWchar(0x44F)}) {  // e acute, Zhe, ya
        EXPECT_NE(text->FindGlyphNoFallback(c), nullptr) << c;
        EXPECT_NE(mono->FindGlyphNoFallback(c), nullptr) << c;
    }
    // Font Awesome is merged into the text font only.
    for (ImWchar c : {ImWchar(0xF007), ImWchar(0xF130), ImWchar(0xF1D9), ImWchar(0xF2E0 - 0x20)})
        EXPECT_NE(text->FindGlyphNoFallback(c), nullptr) << c;
    EXPECT_EQ(mono->FindGlyphNoFallback(0xF130), nullptr);
    // The custom icon code points the panels use draw Font Awesome's glyphs.
    struct Row {
        ImWchar icon, fontAwesome;
    };
    for (const Row& row : {Row{0xE902, 0xF013}, Row{0xE90D, 0xF007}, Row{0xE93E, 0xF090},
                           Row{0xE977, 0xF028}}) {
        const ImFontGlyph* glyph = text->FindGlyphNoFallback(row.icon);
        ASSERT_NE(glyph, nullptr) << row.icon;
        EXPECT_EQ(glyph, text->FindGlyphNoFallback(row.fontAwesome)) << row.icon;
    }
}

TEST_F(AppShell, StartUpFailureIsReportedAndShutdownIsSafeTwice) {
    char program[] = "tandro";
    char* argv[] = {program, nullptr};
    RecordingLinks links;
    FakeApp app(&links, 1);
    EXPECT_FALSE(app.Init(1, argv));
    EXPECT_EQ(app.Shutdown(), 0);
    EXPECT_EQ(app.Shutdown(), 0);
    EXPECT_EQ(links.calls, (std::vector<std::string>{"DropReceivers", "DropReceivers"}));
}

TEST_F(AppShell, ShutdownStopsCaptureThenVoiceThenDropsTheReceivers) {
    char program[] = "tandro";
    char* argv[] = {program, nullptr};
    RecordingLinks links;
    FakeApp app(&links);
    ASSERT_TRUE(app.Init(1, argv));
    links.running = true;
    links.calls.clear();
    EXPECT_EQ(app.Shutdown(), 0);
    EXPECT_EQ(links.calls,
              (std::vector<std::string>{"StopCapture", "VoiceShutdown", "DropReceivers"}));
    EXPECT_TRUE(app.released);
    EXPECT_EQ(app.m_ui.m_window, nullptr);
    links.calls.clear();
    app.Shutdown();
    EXPECT_EQ(links.calls, (std::vector<std::string>{"DropReceivers"}));
}

TEST_F(AppShell, FramesDriveAwayStateAndSharingByTheTestClock) {
    platform::ScopedFakeClock clock;
    char program[] = "tandro";
    char* argv[] = {program, nullptr};
    RecordingLinks links;
    FakeApp app(&links);
    ASSERT_TRUE(app.Init(1, argv));
    links.calls.clear();

    ASSERT_TRUE(app.Frame());
    EXPECT_EQ(app.frames, 1);
    Settle(app);
    EXPECT_TRUE(links.calls.empty());  // away at start, nothing to send

    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    click.button.button = SDL_BUTTON_LEFT;
    ASSERT_EQ(SDL_PushEvent(&click), 1) << SDL_GetError();
    ASSERT_TRUE(app.Frame());
    EXPECT_EQ(links.calls, (std::vector<std::string>{"SetAway 0"}));

    clock.AdvanceMs(300001);
    ASSERT_TRUE(app.Frame());
    EXPECT_EQ(links.calls.back(), "SetAway 1");

    // Talking in presentation mode: the room's 8000 / 60 becomes 4048 x 2277 at 30.
    links.calls.clear();
    links.talking = true;
    links.roomWidth = 8000;
    links.roomFps = 60;
    app.m_ui.m_captureMode = 1;
    int dummy = 0;
    app.m_ui.m_captureWindow = &dummy;
    links.windowExists = false;  // the chosen window went away: the automatic choice
    ASSERT_TRUE(app.Frame());
    EXPECT_EQ(links.calls,
              (std::vector<std::string>{"StartCapture 1 auto 4048x2277@30", "SetAway 0"}));
    EXPECT_EQ(app.m_ui.m_captureWindow, nullptr);
    links.talking = false;
    links.calls.clear();
    ASSERT_TRUE(app.Frame());
    EXPECT_EQ(links.calls, (std::vector<std::string>{"StopCapture"}));
}

TEST(DefaultLinks, AChosenWindowExistsUntilTheWindowSystemClosesIt) {
    platform::FakeWindowSystem system;
    platform::ScopedWindowSystem scope(&system);
    platform::FakeWindow editor;
    editor.attributes.visible = true;
    system.AddWindow(0x500, editor);
    auto handle = [](uintptr_t h) { return reinterpret_cast<void*>(h); };
    AppLinks& links = DefaultAppLinks();
    EXPECT_TRUE(links.WindowExists(handle(0x500)));
    EXPECT_TRUE(links.WindowExists(handle(system.DesktopWindow())));
    EXPECT_FALSE(links.WindowExists(handle(0x501)));  // never was one
    EXPECT_FALSE(links.WindowExists(nullptr));
    // Minimised, it still exists: the choice stays.
    system.UpdateWindow(0x500, [](platform::FakeWindow& w) { w.attributes.minimised = true; });
    EXPECT_TRUE(links.WindowExists(handle(0x500)));
    system.RemoveWindow(0x500);
    EXPECT_FALSE(links.WindowExists(handle(0x500)));
}

TEST_F(AppShell, QuitAndWindowCloseEndTheLoop) {
    char program[] = "tandro";
    char* argv[] = {program, nullptr};
    RecordingLinks links;
    FakeApp app(&links);
    ASSERT_TRUE(app.Init(1, argv));
    Settle(app);

    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    close.window.windowID = SDL_GetWindowID(app.m_ui.m_window);
    ASSERT_EQ(SDL_PushEvent(&close), 1) << SDL_GetError();
    EXPECT_FALSE(app.Frame());

    // The pass that ended left SDL's polling cycle open: the next event comes a pass later.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    const bool first = app.Frame();
    EXPECT_FALSE(first && app.Frame());
}

// ---- the real window on a private X server ----

// The monitor scale of a DPI: whole percent of 96, from 100 % to 500 %.
TEST(MonitorScale, FromTheDisplaysDpi) {
    struct Row {
        double dpi;
        float scale;
    };
    const Row rows[] = {
        {96, 1.0f},   {144, 1.5f},  {120, 1.25f}, {192, 2.0f}, {110, 1.15f},  // 114.58 %
        {97, 1.01f},  {72, 1.0f},   {95.5, 1.0f}, {480, 5.0f}, {1e9, 5.0f},
        {0, 1.0f},    {-144, 1.0f}, {std::nan(""), 1.0f},      {INFINITY, 1.0f},
    };
    for (const Row& row : rows) EXPECT_FLOAT_EQ(frame_rules::ScaleForDpi(row.dpi), row.scale) << row.dpi;
}

class WindowOnX : public ::testing::Test {
protected:
    // A private X server of that screen size, the real window app's environment pointed at it.
    void Start(const std::string& screen, const char* renderer) {
        m_x = std::make_unique<testsupport::XvfbServer>(screen);
        ASSERT_TRUE(m_x->Running());
        // Xvfb forgets the root window's resources when its last client leaves; this one stays.
        m_holder = platform::CreateX11WindowSystem(m_x->Display());
        ASSERT_NE(m_holder, nullptr);
        char pattern[] = "/tmp/tandro-window-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        apptest::PinGlDriver();
        unsetenv("SDL_VIDEODRIVER");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("DISPLAY", m_x->Display().c_str(), 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
        setenv("TANDRO_RENDERER", renderer, 1);
    }
    void TearDown() override {
        unsetenv("DISPLAY");
        unsetenv("TANDRO_RENDERER");
        m_holder.reset();
        m_x.reset();
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }
    // The root window's resources, as xrdb would leave them; "" removes them.
    void SetResources(const std::string& text) {
        int status = 0;
        const std::string display = " -display " + m_x->Display();
        testsupport::RunCommand(
            text.empty() ? "xprop -root" + display + " -remove RESOURCE_MANAGER"
                         : "xprop -root" + display + " -format RESOURCE_MANAGER 8s -set " +
                               "RESOURCE_MANAGER '" + text + "'",
            "", &status);
        ASSERT_EQ(status, 0);
    }

    std::unique_ptr<testsupport::XvfbServer> m_x;
    std::unique_ptr<platform::WindowSystem> m_holder;
    std::string m_dir;
};

// The window is 1200 x 680 times the monitor's scale (Xft.dpi), cut to the display less 40
// pixels where it does not fit; the UI scale follows the window.
TEST_F(WindowOnX, TheWindowIsSizedByTheMonitorScale) {
    struct Row {
        const char* screen;
        const char* resources;
        double dpi;  // as read back
        int width, height;
        float uiScale;  // 0: not checked
    };
    const Row rows[] = {
        {"1920x1200x24", "Xft.dpi:\t144", 144, 1800, 1020, 1.5f},
        {"1366x768x24", "Xft.dpi:\t144", 144, 1326, 728, 0},  // 150 % does not fit
        {"1920x1200x24", "Xft.antialias:\t1\nXft.dpi:\t120\n", 120, 1500, 850, 1.25f},
        {"1920x1200x24", "", 0, 1200, 680, 1.0f},  // nothing set, and Xvfb tells no DPI
        {"1920x1200x24", "Xft.dpi:\tlots", 0, 1200, 680, 1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.screen) + " " + row.resources);
        Start(row.screen, "sdl");
        SetResources(row.resources);
        EXPECT_DOUBLE_EQ(platform::ReadXftDpi(m_x->Display()), row.dpi);
        {
            RecordingLinks links;
            WindowApp app(&links);
            char program[] = "tandro";
            char* argv[] = {program, nullptr};
            ASSERT_TRUE(app.Init(1, argv));
            int w = 0, h = 0;
            SDL_GetWindowSize(app.m_ui.m_window, &w, &h);
            EXPECT_EQ(w, row.width);
            EXPECT_EQ(h, row.height);
            ASSERT_TRUE(app.Frame());
            if (row.uiScale > 0) {
                EXPECT_FLOAT_EQ(app.m_ui.m_uiScale, row.uiScale);
            }
        }
        TearDown();
    }
}

// A window app whose UI set-up fails, before or after it made the UI context.
class FailingUiApp : public WindowApp {
public:
    FailingUiApp(AppLinks* links, bool makeContext) : WindowApp(links), m_makeContext(makeContext) {}

protected:
    bool SetUpUi() override {
        if (m_makeContext) init_common_ui();
        return false;
    }

private:
    bool m_makeContext;
};

// Start-up ends with the device made and the UI not set up: the shutdown releases the device
// and touches no renderer back end that was never started.
TEST_F(WindowOnX, AFailedUiSetUpShutsDownOnlyWhatWasStarted) {
    for (const char* renderer : {"gl", "sdl"}) {
        for (bool makeContext : {false, true}) {
            SCOPED_TRACE(std::string(renderer) + (makeContext ? " with" : " without") +
                         " a UI context");
            Start("1280x800x24", renderer);
            {
                RecordingLinks links;
                FailingUiApp app(&links, makeContext);
                char program[] = "tandro";
                char* argv[] = {program, nullptr};
                EXPECT_FALSE(app.Init(1, argv));
                EXPECT_EQ(app.Shutdown(), 0);
                EXPECT_EQ(app.BackendKind(), 0);
                EXPECT_EQ(video::RendererKind(), 0);
                EXPECT_EQ(app.m_ui.m_window, nullptr);
                EXPECT_EQ(app.Shutdown(), 0);
            }
            TearDown();
        }
    }
}

}  // namespace
