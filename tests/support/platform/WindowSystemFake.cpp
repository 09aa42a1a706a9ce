/*
 * Keeps windows, monitors, frame scripts, a framebuffer and a cursor behind one recursive mutex,
 * so a test can reshape them while code under test queries from other threads. Top-level windows
 * sit in a topmost-first list and children in per-parent lists, which the walk and ancestry
 * queries read. Frame sources are nested Source objects holding a reference to this system: each
 * Grab looks up its key's script under the lock, and destruction lowers the live-source count, so
 * the system must outlive its sources.
 */
#include "tests/support/platform/WindowSystemFake.h"

#include <algorithm>
#include <cstring>

namespace platform {

// Its pixel buffer is reused across grabs and the returned FrameView points into it, so a frame
// stays valid only until the next Grab or the source's destruction.
class FakeWindowSystem::Source : public FrameSource {
public:
    Source(FakeWindowSystem& owner, uint64_t key, bool isWindow)
        : m_owner(owner), m_key(key), m_isWindow(isWindow) {}
    // Undoes the count taken in OpenSource, so OpenSources reports only sources still alive.
    ~Source() override {
        std::lock_guard lock(m_owner.m_mutex);
        --m_owner.m_openSources;
    }

    GrabResult Grab(FrameView& frame) override {
        FakeFrameScript script;
        {
            std::lock_guard lock(m_owner.m_mutex);
            // A source opened for a window reports Gone once that window is removed, checked
            // before any script runs.
            if (m_isWindow && !m_owner.m_windows.count(m_key)) return GrabResult::Gone;
            auto it = m_owner.m_scripts.find(m_key);
            if (it == m_owner.m_scripts.end()) return GrabResult::NoFrame;
            // The script is copied so it runs after the lock is released, leaving other threads
            // free to query or change the system meanwhile.
            script = it->second;
        }
        int32_t width = 0, height = 0, pitch = 0;
        GrabResult result = script(m_pixels, width, height, pitch);
        if (result != GrabResult::Frame) return result;
        // A Frame is accepted only with positive sizes, rows of at least width*4 bytes and a
        // buffer covering pitch*height; e.g. width 2, height 3, pitch 8 needs 24 bytes. Otherwise
        // NoFrame is returned and the previous size kept.
        if (width <= 0 || height <= 0 || pitch < width * 4 ||
            m_pixels.size() < static_cast<size_t>(pitch) * static_cast<size_t>(height))
            return GrabResult::NoFrame;
        m_width = width;
        m_height = height;
        frame = FrameView{m_pixels.data(), width, height, pitch};
        return GrabResult::Frame;
    }

    void ContentSize(int32_t& width, int32_t& height) override {
        width = m_width;
        height = m_height;
    }

    void SetInitialSize(int32_t width, int32_t height) {
        m_width = width;
        m_height = height;
    }

private:
    FakeWindowSystem& m_owner;
    uint64_t m_key;
    bool m_isWindow;
    std::vector<uint8_t> m_pixels;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

FakeWindowSystem::FakeWindowSystem() = default;

// Top-level windows go to the front, so the latest added is topmost; a child is appended to its
// parent's list even if the parent is unknown.
void FakeWindowSystem::AddWindow(WindowHandle window, const FakeWindow& info) {
    std::lock_guard lock(m_mutex);
    m_windows[window] = info;
    if (info.parent == 0)
        m_zOrder.insert(m_zOrder.begin(), window);
    else
        m_children[info.parent].push_back(window);
}

void FakeWindowSystem::RemoveWindow(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(window);
    if (it == m_windows.end()) return;
    std::erase(m_zOrder, window);
    if (it->second.parent) std::erase(m_children[it->second.parent], window);
    m_windows.erase(it);
}

// The change edits the stored record under the lock; changing parent here does not move the window
// between the Z order and child lists.
void FakeWindowSystem::UpdateWindow(WindowHandle window,
                                    const std::function<void(FakeWindow&)>& change) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(window);
    if (it != m_windows.end()) change(it->second);
}

void FakeWindowSystem::SetTreeWalkOnly(bool treeOnly) {
    std::lock_guard lock(m_mutex);
    m_treeOnly = treeOnly;
}

void FakeWindowSystem::SetProcessPath(uint32_t pid, const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_paths[pid] = path;
}

void FakeWindowSystem::SetMonitors(const std::vector<MonitorInfo>& monitors, bool ok) {
    std::lock_guard lock(m_mutex);
    m_monitors = monitors;
    m_monitorsOk = ok;
}

void FakeWindowSystem::SetRefreshRate(int hz) {
    std::lock_guard lock(m_mutex);
    m_refreshHz = hz;
}

void FakeWindowSystem::SetCaptureSupported(bool supported) {
    std::lock_guard lock(m_mutex);
    m_captureSupported = supported;
}

void FakeWindowSystem::SetDesktop(WindowHandle desktop) {
    std::lock_guard lock(m_mutex);
    m_desktop = desktop;
}

void FakeWindowSystem::SetFrameScript(WindowHandle windowOrMonitor, FakeFrameScript script) {
    std::lock_guard lock(m_mutex);
    if (script)
        m_scripts[windowOrMonitor] = std::move(script);
    else
        m_scripts.erase(windowOrMonitor);
}

// The buffer is resized to width*height*4 bytes, cutting extra bytes or padding with zeros; e.g.
// 2×2 keeps 16 bytes.
void FakeWindowSystem::SetFramebuffer(int32_t width, int32_t height, std::vector<uint8_t> bgra) {
    std::lock_guard lock(m_mutex);
    m_fbWidth = width;
    m_fbHeight = height;
    m_framebuffer = std::move(bgra);
    m_framebuffer.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
}

// The image is copied, so the caller's object need not outlive this call.
void FakeWindowSystem::SetCursor(const CursorImage* cursor) {
    std::lock_guard lock(m_mutex);
    m_hasCursor = cursor != nullptr;
    if (cursor) m_cursor = *cursor;
}

int FakeWindowSystem::OpenSources() const {
    std::lock_guard lock(m_mutex);
    return m_openSources;
}

int FakeWindowSystem::GrabCalls() const {
    std::lock_guard lock(m_mutex);
    return m_grabCalls;
}

WindowHandle FakeWindowSystem::DesktopWindow() {
    std::lock_guard lock(m_mutex);
    return m_desktop;
}

std::vector<WindowHandle> FakeWindowSystem::TopLevelWindows(TopLevelWalk walk) {
    std::lock_guard lock(m_mutex);
    if (walk == TopLevelWalk::Managed && m_treeOnly) return {};
    return m_zOrder;
}

std::vector<WindowHandle> FakeWindowSystem::ChildWindows(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    auto it = m_children.find(window);
    return it == m_children.end() ? std::vector<WindowHandle>{} : it->second;
}

// Follows parent links for at most 64 steps, which also ends a loop of parents; 0 means an unknown
// handle in the chain or the limit reached. E.g. 30 under 20 under top-level 10 gives 10.
WindowHandle FakeWindowSystem::RootAncestor(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    for (int depth = 0; depth < 64; ++depth) {
        auto it = m_windows.find(window);
        if (it == m_windows.end()) return 0;
        if (it->second.parent == 0) return window;
        window = it->second.parent;
    }
    return 0;
}

// Handle 0 is never a window; the desktop counts without being in the window map.
bool FakeWindowSystem::IsWindow(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    return window != 0 && (window == m_desktop || m_windows.count(window) != 0);
}

bool FakeWindowSystem::Attributes(WindowHandle window, WindowAttributes& attributes) {
    std::lock_guard lock(m_mutex);
    // The desktop has no record: its rectangle is the first monitor's, or the framebuffer's size
    // at the origin when no monitors are set.
    if (window != 0 && window == m_desktop) {
        Rect screen = m_monitors.empty() ? Rect{0, 0, m_fbWidth, m_fbHeight} : m_monitors[0].rect;
        attributes = WindowAttributes{};
        attributes.visible = true;
        attributes.window = screen;
        attributes.client = Rect{0, 0, screen.Width(), screen.Height()};
        return true;
    }
    auto it = m_windows.find(window);
    if (it == m_windows.end()) return false;
    attributes = it->second.attributes;
    return true;
}

// Offsets by the window rectangle's corner, not the client's: a window at left 100, top 50 turns
// 5,5 into 105,55.
bool FakeWindowSystem::ClientToScreen(WindowHandle window, Point& point) {
    WindowAttributes attributes;
    if (!Attributes(window, attributes)) return false;
    point.x += attributes.window.left;
    point.y += attributes.window.top;
    return true;
}

std::string FakeWindowSystem::ClassName(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(window);
    return it == m_windows.end() ? std::string() : it->second.className;
}

std::string FakeWindowSystem::Title(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(window);
    return it == m_windows.end() ? std::string() : it->second.title;
}

uint32_t FakeWindowSystem::ProcessId(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(window);
    return it == m_windows.end() ? 0 : it->second.pid;
}

bool FakeWindowSystem::ProcessImagePath(uint32_t pid, std::string& path) {
    std::lock_guard lock(m_mutex);
    auto it = m_paths.find(pid);
    if (it == m_paths.end()) return false;
    path = it->second;
    return true;
}

bool FakeWindowSystem::Monitors(std::vector<MonitorInfo>& monitors) {
    std::lock_guard lock(m_mutex);
    monitors = m_monitors;
    return m_monitorsOk;
}

int FakeWindowSystem::RefreshRateHz() {
    std::lock_guard lock(m_mutex);
    return m_refreshHz;
}

bool FakeWindowSystem::CaptureSupported() {
    std::lock_guard lock(m_mutex);
    return m_captureSupported;
}

// Callers must hold m_mutex, since the count and window lookup are not locked here. A window
// source starts at its window rectangle's size; other keys start at 0×0 until the caller sets one.
std::unique_ptr<FrameSource> FakeWindowSystem::OpenSource(uint64_t key) {
    ++m_openSources;
    bool isWindow = m_windows.count(key) != 0;
    auto source = std::make_unique<Source>(*this, key, isWindow);
    if (isWindow) {
        const Rect& r = m_windows[key].attributes.window;
        source->SetInitialSize(r.Width(), r.Height());
    }
    return source;
}

std::unique_ptr<FrameSource> FakeWindowSystem::OpenWindowSource(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    if (!m_captureSupported || !m_windows.count(window)) return nullptr;
    return OpenSource(window);
}

std::unique_ptr<FrameSource> FakeWindowSystem::OpenMonitorSource(MonitorHandle monitor) {
    std::lock_guard lock(m_mutex);
    if (!m_captureSupported) return nullptr;
    for (const MonitorInfo& m : m_monitors) {
        if (m.handle != monitor) continue;
        auto source = OpenSource(monitor);
        static_cast<Source*>(source.get())->SetInitialSize(m.rect.Width(), m.rect.Height());
        return source;
    }
    return nullptr;
}

// Output is area-sized and zero-filled, then the overlap with the framebuffer is copied row by
// row; areas wholly outside still succeed as zeros. Every call counts, even a rejected empty area.
bool FakeWindowSystem::GrabScreen(const Rect& area, std::vector<uint8_t>& pixels) {
    std::lock_guard lock(m_mutex);
    ++m_grabCalls;
    if (area.Width() <= 0 || area.Height() <= 0) return false;
    const size_t stride = static_cast<size_t>(area.Width()) * 4;
    pixels.assign(stride * static_cast<size_t>(area.Height()), 0);
    // Columns clip to [0, fbWidth); e.g. area left -2, right 2 over a 4-wide framebuffer gives x0
    // 0, x1 2, and each row's 8 bytes land 8 bytes into the output row.
    int32_t x0 = std::max(area.left, 0), x1 = std::min(area.right, m_fbWidth);
    for (int32_t y = std::max(area.top, 0); y < std::min(area.bottom, m_fbHeight); ++y) {
        if (x1 <= x0) break;
        std::memcpy(&pixels[static_cast<size_t>(y - area.top) * stride +
                            static_cast<size_t>(x0 - area.left) * 4],
                    &m_framebuffer[(static_cast<size_t>(y) * static_cast<size_t>(m_fbWidth) +
                                    static_cast<size_t>(x0)) * 4],
                    static_cast<size_t>(x1 - x0) * 4);
    }
    return true;
}

bool FakeWindowSystem::Cursor(CursorImage& cursor) {
    std::lock_guard lock(m_mutex);
    if (!m_hasCursor) return false;
    cursor = m_cursor;
    return true;
}

}  // namespace platform
