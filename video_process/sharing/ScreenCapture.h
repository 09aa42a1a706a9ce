#pragma once
// The screen capture engine: the newest image of a window or of the first monitor as bytes
// B, G, R, A at the size the encoder wants. A session's worker thread copies each frame of
// the window system's frame source into a shared buffer at the requested size; when the
// session delivers nothing for eight requests in a row, a plain screen grab with the cursor
// drawn in stands in. One engine per process; only the capture thread calls in.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/WindowSystem.h"
#include "video_process/sharing/WindowList.h"

namespace sharing {

// Held by Start, FrameSize, FetchFrame, StopSession and Shutdown for their whole run; taken
// after the sender's own lock and before a session's lock.
extern std::recursive_mutex g_captureEngineMutex;
// The display's frame period in ms; set by every start.
extern std::atomic<int32_t> g_displayFramePeriodMs;

// Start results.
constexpr int kCaptureStarted = 0;
constexpr int kCaptureNoWindow = 99;
constexpr int kCaptureUnsupported = -99;
constexpr int kCaptureNoItem = -1;
constexpr int kCaptureNoState = -3;
constexpr int kCaptureVanished = -2;  // also LastError after the source vanished

// Consecutive misses after which the plain screen grab serves.
constexpr int kMissesBeforeGrab = 8;

// The frame period for a refresh rate; rates outside 15..250 Hz count as 60.
int DisplayFramePeriodMs(int refreshHz);
// How long a frame handler that started `elapsedMs` ago sleeps for a pacing value; 0 for none.
int PacingSleepMs(int32_t pacingMs, uint64_t elapsedMs);
// Places a frame into a destination of another size: frames up to 8 pixels wider and 8 rows
// taller are cropped to the top-left, smaller ones are placed at the top-left (the rest
// zeroed), anything else is scaled. False when scaling failed.
bool CopyOrScaleFrame(const platform::FrameView& frame, uint8_t* destination, int32_t width,
                      int32_t height, int32_t stride);

// One capture session: a worker thread reads the frame source and keeps the newest frame.
class CaptureState {
public:
    explicit CaptureState(std::unique_ptr<platform::FrameSource> source);
    ~CaptureState();
    CaptureState(const CaptureState&) = delete;
    CaptureState& operator=(const CaptureState&) = delete;

    // Starts the worker; false when it could not be started.
    bool StartSession();
    // Takes one frame that the worker read at `startMs`.
    void OnFrameArrived(const platform::FrameView& frame, uint64_t startMs);
    // Stops the worker and waits for it; frees the shared frame afterwards.
    void Close();

    // Guards the shared frame and the requested size.
    std::mutex mutex;
    std::vector<uint8_t> sharedBuffer;  // (stride + 64) × (height + 16) bytes
    int32_t sharedStride = 0;
    int32_t sharedWidth = 0;
    int32_t sharedHeight = 0;
    int32_t requestedStride = 0;
    int32_t requestedWidth = 0;
    int32_t requestedHeight = 0;

    std::atomic<int32_t> frameCounter{0};
    std::atomic<int32_t> pacing{33};
    std::atomic<bool> closing{false};
    std::atomic<bool> vanished{false};  // the source is gone; no more frames
    std::atomic<int32_t> contentWidth{0};
    std::atomic<int32_t> contentHeight{0};
    std::atomic<int32_t> lastPacingSleepMs{0};  // the last handler's pacing sleep

private:
    void Worker();
    // Sleeps up to `ms`, returning early once closing.
    void Pause(int32_t ms);

    std::unique_ptr<platform::FrameSource> m_source;
    std::thread m_worker;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_ended{false};
};

class ScreenCapture {
public:
    // Starts a session for a window (the desktop window: the first monitor) at a requested
    // frame size; ends a running one first.
    static int Start(WindowHandle window, int32_t width, int32_t height);
    // The live content's stride, width and height (sides rounded up to even); 0 without a
    // live session.
    static int32_t FrameSize(int32_t& width, int32_t& height);
    // Hands out the newest frame at width × height into `buffer` (grown when too small);
    // returns height × stride, or 0 for no frame. `period` is the caller's tick in ms.
    static int32_t FetchFrame(int32_t period, int32_t width, int32_t height,
                              std::vector<uint8_t>& buffer, int32_t& stride, int32_t& size);
    // A frame from the session, or after eight misses a screen grab of the window's area
    // scaled into `destination` with the cursor; true when the buffer holds a frame.
    static bool CaptureFrame(WindowHandle window, Rect& source, const Rect& destination,
                             std::vector<uint8_t>& buffer, int32_t& stride, int32_t& size,
                             int32_t period);
    static void Stop();
    static void StopSession();
    static void Shutdown();
    // Frees the calling thread's screen-grab state and restarts its run of misses.
    static void ReleaseGdi();
    // Resizes B, G, R, A pixels: bilinear down to half the size (and up), averaged by area
    // below that; a copy at the same size.
    static bool ScaleBgra(int32_t sourceWidth, int32_t sourceHeight, int32_t sourceStride,
                          const uint8_t* source, int32_t width, int32_t height, int32_t stride,
                          uint8_t* destination);
    // kCaptureVanished when the last session ended because its window went away, else 0.
    static int LastError();
    // The live session's last pacing sleep in ms (diagnostics); -1 without a session.
    static int32_t LastPacingSleepMs();
};

}  // namespace sharing
