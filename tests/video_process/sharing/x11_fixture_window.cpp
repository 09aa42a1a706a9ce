// Test helper: a separate X client (so its windows belong to another process) that makes
// windows with known background patterns on command. One command per stdin line, one reply
// line per command:
//   window X Y W H SEED KIND TITLE...   -> the new window's id (KIND: normal, popup, utility,
//                                          latin1: the title only in WM_NAME, after "Café ")
//   iconify ID | restore ID | destroy ID | raise ID | resize ID W H   -> ok
// It leaves at the end of its input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/video_process/sharing/FixturePattern.h"

namespace {

void SetWmState(Display* display, Window window, long state) {
    Atom wmState = XInternAtom(display, "WM_STATE", False);
    long data[2] = {state, 0};
    XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data), 2);
}

Window MakeWindow(Display* display, int x, int y, int width, int height, unsigned seed,
                  const std::string& kind, const std::string& title) {
    const int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = kind == "popup";
    attributes.background_pixel = 0;
    Window window = XCreateWindow(display, root, x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    // The pattern becomes the window's background, so the server itself paints it.
    Pixmap pixmap = XCreatePixmap(display, window, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height),
                                  static_cast<unsigned>(DefaultDepth(display, screen)));
    XImage* image = XCreateImage(display, DefaultVisual(display, screen),
                                 static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 32, 0);
    image->data = static_cast<char*>(malloc(static_cast<size_t>(image->bytes_per_line) * height));
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            XPutPixel(image, col, row, fixture::PatternPixel(col, row, seed));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, window, pixmap);
    XFreePixmap(display, pixmap);

    XClassHint hint{const_cast<char*>("fixture"), const_cast<char*>("FixtureWindow")};
    XSetClassHint(display, window, &hint);
    if (kind == "latin1") {
        // Only the old title property, in Latin-1: "Café " and the title.
        const std::string latin1 = "Caf\xE9 " + title;
        XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()),
                        static_cast<int>(latin1.size()));
    } else {
        Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
        Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        XChangeProperty(display, window, netWmName, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
    }
    if (kind == "utility") {
        Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
        Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        XChangeProperty(display, window, type, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&utility), 1);
    }
    SetWmState(display, window, NormalState);
    XMapRaised(display, window);
    return window;
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, kind, title;
        in >> command;
        std::string reply = "ok";
        if (command == "window") {
            int x = 0, y = 0, w = 0, h = 0;
            unsigned seed = 0;
            in >> x >> y >> w >> h >> seed >> kind;
            std::getline(in >> std::ws, title);
            reply = std::to_string(MakeWindow(display, x, y, w, h, seed, kind, title));
        } else {
            unsigned long id = 0;
            in >> id;
            Window window = static_cast<Window>(id);
            // Without a window manager, iconic means what one would do: unmap, WM_STATE.
            if (command == "iconify") {
                SetWmState(display, window, IconicState);
                XUnmapWindow(display, window);
            } else if (command == "restore") {
                SetWmState(display, window, NormalState);
                XMapRaised(display, window);
            } else if (command == "destroy") {
                XDestroyWindow(display, window);
            } else if (command == "resize") {
                unsigned w = 0, h = 0;
                in >> w >> h;
                XResizeWindow(display, window, w, h);
            } else if (command == "raise") {
                XRaiseWindow(display, window);
            } else {
                reply = "?";
            }
        }
        XSync(display, False);
        std::cout << reply << std::endl;
    }
    XCloseDisplay(display);
    return 0;
}
