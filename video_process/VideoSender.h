#pragma once
// The video sender: one capture thread that, at the mode's frame rate, adapts quality to the
// relay backlog, picks the window to share, restarts encoder and capture when the shared
// size or window changes, converts the captured frame to I420, encodes and sends it in pieces,
// and stores the encoder's own reconstruction as the user's preview. The window system, the
// capture engine, the world client and the voice client are reached through small ports.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "video_process/Av1Encoder.h"
#include "video_process/VideoModes.h"
#include "video_process/VideoPacket.h"

namespace video {

using WindowId = uint64_t;  // 0: no window

struct ScreenRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
};

// The window lists and the screen capture engine as the sender needs them.
class CaptureBackend {
public:
    struct Window {
        WindowId id = 0;
        std::string className;
    };
    virtual ~CaptureBackend() = default;
    // The capturable windows in ascending id order, freshly listed.
    virtual std::vector<Window> ListWindows() = 0;
    virtual WindowId Desktop() = 0;
    // The window must not be captured (minimised, gone, ...).
    virtual bool IsUnfit(WindowId window) = 0;
    // The window still exists (it may be unfit); false once it was closed.
    virtual bool Exists(WindowId window) = 0;
    // The area a tick compares: a window's client area on the screen with the top of its
    // frame (title bar included); the desktop's client rectangle for Desktop().
    virtual bool ShareRect(WindowId window, ScreenRect* rect) = 0;
    // The frame rectangle that sizes the encoder.
    virtual bool WindowRect(WindowId window, ScreenRect* rect) = 0;
    // The capture engine.
    virtual int Start(WindowId window, int32_t width, int32_t height) = 0;
    // The live content size, each side rounded up to even; false without a live session.
    virtual bool FrameSize(int32_t* width, int32_t* height) = 0;
    // The newest frame at width x height as B, G, R, A bytes; false when there is none.
    virtual bool CaptureFrame(WindowId window, ScreenRect* source, int32_t width, int32_t height,
                              std::vector<uint8_t>& buffer, int32_t* stride,
                              int32_t periodMs) = 0;
    virtual void Stop() = 0;
    virtual void Shutdown() = 0;
};

// The room, the voice ids, the voice client's end-of-talk timer and the preview's way out.
class SenderHost {
public:
    virtual ~SenderHost() = default;
    virtual int32_t RoomDimension() = 0;  // VX_WORLD_VOIPCAST_DIMENSION
    virtual int32_t RoomFps() = 0;        // VX_WORLD_VOIPCAST_FPS
    virtual int32_t VoiceSessionId() = 0; // the voice transport's own session id
    virtual int32_t VoiceChannel() = 0;   // the voice transport's channel
    // Stores the time of a send so the voice client's end-of-talk timer does not expire.
    virtual void MarkVoiceSend(uint64_t nowMs) = 0;
    // The renderer's kind; 0 while there is no application (no preview stored).
    virtual int BackendKind() = 0;
    virtual int32_t OwnSessionId() = 0;   // wc_universe_session
    virtual void StoreFrame(int32_t sessionId, int32_t width, int32_t height,
                            const uint8_t* pixels) = 0;
};

class VideoSender {
public:
    static constexpr int kBusy = -99;
    static constexpr int kNotReady = 99;
    static constexpr const char* kAutoClasses[] = {"Firstholm", "Dorq"};

    VideoSender(VideoSendLink& link, CaptureBackend& capture, SenderHost& host,
                int processors = 0);
    ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    // Starts the capture thread: 0, or kBusy while one runs or an encoder is set up. `window`
    // 0 chooses automatically, the desktop shares the whole screen; a chosen window that is
    // closed gives way to the automatic choice. Waits (at most about 5 s) for the encoder.
    int Start(int32_t mode, WindowId window, int32_t width, int32_t height);
    // Ends the capture thread; 0.
    int Stop();
    bool Running() const { return m_running; }
    bool EncoderReady() const { return m_encoderReady; }

    // The capture thread's parts, public so a test can drive ticks on its own thread.
    // Prepare stores what Start was given (mode, choice, fitted size, presentation row).
    void Prepare(int32_t mode, WindowId window, int32_t width, int32_t height);
    int InitEncoder(int32_t mode, WindowId window);
    void StopEncoder();
    int ProcessFrame();
    // The user's choice as it stands (0 once a closed window gave way to the automatic one).
    WindowId ChosenWindow() const { return m_window; }
    // Forgets what the last thread saw, as a new capture thread starts.
    void ResetTickState();

    // State for the panels and tests.
    const VideoModeTable& Modes() const { return m_modes; }
    EncoderSettings Settings() const;
    int32_t CaptureWidth() const { return m_captureWidth; }
    int32_t CaptureHeight() const { return m_captureHeight; }
    WindowId SharedWindow() const { return m_sharedWindow; }  // the last tick's window
    bool Paused() const { return m_paused; }                  // the chosen window is unfit
    int64_t FrameCounter() const { return m_frameCounter; }
    uint64_t NextKeyFrameMs() const { return m_nextKeyFrameMs; }
    // The capture buffer as the capture thread left it (read it on that thread).
    const std::vector<uint8_t>& CaptureBuffer() const { return m_buffer; }

private:
    void ThreadMain();
    // The steps of a tick, in order.
    void MeasureTick(const VideoModeRow& row, uint64_t now);
    // The window this tick shares; none while the chosen window is unfit (paused).
    std::optional<WindowId> ChooseTickWindow(uint64_t now);
    bool NeedsRestart(WindowId window, const ScreenRect& rect);
    int Restart(WindowId tickWindow, WindowId captureWindow, const ScreenRect& rect);
    bool CaptureTick(WindowId window, ScreenRect* rect, int32_t* width, int32_t* height,
                     int32_t* stride);
    bool LoadSource(int32_t width, int32_t height, int32_t stride, EncoderSettings* settings);
    bool PlanKeyFrameAndBitrate(const VideoModeRow& row, int32_t backlog, uint64_t now,
                                EncoderSettings* settings);
    void SendAndPreview(int32_t mode, bool forceKey, int32_t width, int32_t height);
    void Preview(int32_t width, int32_t height);
    // Hands the settings to the encoder and reads back what it took.
    void ApplySettings(EncoderSettings* settings);
    // A closed chosen window gives way to the automatic choice.
    void GiveUpClosedWindow(WindowId window);

    VideoSendLink& m_link;
    CaptureBackend& m_capture;
    SenderHost& m_host;
    int m_processors;

    std::mutex m_captureMutex;  // encoder set-up and teardown, restarts, start and stop
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_encoderReady{false};
    std::atomic<bool> m_restartPending{false};

    VideoModeTable m_modes = kDefaultVideoModes;
    std::atomic<int32_t> m_mode{CAPTURE_MODE_THUMBNAIL};
    std::atomic<WindowId> m_window{0};  // the user's choice; 0 automatic
    std::atomic<int32_t> m_captureWidth{0};
    std::atomic<int32_t> m_captureHeight{0};
    int32_t m_encodeWidth = 0;
    int32_t m_encodeHeight = 0;

    // Touched by the capture thread only (or a test driving ticks).
    Av1Encoder m_encoder;
    EncoderSettings m_settings;
    mutable std::mutex m_settingsMutex;  // m_settings as others read it
    VideoPieceWriter m_writer;
    std::vector<uint8_t> m_buffer;
    std::vector<uint8_t> m_preview;
    std::atomic<int64_t> m_frameCounter{0};
    uint64_t m_keyIntervalMs = 0;
    std::atomic<uint64_t> m_nextKeyFrameMs{0};
    // Tick state of the running thread.
    uint64_t m_lastTickMs = 0;
    uint64_t m_averageIntervalMs = 0;
    std::vector<int32_t> m_intervals;
    ScreenRect m_lastRect{-1, -1, -1, -1};
    WindowId m_lastWindow = 0;
    std::vector<CaptureBackend::Window> m_windows;
    uint64_t m_nextListMs = 0;
    std::atomic<WindowId> m_sharedWindow{0};
    std::atomic<bool> m_paused{false};
};

}  // namespace video
