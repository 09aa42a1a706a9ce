#pragma once
// A private X server for the screen-sharing tests, with a connection to it and a window showing
// a fixed B, G, R, A picture.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/XvfbServer.h"

namespace videotest {

class Xvfb {
public:
    Xvfb(int width, int height)
        : m_server(testsupport::XvfbOptions{
              std::to_string(width) + "x" + std::to_string(height) + "x24", {"Composite"}}) {
        if (m_server.Running()) m_display = XOpenDisplay(m_server.Display().c_str());
    }
    ~Xvfb() {
        if (m_display) XCloseDisplay(m_display);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool Ok() const { return m_display != nullptr; }
    const std::string& Name() const { return m_server.Display(); }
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
    testsupport::XvfbServer m_server;
    Display* m_display = nullptr;
};

}  // namespace videotest
