#pragma once
// An in-memory window system for tests: windows with flags, rectangles, class, title and
// owning process; monitors; a scriptable frame source per window or monitor; a synthetic
// framebuffer and cursor for the plain screen grab. Thread-safe.
#include <functional>
#include <map>
#include <mutex>

#include "platform/WindowSystem.h"

namespace platform {

struct FakeWindow {
    WindowHandle parent = 0;  // 0 for a top-level window
    WindowAttributes attributes;
    std::string className;
    std::string title;
    uint32_t pid = 0;
};

// Fills a frame for a source; returning Frame requires width, height, pitch and pixels.
using FakeFrameScript = std::function<GrabResult(std::vector<uint8_t>& pixels, int32_t& width,
                                                 int32_t& height, int32_t& pitch)>;

class FakeWindowSystem : public WindowSystem {
public:
    FakeWindowSystem();

    // Adds a window at the top of the Z order (children keep insertion order).
    void AddWindow(WindowHandle window, const FakeWindow& info);
    void RemoveWindow(WindowHandle window);
    void UpdateWindow(WindowHandle window, const std::function<void(FakeWindow&)>& change);
    void SetTreeWalkOnly(bool treeOnly);  // the window manager publishes no stacking list
    void SetProcessPath(uint32_t pid, const std::string& path);
    void SetMonitors(const std::vector<MonitorInfo>& monitors, bool ok = true);
    void SetRefreshRate(int hz);
    void SetCaptureSupported(bool supported);
    void SetDesktop(WindowHandle desktop);
    // Frames for a window or a monitor source; a source without a script delivers nothing.
    void SetFrameScript(WindowHandle windowOrMonitor, FakeFrameScript script);
    // The synthetic screen: width × height pixels 0xAARRGGBB stored as B, G, R, A.
    void SetFramebuffer(int32_t width, int32_t height, std::vector<uint8_t> bgra);
    void SetCursor(const CursorImage* cursor);  // nullptr: no cursor
    int OpenSources() const;                    // frame sources alive now
    int GrabCalls() const;                      // GrabScreen calls so far

    WindowHandle DesktopWindow() override;
    std::vector<WindowHandle> TopLevelWindows(TopLevelWalk walk) override;
    std::vector<WindowHandle> ChildWindows(WindowHandle window) override;
    WindowHandle RootAncestor(WindowHandle window) override;
    bool IsWindow(WindowHandle window) override;
    bool Attributes(WindowHandle window, WindowAttributes& attributes) override;
    bool ClientToScreen(WindowHandle window, Point& point) override;
    std::string ClassName(WindowHandle window) override;
    std::string Title(WindowHandle window) override;
    uint32_t ProcessId(WindowHandle window) override;
    bool ProcessImagePath(uint32_t pid, std::string& path) override;
    bool Monitors(std::vector<MonitorInfo>& monitors) override;
    int RefreshRateHz() override;
    bool CaptureSupported() override;
    std::unique_ptr<FrameSource> OpenWindowSource(WindowHandle window) override;
    std::unique_ptr<FrameSource> OpenMonitorSource(MonitorHandle monitor) override;
    bool GrabScreen(const Rect& area, std::vector<uint8_t>& pixels) override;
    bool Cursor(CursorImage& cursor) override;

private:
    class Source;
    std::unique_ptr<FrameSource> OpenSource(uint64_t key);

    mutable std::recursive_mutex m_mutex;
    std::map<WindowHandle, FakeWindow> m_windows;
    std::vector<WindowHandle> m_zOrder;  // topmost first, top-level windows only
    std::map<WindowHandle, std::vector<WindowHandle>> m_children;
    std::map<uint32_t, std::string> m_paths;
    std::map<uint64_t, FakeFrameScript> m_scripts;
    std::vector<MonitorInfo> m_monitors;
    bool m_monitorsOk = true;
    bool m_treeOnly = false;
    int m_refreshHz = 60;
    bool m_captureSupported = true;
    WindowHandle m_desktop = 1;
    int32_t m_fbWidth = 0;
    int32_t m_fbHeight = 0;
    std::vector<uint8_t> m_framebuffer;
    bool m_hasCursor = false;
    CursorImage m_cursor;
    int m_openSources = 0;
    int m_grabCalls = 0;
};

// Installs a window system for the lifetime of the object.
class ScopedWindowSystem {
public:
    explicit ScopedWindowSystem(WindowSystem* system) { SetWindowSystem(system); }
    ~ScopedWindowSystem() { SetWindowSystem(nullptr); }
    ScopedWindowSystem(const ScopedWindowSystem&) = delete;
    ScopedWindowSystem& operator=(const ScopedWindowSystem&) = delete;
};

}  // namespace platform
