#pragma once
// The sender's capture port over the window lists and the screen capture engine.
#include "video_process/VideoSender.h"
#include "video_process/sharing/WindowList.h"

namespace video {

class ShareCapture : public CaptureBackend {
public:
    std::vector<Window> ListWindows() override;
    WindowId Desktop() override;
    bool IsUnfit(WindowId window) override;
    bool Exists(WindowId window) override;
    bool ShareRect(WindowId window, ScreenRect* rect) override;
    bool WindowRect(WindowId window, ScreenRect* rect) override;
    int Start(WindowId window, int32_t width, int32_t height) override;
    bool FrameSize(int32_t* width, int32_t* height) override;
    bool CaptureFrame(WindowId window, ScreenRect* source, int32_t width, int32_t height,
                      std::vector<uint8_t>& buffer, int32_t* stride, int32_t periodMs) override;
    void Stop() override;
    void Shutdown() override;

private:
    sharing::WindowList m_list;  // the capture thread's own list
};

}  // namespace video
