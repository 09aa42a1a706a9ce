/*
 * Implements the header's loop rules as plain arithmetic on their inputs. Only SharingControl and
 * AwayState keep state between calls, and PaceSleepMs keeps its busy period in the caller's
 * variable.
 */
#include "app/FrameRules.h"

#include <algorithm>
#include <cmath>

namespace frame_rules {

CaptureRequest CaptureFor(int32_t mode, int32_t clampedWidth, int32_t clampedFps) {
    // Presentation keeps 16:9 at the room's width, so 1920 gives 1080; any other mode asks for a
    // fixed small capture.
    if (mode == kCaptureModePresentation) return {clampedWidth, clampedWidth * 9 / 16, clampedFps};
    return {352, 198, 8};
}

SharingActions SharingControl::Step(uint64_t now, bool enabled, bool talking, bool running,
                                    int32_t mode, const RoomReader& readRoom) {
    SharingActions actions;
    // Asks for a stop on every such frame and leaves the check time as it is.
    if (!enabled || !talking) {
        actions.stop = true;
        return actions;
    }
    if (now < m_nextCheck) return actions;

    int32_t width = 0, fps = 0;
    // Without a reader both values stay 0 and clamp to 1280 and 4.
    if (readRoom) readRoom(&width, &fps);
    width = std::clamp(width, kMinShareWidth, kMaxShareWidth);
    fps = std::clamp(fps, kMinShareFps, kMaxShareFps);
    // The first check always differs because the stored values start at 0, below the clamp range;
    // a change while a capture runs asks for a stop and a start in the same frame.
    if (width != m_lastWidth || fps != m_lastFps) {
        m_lastWidth = width;
        m_lastFps = fps;
        if (running) {
            actions.stop = true;
            running = false;
        }
    }
    if (!running) {
        actions.start = true;
        actions.request = CaptureFor(mode, width, fps);
    }
    m_nextCheck = now + kCaptureCheckMs;
    return actions;
}

AwayChange AwayState::Step(uint64_t now, bool talking) {
    if (!armed) {
        // Because away starts true, the first activity after arming sends back.
        armed = true;
        deadline = now + kAwayAfterMs;
    }
    const bool present = activity || talking;
    // Each decision consumes the activity, so one event counts once.
    activity = false;
    if (away) {
        if (!present) return AwayChange::kNone;
        away = false;
        deadline = now + kAwayAfterMs;
        return AwayChange::kSendBack;
    }
    if (present) {
        deadline = now + kAwayAfterMs;
        return AwayChange::kNone;
    }
    // Only a frame strictly past five minutes without presence sends away, and it does so once,
    // since later calls take the away branch.
    if (now > deadline) {
        away = true;
        return AwayChange::kSendAway;
    }
    return AwayChange::kNone;
}

uint32_t PaceSleepMs(uint64_t now, uint64_t elapsedMs, bool hidden, uint64_t* busyUntil) {
    const int64_t target = static_cast<int64_t>(hidden ? kHiddenFrameTargetMs : kFrameTargetMs);
    // Capping the elapsed time at 2^30 keeps the signed subtraction in range; the sleep is then
    // held to 1..60 ms, so 50 ms elapsed gives 1.
    const int64_t e = static_cast<int64_t>(std::min<uint64_t>(elapsedMs, 1u << 30));
    const int64_t s = std::clamp<int64_t>(target - e, 1, 60);
    const int64_t frame = static_cast<int64_t>(kFrameTargetMs);
    // Outside a busy period a long sleep is taken as is: hidden with 10 ms elapsed gives 56.
    if (s > frame && *busyUntil == 0) return static_cast<uint32_t>(s);
    // During a busy period frames are paced to 33 ms, so 10 ms elapsed sleeps 23, with a flat 10
    // once a frame took over 14.
    if (now < *busyUntil) return static_cast<uint32_t>(e <= 14 ? frame - e : 10);
    *busyUntil = s <= frame ? now + kBusyPeriodMs : 0;
    return static_cast<uint32_t>(s);
}

float UiScaleFor(int width, int height) {
    const double w = width, h = height;
    const double reference = std::sqrt(double(kReferenceWidth) * kReferenceWidth +
                                       double(kReferenceHeight) * kReferenceHeight);
    // At 2400 x 1360 the diagonal is twice the reference, which gives 2.
    return static_cast<float>(std::sqrt(w * w + h * h) / reference);
}

StyleSizes StyleSizesFor(float scale, bool touchScreen) {
    auto px = [scale](float value) { return std::floor(value * scale + 0.5f); };
    // At scale 1.5, 6 becomes 9 and 28 becomes 42; touch screens get wider vertical item spacing.
    return {px(8), px(touchScreen ? 12 : 6), px(28), px(4), px(4), px(4), px(8), px(8)};
}

float ScaleForDpi(double dpi) {
    if (!(dpi > 0) || !std::isfinite(dpi)) return 1.0f;
    // 144 dpi gives 150 %, or 1.5; 72 dpi gives 75 %, raised to 100 %.
    const double percent = std::clamp(std::floor(dpi * 100 / 96 + 0.5), 100.0, 500.0);
    return static_cast<float>(percent / 100);
}

WindowSize FitWindow(float scale, int displayWidth, int displayHeight) {
    WindowSize size{static_cast<int>(std::lround(kReferenceWidth * scale)),
                    static_cast<int>(std::lround(kReferenceHeight * scale))};
    // At scale 2 the window is 2400 x 1360; on a display 1920 pixels wide the width becomes 1880.
    if (displayWidth > 0 && size.width > displayWidth) size.width = displayWidth - 40;
    if (displayHeight > 0 && size.height > displayHeight) size.height = displayHeight - 40;
    return size;
}

float ZoomShift(float scroll, float scrollRange, float extent, float drawScale) {
    if (!(scrollRange > 0.0f) || !(drawScale > 0.0f)) return 0.0f;
    // A scroll of 50 out of 100 over an extent of 800 at draw scale 2 shifts by 200.
    return scroll / scrollRange * extent / drawScale;
}

}  // namespace frame_rules
