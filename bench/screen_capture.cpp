// Cost of one captured frame at 1280×720 and 1920×1080 on a private Xvfb: the engine's work
// per frame (read the window through its Composite pixmap, place it in the shared frame,
// hand it to the caller) beside a raw XShmGetImage of the same area and a raw memcpy of the
// same bytes; also the desktop read and a 1080p → 720p scale.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/WindowSystem.h"
#include "video_process/sharing/ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

constexpr int kFrames = 100;

// Microseconds per call over kFrames calls (after one warm-up call).
double TimeUs(const std::function<void()>& body) {
    body();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
           kFrames;
}

void Row(const char* what, double ours, const char* rawName, double raw) {
    if (*what)
        std::printf("%-34s %8.0f us/frame   %-30s %8.0f us/frame\n", what, ours, rawName, raw);
    else
        std::printf("%-52s %-30s %8.0f us/frame\n", "", rawName, raw);
}

// Starts Xvfb on a display it picks itself; returns its pid and fills `display`.
pid_t StartXvfb(const char* screen, std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        dup2(fds[1], 3);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char text[32] = {};
    ssize_t n = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    if (n <= 0) return -1;
    char name[48];
    std::snprintf(name, sizeof name, ":%.*s", static_cast<int>(strcspn(text, "\n")), text);
    display = name;
    return pid;
}

// A mapped window with a busy background at x, y.
Window PatternWindow(Display* display, int x, int y, int width, int height) {
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y,
                                        static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        0, 0, 0);
    Pixmap pixmap = XCreatePixmap(display, window, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height),
                                  static_cast<unsigned>(DefaultDepth(display, screen)));
    XImage* image = XCreateImage(display, DefaultVisual(display, screen),
                                 static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    image->data = static_cast<char*>(malloc(static_cast<size_t>(image->bytes_per_line) * height));
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            XPutPixel(image, col, row, static_cast<unsigned long>((col * 3) ^ (row * 7) ^ (col * row)) & 0xFFFFFF);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, window, pixmap);
    XFreePixmap(display, pixmap);
    XMapRaised(display, window);
    XSync(display, False);
    return window;
}

// A raw MIT-SHM read of the root, as any screen grabber would do it.
double RawShmRead(Display* display, int width, int height) {
    const int screen = DefaultScreen(display);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen),
                                    static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                    nullptr, &shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    XShmAttach(display, &shm);
    XSync(display, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    double us = TimeUs([&] { XShmGetImage(display, RootWindow(display, screen), image, 0, 0, AllPlanes); });
    XShmDetach(display, &shm);
    XSync(display, False);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    return us;
}

}  // namespace

int main() {
    std::string name;
    pid_t xvfb = StartXvfb("1920x1200x24", name);
    if (xvfb <= 0) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(name.c_str());
    auto system = platform::CreateX11WindowSystem(name);
    if (!display || !system) {
        std::fprintf(stderr, "cannot open %s\n", name.c_str());
        kill(xvfb, SIGTERM);
        return 1;
    }
    std::printf("screen capture on Xvfb %s, %d frames each\n", name.c_str(), kFrames);

    const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};
    for (auto [width, height] : sizes) {
        const size_t bytes = static_cast<size_t>(width) * height * 4;
        Window window = PatternWindow(display, 0, 0, width, height);
        auto source = system->OpenWindowSource(window);
        std::vector<uint8_t> shared(bytes + 64u * height), caller(bytes);
        platform::FrameView view;
        bool ok = true;
        // What the engine does per frame: read, place into the shared frame, hand it out.
        double engine = TimeUs([&] {
            ok &= source && source->Grab(view) == platform::GrabResult::Frame &&
                  sharing::CopyOrScaleFrame(view, shared.data(), width, height, width * 4);
            std::memcpy(caller.data(), shared.data(), bytes);
        });
        double raw = RawShmRead(display, width, height);
        std::vector<uint8_t> from(bytes, 1), to(bytes);
        double copy = TimeUs([&] { std::memcpy(to.data(), from.data(), bytes); });
        char label[64];
        std::snprintf(label, sizeof label, "window %dx%d grab+place+fetch", width, height);
        Row(label, engine, "raw XShmGetImage of root", raw);
        Row("", 0, "raw memcpy of the same bytes", copy);
        if (!ok) std::printf("  (some window reads failed)\n");
        source.reset();
        XDestroyWindow(display, window);
        XSync(display, False);
    }

    // The desktop source over the first monitor, and the scale a 1080p desktop needs for 720p.
    std::vector<platform::MonitorInfo> monitors;
    system->Monitors(monitors);
    auto desktop = system->OpenMonitorSource(monitors.at(0).handle);
    platform::FrameView view;
    double desktopUs = TimeUs([&] { desktop->Grab(view); });
    Row("desktop 1920x1200 read", desktopUs, "raw XShmGetImage of root", RawShmRead(display, 1920, 1200));
    std::vector<uint8_t> big(1920u * 1080u * 4u, 7), small(1280u * 720u * 4u);
    double scale = TimeUs([&] {
        sharing::ScreenCapture::ScaleBgra(1920, 1080, 1920 * 4, big.data(), 1280, 720, 1280 * 4, small.data());
    });
    Row("scale 1920x1080 -> 1280x720", scale, "raw memcpy of 1280x720", TimeUs([&] {
            std::memcpy(small.data(), big.data(), small.size());
        }));

    desktop.reset();
    system.reset();
    XCloseDisplay(display);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return 0;
}
