#pragma once
// The decisions of the main loop that depend only on numbers: the sharing capture it asks for,
// the automatic away state, the pacing sleep, the scale and style sizes of a display size, the
// first window size, and the offset of a zoomed presentation. Kept free of SDL and the UI library
// so they can be checked with a test clock.
#include <cstdint>
#include <functional>

namespace frame_rules {

// ---- screen sharing ----
constexpr int32_t kCaptureModeThumbnail = 0;
constexpr int32_t kCaptureModePresentation = 1;
constexpr int32_t kMinShareWidth = 1280;
constexpr int32_t kMaxShareWidth = 4048;
constexpr int32_t kMinShareFps = 4;
constexpr int32_t kMaxShareFps = 30;
constexpr uint64_t kCaptureCheckMs = 62;

struct CaptureRequest {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
};

// The capture asked for in `mode`, from the room's (clamped) sharing width and frame rate.
CaptureRequest CaptureFor(int32_t mode, int32_t clampedWidth, int32_t clampedFps);

// What one frame does to the screen capture.
struct SharingActions {
    bool stop = false;   // stop the running capture first
    bool start = false;  // then start one with `request`
    CaptureRequest request;
};

// The main loop's sharing control: while sharing is enabled and the user talks, it reads the
// room's width and frame rate at most every 62 ms, restarts the capture when either changed and
// starts it when none runs; otherwise it stops the capture on every frame.
class SharingControl {
public:
    using RoomReader = std::function<void(int32_t* width, int32_t* fps)>;
    SharingActions Step(uint64_t now, bool enabled, bool talking, bool running, int32_t mode,
                        const RoomReader& readRoom);

private:
    uint64_t m_nextCheck = 0;
    int32_t m_lastWidth = 0;
    int32_t m_lastFps = 0;
};

// ---- automatic away ----
constexpr uint64_t kAwayAfterMs = 300000;

enum class AwayChange { kNone, kSendBack, kSendAway };

// Away state of the user: away after five minutes without a mouse button or key event, back at
// the first one. Any activity (or talk) while present moves the deadline.
struct AwayState {
    bool away = true;      // the state last sent; true at start
    bool activity = false; // an input event since the last decision
    bool armed = false;    // the deadline has been set
    uint64_t deadline = 0;
    AwayChange Step(uint64_t now, bool talking);
};

// ---- pacing ----
constexpr uint64_t kFrameTargetMs = 33;
constexpr uint64_t kHiddenFrameTargetMs = 66;
constexpr uint64_t kBusyPeriodMs = 1500;

// The sleep after a frame that took `elapsedMs`, started at `now`; `hidden` for a pass that saw
// the window hidden past the first 120 frames. Starts and ends the busy period in *busyUntil
// (0 = none), during which frames are paced more finely.
uint32_t PaceSleepMs(uint64_t now, uint64_t elapsedMs, bool hidden, uint64_t* busyUntil);

// ---- scale, style and window ----
constexpr int kReferenceWidth = 1200;
constexpr int kReferenceHeight = 680;

// The UI scale of a display: its diagonal over that of 1200 x 680.
float UiScaleFor(int width, int height);

struct StyleSizes {
    float itemSpacingX, itemSpacingY;
    float scrollbarSize;
    float touchPaddingX, touchPaddingY;
    float frameRounding;
    float framePaddingX, framePaddingY;
};
// The style sizes at `scale`, each rounded to whole pixels.
StyleSizes StyleSizesFor(float scale, bool touchScreen);

// The monitor scale of a display of `dpi` dots per inch (96 is 100 %): whole percent, rounded
// to the nearest, from 100 % to 500 %; 1 when the DPI is unknown (0, negative or not a number).
float ScaleForDpi(double dpi);

struct WindowSize {
    int width, height;
};
// 1200 x 680 times the display scale, cut to the display less 40 pixels where it would not fit;
// displayWidth/Height of 0 mean unknown bounds.
WindowSize FitWindow(float scale, int displayWidth, int displayHeight);

// ---- presentation zoom ----
// How far a zoomed presentation is shifted for the current scroll: (scroll / range) x extent /
// drawScale. A zero range (nothing to scroll) or a zero draw scale gives no shift.
float ZoomShift(float scroll, float scrollRange, float extent, float drawScale);

}  // namespace frame_rules
