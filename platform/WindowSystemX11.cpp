// The window system on X11: Xlib with Composite (window content even while covered), RandR
// (monitors and refresh rate), X-Resource (owning process), XFixes (cursor image) and MIT-SHM
// (fast reads). Each frame source has a display connection of its own, so the capture worker
// never shares one with the list queries.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/DebugOutput.h"
#include "platform/WindowSystem.h"

namespace platform {

namespace {

std::atomic<uint64_t> g_toleratedErrors{0};
// The error of the last failed request on this thread's connection (0: none). Every
// connection is used by one thread at a time, and Xlib calls the handler on that thread.
thread_local int t_lastError = 0;

int OnXError(Display* display, XErrorEvent* event) {
    t_lastError = event->error_code;
    switch (event->error_code) {
    case BadWindow:
    case BadDrawable:
    case BadMatch:
        // A window vanished or changed under a call; the caller sees the failure.
        ++g_toleratedErrors;
        return 0;
    default: {
        char text[160] = {};
        XGetErrorText(display, event->error_code, text, sizeof text - 1);
        DebugPrintf("X error %s (request %u.%u)", text, event->request_code, event->minor_code);
        return 0;
    }
    }
}

void InstallErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(OnXError); });
}

// Collects the errors of the requests made while it lives.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : m_display(display) { t_lastError = 0; }
    // Waits for the replies of everything sent so far; the error code or 0.
    int Sync() {
        XSync(m_display, False);
        return t_lastError;
    }
    int Error() const { return t_lastError; }

private:
    Display* m_display;
};

// Larger windows are not read: no screen is that large, and the buffer would be gigabytes.
constexpr int kMaxFrameSide = 16384;

bool IsGoneError(int error) { return error == BadWindow || error == BadDrawable; }

constexpr long kMaxPropertyLongs = 16384;  // 64 KB: enough for any title or window list

// Reads a property as raw items; false when missing or of another format.
template <typename Item>
bool ReadProperty(Display* display, Window window, Atom property, Atom type, int format,
                  std::vector<Item>& items, Atom* typeRead = nullptr) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    items.clear();
    if (XGetWindowProperty(display, window, property, 0, kMaxPropertyLongs, False, type,
                           &actualType, &actualFormat, &count, &after, &data) != Success)
        return false;
    bool ok = data && actualFormat == format && (type == AnyPropertyType || actualType == type);
    if (ok) {
        // Xlib hands 32-bit items as longs.
        for (unsigned long i = 0; i < count; ++i) {
            if (format == 32)
                items.push_back(static_cast<Item>(reinterpret_cast<unsigned long*>(data)[i]));
            else if (format == 8)
                items.push_back(static_cast<Item>(data[i]));
            else
                items.push_back(static_cast<Item>(reinterpret_cast<unsigned short*>(data)[i]));
        }
    }
    if (data) XFree(data);
    if (typeRead) *typeRead = actualType;
    return ok;
}

// Reads a drawable's pixels, through MIT-SHM when the server shares memory with us.
class ImageReader {
public:
    explicit ImageReader(Display* display) : m_display(display) {
        m_shmAvailable = XShmQueryExtension(display);
    }
    ~ImageReader() { Release(); }
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Reads width × height pixels at x, y of the drawable. Returns 0 or the X error.
    int Read(Drawable drawable, Visual* visual, int depth, int x, int y, int width, int height) {
        if (m_shmAvailable && (width != m_width || height != m_height || depth != m_depth ||
                               !m_shmAttached))
            SetUpShm(visual, depth, width, height);
        ErrorTrap trap(m_display);
        if (m_shmAttached) {
            if (!XShmGetImage(m_display, drawable, m_image, x, y, AllPlanes))
                return trap.Error() ? trap.Error() : BadDrawable;
            return trap.Error();
        }
        if (m_image) XDestroyImage(m_image);
        m_image = XGetImage(m_display, drawable, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
        m_width = width;
        m_height = height;
        m_depth = depth;
        if (!m_image) return trap.Error() ? trap.Error() : BadDrawable;
        return 0;
    }

    // The last image as B, G, R, A rows; false when its layout is not 32-bit BGRX/BGRA.
    bool View(FrameView& view) const {
        if (!m_image) return false;
        // Masks are unknown (0) when the image was made without a visual.
        const bool masksOk = (m_image->red_mask == 0 && m_image->blue_mask == 0) ||
                             (m_image->red_mask == 0xFF0000 && m_image->blue_mask == 0xFF);
        if (m_image->bits_per_pixel != 32 || m_image->byte_order != LSBFirst || !masksOk)
            return false;
        view = FrameView{reinterpret_cast<const uint8_t*>(m_image->data), m_image->width,
                         m_image->height, m_image->bytes_per_line};
        return true;
    }

    void Release() {
        if (m_shmAttached) {
            XShmDetach(m_display, &m_shm);
            XSync(m_display, False);
        }
        if (m_image) {
            if (m_shm.shmaddr) m_image->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(m_image);
            m_image = nullptr;
        }
        if (m_shm.shmaddr) shmdt(m_shm.shmaddr);
        m_shm = XShmSegmentInfo{};
        m_shmAttached = false;
        m_width = m_height = m_depth = 0;
    }

private:
    void SetUpShm(Visual* visual, int depth, int width, int height) {
        Release();
        m_image = XShmCreateImage(m_display, visual, static_cast<unsigned>(depth), ZPixmap,
                                  nullptr, &m_shm, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height));
        if (!m_image) {
            m_shmAvailable = false;
            return;
        }
        m_shm.shmid = shmget(IPC_PRIVATE,
                             static_cast<size_t>(m_image->bytes_per_line) *
                                 static_cast<size_t>(m_image->height),
                             IPC_CREAT | 0600);
        void* address = m_shm.shmid >= 0 ? shmat(m_shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (address == reinterpret_cast<void*>(-1)) {
            if (m_shm.shmid >= 0) shmctl(m_shm.shmid, IPC_RMID, nullptr);
            m_shm = XShmSegmentInfo{};
            XDestroyImage(m_image);
            m_image = nullptr;
            m_shmAvailable = false;
            return;
        }
        m_shm.shmaddr = m_image->data = static_cast<char*>(address);
        m_shm.readOnly = False;
        ErrorTrap trap(m_display);
        XShmAttach(m_display, &m_shm);
        bool attached = trap.Sync() == 0;
        // Marked for removal now: it goes away with the last detach, even after a crash.
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (!attached) {
            // A remote server cannot share memory with us: plain reads from now on.
            m_image->data = nullptr;
            XDestroyImage(m_image);
            m_image = nullptr;
            shmdt(m_shm.shmaddr);
            m_shm = XShmSegmentInfo{};
            m_shmAvailable = false;
            return;
        }
        m_shmAttached = true;
        m_width = width;
        m_height = height;
        m_depth = depth;
    }

    Display* m_display;
    bool m_shmAvailable = false;
    bool m_shmAttached = false;
    XShmSegmentInfo m_shm{};
    XImage* m_image = nullptr;
    int m_width = 0;
    int m_height = 0;
    int m_depth = 0;
};

// Frames of one window (through its Composite pixmap) or of an area of the root.
class X11FrameSource : public FrameSource {
public:
    // Takes ownership of the display.
    X11FrameSource(Display* display, Window window, bool isRoot, Rect area)
        : m_display(display), m_window(window), m_isRoot(isRoot), m_area(area), m_reader(display) {
        if (!m_isRoot) {
            // Automatic redirection keeps the window's content in its own pixmap while the
            // screen still shows it; it ends with this connection.
            ErrorTrap trap(m_display);
            XCompositeRedirectWindow(m_display, m_window, CompositeRedirectAutomatic);
            trap.Sync();
        }
        m_width = area.Width();
        m_height = area.Height();
    }

    ~X11FrameSource() override {
        ReleasePixmap();
        m_reader.Release();
        XCloseDisplay(m_display);
    }

    GrabResult Grab(FrameView& frame) override {
        if (m_isRoot) {
            Screen* screen = DefaultScreenOfDisplay(m_display);
            if (m_reader.Read(RootWindowOfScreen(screen), DefaultVisualOfScreen(screen),
                              DefaultDepthOfScreen(screen), m_area.left, m_area.top,
                              m_area.Width(), m_area.Height()) != 0)
                return GrabResult::NoFrame;
            return m_reader.View(frame) ? GrabResult::Frame : GrabResult::NoFrame;
        }
        XWindowAttributes attributes{};
        ErrorTrap trap(m_display);
        if (!XGetWindowAttributes(m_display, m_window, &attributes))
            return IsGoneError(trap.Error()) ? GrabResult::Gone : GrabResult::NoFrame;
        if (attributes.map_state != IsViewable || attributes.width > kMaxFrameSide ||
            attributes.height > kMaxFrameSide) {
            ReleasePixmap();  // named again once it shows
            return GrabResult::NoFrame;
        }
        if (!m_pixmap || attributes.width != m_width || attributes.height != m_height) {
            // The named pixmap keeps the old size: name it again after a resize.
            ReleasePixmap();
            m_pixmap = XCompositeNameWindowPixmap(m_display, m_window);
            int error = trap.Sync();
            if (error) {
                m_pixmap = 0;
                return IsGoneError(error) ? GrabResult::Gone : GrabResult::NoFrame;
            }
            m_width = attributes.width;
            m_height = attributes.height;
        }
        int error = m_reader.Read(m_pixmap, attributes.visual, attributes.depth, 0, 0, m_width,
                                  m_height);
        if (error) {
            ReleasePixmap();
            return GrabResult::NoFrame;  // the next grab finds out whether it is gone
        }
        return m_reader.View(frame) ? GrabResult::Frame : GrabResult::NoFrame;
    }

    void ContentSize(int32_t& width, int32_t& height) override {
        width = m_width;
        height = m_height;
    }

private:
    void ReleasePixmap() {
        if (!m_pixmap) return;
        ErrorTrap trap(m_display);
        XFreePixmap(m_display, m_pixmap);
        trap.Sync();
        m_pixmap = 0;
    }

    Display* m_display;
    Window m_window;
    bool m_isRoot;
    Rect m_area;
    ImageReader m_reader;
    Pixmap m_pixmap = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

class X11WindowSystem : public WindowSystem {
public:
    X11WindowSystem(Display* display, std::string name)
        : m_display(display), m_name(std::move(name)), m_reader(display) {
        m_root = DefaultRootWindow(display);
        auto atom = [&](const char* n) { return XInternAtom(display, n, False); };
        m_clientListStacking = atom("_NET_CLIENT_LIST_STACKING");
        m_netWmName = atom("_NET_WM_NAME");
        m_utf8String = atom("UTF8_STRING");
        m_wmState = atom("WM_STATE");
        m_netWmState = atom("_NET_WM_STATE");
        m_netWmStateHidden = atom("_NET_WM_STATE_HIDDEN");
        m_netWmWindowType = atom("_NET_WM_WINDOW_TYPE");
        m_motifHints = atom("_MOTIF_WM_HINTS");
        m_netWmPid = atom("_NET_WM_PID");
        m_netFrameExtents = atom("_NET_FRAME_EXTENTS");
        for (const char* n : {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                              "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                              "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND",
                              "_NET_WM_WINDOW_TYPE_SPLASH"})
            m_popupTypes.push_back(atom(n));
        for (const char* n : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                              "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DOCK",
                              "_NET_WM_WINDOW_TYPE_DESKTOP"})
            m_toolTypes.push_back(atom(n));
        int event = 0, error = 0, major = 0, minor = 0;
        m_composite = XCompositeQueryExtension(display, &event, &error) &&
                      XCompositeQueryVersion(display, &major, &minor) &&
                      (major > 0 || minor >= 2);
        major = minor = 0;
        m_xres = XResQueryExtension(display, &event, &error) &&
                 XResQueryVersion(display, &major, &minor) && (major > 1 || minor >= 2);
        m_xfixes = XFixesQueryExtension(display, &event, &error);
        major = minor = 0;
        m_randr = XRRQueryExtension(display, &event, &error) &&
                  XRRQueryVersion(display, &major, &minor) && (major > 1 || minor >= 5);
    }

    ~X11WindowSystem() override {
        m_reader.Release();
        XCloseDisplay(m_display);
    }

    WindowHandle DesktopWindow() override { return m_root; }

    std::vector<WindowHandle> TopLevelWindows(TopLevelWalk walk) override {
        std::lock_guard lock(m_mutex);
        std::vector<WindowHandle> result;
        if (walk == TopLevelWalk::Managed) {
            std::vector<unsigned long> stacking;
            if (ReadProperty(m_display, m_root, m_clientListStacking, XA_WINDOW, 32, stacking))
                result.assign(stacking.rbegin(), stacking.rend());  // listed bottom to top
            return result;
        }
        for (WindowHandle child : Children(m_root)) result.push_back(ClientOf(child));
        return result;
    }

    std::vector<WindowHandle> ChildWindows(WindowHandle window) override {
        std::lock_guard lock(m_mutex);
        return Children(window);
    }

    WindowHandle RootAncestor(WindowHandle window) override {
        std::lock_guard lock(m_mutex);
        if (window == 0 || window == m_root) return 0;
        for (int depth = 0; depth < 64; ++depth) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            ErrorTrap trap(m_display);
            if (!XQueryTree(m_display, static_cast<Window>(window), &root, &parent, &children,
                            &count))
                return 0;
            if (children) XFree(children);
            if (parent == m_root || parent == 0) return window;
            window = parent;
        }
        return 0;
    }

    bool IsWindow(WindowHandle window) override {
        if (window == 0) return false;
        if (window == m_root) return true;
        std::lock_guard lock(m_mutex);
        XWindowAttributes attributes{};
        ErrorTrap trap(m_display);
        return XGetWindowAttributes(m_display, static_cast<Window>(window), &attributes) != 0;
    }

    bool Attributes(WindowHandle window, WindowAttributes& out) override {
        out = WindowAttributes{};
        if (window == 0) return false;
        std::lock_guard lock(m_mutex);
        if (window == m_root) {
            // The desktop is the first monitor, not the whole root.
            if (!FirstMonitor(out.window)) return false;
            out.visible = true;
            out.client = Rect{0, 0, out.window.Width(), out.window.Height()};
            return true;
        }
        Window w = static_cast<Window>(window);
        XWindowAttributes attributes{};
        ErrorTrap trap(m_display);
        if (!XGetWindowAttributes(m_display, w, &attributes)) return false;
        int x = 0, y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(m_display, w, m_root, 0, 0, &x, &y, &child)) return false;
        out.visible = attributes.map_state == IsViewable;
        out.minimised = IsMinimised(w);
        out.style = StyleOf(w, attributes.override_redirect != 0, out.exStyle);
        out.client = Rect{0, 0, attributes.width, attributes.height};
        out.window = Rect{x, y, x + attributes.width, y + attributes.height};
        std::vector<long> extents;
        if (ReadProperty(m_display, w, m_netFrameExtents, XA_CARDINAL, 32, extents) &&
            extents.size() >= 4) {
            auto clampExtent = [](long v) { return static_cast<int32_t>(std::clamp(v, 0L, 4096L)); };
            out.window.left -= clampExtent(extents[0]);
            out.window.right += clampExtent(extents[1]);
            out.window.top -= clampExtent(extents[2]);
            out.window.bottom += clampExtent(extents[3]);
        }
        return trap.Sync() == 0;
    }

    bool ClientToScreen(WindowHandle window, Point& point) override {
        if (window == 0) return false;
        std::lock_guard lock(m_mutex);
        if (window == m_root) {
            Rect desktop;
            if (!FirstMonitor(desktop)) return false;
            point.x += desktop.left;
            point.y += desktop.top;
            return true;
        }
        int x = 0, y = 0;
        Window child = 0;
        ErrorTrap trap(m_display);
        if (!XTranslateCoordinates(m_display, static_cast<Window>(window), m_root, point.x,
                                   point.y, &x, &y, &child))
            return false;
        point = Point{x, y};
        return true;
    }

    std::string ClassName(WindowHandle window) override {
        if (window == 0) return {};
        std::lock_guard lock(m_mutex);
        ErrorTrap trap(m_display);
        // WM_CLASS holds the instance name and the class name, each ended by a NUL.
        std::vector<char> bytes;
        if (!ReadProperty(m_display, static_cast<Window>(window), XA_WM_CLASS, XA_STRING, 8, bytes))
            return {};
        std::string text(bytes.begin(), bytes.end());
        size_t end = text.find('\0');
        if (end == std::string::npos) return {};
        std::string result = text.substr(end + 1);
        return result.substr(0, result.find('\0'));
    }

    std::string Title(WindowHandle window) override {
        if (window == 0) return {};
        std::lock_guard lock(m_mutex);
        Window w = static_cast<Window>(window);
        ErrorTrap trap(m_display);
        std::vector<char> bytes;
        if (ReadProperty(m_display, w, m_netWmName, m_utf8String, 8, bytes))
            return std::string(bytes.begin(), bytes.end());
        // WM_NAME in whatever encoding the client chose (Latin-1, compound text, UTF-8).
        Atom type = None;
        if (!ReadProperty(m_display, w, XA_WM_NAME, AnyPropertyType, 8, bytes, &type) || bytes.empty())
            return {};
        XTextProperty property{reinterpret_cast<unsigned char*>(bytes.data()), type, 8, bytes.size()};
        std::string result;
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(m_display, &property, &list, &count) >= Success &&
            list && count > 0 && list[0])
            result = list[0];
        if (list) XFreeStringList(list);
        return result;
    }

    uint32_t ProcessId(WindowHandle window) override {
        if (window == 0) return 0;
        std::lock_guard lock(m_mutex);
        ErrorTrap trap(m_display);
        if (m_xres) {
            XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
            long count = 0;
            XResClientIdValue* ids = nullptr;
            uint32_t pid = 0;
            if (XResQueryClientIds(m_display, 1, &spec, &count, &ids) == Success && ids) {
                for (long i = 0; i < count && pid == 0; ++i) {
                    pid_t p = XResGetClientPid(&ids[i]);
                    if (p > 0) pid = static_cast<uint32_t>(p);
                }
                XResClientIdsDestroy(count, ids);
            }
            if (pid) return pid;
        }
        // Clients on another machine have no id the server can see: ask the window.
        std::vector<unsigned long> pid;
        if (ReadProperty(m_display, static_cast<Window>(window), m_netWmPid, XA_CARDINAL, 32, pid) &&
            !pid.empty() && pid[0] > 0 && pid[0] <= static_cast<unsigned long>(INT_MAX))
            return static_cast<uint32_t>(pid[0]);
        return 0;
    }

    bool ProcessImagePath(uint32_t pid, std::string& path) override {
        if (pid == 0) return false;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
        char target[4096];
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) return false;
        path.assign(target, static_cast<size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
            path.resize(path.size() - kDeleted.size());
        return true;
    }

    bool Monitors(std::vector<MonitorInfo>& monitors) override {
        std::lock_guard lock(m_mutex);
        MonitorsLocked(monitors);
        return !monitors.empty();
    }

    int RefreshRateHz() override {
        if (!m_randr) return 0;
        std::lock_guard lock(m_mutex);
        XRRScreenConfiguration* config = XRRGetScreenInfo(m_display, m_root);
        if (!config) return 0;
        int rate = XRRConfigCurrentRate(config);
        XRRFreeScreenConfigInfo(config);
        return rate;
    }

    bool CaptureSupported() override { return true; }

    std::unique_ptr<FrameSource> OpenWindowSource(WindowHandle window) override {
        if (!m_composite || window == 0 || window == m_root) return nullptr;
        WindowAttributes attributes;
        if (!Attributes(window, attributes)) return nullptr;
        Display* display = XOpenDisplay(m_name.c_str());
        if (!display) return nullptr;
        return std::make_unique<X11FrameSource>(display, static_cast<Window>(window), false,
                                                attributes.client);
    }

    std::unique_ptr<FrameSource> OpenMonitorSource(MonitorHandle monitor) override {
        std::vector<MonitorInfo> monitors;
        Monitors(monitors);
        for (const MonitorInfo& m : monitors) {
            if (m.handle != monitor) continue;
            Display* display = XOpenDisplay(m_name.c_str());
            if (!display) return nullptr;
            return std::make_unique<X11FrameSource>(display, DefaultRootWindow(display), true, m.rect);
        }
        return nullptr;
    }

    bool GrabScreen(const Rect& area, std::vector<uint8_t>& pixels) override {
        if (area.Width() <= 0 || area.Height() <= 0) return false;
        const size_t stride = static_cast<size_t>(area.Width()) * 4;
        pixels.assign(stride * static_cast<size_t>(area.Height()), 0);
        std::lock_guard lock(m_mutex);
        Screen* screen = DefaultScreenOfDisplay(m_display);
        Rect clipped{std::max(area.left, 0), std::max(area.top, 0),
                     std::min(area.right, WidthOfScreen(screen)),
                     std::min(area.bottom, HeightOfScreen(screen))};
        if (clipped.Width() <= 0 || clipped.Height() <= 0) return true;  // all off screen
        FrameView view;
        if (m_reader.Read(m_root, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen),
                          clipped.left, clipped.top, clipped.Width(), clipped.Height()) != 0 ||
            !m_reader.View(view))
            return false;
        for (int32_t y = 0; y < clipped.Height(); ++y)
            std::memcpy(&pixels[static_cast<size_t>(clipped.top - area.top + y) * stride +
                                static_cast<size_t>(clipped.left - area.left) * 4],
                        view.pixels + static_cast<size_t>(y) * static_cast<size_t>(view.pitch),
                        static_cast<size_t>(clipped.Width()) * 4);
        return true;
    }

    bool Cursor(CursorImage& cursor) override {
        if (!m_xfixes) return false;
        std::lock_guard lock(m_mutex);
        XFixesCursorImage* image = XFixesGetCursorImage(m_display);
        if (!image) return false;
        cursor.x = image->x;
        cursor.y = image->y;
        cursor.hotX = image->xhot;
        cursor.hotY = image->yhot;
        cursor.width = image->width;
        cursor.height = image->height;
        cursor.argb.resize(static_cast<size_t>(image->width) * image->height);
        for (size_t i = 0; i < cursor.argb.size(); ++i)
            cursor.argb[i] = static_cast<uint32_t>(image->pixels[i]);  // 32 bits in a long
        XFree(image);
        return cursor.width > 0 && cursor.height > 0;
    }

private:
    std::vector<WindowHandle> Children(WindowHandle window) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        ErrorTrap trap(m_display);
        std::vector<WindowHandle> result;
        if (!XQueryTree(m_display, static_cast<Window>(window), &root, &parent, &children, &count))
            return result;
        for (unsigned i = count; i-- > 0;) result.push_back(children[i]);  // topmost first
        if (children) XFree(children);
        return result;
    }

    bool HasWmState(Window window) {
        std::vector<unsigned long> state;
        return ReadProperty(m_display, window, m_wmState, m_wmState, 32, state);
    }

    // A window manager's frame stands for the client inside it, the one with WM_STATE.
    WindowHandle ClientOf(WindowHandle frame) {
        if (HasWmState(static_cast<Window>(frame))) return frame;
        for (WindowHandle child : Children(frame))
            if (HasWmState(static_cast<Window>(child))) return child;
        return frame;
    }

    bool IsMinimised(Window window) {
        constexpr unsigned long kIconicState = 3;
        std::vector<unsigned long> values;
        if (ReadProperty(m_display, window, m_wmState, m_wmState, 32, values) && !values.empty() &&
            values[0] == kIconicState)
            return true;
        if (ReadProperty(m_display, window, m_netWmState, XA_ATOM, 32, values))
            return std::find(values.begin(), values.end(), m_netWmStateHidden) != values.end();
        return false;
    }

    // Popups (override-redirect, menu-like types, undecorated) have no caption; utility
    // and panel types count as tool windows.
    uint32_t StyleOf(Window window, bool overrideRedirect, uint32_t& exStyle) {
        bool popup = overrideRedirect;
        std::vector<unsigned long> types;
        if (ReadProperty(m_display, window, m_netWmWindowType, XA_ATOM, 32, types)) {
            for (unsigned long type : types) {
                if (std::find(m_popupTypes.begin(), m_popupTypes.end(), type) != m_popupTypes.end())
                    popup = true;
                if (std::find(m_toolTypes.begin(), m_toolTypes.end(), type) != m_toolTypes.end())
                    exStyle |= kExStyleToolWindow;
            }
        }
        // Motif hints: flags, functions, decorations, input mode, status.
        constexpr unsigned long kDecorationsFlag = 2, kDecorAll = 1, kDecorBorder = 2,
                                kDecorTitle = 8;
        std::vector<unsigned long> motif;
        bool decorationsGiven = false, decorated = false, titled = false;
        if (ReadProperty(m_display, window, m_motifHints, m_motifHints, 32, motif) &&
            motif.size() >= 3 && (motif[0] & kDecorationsFlag)) {
            decorationsGiven = true;
            decorated = (motif[2] & (kDecorAll | kDecorBorder | kDecorTitle)) != 0;
            titled = (motif[2] & (kDecorAll | kDecorTitle)) != 0;
        }
        if (overrideRedirect) return kStylePopup;
        if (popup) return kStylePopup | (decorated ? kStyleBorder : 0);
        if (decorationsGiven && !decorated) return kStylePopup;
        if (decorationsGiven && !titled) return kStyleBorder;
        return kStyleCaption;
    }

    bool FirstMonitor(Rect& rect) {
        std::vector<MonitorInfo> monitors;
        MonitorsLocked(monitors);
        if (monitors.empty()) return false;
        rect = monitors[0].rect;
        return true;
    }

    void MonitorsLocked(std::vector<MonitorInfo>& monitors) {
        monitors.clear();
        if (m_randr) {
            int count = 0;
            XRRMonitorInfo* info = XRRGetMonitors(m_display, m_root, True, &count);
            for (int i = 0; info && i < count; ++i) {
                MonitorInfo m;
                m.handle = static_cast<MonitorHandle>(i + 1);
                if (char* name = info[i].name ? XGetAtomName(m_display, info[i].name) : nullptr) {
                    m.deviceName = name;
                    XFree(name);
                }
                m.rect = Rect{info[i].x, info[i].y, info[i].x + info[i].width,
                              info[i].y + info[i].height};
                monitors.push_back(m);
            }
            if (info) XRRFreeMonitors(info);
        }
        if (monitors.empty()) {
            Screen* screen = DefaultScreenOfDisplay(m_display);
            monitors.push_back(
                MonitorInfo{1, "default", Rect{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)}});
        }
    }

    std::recursive_mutex m_mutex;  // guards m_display and m_reader
    Display* m_display;
    std::string m_name;
    ImageReader m_reader;
    Window m_root = 0;
    Atom m_clientListStacking = None, m_netWmName = None, m_utf8String = None, m_wmState = None,
         m_netWmState = None, m_netWmStateHidden = None, m_netWmWindowType = None,
         m_motifHints = None, m_netWmPid = None, m_netFrameExtents = None;
    std::vector<Atom> m_popupTypes, m_toolTypes;
    bool m_composite = false, m_xres = false, m_xfixes = false, m_randr = false;
};

}  // namespace

std::unique_ptr<WindowSystem> CreateX11WindowSystem(const std::string& displayName) {
    InstallErrorHandler();
    const char* name = displayName.empty() ? nullptr : displayName.c_str();
    Display* display = XOpenDisplay(name);
    if (!display) return nullptr;
    return std::make_unique<X11WindowSystem>(display, DisplayString(display));
}

uint64_t ToleratedX11Errors() { return g_toleratedErrors.load(); }

}  // namespace platform
