#pragma once
// A private X server for the screen-sharing tests: Xvfb on the first free display from :90
// upward, with an explicit screen size, and a window showing a fixed B, G, R, A picture.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Clock.h"

extern char** environ;

namespace videotest {

class Xvfb {
public:
    Xvfb(int width, int height) {
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        for (int n = 90; n < 190 && !m_display; ++n) {
            const std::string name = ":" + std::to_string(n);
            if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
            std::vector<std::string> args = {"Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp",
                                             "+extension", "Composite"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0) return;
            // Wait for the server, or for it to give up because the display is taken.
            for (int i = 0; i < 400; ++i) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = 0;
                    break;
                }
                if (Display* d = XOpenDisplay(name.c_str())) {
                    m_display = d;
                    m_name = name;
                    m_pid = pid;
                    break;
                }
                platform::SleepMs(25);
            }
            if (!m_display && pid) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    ~Xvfb() {
        if (m_display) XCloseDisplay(m_display);
        if (m_pid) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool Ok() const { return m_display != nullptr; }
    const std::string& Name() const { return m_name; }
    Display* Connection() const { return m_display; }

    // A top-level window at (x, y) whose background is `bgra` (width x height B, G, R, A).
    Window ShowPicture(int x, int y, int width, int height, const std::vector<uint8_t>& bgra,
                       const char* className, const char* title) {
        Display* d = m_display;
        const int screen = DefaultScreen(d);
        const Window root = RootWindow(d, screen);
        Visual* visual = DefaultVisual(d, screen);
        const Pixmap pixmap = XCreatePixmap(d, root, width, height, 24);
        // A 32-bit ZPixmap of a 24-bit TrueColor visual is B, G, R, x in memory here.
        char* copy = static_cast<char*>(std::malloc(bgra.size()));
        std::memcpy(copy, bgra.data(), bgra.size());
        XImage* image = XCreateImage(d, visual, 24, ZPixmap, 0, copy, width, height, 32, width * 4);
        GC gc = XCreateGC(d, pixmap, 0, nullptr);
        XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, width, height);
        XFreeGC(d, gc);
        XDestroyImage(image);  // frees `copy`
        const Window window = XCreateSimpleWindow(d, root, x, y, width, height, 0, 0, 0);
        XSetWindowBackgroundPixmap(d, window, pixmap);
        XClassHint hint{const_cast<char*>("share"), const_cast<char*>(className)};
        XSetClassHint(d, window, &hint);
        XStoreName(d, window, title);
        XMapWindow(d, window);
        XClearWindow(d, window);
        XSync(d, False);
        return window;
    }

private:
    Display* m_display = nullptr;
    std::string m_name;
    pid_t m_pid = 0;
};

}  // namespace videotest
