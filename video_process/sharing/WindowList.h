#pragma once
// The windows that can be offered as capture sources, and the display monitors. A list is
// rebuilt on demand by a walk over the top-level windows with fixed filters; reading a list
// is not locked, each list belongs to one thread.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WindowSystem.h"

namespace sharing {

using WindowHandle = platform::WindowHandle;
using platform::Point;
using platform::Rect;

// Longest title, class name or executable name kept, in bytes.
constexpr size_t kWindowTextMaxBytes = 259;
// Longest key, in bytes.
constexpr size_t kWindowKeyMaxBytes = 4095;
// Title given to every window of this process.
constexpr const char* kOwnWindowTitle = "*THIS App";

struct WindowInfo {
    std::string title;           // UTF-8
    std::string className;       // UTF-8
    std::string executableName;  // file name of the owning process's executable, or "unknown"
    std::string key;             // escaped title, class name and executable name joined by ':'
    std::string label;           // "[%s]: %s": executable name without extension, title
    WindowHandle window = 0;
};

// Held for the whole of every refresh, of any list.
extern std::mutex g_windowListMutex;

class WindowList {
public:
    // Rebuilds the list from the current top-level windows.
    void Refresh();
    // Applies the name filters and inserts one window (the first entry for a handle stays).
    void Add(WindowHandle window);
    // The walk filter: visible, fit, no tool window, no child window, a non-empty client area.
    static bool Accept(WindowHandle window);

    // Ordered by window handle.
    const std::map<WindowHandle, WindowInfo>& Windows() const { return m_windows; }
    auto begin() const { return m_windows.begin(); }
    auto end() const { return m_windows.end(); }
    size_t size() const { return m_windows.size(); }
    bool empty() const { return m_windows.empty(); }
    const WindowInfo* Find(WindowHandle window) const;

    // True when the window must not be captured.
    static bool IsUnfitWindow(WindowHandle window);
    // IsUnfitWindow of the window, or of the desktop window for 0; true without a desktop.
    static bool IsUnfit(WindowHandle window);
    // '#' becomes "#22", then ':' becomes "#3A"; each pass keeps at most 259 bytes.
    static void EscapeKeyPart(std::string& text);
    static bool IsAppFrameWindow(WindowHandle window);
    // The first child of a frame window owned by another process, or 0.
    static WindowHandle HostedAppWindow(WindowHandle frame);
    static void ClassName(WindowHandle window, std::string& text);
    static void WindowTitle(WindowHandle window, std::string& text);
    static void ProcessImageName(WindowHandle window, std::string& text);
    // Rectangles of a window, or of the desktop window for 0; zero and false on failure.
    static bool ClientRect(WindowHandle window, Rect& rect);
    static bool WindowRect(WindowHandle window, Rect& rect);
    static bool ClientToScreen(WindowHandle window, Point& point);
    static WindowHandle DesktopWindow();

private:
    // Adds the accepted windows of one walk; false when none was accepted.
    bool Walk(const std::vector<WindowHandle>& windows);

    std::map<WindowHandle, WindowInfo> m_windows;
};

struct MonitorEntry {
    platform::MonitorHandle monitor = 0;
    std::string deviceName;  // UTF-8
    Rect rect;
};

// The display monitors in the system's enumeration order.
class MonitorList {
public:
    MonitorList();
    // False when the system could not enumerate them.
    bool Ok() const { return m_ok; }
    const std::vector<MonitorEntry>& Entries() const { return m_entries; }

private:
    bool m_ok = false;
    std::vector<MonitorEntry> m_entries;
};

}  // namespace sharing
