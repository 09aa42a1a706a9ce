/*
 * Chooses the share size limits, fits a capture size to them, fills a presentation row's
 * quantizer, bitrate and frame-rate steps, and turns a row into encoder settings. AdaptToBacklog
 * and KeyFrameUnderBacklog then adjust those settings as the send backlog grows or clears. The row
 * holds the bounds, the settings the values currently in use.
 */
#include "video_process/VideoModes.h"

#include <algorithm>
#include <cmath>

namespace video {

ShareLimits FitShareLimits(int32_t dimension, int32_t fps) {
    ShareLimits limits;
    // Below 1280 the limit is 1280; otherwise it is capped at 4096 and rounded down to a multiple
    // of 4, so 1922 gives 1920.
    limits.maxWidth = dimension < 1280 ? 1280 : std::min<int32_t>(dimension, 4096) / 4 * 4;
    limits.fps = std::clamp<int32_t>(fps, 4, 30);
    return limits;
}

void FitSize(int32_t mode, const ShareLimits& limits, int32_t* width, int32_t* height) {
    int32_t w = *width;
    int32_t h = *height;
    // Sizes that are not both positive skip scaling; every result is at least 16 and rounded down
    // to a multiple of 4.
    if (w > 0 && h > 0) {
        const float aspect = static_cast<float>(w) / static_cast<float>(h);
        // Only mode index 1 uses the share width limit; every other mode is held to 352.
        const int32_t limit = ModeIndex(mode) == 1 ? limits.maxWidth : 352;
        if (aspect >= 1.0f) {
            if (w > limit) {
                w = limit;
                // The longer side is clamped and the other follows the aspect: 2560 x 1440 with a
                // limit of 1920 gives 1080 rows.
                h = static_cast<int32_t>(static_cast<float>(limit) / aspect + 0.5f);
            }
        } else if (h > limit) {
            h = limit;
            w = static_cast<int32_t>(static_cast<float>(limit) * aspect + 0.5f);
        }
    }
    *width = std::max<int32_t>(w, 16) / 4 * 4;
    *height = std::max<int32_t>(h, 16) / 4 * 4;
}

void SetPresentationRow(VideoModeRow* row, int32_t longerSide, int32_t fps) {
    struct Step {
        int32_t upTo, minQuantizer, reducedKbps, targetKbps;
    };
    static constexpr Step kSteps[] = {
        {1600, 25, 1660, 2260},
        {1920, 22, 2260, 3260},
        {2560, 18, 2860, 4060},
        {INT32_MAX, 15, 3260, 5860},
    };
    // The first step whose bound covers the longer side wins; the last bound is INT32_MAX, so
    // every side finds one, and 1920 takes quantizer 22 with 2260 and 3260 kbps.
    for (const Step& step : kSteps) {
        if (longerSide <= step.upTo) {
            row->minQuantizer = step.minQuantizer;
            row->reducedKbps = step.reducedKbps;
            row->targetKbps = step.targetKbps;
            break;
        }
    }
    row->fps = fps;
    // Each step is floored at 4 fps; 30 fps gives 25, 20 and a congestion rate of 15.
    row->fpsStep1 = std::max(fps - 5, 4);
    row->fpsStep2 = std::max(fps - 10, 4);
    row->congestion = std::max(fps - 15, 4);
    row->maxKeyBitratePct = 240;
}

EncoderSettings SettingsForRow(const VideoModeRow& row, int32_t width, int32_t height,
                               int processors) {
    EncoderSettings s;
    s.width = width;
    s.height = height;
    s.fps = row.fps;
    s.targetKbps = row.targetKbps;
    s.minQuantizer = row.minQuantizer;
    s.maxQuantizer = row.maxQuantizer;
    s.threads = EncoderThreadCount(processors);
    s.contentTuning = row.contentTuning;
    s.maxKeyBitratePct = row.maxKeyBitratePct;
    return s;
}

bool AdaptToBacklog(const VideoModeRow& row, int32_t backlog, bool beforeKeyFrame,
                    EncoderSettings* s) {
    bool changed = false;
    // Backing off happens only ahead of a key frame: the quantizer floor rises by 5 while below
    // its ceiling, and the rate falls by one while it stays above the congestion rate.
    if (beforeKeyFrame && backlog > row.congestion) {
        if (s->minQuantizer < row.minQuantizerCeiling) s->minQuantizer += 5;
        if (s->fps - 1 > row.congestion) s->fps -= 1;
        changed = true;
    }
    // A backlog under 4 recovers one step per call: the quantizer floor drops by 2 (and the rate
    // rises by one), or else the rate rises by one, or else nothing changes once the bitrate has
    // reached the target.
    if (backlog < 4) {
        if (s->minQuantizer > row.minQuantizer) {
            s->minQuantizer -= 2;
            if (s->fps < row.fps) s->fps += 1;
        } else if (s->fps < row.fps) {
            s->fps += 1;
        } else if (s->targetKbps >= row.targetKbps) {
            return changed;
        }
        // Below the target the bitrate grows by 100, so 3200 becomes 3300 against a target of
        // 3260; at or above the target it is set to the target.
        s->targetKbps = s->targetKbps < row.targetKbps ? s->targetKbps + 100 : row.targetKbps;
        changed = true;
    }
    return changed;
}

void KeyFrameUnderBacklog(const VideoModeRow& row, int32_t backlog, EncoderSettings* s) {
    // With no backlog the key frame keeps the current settings.
    if (backlog == 0) return;
    s->maxQuantizer = row.maxQuantizer;
    if (s->minQuantizer < row.minQuantizerCeiling) s->minQuantizer += 8;
    // The floor stays at least 4 below the ceiling: with a ceiling of 50, a floor of 44 rises to
    // 52 and is then set to 46.
    if (s->minQuantizer >= row.maxQuantizer) s->minQuantizer = row.maxQuantizer - 4;
}

}  // namespace video
