#pragma once
// What screen sharing needs from the window system: the top-level windows in Z order with
// their attributes, owning process and executable, the monitors and their refresh rate, a
// frame source for a window or a monitor, and a plain screen grab with the cursor image.
// Every call tolerates windows that vanish mid-call: it then fails (false, empty text, 0)
// instead of crashing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using WindowHandle = uint64_t;   // 0 is no window
using MonitorHandle = uint64_t;  // 0 is no monitor

struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

// Style bits in the common desktop form the window filters are written in.
constexpr uint32_t kStylePopup = 0x80000000u;
constexpr uint32_t kStyleChild = 0x40000000u;
constexpr uint32_t kStyleBorder = 0x00800000u;
constexpr uint32_t kStyleDialogFrame = 0x00400000u;
constexpr uint32_t kStyleCaption = kStyleBorder | kStyleDialogFrame;
constexpr uint32_t kExStyleToolWindow = 0x00000080u;

struct WindowAttributes {
    bool visible = false;    // mapped and shown
    bool minimised = false;  // iconic or hidden by the window manager
    uint32_t style = 0;
    uint32_t exStyle = 0;
    Rect window;  // frame rectangle in screen coordinates
    Rect client;  // client area, origin 0, 0
};

struct MonitorInfo {
    MonitorHandle handle = 0;
    std::string deviceName;  // UTF-8
    Rect rect;               // screen coordinates
};

// The pointer's image: pixels are 0xAARRGGBB with premultiplied alpha.
struct CursorImage {
    int32_t x = 0;  // pointer position on the screen
    int32_t y = 0;
    int32_t hotX = 0;
    int32_t hotY = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> argb;
};

// One frame as bytes B, G, R, A (the alpha byte may be anything); valid until the next
// Grab on the same source.
struct FrameView {
    const uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;
};

enum class GrabResult { Frame, NoFrame, Gone };

// The newest content of one window or monitor. Used by one thread at a time.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // NoFrame: nothing to read now (unmapped, minimised); Gone: the source no longer exists.
    virtual GrabResult Grab(FrameView& frame) = 0;
    // The content size as last seen.
    virtual void ContentSize(int32_t& width, int32_t& height) = 0;
};

enum class TopLevelWalk {
    Managed,  // the window manager's stacking list, when it publishes one
    Tree,     // the root's children
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // The whole-screen window; 0 when there is no display.
    virtual WindowHandle DesktopWindow() = 0;
    // Top-level windows, topmost first.
    virtual std::vector<WindowHandle> TopLevelWindows(TopLevelWalk walk) = 0;
    virtual std::vector<WindowHandle> ChildWindows(WindowHandle window) = 0;
    // The top-level window that contains `window` (itself when it is one); 0 when none.
    virtual WindowHandle RootAncestor(WindowHandle window) = 0;
    virtual bool IsWindow(WindowHandle window) = 0;
    virtual bool Attributes(WindowHandle window, WindowAttributes& attributes) = 0;
    virtual bool ClientToScreen(WindowHandle window, Point& point) = 0;
    virtual std::string ClassName(WindowHandle window) = 0;  // UTF-8
    virtual std::string Title(WindowHandle window) = 0;      // UTF-8
    // Owning process id; 0 when it cannot be found.
    virtual uint32_t ProcessId(WindowHandle window) = 0;
    // Full path of a process's executable.
    virtual bool ProcessImagePath(uint32_t pid, std::string& path) = 0;

    // Monitors in enumeration order; false when the system cannot list them.
    virtual bool Monitors(std::vector<MonitorInfo>& monitors) = 0;
    // The display's refresh rate in Hz; 0 when unknown.
    virtual int RefreshRateHz() = 0;

    virtual bool CaptureSupported() = 0;
    // Null when the window or monitor cannot be captured.
    virtual std::unique_ptr<FrameSource> OpenWindowSource(WindowHandle window) = 0;
    virtual std::unique_ptr<FrameSource> OpenMonitorSource(MonitorHandle monitor) = 0;

    // Reads an area of the screen as B, G, R, A rows of area.Width() * 4 bytes; parts outside
    // the screen read as zero.
    virtual bool GrabScreen(const Rect& area, std::vector<uint8_t>& pixels) = 0;
    // False when there is no pointer image to draw.
    virtual bool Cursor(CursorImage& cursor) = 0;
};

// The window system screen sharing uses: the one installed by SetWindowSystem, else the X11
// display named by $DISPLAY, else the null window system.
WindowSystem& CurrentWindowSystem();
// Installs a window system (tests); nullptr restores the default. Not for use while another
// thread is inside a call.
void SetWindowSystem(WindowSystem* system);

// Opens an X11 display ("" for $DISPLAY); null when it cannot be opened.
std::unique_ptr<WindowSystem> CreateX11WindowSystem(const std::string& displayName);

// The desktop's font resolution on an X11 display ("" for $DISPLAY): the resource Xft.dpi as
// the server holds it now (96 is 100 %); 0 when there is no display, none is set, or it is not
// a positive number. Opens a connection of its own for the query.
double ReadXftDpi(const std::string& displayName);

// No windows, no monitors, no capture support; every capture and grab fails.
std::unique_ptr<WindowSystem> CreateNullWindowSystem();

// X errors the window-system layer tolerated (a window vanished mid-call) since start.
uint64_t ToleratedX11Errors();

}  // namespace platform
