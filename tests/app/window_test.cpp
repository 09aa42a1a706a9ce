// The program and its back ends on a private X server.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <signal.h>
#include <stb_image_write.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/WindowApp.h"
#include "app/SdlUiBackend.h"
#include "tests/app/FakeApp.h"
#include "tests/app/PanelHarness.h"
#include "tests/app/XDriver.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/TestSupport.h"
#include "video_process/VideoWorld.h"

// Last, and without the macros that clash with the test framework's names.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace {

namespace fs = std::filesystem;

using apptest::ArtifactDir;
using apptest::PinGlDriver;
using apptest::PinnedGlDriver;
using apptest::Program;

// Puts the PNG in the shared artifact directory under the given name, so every screenshot the
// tests keep ends up in one place.
void WritePng(const std::string& name, const std::vector<uint8_t>& rgba, int w, int h) {
    apptest::WritePng(ArtifactDir() + "/" + name, rgba, w, h);
}

// The default background colour in 8-bit channels.
constexpr int kBackground[3] = {70, 90, 141};

// One colour sample with the alpha byte dropped, compared channel by channel in ExpectNear.
struct Pixel {
    int r, g, b;
};

// The buffer is tightly packed RGBA, 4 bytes per pixel, row by row, and nothing is bounds-checked;
// at width 1200, pixel (180, 145) starts at byte (145*1200 + 180)*4 = 696720.
Pixel At(const std::vector<uint8_t>& rgba, int width, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

// Each channel may be off by up to 2, so a read of 69,90,141 still passes for the background
// 70,90,141.
void ExpectNear(Pixel p, int r, int g, int b, const char* what) {
    EXPECT_NEAR(p.r, r, 2) << what;
    EXPECT_NEAR(p.g, g, 2) << what;
    EXPECT_NEAR(p.b, b, 2) << what;
}

// Each test gets the fixture's own Xvfb server in m_x and a fresh temporary directory, which
// serves as the child's home, config and runtime directory and is deleted afterwards.
class ProgramOnX : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running against a missing display.
        ASSERT_TRUE(m_x.Running()) << "Xvfb did not start";
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array and
        // not a string literal.
        char pattern[] = "/tmp/tandro-window-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Builds the child's entire environment rather than inheriting it, so configuration and
    // runtime files land in m_dir; DISPLAY is added only on request, which lets the headless test
    // make SDL fail.
    std::vector<std::string> Env(bool withDisplay) {
        std::vector<std::string> env = {
            "HOME=" + m_dir,
            "XDG_CONFIG_HOME=" + m_dir,
            "XDG_RUNTIME_DIR=" + m_dir,
            "PATH=/usr/bin:/bin",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "SDL_AUDIODRIVER=dummy",
            // Nothing listens there: the session keeps trying, locally.
            "TANDRO_UNIVERSE=127.0.0.1:9",
            "LSAN_OPTIONS=suppressions=" + testsupport::SourcePath("tests/app/lsan.supp"),
            PinnedGlDriver(),
        };
        // Sanitizer settings from the test's own environment are passed on only when they are set.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
        if (withDisplay) env.push_back("DISPLAY=" + m_x.Display());
        return env;
    }

    // The program's window: id, or 0 when it did not appear in time.
    unsigned long FindWindow(Program& program) {
        // Polls up to 600 times, 50 ms apart (about 30 s), for a visible window whose name is
        // exactly Sorvane::Tandro.
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            const std::string out = testsupport::RunCommand(
                "DISPLAY=" + m_x.Display() + " xdotool search --onlyvisible --name '^Sorvane::Tandro$' 2>/dev/null",
                "", &status);
            // If several windows match, the output has several lines and stoul reads only the
            // first id.
            if (status == 0 && !out.empty()) return std::stoul(out);
            // With WNOHANG, waitpid returns 0 while the child still runs; any other result means
            // it is gone or cannot be waited on, so no window will come and the loop stops early.
            if (waitpid(program.Pid(), nullptr, WNOHANG) != 0) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    // Runs a command against the private display and returns its standard output, ignoring the
    // exit status.
    std::string Shell(const std::string& command) {
        int status = 0;
        return testsupport::RunCommand("DISPLAY=" + m_x.Display() + " " + command, "", &status);
    }

    // Waits until the window shows the background at its corner, then keeps a screenshot.
    void CheckWindow(unsigned long window, const std::string& png) {
        const std::string id = std::to_string(window);
        EXPECT_EQ(Shell("xdotool getwindowname " + id), "Sorvane::Tandro\n");
        const std::string geometry = Shell("xdotool getwindowgeometry --shell " + id);
        EXPECT_NE(geometry.find("WIDTH=1200\n"), std::string::npos) << geometry;
        EXPECT_NE(geometry.find("HEIGHT=680\n"), std::string::npos) << geometry;
        const std::string path = ArtifactDir() + "/" + png;
        int x = 0, y = 0;
        // The --shell output prints X= and then Y= on the next line, so one sscanf from the X=
        // onward reads both coordinates.
        std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d\nY=%d", &x, &y);
        std::string corner;
        // Retries up to 100 times, 100 ms apart: each pass crops the window's 1200x680 area from
        // the root window with ImageMagick and reads pixel (3,3) as three 0–255 integers.
        for (int i = 0; i < 100; ++i) {
            Shell("import -window root -crop 1200x680+" + std::to_string(x) + "+" +
                  std::to_string(y) + " +repage " + path);
            corner = Shell("convert " + path +
                           " -format '%[fx:int(255*p{3,3}.r+0.5)],%[fx:int(255*p{3,3}.g+0.5)],"
                           "%[fx:int(255*p{3,3}.b+0.5)]' info:");
            // A red channel of 69 is also accepted, which matches the ±2 tolerance used below.
            if (corner == "70,90,141" || corner == "69,90,141") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The -1 defaults make an unparsable reading fail ExpectNear instead of passing by
        // accident.
        int r = -1, g = -1, b = -1;
        std::sscanf(corner.c_str(), "%d,%d,%d", &r, &g, &b);
        ExpectNear({r, g, b}, kBackground[0], kBackground[1], kBackground[2], "window corner");
    }

    testsupport::XvfbServer m_x;
    std::string m_dir;
};

TEST_F(ProgramOnX, OpenGlWindowShowsTheBackgroundHidesThePasswordAndEndsOnSigterm) {
    Program program({TANDRO_PROGRAM, "Alice", "pw-not-for-ps"}, Env(true), m_dir);
    const unsigned long window = FindWindow(program);
    ASSERT_NE(window, 0u) << program.Errors();
    CheckWindow(window, "tandro-opengl.png");

    std::stringstream cmdline;
    // /proc cmdline holds the arguments separated by NUL bytes; find searches across them, so the
    // name must still be there and the password must have been overwritten by the running program.
    cmdline << std::ifstream("/proc/" + std::to_string(program.Pid()) + "/cmdline").rdbuf();
    EXPECT_NE(cmdline.str().find("Alice"), std::string::npos);
    EXPECT_EQ(cmdline.str().find("pw-not-for-ps"), std::string::npos);

    // A SIGTERM must end the program with exit code 0, print "Shutting down." and trigger no
    // sanitizer report.
    kill(program.Pid(), SIGTERM);
    EXPECT_EQ(program.Wait(60), 0) << program.Errors();
    const std::string errors = program.Errors();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Shutting down."), std::string::npos) << errors;
}

TEST_F(ProgramOnX, SdlRendererWindowEndsWhenClosed) {
    std::vector<std::string> env = Env(true);
    env.push_back("TANDRO_RENDERER=sdl");
    Program program({TANDRO_PROGRAM}, env, m_dir);
    const unsigned long window = FindWindow(program);
    ASSERT_NE(window, 0u) << program.Errors();
    CheckWindow(window, "tandro-sdlrenderer.png");

    // What a window manager sends when the user closes the window.
    Display* display = XOpenDisplay(m_x.Display().c_str());
    ASSERT_NE(display, nullptr);
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    // l[0] carries the protocol atom and l[1] a timestamp, which is the layout the window-manager
    // protocol uses.
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the event goes to the client that created the window, and XFlush
    // pushes it out before the connection closes.
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);
    XCloseDisplay(display);

    EXPECT_EQ(program.Wait(60), 0) << program.Errors();
    const std::string errors = program.Errors();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_NE(errors.find("SDL_WINDOWEVENT_CLOSE"), std::string::npos) << errors;
}

// Two start-up failures with distinct exit codes: no DISPLAY makes SDL initialisation fail with
// exit code 1, and a TANDRO_WRAP_KEY that is not hex gives exit code 2.
TEST_F(ProgramOnX, WithoutADisplayOrWithABadKeyItDoesNotStart) {
    Program headless({TANDRO_PROGRAM}, Env(false), m_dir);
    EXPECT_EQ(headless.Wait(60), 1) << headless.Errors();
    EXPECT_NE(headless.Errors().find("Couldn't initialize SDL"), std::string::npos)
        << headless.Errors();

    std::vector<std::string> env = Env(true);
    env.push_back("TANDRO_WRAP_KEY=not-hex");
    Program badKey({TANDRO_PROGRAM}, env, m_dir);
    EXPECT_EQ(badKey.Wait(60), 2);
    const std::string errors = badKey.Errors();
    // rfind with position 0 tests whether the output starts with the prefix; together with the
    // newline count it requires a single line beginning with "tandro: ".
    EXPECT_EQ(errors.rfind("tandro: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// The back ends in this process: a texture of red pixels, given in the byte order the back end
// reports, must come out red.
class BackEndOnX : public ::testing::TestWithParam<const char*> {};

// The window app runs inside the test process, so its settings go into this process's environment
// with setenv before Init reads them; "gl" must report RGBA and "sdl" BGRA.
TEST_P(BackEndOnX, ATextureInTheReportedByteOrderShowsItsColours) {
    PinGlDriver();
    testsupport::XvfbServer x;
    ASSERT_TRUE(x.Running());
    char pattern[] = "/tmp/tandro-backend-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    setenv("DISPLAY", x.Display().c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("TANDRO_RENDERER", GetParam(), 1);
    const int32_t expectedKind = std::strcmp(GetParam(), "sdl") == 0 ? kBackendBgra : kBackendRgba;
    {
        apptest::RecordingLinks links;
        WindowApp app(&links);
        char program[] = "tandro";
        char* argv[] = {program, nullptr};
        ASSERT_TRUE(app.Init(1, argv));
        ASSERT_EQ(app.BackendKind(), expectedKind);
        EXPECT_EQ(video::RendererKind(), expectedKind);  // what screen sharing converts to
        int w = 0, h = 0;
        SDL_GetWindowSize(app.m_ui.m_window, &w, &h);
        EXPECT_EQ(w, 1200);
        EXPECT_EQ(h, 680);

        // Pixels of one colour in the back end's order: R, G, B, A or B, G, R, A.
        auto solid = [&](int r, int g, int b, int width, int height) {
            // Builds width*height pixels, 4 bytes each, in the byte order of the back end; red
            // becomes 255,0,0,255 in RGBA or 0,0,255,255 in BGRA.
            std::vector<uint8_t> pixels;
            for (int i = 0; i < width * height; ++i) {
                const uint8_t rgba[4] = {uint8_t(r), uint8_t(g), uint8_t(b), 255};
                const uint8_t bgra[4] = {uint8_t(b), uint8_t(g), uint8_t(r), 255};
                pixels.insert(pixels.end(), expectedKind == kBackendBgra ? bgra : rgba,
                              (expectedKind == kBackendBgra ? bgra : rgba) + 4);
            }
            return pixels;
        };
        // Draws one complete frame in the order frame_begin, back-end NewFrame, ImGui::NewFrame,
        // UI drawing, Render, frame_end, and requests the capture before frame_end so that this
        // frame's pixels come back at 1200x680.
        auto draw = [&](const std::string& png) {
            std::vector<uint8_t> shot;
            int sw = 0, sh = 0;
            int32_t error = 0;
            app.frame_begin(&error);
            EXPECT_EQ(error, 0);
            SdlUiBackend::NewFrame(app.m_ui.m_window);
            ImGui::NewFrame();
            app.m_ui.DrawFullWindow();
            // The image covers x 100–260 and y 100–190, so the probe at (180, 145) sits exactly at
            // its centre: 100 + 160/2 and 100 + 90/2.
            ImGui::SetCursorScreenPos(ImVec2(100, 100));
            int32_t tw = 0, th = 0;
            ImGui::Image(app.FindTexture("Alice", &tw, &th), ImVec2(160, 90));
            // Closes the window that DrawFullWindow leaves open, the one the image was added to.
            ImGui::End();
            ImGui::Render();
            app.CaptureNextFrame(&shot, &sw, &sh);
            app.frame_end(&error);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(sw, 1200);
            EXPECT_EQ(sh, 680);
            // The PNG is written only when a capture came back; the caller asserts the capture is
            // not empty.
            if (!shot.empty()) WritePng(png, shot, sw, sh);
            return shot;
        };

        // A 64x36 texture drawn stretched to 160x90.
        EXPECT_TRUE(app.UpdateTexture("Alice", solid(255, 0, 0, 64, 36).data(), 64, 36));
        int32_t tw = 0, th = 0;
        void* first = app.FindTexture("Alice", &tw, &th);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(tw, 64);
        EXPECT_EQ(th, 36);
        std::vector<uint8_t> shot = draw(std::string("texture-red-") + GetParam() + ".png");
        ASSERT_FALSE(shot.empty());
        ExpectNear(At(shot, 1200, 180, 145), 255, 0, 0, "red texture");
        // (2, 2) lies outside the image, so it must still show the background.
        ExpectNear(At(shot, 1200, 2, 2), kBackground[0], kBackground[1], kBackground[2],
                   "background");

        // The same size rewrites the same texture; another size makes a new one.
        EXPECT_TRUE(app.UpdateTexture("Alice", solid(0, 255, 0, 64, 36).data(), 64, 36));
        // An update with the same size must return the same texture handle.
        EXPECT_EQ(app.FindTexture("Alice", nullptr, nullptr), first);
        shot = draw(std::string("texture-green-") + GetParam() + ".png");
        ASSERT_FALSE(shot.empty());
        ExpectNear(At(shot, 1200, 180, 145), 0, 255, 0, "rewritten texture");
        // An update with a different size must report the new size, 32x18.
        EXPECT_TRUE(app.UpdateTexture("Alice", solid(0, 0, 255, 32, 18).data(), 32, 18));
        app.FindTexture("Alice", &tw, &th);
        EXPECT_EQ(tw, 32);
        EXPECT_EQ(th, 18);
        shot = draw(std::string("texture-blue-") + GetParam() + ".png");
        ASSERT_FALSE(shot.empty());
        ExpectNear(At(shot, 1200, 180, 145), 0, 0, 255, "resized texture");

        // Nonsense sizes and missing pixels leave the cache alone.
        EXPECT_FALSE(app.UpdateTexture("Bob", nullptr, 64, 36));
        EXPECT_FALSE(app.UpdateTexture("Bob", solid(1, 2, 3, 1, 1).data(), 0, 1));
        EXPECT_EQ(app.FindTexture("Bob", nullptr, nullptr), nullptr);
        app.RemoveTexture("Alice");
        EXPECT_EQ(app.FindTexture("Alice", nullptr, nullptr), nullptr);
        // After Shutdown, both the app's kind and the video kind read 0.
        app.Shutdown();
        EXPECT_EQ(app.BackendKind(), 0);
        EXPECT_EQ(video::RendererKind(), 0);
    }
    // Only DISPLAY is removed; the other variables set above stay in this process's environment.
    unsetenv("DISPLAY");
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, BackEndOnX, ::testing::Values("gl", "sdl"));

// The real frame in this process on a private X server, fed by the server: text typed and then
// at once a press on another field, all queued before the program reads any of it (SDL's own
// state already shows the button down), reach the UI in that order (the first field gets every character, then the click moves the caret), in
// a window that was moved on the screen with no window manager to tell the program.
TEST(PanelsOnXInProcess, TextTypedBeforeAClickReachesItsFieldFirst) {
    testsupport::XvfbServer x;
    ASSERT_TRUE(x.Running());
    // Runs xdotool with a 20 s limit and returns its output only on success, so a failed search
    // reads as an empty id.
    auto xdo = [&](const std::string& command) {
        int status = 0;
        const std::string out = testsupport::RunCommand(
            "DISPLAY=" + x.Display() + " timeout 20 xdotool " + command + " 2>/dev/null", "",
            &status);
        return status == 0 ? out : std::string();
    };
    apptest::PanelApp panels(nullptr, x.Display());
    ASSERT_TRUE(panels.Started());
    std::string id;
    // Frames keep running until the window is visible and the login name field exists.
    ASSERT_TRUE(panels.FramesUntil([&] {
        id = xdo("search --onlyvisible --name '^Sorvane::Tandro$'");
        return !id.empty() && panels.Has("Login/Name");
    }));
    // The search output ends in a newline; only the first id is kept.
    id.erase(id.find('\n'));
    // The window moves to (60, 40) and no window manager tells the program, so the screen lambda
    // adds 60 and 40 itself; an item centred at (300, 200) is clicked at 360 240.
    xdo("windowmove --sync " + id + " 60 40");
    xdo("windowfocus --sync " + id);
    SDL_Window* window = panels.ui().m_window;
    // Typing before SDL reports input focus could send the keys nowhere.
    ASSERT_TRUE(panels.FramesUntil(
        [&] { return (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0; }));
    auto screen = [&](const std::string& item) {
        const ui_probe::ItemRect r = panels.Rect(item);
        return std::to_string(60 + static_cast<int>(r.CentreX())) + " " +
               std::to_string(40 + static_cast<int>(r.CentreY()));
    };

    xdo("mousemove --sync " + screen("Login/Name") + " click 1");
    ASSERT_TRUE(panels.FramesUntil([] { return ImGui::GetIO().WantTextInput; }));
    // All of it waits in the X server's queue until the next frames.
    xdo("type --delay 0 'abcdef'");
    // The button is pressed but not released, and the test waits until ImGui sees it down, so the
    // click cannot be lost between the typing and the release.
    xdo("mousemove --sync " + screen("Login/Password") + " mousedown 1");
    ASSERT_TRUE(panels.FramesUntil([] { return ImGui::GetIO().MouseDown[0]; }));
    xdo("mouseup 1");
    xdo("type --delay 0 'xyz'");
    // The password must end up exactly "xyz" and the name exactly "abcdef", so no character typed
    // before the click may leak into the second field.
    ASSERT_TRUE(panels.FramesUntil([&] { return std::string(panels.ui().m_password) == "xyz"; }))
        << "name '" << panels.ui().m_name << "' password '" << panels.ui().m_password << "'";
    EXPECT_STREQ(panels.ui().m_name, "abcdef");
}


}  // namespace
