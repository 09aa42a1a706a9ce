/*
 * Keeps the newest image of a window or monitor at the caller's size. Start opens the window
 * system's frame source and starts a CaptureState worker thread. The worker copies or scales each
 * grabbed frame into the session's shared buffer at the size FetchFrame last asked for, then
 * sleeps off the pacing FetchFrame derives from the caller's tick. FetchFrame copies or rescales
 * that buffer into the caller's vector. CaptureFrame wraps it and, after a run of misses, grabs
 * the screen directly into per-thread buffers and draws the cursor in. The one session lives in
 * g_captureState and is only replaced or reset under g_captureEngineMutex.
 */
#include "video_process/sharing/ScreenCapture.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"

namespace sharing {

std::recursive_mutex g_captureEngineMutex;
// 17 ms is DisplayFramePeriodMs(60), which stands until a start reads the display's rate.
std::atomic<int32_t> g_displayFramePeriodMs{17};

namespace {

// The shared frame is allocated at (stride + 64) × (height + 16) bytes, more than the stride ×
// height a frame fills.
constexpr int32_t kSharedRowSlack = 64;
constexpr int32_t kSharedExtraRows = 16;
// When the caller's buffer must grow, it reserves rows 256 bytes longer and 16 more rows. For
// example, at 1280 × 720 the stride is 5120, the frame is 3,686,400 bytes and the reservation is
// 5376 × 736 = 3,956,736 bytes.
constexpr int32_t kCallerRowSlack = 256;
constexpr int32_t kCallerExtraRows = 16;
// Frames at most this many rows taller than the destination are cropped rather than scaled.
constexpr int32_t kCropTolerance = 8;
// Start polls this many times, sleeping about 1 ms each time, for the first frame.
constexpr int kFirstFrameWaitMs = 1501;
constexpr int32_t kMaxSide = 16384;  // no screen is larger; keeps sizes far from overflow
constexpr size_t kKeptScaleScratch = size_t{64} << 20;

// The single live session; only created, replaced and reset while the engine mutex is held.
std::unique_ptr<CaptureState> g_captureState;
bool g_setUp = false;
// Outlives the session it belongs to, so LastError can still report it once no session exists.
std::atomic<int> g_lastError{0};

bool SaneSize(int32_t width, int32_t height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// Computes in size_t so that stride × rows cannot overflow int32 even at 16384 × 4 × 16384.
size_t Bytes(int32_t stride, int32_t rows) {
    return static_cast<size_t>(stride) * static_cast<size_t>(rows);
}

// Gives the caller's buffer exactly `bytes` bytes (the size the sender compares against), so
// it is kept, not cleared and zero-filled again, while the frame size stays. Grown storage
// gets `slackBytes` so a slightly larger frame later fits without a new allocation.
void FitCallerBuffer(std::vector<uint8_t>& buffer, size_t bytes, size_t slackBytes) {
    if (buffer.size() == bytes) return;
    // Swapping in an empty vector with the larger reservation keeps resize from copying the old
    // bytes over; the resize below then zero-fills all of the new storage.
    if (buffer.capacity() < bytes) {
        std::vector<uint8_t> fresh;
        fresh.reserve(bytes + slackBytes);
        buffer.swap(fresh);
    }
    // A shrink keeps the capacity, so a later return to the larger size does not allocate again.
    buffer.resize(bytes);
}

// The calling thread's screen-grab state.
struct GrabState {
    // The last grab's source size and window; a change in any of them replaces the buffers below.
    int32_t lastSourceWidth = 0;
    int32_t lastSourceHeight = 0;
    WindowHandle lastWindow = 0;
    // Consecutive failed fetches; it decides when CaptureFrame starts grabbing the screen.
    int misses = 0;
    double scale = 1.0;
    std::vector<uint8_t> screen;  // the grabbed source area
    std::vector<uint8_t> canvas;  // destination right × bottom pixels
    std::vector<uint8_t> cursor;  // the scaled cursor
};
// Each thread has its own grab state, and ReleaseGdi only frees the calling thread's copy.
thread_local GrabState t_grab;

// Keeping the misses means a new source or a failed grab does not send the thread back through
// eight more empty fetches before the next grab.
void ResetGrabKeepingMisses() {
    const int misses = t_grab.misses;
    t_grab = GrabState{};
    t_grab.misses = misses;
}

// Blends a premultiplied B, G, R, A image over the canvas at x, y (clipped).
void BlendOver(std::vector<uint8_t>& canvas, int32_t canvasWidth, int32_t canvasHeight,
               const uint8_t* image, int32_t width, int32_t height, int32_t x, int32_t y) {
    // Each colour channel becomes s + d × (255 − alpha) / 255, rounded and capped at 255. For
    // example, s = 128 with alpha 128 over d = 200 gives 128 + (25400 + 127) / 255 = 228. The
    // canvas's alpha byte is left as it was.
    for (int32_t row = 0; row < height; ++row) {
        int32_t cy = y + row;
        if (cy < 0 || cy >= canvasHeight) continue;
        for (int32_t col = 0; col < width; ++col) {
            int32_t cx = x + col;
            if (cx < 0 || cx >= canvasWidth) continue;
            const uint8_t* s = image + (static_cast<size_t>(row) * width + col) * 4;
            uint8_t* d = &canvas[(static_cast<size_t>(cy) * canvasWidth + cx) * 4];
            unsigned inverse = 255u - s[3];
            for (int c = 0; c < 3; ++c)
                d[c] = static_cast<uint8_t>(std::min(255u, s[c] + (d[c] * inverse + 127u) / 255u));
        }
    }
}

}  // namespace

int DisplayFramePeriodMs(int refreshHz) {
    // The period is 1000 / rate, rounded to the nearest ms: 60 Hz gives 17 and 144 Hz gives
    // floor(7.44) = 7.
    if (refreshHz < 15 || refreshHz > 250) refreshHz = 60;
    return static_cast<int>(std::floor(1000.0 / refreshHz + 0.5));
}

int PacingSleepMs(int32_t pacingMs, uint64_t elapsedMs) {
    // For example, pacing 33 with 10 ms elapsed leaves 23 ms, and the sleep is 16 ms. The wait is
    // capped at 250 ms and wakes 7 ms early, so any remainder of 7 ms or less means no sleep.
    if (pacingMs <= 0 || elapsedMs >= static_cast<uint64_t>(pacingMs)) return 0;
    int32_t wait = std::min<int32_t>(pacingMs - static_cast<int32_t>(elapsedMs), 250);
    return wait > 7 ? wait - 7 : 0;
}

bool CopyOrScaleFrame(const platform::FrameView& frame, uint8_t* destination, int32_t width,
                      int32_t height, int32_t stride) {
    const int32_t rows = frame.height, pitch = frame.pitch;
    // The frame is scaled only when it is tiny, when the destination row is more than 32 bytes
    // shorter than the frame's pitch, or when the destination is more than 8 rows shorter.
    // Otherwise it is copied: a 1920 × 1088 frame into 1920 × 1080 loses its bottom 8 rows, and an
    // 800 × 600 frame lands at the top-left of a 1920 × 1080 destination.
    if (pitch < 33 || rows < 9 || stride < pitch - 32 || height < rows - kCropTolerance)
        return ScreenCapture::ScaleBgra(frame.width, frame.height, pitch, frame.pixels, width,
                                        height, stride, destination);
    const int32_t copyRows = std::min(rows, height);
    // Each row copies at most the shorter of pitch and stride, and zero-fills the rest of the
    // destination row.
    const size_t rowBytes = static_cast<size_t>(std::min(pitch, stride));
    for (int32_t y = 0; y < copyRows; ++y) {
        uint8_t* out = destination + Bytes(stride, y);
        std::memcpy(out, frame.pixels + Bytes(pitch, y), rowBytes);
        std::memset(out + rowBytes, 0, static_cast<size_t>(stride) - rowBytes);
    }
    // A smaller frame leaves no pixels of an older one around it.
    for (int32_t y = copyRows; y < height; ++y)
        std::memset(destination + Bytes(stride, y), 0, static_cast<size_t>(stride));
    return true;
}

CaptureState::CaptureState(std::unique_ptr<platform::FrameSource> source)
    : m_source(std::move(source)) {
    // Reading the source's size up front lets FrameSize answer before the first frame has arrived.
    int32_t width = 0, height = 0;
    m_source->ContentSize(width, height);
    contentWidth = width;
    contentHeight = height;
}

CaptureState::~CaptureState() { Close(); }

bool CaptureState::StartSession() {
    try {
        // std::thread reports a thread it could not start by throwing std::system_error.
        m_worker = std::thread([this] { Worker(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CaptureState::Pause(int32_t ms) {
    if (ms <= 0) return;
    std::unique_lock lock(m_wakeMutex);
    // The predicate ends the wait as soon as Close sets closing, so stopping never waits out a
    // full pacing sleep.
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closing.load(); });
}

void CaptureState::Worker() {
    while (!closing) {
        const uint64_t start = platform::MonotonicMs();
        platform::FrameView frame;
        platform::GrabResult result = m_source->Grab(frame);
        if (result == platform::GrabResult::Gone) {
            platform::DebugOutput("screen capture: the captured window is gone");
            // Start's wait, FetchFrame and LastError all read this flag after the loop ends.
            vanished = true;
            break;
        }
        // Any result other than Frame or Gone just waits for the next period.
        if (result == platform::GrabResult::Frame) OnFrameArrived(frame, start);
        // The next frame comes with the next display refresh at the earliest.
        Pause(g_displayFramePeriodMs.load());
    }
    m_ended = true;
}

void CaptureState::OnFrameArrived(const platform::FrameView& frame, uint64_t startMs) {
    // Frames whose pitch is shorter than width × 4 are dropped, so the copy never reads past a
    // row.
    if (closing || !frame.pixels || !SaneSize(frame.width, frame.height) ||
        frame.pitch < frame.width * 4)
        return;
    contentWidth = frame.width;
    contentHeight = frame.height;
    {
        std::lock_guard lock(mutex);
        // Close may have started between the check above and taking the lock.
        if (closing) return;
        int32_t stride = frame.pitch, width = frame.width, height = frame.height;
        // Until a size has been requested, the shared frame keeps the source's own geometry.
        if (requestedStride && requestedWidth && requestedHeight) {
            stride = requestedStride;
            width = requestedWidth;
            height = requestedHeight;
        }
        // The buffer is only reallocated and zeroed when the stride or height changes; a width
        // change alone reuses it.
        if (sharedBuffer.empty() || sharedStride != stride || sharedHeight != height) {
            sharedBuffer.assign(Bytes(stride + kSharedRowSlack, height + kSharedExtraRows), 0);
        }
        sharedStride = stride;
        sharedWidth = width;
        sharedHeight = height;
        if (!CopyOrScaleFrame(frame, sharedBuffer.data(), width, height, stride)) return;
        // Start's wait for the first frame ends once this counter leaves 0.
        ++frameCounter;
    }
    // Sleep out the rest of the caller's tick so frames come at the sharing rate.
    if (closing) return;
    const uint64_t now = platform::MonotonicMs();
    // Elapsed time counts from before the grab, so the grab and copy time come out of the pacing.
    // A clock that reads earlier than the start counts as 0 ms elapsed.
    int sleep = PacingSleepMs(pacing.load(), now >= startMs ? now - startMs : 0);
    lastPacingSleepMs = sleep;
    Pause(sleep);
}

void CaptureState::Close() {
    bool expected = false;
    // Only the first call does the work; later ones, such as the destructor after StopSession,
    // return at once.
    if (!closing.compare_exchange_strong(expected, true)) return;
    {
        // Taking and releasing the wake mutex before notifying means a worker that has checked
        // closing but not yet begun waiting cannot miss the notify.
        std::lock_guard lock(m_wakeMutex);
    }
    m_wake.notify_all();
    // The worker must be gone before anything it touches is freed.
    if (m_worker.joinable()) m_worker.join();
    // The source is released only after the join, because the worker calls into it until it exits.
    m_source.reset();
    std::lock_guard lock(mutex);
    sharedBuffer.clear();
    sharedBuffer.shrink_to_fit();
    sharedStride = sharedWidth = sharedHeight = 0;
    requestedStride = requestedWidth = requestedHeight = 0;
}

int ScreenCapture::Start(WindowHandle window, int32_t width, int32_t height) {
    std::lock_guard engine(g_captureEngineMutex);
    // The engine mutex is recursive, so StopSession and Shutdown can take it again from inside
    // Start.
    StopSession();
    g_lastError = 0;  // an error belongs to the session that had it
    platform::WindowSystem& system = platform::CurrentWindowSystem();
    // An invalid window returns before any state changes, leaving g_setUp as it was.
    if (window == 0 || !system.IsWindow(window)) return kCaptureNoWindow;
    g_setUp = true;
    if (!system.CaptureSupported()) return kCaptureUnsupported;
    g_displayFramePeriodMs = DisplayFramePeriodMs(system.RefreshRateHz());

    std::unique_ptr<platform::FrameSource> source;
    const WindowHandle desktop = system.DesktopWindow();
    // The desktop window means the first monitor; with no monitor list or an empty one the source
    // stays null and Start returns kCaptureNoItem.
    if (window == desktop) {
        MonitorList monitors;
        if (monitors.Ok() && !monitors.Entries().empty())
            source = system.OpenMonitorSource(monitors.Entries()[0].monitor);
    } else {
        WindowHandle root = system.RootAncestor(window);
        // A child window is captured through its root ancestor, unless the root is missing or is
        // the desktop.
        source = system.OpenWindowSource(root && root != desktop ? root : window);
    }
    if (!source) return kCaptureNoItem;

    g_captureState = std::make_unique<CaptureState>(std::move(source));
    CaptureState& state = *g_captureState;
    if (!state.StartSession()) {
        Shutdown();
        return kCaptureNoState;
    }
    {
        std::lock_guard lock(state.mutex);
        // The requested size is only set after the worker is running, so the first frames may come
        // in at the source's own size; FetchFrame rescales those.
        if (SaneSize(width, height)) {
            state.requestedStride = width * 4;
            state.requestedWidth = width;
            state.requestedHeight = height;
        }
    }
    // Start returns kCaptureStarted even when no frame arrived in time; only a vanished source
    // ends the wait with an error.
    for (int i = 0; i < kFirstFrameWaitMs && state.frameCounter == 0; ++i) {
        if (state.vanished) {
            StopSession();
            g_lastError = kCaptureVanished;
            return kCaptureVanished;
        }
        platform::SleepMs(1);
    }
    return kCaptureStarted;
}

int32_t ScreenCapture::FrameSize(int32_t& width, int32_t& height) {
    std::lock_guard engine(g_captureEngineMutex);
    width = height = 0;
    CaptureState* state = g_captureState.get();
    if (!state || state->closing || state->vanished) return 0;
    int32_t w = state->contentWidth, h = state->contentHeight;
    if (!SaneSize(w, h)) return 0;
    // Each side is rounded up to even: 1365 × 767 becomes 1366 × 768 and the result is 5464.
    width = (w + 1) & ~1;
    height = (h + 1) & ~1;
    return width * 4;
}

int32_t ScreenCapture::FetchFrame(int32_t period, int32_t width, int32_t height,
                                  std::vector<uint8_t>& buffer, int32_t& stride, int32_t& size) {
    std::lock_guard engine(g_captureEngineMutex);
    CaptureState* state = g_captureState.get();
    if (!state) return 0;
    if (state->vanished) {
        g_lastError = kCaptureVanished;
        return 0;
    }
    const int32_t displayPeriod = g_displayFramePeriodMs.load();
    // The worker sleeps off the part of the caller's tick beyond one display period: a period of
    // 33 with a display period of 17 gives a pacing of 16.
    state->pacing = period > displayPeriod ? period - displayPeriod : 0;
    // Pacing is updated before the size check, so even a call with a bad size still sets the
    // worker's rate.
    if (!SaneSize(width, height)) return 0;
    std::lock_guard lock(state->mutex);
    // The request is stored even when no frame exists yet, so the worker's next frame arrives at
    // this size and the copy below is direct.
    state->requestedStride = width * 4;
    state->requestedWidth = width;
    state->requestedHeight = height;
    if (state->sharedBuffer.empty()) return 0;

    stride = width * 4;
    FitCallerBuffer(buffer, Bytes(stride, height),
                    Bytes(stride + kCallerRowSlack, height + kCallerExtraRows) - Bytes(stride, height));
    // If the shared frame still has another geometry, because it predates this request, it is
    // scaled instead of copied.
    if (state->sharedWidth == width && state->sharedHeight == height &&
        state->sharedStride == stride) {
        std::memcpy(buffer.data(), state->sharedBuffer.data(), Bytes(stride, height));
    } else if (!ScaleBgra(state->sharedWidth, state->sharedHeight, state->sharedStride,
                          state->sharedBuffer.data(), width, height, stride, buffer.data())) {
        stride = size = 0;
        return 0;
    }
    size = height * stride;
    return size;
}

bool ScreenCapture::CaptureFrame(WindowHandle window, Rect& source, const Rect& destination,
                                 std::vector<uint8_t>& buffer, int32_t& stride, int32_t& size,
                                 int32_t period) {
    platform::WindowSystem& system = platform::CurrentWindowSystem();
    // A handle that is no longer a window falls back to the desktop below.
    if (window != 0 && !system.IsWindow(window)) window = 0;
    if (FetchFrame(period, destination.right, destination.bottom, buffer, stride, size) > 0) {
        t_grab.misses = 0;
        return true;
    }
    // Misses one to seven sleep about 1 ms and report no frame. From the eighth on, every call
    // grabs the screen until a fetch succeeds, since only a successful fetch resets the count.
    if (++t_grab.misses < kMissesBeforeGrab) {
        platform::SleepMs(1);
        return false;
    }

    // The session delivers nothing: grab the window's area of the screen instead.
    WindowHandle target = window ? window : WindowList::DesktopWindow();
    Rect area, desktop;
    if (!WindowList::WindowRect(target, area)) return false;
    // The area is cut to the desktop's width and height; its position is left as it is.
    if (WindowList::WindowRect(0, desktop)) {
        if (area.Width() > desktop.Width()) area.right = area.left + desktop.Width();
        if (area.Height() > desktop.Height()) area.bottom = area.top + desktop.Height();
    }
    source = area;
    // The canvas is destination.right × destination.bottom pixels, and the screen image is scaled
    // into the destination rectangle inside it.
    const int32_t canvasWidth = destination.right, canvasHeight = destination.bottom;
    const Rect inner = destination;
    if (!SaneSize(area.Width(), area.Height()) || !SaneSize(canvasWidth, canvasHeight) ||
        inner.left < 0 || inner.top < 0 || inner.Width() <= 0 || inner.Height() <= 0)
        return false;
    const int32_t destWidth = destination.right - 2 * destination.left;
    const int32_t destHeight = destination.bottom - 2 * destination.top;
    // The factor is used only to place and size the cursor. For example, with destination offsets
    // of 0 and a 1280 × 720 destination over an area 1920 wide, the width is the larger side and
    // the factor is 1280 / 1920 ≈ 0.667.
    const double factor = destWidth >= destHeight ? static_cast<double>(destWidth) / area.Width()
                                                  : static_cast<double>(destHeight) / area.Height();
    if (area.Width() != t_grab.lastSourceWidth || area.Height() != t_grab.lastSourceHeight ||
        target != t_grab.lastWindow) {
        // A new source: fresh buffers, the run of misses goes on.
        ResetGrabKeepingMisses();
        t_grab.lastSourceWidth = area.Width();
        t_grab.lastSourceHeight = area.Height();
        t_grab.lastWindow = target;
    }
    t_grab.scale = factor;
    std::vector<uint8_t>& canvas = t_grab.canvas;
    // The canvas is zeroed on every call, so whatever lies outside the destination rectangle is
    // zero bytes.
    canvas.assign(Bytes(canvasWidth * 4, canvasHeight), 0);
    if (!system.GrabScreen(area, t_grab.screen) ||
        !ScaleBgra(area.Width(), area.Height(), area.Width() * 4, t_grab.screen.data(),
                   inner.Width(), inner.Height(), canvasWidth * 4,
                   canvas.data() + Bytes(canvasWidth * 4, inner.top) + static_cast<size_t>(inner.left) * 4)) {
        // A failed grab or scale frees the buffers, but the miss count survives, so the next call
        // tries the grab again.
        ResetGrabKeepingMisses();
        return false;
    }

    platform::CursorImage cursor;
    if (system.Cursor(cursor) && SaneSize(cursor.width, cursor.height) &&
        cursor.argb.size() >= static_cast<size_t>(cursor.width) * cursor.height) {
        // The cursor's position relative to the area, minus its hotspot, is scaled and then
        // shifted by the destination's offset. For example, a cursor 300, 150 into the area with
        // its hotspot at 0, 0, a factor of 0.5 and offsets of 0 is drawn at 150, 75.
        const int32_t x = static_cast<int32_t>((cursor.x - area.left) * factor - cursor.hotX * factor) + destination.left;
        const int32_t y = static_cast<int32_t>((cursor.y - area.top) * factor - cursor.hotY * factor) + destination.top;
        // Never larger than the frame it is drawn into, whatever the factor.
        const int32_t w = static_cast<int32_t>(std::clamp(std::lround(cursor.width * factor), 1L, static_cast<long>(canvasWidth)));
        const int32_t h = static_cast<int32_t>(std::clamp(std::lround(cursor.height * factor), 1L, static_cast<long>(canvasHeight)));
        // 0xAARRGGBB words are B, G, R, A bytes in memory on this little-endian target.
        const uint8_t* pixels = reinterpret_cast<const uint8_t*>(cursor.argb.data());
        t_grab.cursor.resize(Bytes(w * 4, h));
        // At the same size the cursor is copied; when scaling fails its buffer is cleared, so
        // nothing is blended.
        if (w == cursor.width && h == cursor.height)
            std::memcpy(t_grab.cursor.data(), pixels, t_grab.cursor.size());
        else if (!ScaleBgra(cursor.width, cursor.height, cursor.width * 4, pixels, w, h, w * 4,
                            t_grab.cursor.data()))
            t_grab.cursor.clear();
        if (!t_grab.cursor.empty())
            BlendOver(canvas, canvasWidth, canvasHeight, t_grab.cursor.data(), w, h, x, y);
    }

    stride = canvasWidth * 4;
    size = canvasHeight * stride;
    // This buffer gets no slack, because the grab path's size follows the caller's destination.
    FitCallerBuffer(buffer, static_cast<size_t>(size), 0);
    std::memcpy(buffer.data(), canvas.data(), static_cast<size_t>(size));
    // Every fourth byte, starting at byte 3, is set to 255: the scaled screen's alpha is left in
    // the canvas and BlendOver never touches it, so the frame is forced opaque.
    for (size_t i = 3; i < buffer.size(); i += 4) buffer[i] = 255;
    return true;
}

void ScreenCapture::Stop() {
    StopSession();
    // Only the calling thread's grab state is freed; other threads keep theirs.
    ReleaseGdi();
}

void ScreenCapture::StopSession() {
    std::lock_guard engine(g_captureEngineMutex);
    if (!g_captureState) return;
    // Close joins the worker while the engine mutex is held, so no other engine call runs until
    // the worker has exited.
    g_captureState->Close();
    // The vanished state is recorded before the session is destroyed, so LastError still reports
    // it afterwards.
    if (g_captureState->vanished) g_lastError = kCaptureVanished;
    g_captureState.reset();
}

void ScreenCapture::Shutdown() {
    StopSession();
    std::lock_guard engine(g_captureEngineMutex);
    g_setUp = false;
}

// Besides freeing the buffers, this resets the miss count, so the next CaptureFrame waits through
// eight misses again.
void ScreenCapture::ReleaseGdi() { t_grab = GrabState{}; }

bool ScreenCapture::ScaleBgra(int32_t sourceWidth, int32_t sourceHeight, int32_t sourceStride,
                              const uint8_t* source, int32_t width, int32_t height,
                              int32_t stride, uint8_t* destination) {
    // Null pointers, sides outside 1..16384, or strides shorter than width × 4 fail without
    // writing anything.
    if (!source || !destination || !SaneSize(sourceWidth, sourceHeight) ||
        !SaneSize(width, height) || sourceStride < sourceWidth * 4 || stride < width * 4)
        return false;
    if (sourceWidth == width && sourceHeight == height) {
        // Same size: a copy, which a filter would only blur by rounding.
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(destination + Bytes(stride, y), source + Bytes(sourceStride, y),
                        static_cast<size_t>(width) * 4);
        return true;
    }
    // Down to half the size libyuv's interleaved bilinear scaler is fast (its box filter
    // falls back to it there anyway); further down it would skip source pixels and text falls
    // apart, so the channels are averaged by area one plane at a time.
    if (width * 2 >= sourceWidth && height * 2 >= sourceHeight)
        return libyuv::ARGBScale(source, sourceStride, sourceWidth, sourceHeight, destination,
                                 stride, width, height, libyuv::kFilterBilinear) == 0;
    // The scratch holds four source planes followed by four destination planes. For example, 3840
    // × 2160 to 1280 × 720 needs 4 × (8,294,400 + 921,600) = 36,864,000 bytes, which stays under
    // the 64 MiB kept.
    thread_local std::vector<uint8_t> planes;
    const size_t from = static_cast<size_t>(sourceWidth) * sourceHeight;
    const size_t to = static_cast<size_t>(width) * height;
    planes.resize(4 * (from + to));
    uint8_t* in[4];
    uint8_t* out[4];
    for (size_t c = 0; c < 4; ++c) {
        in[c] = planes.data() + c * from;
        out[c] = planes.data() + 4 * from + c * to;
    }
    // The split and the merge use the same plane order, so the bytes come back in the order they
    // were taken apart.
    libyuv::SplitARGBPlane(source, sourceStride, in[0], sourceWidth, in[1], sourceWidth, in[2],
                           sourceWidth, in[3], sourceWidth, sourceWidth, sourceHeight);
    for (int c = 0; c < 4; ++c)
        libyuv::ScalePlane(in[c], sourceWidth, sourceWidth, sourceHeight, out[c], width, width,
                           height, libyuv::kFilterBox);
    libyuv::MergeARGBPlane(out[0], width, out[1], width, out[2], width, out[3], width,
                           destination, stride, width, height);
    // A screen-sized scratch stays for the next frame; a rare larger one does not.
    if (planes.capacity() > kKeptScaleScratch) std::vector<uint8_t>().swap(planes);
    return true;
}

int ScreenCapture::LastError() {
    std::lock_guard engine(g_captureEngineMutex);
    // A live session reports kCaptureVanished once its source is gone and 0 otherwise; without a
    // session the stored error is returned.
    if (g_captureState && g_captureState->vanished) return kCaptureVanished;
    return g_captureState ? 0 : g_lastError.load();
}

int32_t ScreenCapture::LastPacingSleepMs() {
    std::lock_guard engine(g_captureEngineMutex);
    // The pacing sleep is atomic, so it can be read while the worker is writing it.
    return g_captureState ? g_captureState->lastPacingSleepMs.load() : -1;
}

}  // namespace sharing
