#include <memory>

#include "platform/WindowSystem.h"

namespace platform {

namespace {

// The window system when there is no display: nothing to list, nothing to capture.
class NullWindowSystem : public WindowSystem {
public:
    WindowHandle DesktopWindow() override { return 0; }
    std::vector<WindowHandle> TopLevelWindows(TopLevelWalk) override { return {}; }
    std::vector<WindowHandle> ChildWindows(WindowHandle) override { return {}; }
    WindowHandle RootAncestor(WindowHandle) override { return 0; }
    bool IsWindow(WindowHandle) override { return false; }
    bool Attributes(WindowHandle, WindowAttributes&) override { return false; }
    bool ClientToScreen(WindowHandle, Point&) override { return false; }
    std::string ClassName(WindowHandle) override { return {}; }
    std::string Title(WindowHandle) override { return {}; }
    uint32_t ProcessId(WindowHandle) override { return 0; }
    bool ProcessImagePath(uint32_t, std::string&) override { return false; }
    // An empty list, not a failure: the sharing panel shows no monitors rather than an error.
    bool Monitors(std::vector<MonitorInfo>& monitors) override {
        monitors.clear();
        return true;
    }
    int RefreshRateHz() override { return 0; }
    bool CaptureSupported() override { return false; }
    std::unique_ptr<FrameSource> OpenWindowSource(WindowHandle) override { return nullptr; }
    std::unique_ptr<FrameSource> OpenMonitorSource(MonitorHandle) override { return nullptr; }
    bool GrabScreen(const Rect&, std::vector<uint8_t>& pixels) override {
        pixels.clear();
        return false;
    }
    bool Cursor(CursorImage&) override { return false; }
};

}  // namespace

std::unique_ptr<WindowSystem> CreateNullWindowSystem() { return std::make_unique<NullWindowSystem>(); }

}  // namespace platform
