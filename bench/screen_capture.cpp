// Cost of screen capture on a private Xvfb, each figure beside the raw library or system call
// doing the same work:
// - one captured window frame at 1280x720 and 1920x1080: the engine's read through the
//   window's Composite pixmap, its placing into the shared frame and the hand-out to the
//   caller, apart and together, beside XShmGetImage of the same area and memcpy of the bytes;
// - the desktop read;
// - the scaler (1080p to the 720p presentation size and to a thumbnail) beside libyuv's
//   ARGBScale alone and stb_image_resize, the scaler used before;
// - CPU per shared frame: the sender's whole tick (capture, convert, encode, send) on a
//   scrolling document, in process CPU time per frame (the engine's worker and the encoder's
//   threads included), beside XShmGetImage plus libyuv's conversion of the same frame.
// Run it on two cores as the codec bench does: taskset -c 0,1 build/release/bench/bench_screen_capture
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <stb_image_resize.h>

#include "platform/WindowSystem.h"
#include "tests/support/XvfbServer.h"
#include "tests/video_process/ScreenContent.h"
#include "video_process/ShareCapture.h"
#include "video_process/VideoSender.h"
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
    if (!*rawName)
        std::printf("%-34s %8.0f us/frame\n", what, ours);
    else if (*what)
        std::printf("%-34s %8.0f us/frame   %-30s %8.0f us/frame\n", what, ours, rawName, raw);
    else
        std::printf("%-52s %-30s %8.0f us/frame\n", "", rawName, raw);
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

double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int UsableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return 1;
}

// A 24-bit pixmap holding a B, G, R, A picture.
Pixmap PicturePixmap(Display* display, const std::vector<uint8_t>& bgra, int width, int height) {
    const int screen = DefaultScreen(display);
    const Pixmap pixmap = XCreatePixmap(display, RootWindow(display, screen), static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 24);
    char* copy = static_cast<char*>(malloc(bgra.size()));
    std::memcpy(copy, bgra.data(), bgra.size());
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0, copy,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display, gc);
    XDestroyImage(image);
    return pixmap;
}

// The room and the voice ids as the sender asks for them; no preview is stored.
class BenchHost : public video::SenderHost {
public:
    int32_t RoomDimension() override { return 1920; }
    int32_t RoomFps() override { return 15; }
    int32_t VoiceSessionId() override { return 7; }
    int32_t VoiceChannel() override { return 3; }
    void MarkVoiceSend(uint64_t) override {}
    int BackendKind() override { return 0; }
    int32_t OwnSessionId() override { return 7; }
    void StoreFrame(int32_t, int32_t, int32_t, const uint8_t*) override {}
};

// Counts what would go to the relay.
class CountingLink : public video::VideoSendLink {
public:
    bool VoipcastReady() override { return true; }
    int32_t RelayBacklog() override { return 0; }
    int32_t SendVoipData(const std::array<const uint8_t*, video::kVideoSendBuffers>&,
                         const std::array<int32_t, video::kVideoSendBuffers>& lengths) override {
        for (int32_t n : lengths) bytes += static_cast<size_t>(std::max(n, 0));
        ++sends;
        return 0;
    }
    size_t bytes = 0;
    int sends = 0;
};

// The sender's ticks on a window of class "Dorq" scrolling through a document, paced at 15
// per second as the capture thread paces them. Prints CPU per frame and the tick's time.
void SharedFrameCost(Display* display, int width, int height, int processors) {
    constexpr int kTicks = 60, kPeriodMs = 1000 / 15, kStepRows = 6;
    const int documentRows = height + kTicks * kStepRows + 64;
    const Pixmap document = PicturePixmap(display, videotest::Document(width, documentRows), width, documentRows);
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                                              static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0);
    XClassHint hint{const_cast<char*>("bench"), const_cast<char*>("Dorq")};
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, "Document");
    XMapRaised(display, window);
    GC gc = XCreateGC(display, window, 0, nullptr);
    XCopyArea(display, document, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
    XSync(display, False);

    CountingLink link;
    BenchHost host;
    video::ShareCapture capture;
    std::vector<double> tickMs;
    double cpuMs = 0;
    {
        video::VideoSender sender(link, capture, host, processors);
        sender.Prepare(video::CAPTURE_MODE_PRESENTATION, 0, width, height);
        sender.ResetTickState();
        if (sender.InitEncoder(video::CAPTURE_MODE_PRESENTATION, 0) != 0) {
            std::printf("  encoder refused\n");
            return;
        }
        sender.ProcessFrame();  // restarts on the window and starts the engine
        sender.ProcessFrame();  // the first frame: a key frame
        const double cpuStart = ProcessCpuMs();
        for (int i = 1; i <= kTicks; ++i) {
            XCopyArea(display, document, window, gc, 0, i * kStepRows, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), 0, 0);
            XSync(display, False);
            const auto start = std::chrono::steady_clock::now();
            sender.ProcessFrame();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            tickMs.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, kPeriodMs - static_cast<int>(ms))));
        }
        cpuMs = ProcessCpuMs() - cpuStart;
        sender.StopEncoder();
    }
    capture.Stop();
    capture.Shutdown();
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XFreePixmap(display, document);
    XSync(display, False);
    std::sort(tickMs.begin(), tickMs.end());

    // The raw floor of capture and convert: XShmGetImage of the same area and libyuv's
    // conversion of it.
    const int32_t frameBytes = width * height * 4;
    std::vector<uint8_t> yuv(static_cast<size_t>(width) * height * 3 / 2);
    std::vector<uint8_t> picture = videotest::Document(width, height);
    const double convert = TimeUs([&] {
        libyuv::ABGRToI420(picture.data(), width * 4, yuv.data(), width, yuv.data() + width * height,
                           width / 2, yuv.data() + width * height * 5 / 4, width / 2, width, height);
    });
    const double grab = RawShmRead(display, width, height);
    char label[96];
    std::snprintf(label, sizeof label, "shared frame %dx%d, CPU per frame", width, height);
    Row(label, cpuMs * 1000 / kTicks, "raw XShmGetImage + ABGRToI420", grab + convert);
    std::printf("  tick (capture, convert, encode, send): median %.1f ms, max %.1f ms; %.1f kB a frame; %d processors\n",
                tickMs[tickMs.size() / 2], tickMs.back(), link.bytes / 1024.0 / kTicks, processors);
    (void)frameBytes;
}

}  // namespace

int main() {
    testsupport::XvfbServer xvfb("1920x1200x24");
    const std::string name = xvfb.Display();
    if (!xvfb.Running()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(name.c_str());
    auto system = platform::CreateX11WindowSystem(name);
    if (!display || !system) {
        std::fprintf(stderr, "cannot open %s\n", name.c_str());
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
        double grabOnly = TimeUs([&] { ok &= source && source->Grab(view) == platform::GrabResult::Frame; });
        double place = TimeUs([&] { sharing::CopyOrScaleFrame(view, shared.data(), width, height, width * 4); });
        double raw = RawShmRead(display, width, height);
        std::vector<uint8_t> from(bytes, 1), to(bytes);
        double copy = TimeUs([&] { std::memcpy(to.data(), from.data(), bytes); });
        char label[64];
        std::snprintf(label, sizeof label, "window %dx%d grab+place+fetch", width, height);
        Row(label, engine, "raw XShmGetImage of root", raw);
        Row("  of it: window grab", grabOnly, "raw XShmGetImage of root", raw);
        Row("  of it: place into shared frame", place, "raw memcpy of the same bytes", copy);
        if (!ok) std::printf("  (some window reads failed)\n");
        source.reset();
        // The hand-out from a live session into the sender's buffer, kept from tick to tick,
        // and cleared before every fetch as the sender used to (so every fetch zero-filled it).
        platform::SetWindowSystem(system.get());
        if (sharing::ScreenCapture::Start(window, width, height) == sharing::kCaptureStarted) {
            std::vector<uint8_t> buffer;
            int32_t stride = 0, size = 0;
            const double kept = TimeUs([&] {
                sharing::ScreenCapture::FetchFrame(66, width, height, buffer, stride, size);
            });
            const double cleared = TimeUs([&] {
                buffer.clear();
                sharing::ScreenCapture::FetchFrame(66, width, height, buffer, stride, size);
            });
            Row("  fetch into the kept buffer", kept, "raw memcpy of the same bytes", copy);
            Row("  fetch, buffer cleared each tick", cleared, "", 0);
            sharing::ScreenCapture::Shutdown();
        }
        platform::SetWindowSystem(nullptr);
        XDestroyWindow(display, window);
        XSync(display, False);
    }

    // The desktop source over the first monitor.
    std::vector<platform::MonitorInfo> monitors;
    system->Monitors(monitors);
    auto desktop = system->OpenMonitorSource(monitors.at(0).handle);
    platform::FrameView view;
    double desktopUs = TimeUs([&] { desktop->Grab(view); });
    Row("desktop 1920x1200 read", desktopUs, "raw XShmGetImage of root", RawShmRead(display, 1920, 1200));

    // The scaler on a screen-like 1080p picture.
    const std::vector<uint8_t> big = videotest::MixedScreen(1920, 1080);
    for (auto [w, h] : {std::pair<int, int>{1280, 720}, std::pair<int, int>{352, 198}}) {
        std::vector<uint8_t> small(static_cast<size_t>(w) * h * 4);
        const double ours = TimeUs([&] {
            sharing::ScreenCapture::ScaleBgra(1920, 1080, 1920 * 4, big.data(), w, h, w * 4, small.data());
        });
        const libyuv::FilterMode filter = w * 2 >= 1920 ? libyuv::kFilterBilinear : libyuv::kFilterBox;
        const double yuv = TimeUs([&] {
            libyuv::ARGBScale(big.data(), 1920 * 4, 1920, 1080, small.data(), w * 4, w, h, filter);
        });
        const double stb = TimeUs([&] {
            stbir_resize_uint8(big.data(), 1920, 1080, 1920 * 4, small.data(), w, h, w * 4, 4);
        });
        char label[64], raw[64];
        std::snprintf(label, sizeof label, "scale 1920x1080 -> %dx%d", w, h);
        std::snprintf(raw, sizeof raw, "raw ARGBScale (%s)", filter == libyuv::kFilterBox ? "box" : "bilinear");
        Row(label, ours, raw, yuv);
        Row("", 0, "stb_image_resize (used before)", stb);
    }

    // CPU per shared frame through the sender.
    platform::SetWindowSystem(system.get());
    for (auto [width, height] : sizes) SharedFrameCost(display, width, height, UsableProcessors());
    platform::SetWindowSystem(nullptr);

    desktop.reset();
    system.reset();
    XCloseDisplay(display);
    return 0;
}
