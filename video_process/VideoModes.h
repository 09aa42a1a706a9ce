#pragma once
// The sender's tables: the two capture modes with their rates and quantizers, the fitting of a
// source size to the room's sharing limits, and the per-tick adaptation to the relay backlog.
#include <array>
#include <cstdint>

#include "video_process/Av1Encoder.h"

namespace video {

enum CaptureMode : int32_t {
    CAPTURE_MODE_THUMBNAIL = 0,
    CAPTURE_MODE_PRESENTATION = 1,
};

// Any value but presentation counts as thumbnail.
inline int ModeIndex(int32_t mode) { return mode == CAPTURE_MODE_PRESENTATION ? 1 : 0; }

struct VideoModeRow {
    int32_t fps;               // capture ticks per second, the encoder's starting frame rate
    int32_t fpsStep1;          // reserved frame-rate steps (kept, not read)
    int32_t fpsStep2;
    int32_t congestion;        // a backlog above it lowers quality; the frame rate stays above it
    int32_t minQuantizer;      // at start; recovery lowers the minimum only while above it
    int32_t minQuantizerCeiling;  // congestion raises the minimum only below it
    int32_t maxQuantizer;
    int32_t reducedKbps;       // backlog above 1
    int32_t targetKbps;        // backlog 0 or 1
    int32_t maxKeyBitratePct;
    int32_t contentTuning;
};

using VideoModeTable = std::array<VideoModeRow, 2>;

// Row 0 thumbnail, row 1 presentation before any start rewrites it.
inline constexpr VideoModeTable kDefaultVideoModes = {{
    {8, 6, 4, 2, 38, 60, 63, 240, 500, 200, 0},
    {15, 10, 7, 3, 30, 60, 63, 1020, 2020, 380, 0},
}};

// The room's sharing limits as fitted.
struct ShareLimits {
    int32_t maxWidth = 1280;
    int32_t fps = 15;
};
// From VX_WORLD_VOIPCAST_DIMENSION and VX_WORLD_VOIPCAST_FPS.
ShareLimits FitShareLimits(int32_t dimension, int32_t fps);

// Fits a source size to the mode: the longer side at most the room's width (presentation) or
// 352 (thumbnail), aspect kept, each side at least 16 and a multiple of 4.
void FitSize(int32_t mode, const ShareLimits& limits, int32_t* width, int32_t* height);

// Row 1 as a presentation start sets it for the longer fitted side and the room's frame rate.
void SetPresentationRow(VideoModeRow* row, int32_t longerSide, int32_t fps);

// Encoder settings for a mode row and a size, on a machine with `processors` processors.
EncoderSettings SettingsForRow(const VideoModeRow& row, int32_t width, int32_t height,
                               int processors);

// One tick's adaptation to `backlog` (buffers queued on the relay connection): congestion
// raises the minimum quantizer and lowers the frame rate, a short queue undoes it step by
// step and restores the bitrate. True when the settings changed and must be applied.
bool AdaptToBacklog(const VideoModeRow& row, int32_t backlog, bool beforeKeyFrame,
                    EncoderSettings* settings);

// A forced key frame while the relay is backed up: coarser quantizers so it does not add to
// the backlog.
void KeyFrameUnderBacklog(const VideoModeRow& row, int32_t backlog, EncoderSettings* settings);

// The bitrate of one frame.
inline int32_t FrameBitrate(const VideoModeRow& row, int32_t backlog) {
    return backlog <= 1 ? row.targetKbps : row.reducedKbps;
}

}  // namespace video
