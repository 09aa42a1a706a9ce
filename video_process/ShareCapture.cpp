/*
 * Adapts the CaptureBackend interface to sharing::WindowList and sharing::ScreenCapture,
 * converting ScreenRect to and from sharing::Rect and turning pointer outputs into the reference
 * outputs the engine fills. Window queries go through static WindowList calls, except the listing,
 * which refreshes a list this object owns. Start, FrameSize, CaptureFrame, Stop and Shutdown
 * forward to static ScreenCapture calls, so the engine's state is shared by every instance.
 * ShareRect gives the desktop its client rectangle as it is, and any other window a screen
 * rectangle made of its client area stretched up to the frame's top edge.
 */
#include "video_process/ShareCapture.h"

#include "video_process/sharing/ScreenCapture.h"

namespace video {

namespace {

ScreenRect FromRect(const sharing::Rect& r) { return {r.left, r.top, r.right, r.bottom}; }
sharing::Rect ToRect(const ScreenRect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

std::vector<CaptureBackend::Window> ShareCapture::ListWindows() {
    // Refreshed on every call so the result matches the windows that exist now; each entry carries
    // its handle and class name.
    m_list.Refresh();
    std::vector<Window> out;
    out.reserve(m_list.size());
    for (const auto& [handle, info] : m_list) out.push_back({handle, info.className});
    return out;
}

WindowId ShareCapture::Desktop() { return sharing::WindowList::DesktopWindow(); }

bool ShareCapture::IsUnfit(WindowId window) { return sharing::WindowList::IsUnfit(window); }

bool ShareCapture::Exists(WindowId window) {
    return platform::CurrentWindowSystem().IsWindow(window);
}

bool ShareCapture::ShareRect(WindowId window, ScreenRect* rect) {
    sharing::Rect client;
    // The desktop's client rectangle is used as it is, with no conversion to screen coordinates.
    if (window == Desktop()) {
        if (!sharing::WindowList::ClientRect(window, client)) return false;
        *rect = FromRect(client);
        return true;
    }
    // The client area on the screen, with the top of the frame so the title bar is included.
    sharing::Rect frame;
    if (!sharing::WindowList::ClientRect(window, client) ||
        !sharing::WindowList::WindowRect(window, frame))
        return false;
    sharing::Point topLeft{client.left, client.top}, bottomRight{client.right, client.bottom};
    // Both client corners move to screen coordinates; with a client area of 800 x 600 at screen
    // offset (100, 130) and a frame top of 100, the result is (100, 100, 900, 730).
    if (!sharing::WindowList::ClientToScreen(window, topLeft) ||
        !sharing::WindowList::ClientToScreen(window, bottomRight))
        return false;
    *rect = {topLeft.x, frame.top, bottomRight.x, bottomRight.y};
    return true;
}

bool ShareCapture::WindowRect(WindowId window, ScreenRect* rect) {
    sharing::Rect frame;
    if (!sharing::WindowList::WindowRect(window, frame)) return false;
    *rect = FromRect(frame);
    return true;
}

int ShareCapture::Start(WindowId window, int32_t width, int32_t height) {
    return sharing::ScreenCapture::Start(window, width, height);
}

bool ShareCapture::FrameSize(int32_t* width, int32_t* height) {
    // Any nonzero answer from the engine counts as success.
    return sharing::ScreenCapture::FrameSize(*width, *height) != 0;
}

bool ShareCapture::CaptureFrame(WindowId window, ScreenRect* source, int32_t width,
                                int32_t height, std::vector<uint8_t>& buffer, int32_t* stride,
                                int32_t periodMs) {
    sharing::Rect area = ToRect(*source);
    const sharing::Rect destination{0, 0, width, height};
    int32_t size = 0;
    // The engine may change the area; it is written back to *source even when the capture fails.
    const bool ok = sharing::ScreenCapture::CaptureFrame(window, area, destination, buffer, *stride,
                                                         size, periodMs);
    *source = FromRect(area);
    // A capture that succeeds but reports no bytes still answers false.
    return ok && size > 0;
}

void ShareCapture::Stop() { sharing::ScreenCapture::Stop(); }

void ShareCapture::Shutdown() { sharing::ScreenCapture::Shutdown(); }

}  // namespace video
