/*
 * Runs one capture thread for screen sharing. Start stores the request through Prepare and
 * launches ThreadMain. ThreadMain retries InitEncoder every 30 ms until the encoder is up, then
 * calls ProcessFrame once per frame period of the mode. Each tick measures its pacing, adapts the
 * settings to the relay backlog, picks the window, restarts the encoder and capture on a change,
 * captures, converts to I420, encodes, sends and stores a preview. m_captureMutex serialises
 * set-up, restarts and teardown, m_settingsMutex guards the copy of the settings other threads
 * read, and Stop ends the thread by raising m_stop and waiting for ThreadMain to lower it again.
 */
#include "video_process/VideoSender.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "platform/Clock.h"
#include "video_process/ColourConvert.h"
#include "platform/EpochClock.h"

namespace video {

// A processor count of zero or below falls back to the count the standard library reports for this
// machine.
VideoSender::VideoSender(VideoSendLink& link, CaptureBackend& capture, SenderHost& host,
                         int processors)
    : m_link(link),
      m_capture(capture),
      m_host(host),
      m_processors(processors > 0 ? processors
                                  : static_cast<int>(std::thread::hardware_concurrency())) {}

VideoSender::~VideoSender() {
    // Stop returns early once the thread has ended by itself, but that thread is still joinable,
    // so the join here is still needed.
    Stop();
    if (m_thread.joinable()) m_thread.join();
}

EncoderSettings VideoSender::Settings() const {
    // Other threads get a copy taken under the lock, never the live settings the capture thread
    // rewrites.
    std::lock_guard lock(m_settingsMutex);
    return m_settings;
}

void VideoSender::ResetTickState() {
    m_lastTickMs = 0;
    m_averageIntervalMs = 0;
    m_intervals.clear();
    // The -1 rectangle is the marker NeedsRestart reads as "no rectangle yet".
    m_lastRect = {-1, -1, -1, -1};
    m_lastWindow = 0;
    m_windows.clear();
    m_nextListMs = 0;
    m_restartPending = false;
}

int VideoSender::InitEncoder(int32_t mode, WindowId window) {
    // Only a sender whose encoder is down gets set up, so repeated calls from ThreadMain's retry
    // loop do nothing once it is ready.
    if (m_encoderReady) return kNotReady;
    const WindowId desktop = m_capture.Desktop();
    ScreenRect rect;
    if (!m_capture.ShareRect(desktop, &rect)) return kNotReady;
    m_mode = ModeIndex(mode);
    if (window && window != desktop && !m_capture.Exists(window)) {
        GiveUpClosedWindow(window);
        window = 0;
    }
    if (window && window != desktop) {
        // A chosen window that cannot be captured is waited for, never swapped for the
        // whole screen behind the user's back.
        if (m_capture.IsUnfit(window) || !m_capture.WindowRect(window, &rect)) return kNotReady;
    }
    int32_t width = rect.Width(), height = rect.Height();
    FitSize(m_mode, FitShareLimits(m_host.RoomDimension(), m_host.RoomFps()), &width, &height);
    m_captureWidth = width;
    m_captureHeight = height;
    const VideoModeRow& row = m_modes[ModeIndex(m_mode)];
    const EncoderSettings settings = SettingsForRow(row, width, height, m_processors);
    m_encodeWidth = width;
    m_encodeHeight = height;
    // Presentations force a key frame every 16 s, other modes every 10 s, starting one interval
    // after set-up.
    m_keyIntervalMs = m_mode == CAPTURE_MODE_PRESENTATION ? 16000 : 10000;
    m_nextKeyFrameMs = voice::NowMs() + m_keyIntervalMs;
    const int rc = m_encoder.Init(settings);
    // On a failed Init the encoder's code is returned and m_encoderReady stays false, so callers
    // retry.
    if (rc != 0) return rc;
    {
        std::lock_guard lock(m_settingsMutex);
        // The encoder may adjust what it was given, so the stored copy is what it took, not what
        // was asked for.
        m_settings = m_encoder.Settings();
    }
    m_frameCounter = 0;
    m_encoderReady = true;
    return 0;
}

void VideoSender::GiveUpClosedWindow(WindowId window) {
    // Only the user's choice is dropped, and only if nobody chose again meanwhile. A window
    // that is merely minimised or hidden stays chosen: the tick pauses for it instead.
    m_window.compare_exchange_strong(window, 0);
}

void VideoSender::StopEncoder() {
    if (!m_encoderReady) return;
    if (m_encoder) {
        // What the encoder still holds is not sent, but a key frame among it still counts.
        m_encoder.Flush([this](const uint8_t*, size_t, bool key) {
            // A key frame flushed here moves the next forced one a full interval later.
            if (key) m_nextKeyFrameMs = voice::NowMs() + m_keyIntervalMs;
        });
    }
    m_encoder.Close();
    m_frameCounter = 0;
    m_encoderReady = false;
}

int VideoSender::Restart(WindowId tickWindow, WindowId captureWindow, const ScreenRect& rect) {
    std::unique_lock lock(m_captureMutex);
    // The new window and rectangle are recorded first and put back on failure. The window becomes
    // 0, so the next tick sees a change and tries again.
    m_lastWindow = tickWindow;
    const ScreenRect old = m_lastRect;
    m_lastRect = rect;
    m_nextListMs = 0;
    StopEncoder();
    m_capture.Stop();
    // Until a restart succeeds the encoder stays down and every tick tries again.
    m_restartPending = true;
    const int rc = InitEncoder(m_mode, captureWindow);
    if (rc != 0) {
        m_lastRect = old;
        m_lastWindow = 0;
        lock.unlock();
        // The lock is released before the pause, so Start and Stop are not held up for the 120 ms
        // between attempts.
        platform::SleepMs(120);
        return rc;
    }
    m_restartPending = false;
    // Marking the rectangle unset lets the next tick adopt whatever rectangle the new capture
    // reports without restarting again.
    m_lastRect.left = m_lastRect.right = -1;
    m_capture.Start(captureWindow, m_encodeWidth, m_encodeHeight);
    m_sharedWindow = captureWindow;
    return 0;
}

void VideoSender::Preview(int32_t width, int32_t height) {
    const int kind = m_host.BackendKind();
    // Kind 0 means no application to show the preview, so nothing is converted.
    if (kind == 0) return;
    const I420Planes preview = m_encoder.Preview();
    // The preview must match the frame just encoded; a reconstruction of another size is skipped.
    if (!preview || preview.width != width || preview.height != height) return;
    // Four bytes a pixel, for example 1280 x 720 gives 3,686,400 bytes, reused while the size
    // stays.
    m_preview.resize(static_cast<size_t>(width) * height * 4);
    if (!I420ToRenderer(preview.y, preview.yStride, preview.u, preview.v, preview.uvStride, width,
                        height, kind, m_preview.data()))
        return;
    m_host.StoreFrame(m_host.OwnSessionId(), width, height, m_preview.data());
}

// One tick: measure, adapt, choose the window, restart on a change, capture, convert, encode
// and send.
int VideoSender::ProcessFrame() {
    // A snapshot of readiness: a restart later in this tick may change m_encoderReady.
    const bool ready = m_encoderReady;
    if (!ready && !m_restartPending) return 0;
    if (!m_link.VoipcastReady()) {
        // Nothing is encoded while the relay is not ready, and the frame count starts over once it
        // is.
        m_frameCounter = 0;
        return 0;
    }
    const int32_t mode = m_mode;
    const VideoModeRow& row = m_modes[ModeIndex(mode)];
    const uint64_t now = voice::NowMs();
    MeasureTick(row, now);

    const int32_t backlog = m_link.RelayBacklog();
    EncoderSettings settings = Settings();
    // Settings adapt only with a running encoder; the flag tells whether a forced key frame is
    // still ahead.
    if (ready && AdaptToBacklog(row, backlog, now < m_nextKeyFrameMs, &settings))
        ApplySettings(&settings);

    const std::optional<WindowId> tickWindow = ChooseTickWindow(now);
    if (!tickWindow) return 0;  // the chosen window is unfit: paused
    ScreenRect rect;
    if (!m_capture.ShareRect(*tickWindow, &rect)) return -1;
    if (NeedsRestart(*tickWindow, rect)) return Restart(*tickWindow, *tickWindow, rect);
    // A restart is still pending and the encoder is down, so this tick captures nothing.
    if (!m_encoderReady) return 0;

    int32_t width = 0, height = 0, stride = 0;
    if (!CaptureTick(*tickWindow, &rect, &width, &height, &stride) ||
        !LoadSource(width, height, stride, &settings))
        return -1;
    const bool forceKey = PlanKeyFrameAndBitrate(row, backlog, now, &settings);
    SendAndPreview(mode, forceKey, width, height);
    return 0;
}

void VideoSender::ApplySettings(EncoderSettings* settings) {
    if (m_encoder.Apply(*settings)) {
        std::lock_guard lock(m_settingsMutex);
        m_settings = m_encoder.Settings();
    }
    *settings = Settings();
}

// Tick interval statistics: the pacing period handed to the capture engine.
void VideoSender::MeasureTick(const VideoModeRow& row, uint64_t now) {
    const int32_t fps = std::max<int32_t>(row.fps, 1);
    if (m_lastTickMs == 0) {
        m_lastTickMs = now;
        m_averageIntervalMs = 1000 / fps;
    }
    // At most fps + 1 intervals are kept, about one second of ticks.
    if (m_intervals.size() > static_cast<size_t>(fps)) m_intervals.erase(m_intervals.begin());
    m_intervals.push_back(static_cast<int32_t>(now - m_lastTickMs));
    const uint64_t sum = std::accumulate(m_intervals.begin(), m_intervals.end(), uint64_t{0},
                                         [](uint64_t a, int32_t b) { return a + static_cast<uint32_t>(b); });
    // The average is clamped between one frame period and 500 ms. At 15 fps the floor is 1000 / 15
    // = 66, so intervals {0, 70, 64} averaging 44 give 66.
    m_averageIntervalMs = std::clamp<uint64_t>(sum / m_intervals.size(), 1000 / fps, 500);
    m_lastTickMs = now;
}

std::optional<WindowId> VideoSender::ChooseTickWindow(uint64_t now) {
    // The window list is refreshed at most once a second and reused in between.
    if (now > m_nextListMs) {
        m_nextListMs = now + 1000;
        m_windows = m_capture.ListWindows();
    }
    const WindowId desktop = m_capture.Desktop();
    WindowId chosen = m_window;
    if (chosen && chosen != desktop && !m_capture.Exists(chosen)) {
        GiveUpClosedWindow(chosen);
        chosen = 0;
    }
    WindowId tickWindow = desktop;
    if (chosen && chosen != desktop) {
        const bool listed = std::any_of(m_windows.begin(), m_windows.end(),
                                        [&](const CaptureBackend::Window& w) { return w.id == chosen; });
        // A chosen window that is missing from the list or unfit pauses sharing instead of falling
        // back to the desktop.
        if (!listed || m_capture.IsUnfit(chosen)) {
            m_paused = true;
            return std::nullopt;
        }
        tickWindow = chosen;
    } else if (!chosen) {
        // Automatic choice: only the first listed window whose class is in kAutoClasses is
        // considered. If it is unfit, the desktop is shared.
        for (const CaptureBackend::Window& w : m_windows) {
            if (std::none_of(std::begin(kAutoClasses), std::end(kAutoClasses),
                             [&](const char* c) { return w.className == c; }))
                continue;
            if (!m_capture.IsUnfit(w.id)) tickWindow = w.id;
            break;
        }
    }
    m_paused = false;
    return tickWindow;
}

// A new window, or one whose size changed, restarts encoder and capture. The first rectangle
// after a restart becomes the one later ticks compare with.
bool VideoSender::NeedsRestart(WindowId window, const ScreenRect& rect) {
    // The first rectangle after a restart is taken as the baseline, since the restart marked it
    // unset.
    if (window == m_lastWindow && m_lastRect.left == -1 && m_lastRect.right == -1) {
        m_lastRect = rect;
        return false;
    }
    // Only the size counts, so moving a window without resizing it never restarts.
    return window != m_lastWindow || rect.Width() != m_lastRect.Width() ||
           rect.Height() != m_lastRect.Height();
}

// Takes the frame into m_buffer; false when there is none. The size comes back lowered to
// even numbers.
bool VideoSender::CaptureTick(WindowId window, ScreenRect* rect, int32_t* width, int32_t* height,
                              int32_t* stride) {
    // Capture at the live content size when it fits the encoder; never scaled up.
    int32_t w = m_encodeWidth, h = m_encodeHeight;
    int32_t contentWidth = 0, contentHeight = 0;
    if (m_capture.FrameSize(&contentWidth, &contentHeight) && contentWidth > 0 &&
        contentHeight > 0 && contentWidth <= m_encodeWidth && contentHeight <= m_encodeHeight) {
        w = contentWidth;
        h = contentHeight;
    }
    m_captureWidth = w;
    m_captureHeight = h;
    // The engine hands frames out at exactly width x height x 4 bytes, so this keeps the
    // buffer while the size stays and frees it when the size changes.
    if (m_buffer.size() != static_cast<size_t>(w) * h * 4) std::vector<uint8_t>().swap(m_buffer);
    *stride = 0;
    // A frame counts only if each row holds at least w x 4 bytes and the buffer covers stride x h
    // bytes.
    if (!m_capture.CaptureFrame(window, rect, w, h, m_buffer, stride,
                                static_cast<int32_t>(m_averageIntervalMs)) ||
        *stride < w * 4 || m_buffer.size() < static_cast<size_t>(*stride) * h) {
        m_buffer.clear();
        return false;
    }
    *width = w & ~1;
    *height = h & ~1;
    // Frames under 16 pixels on a side are refused after capture.
    return *width >= 16 && *height >= 16;
}

// Sets the encoder to the frame's size when it changed and converts the frame into the
// encoder's source image.
bool VideoSender::LoadSource(int32_t width, int32_t height, int32_t stride,
                             EncoderSettings* settings) {
    // The capture can be smaller than the encoder's size when the live content shrank, so the
    // encoder is resized to match the frame.
    if (width != settings->width || height != settings->height) {
        settings->width = width;
        settings->height = height;
        ApplySettings(settings);
        m_captureWidth = width;
        m_captureHeight = height;
    }
    const I420Planes source = m_encoder.Source(width, height);
    // Conversion reads the buffer at the engine's stride, which may exceed width x 4.
    return source && CaptureToI420(m_buffer.data(), stride, width, height, source.y,
                                   source.yStride, source.u, source.v, source.uvStride);
}

// Forces a key frame when one is due (true) and sets this frame's bitrate.
bool VideoSender::PlanKeyFrameAndBitrate(const VideoModeRow& row, int32_t backlog, uint64_t now,
                                         EncoderSettings* settings) {
    bool forceKey = false;
    // An interval of 0 never forces a key frame.
    if (m_keyIntervalMs != 0 && now >= m_nextKeyFrameMs) {
        m_nextKeyFrameMs = now + m_keyIntervalMs;
        forceKey = true;
        KeyFrameUnderBacklog(row, backlog, settings);
    }
    settings->targetKbps = FrameBitrate(row, backlog);
    const EncoderSettings current = Settings();
    // The encoder is reconfigured only when bitrate or quantizer bounds changed, not every tick.
    if (settings->targetKbps != current.targetKbps ||
        settings->minQuantizer != current.minQuantizer ||
        settings->maxQuantizer != current.maxQuantizer)
        ApplySettings(settings);
    return forceKey;
}

// Encodes the source image and sends it to the own voice channel; a frame that went out
// becomes the user's preview.
void VideoSender::SendAndPreview(int32_t mode, bool forceKey, int32_t width, int32_t height) {
    const int32_t channel = m_host.VoiceChannel();
    // The destination is the channel as a value that is never positive: 7 becomes -7, while -3
    // stays -3.
    const int32_t to = channel < 0 ? channel : -channel;
    const int64_t sent = EncodeAndSend(
        m_link, m_writer, m_encoder, m_frameCounter++, forceKey, mode == CAPTURE_MODE_PRESENTATION,
        m_host.VoiceSessionId(), to,
        [this](uint64_t timestamp) { m_nextKeyFrameMs = timestamp + m_keyIntervalMs; });
    // Only a frame that actually went out becomes the preview.
    if (sent > 0) Preview(width, height);
}

void VideoSender::ThreadMain() {
    ResetTickState();
    voice::EpochClock clock;
    // Set-up is retried every 30 ms until it succeeds or a stop is asked for.
    while (!m_stop) {
        {
            std::lock_guard lock(m_captureMutex);
            InitEncoder(m_mode, m_window);
        }
        if (m_encoderReady) break;
        platform::SleepMs(30);
    }
    if (m_encoderReady) {
        while (!m_stop) {
            // The period is read again each tick, so a change of mode takes effect at once. At 15
            // fps it is 66 ms, so a 20 ms tick sleeps 46 ms, and an overrun sleeps 0.
            const int32_t period = 1000 / std::max<int32_t>(m_modes[ModeIndex(m_mode)].fps, 1);
            const uint64_t start = clock.NowMs();
            // The voice client's end-of-talk timer is fed before every tick, even ticks that send
            // nothing.
            m_host.MarkVoiceSend(start);
            ProcessFrame();
            const int64_t rest = period - static_cast<int64_t>(clock.NowMs() - start);
            platform::SleepMs(static_cast<uint32_t>(std::clamp<int64_t>(rest, 0, period)));
        }
    }
    std::lock_guard lock(m_captureMutex);
    StopEncoder();
    m_capture.Stop();
    m_capture.Shutdown();
    m_encoderReady = false;
    m_running = false;
    // Lowering m_stop is the signal Stop waits for: teardown is complete.
    m_stop = false;
}

void VideoSender::Prepare(int32_t mode, WindowId window, int32_t width, int32_t height) {
    m_frameCounter = 0;
    const ShareLimits limits = FitShareLimits(m_host.RoomDimension(), m_host.RoomFps());
    FitSize(mode, limits, &width, &height);
    m_mode = ModeIndex(mode);
    m_window = window;
    m_captureWidth = width;
    m_captureHeight = height;
    if (m_mode == CAPTURE_MODE_PRESENTATION)
        SetPresentationRow(&m_modes[1], std::max(width, height), limits.fps);
}

int VideoSender::Start(int32_t mode, WindowId window, int32_t width, int32_t height) {
    // A quick check without the lock, repeated under it because another caller may be starting at
    // the same time.
    if (m_running || m_encoderReady) return kBusy;
    {
        std::lock_guard lock(m_captureMutex);
        if (m_running || m_encoderReady) return kBusy;
        if (m_thread.joinable()) m_thread.join();  // a thread that has ended
        Prepare(mode, window, width, height);
        m_running = true;
        m_stop = false;
        // Thread creation can throw std::system_error; the sender is then left not running.
        try {
            m_thread = std::thread([this] { ThreadMain(); });
        } catch (...) {
            m_running = false;
            return kBusy;
        }
    }
    // Waits up to 1001 x 5 ms, about 5 s, for the encoder, but returns 0 whether or not it came
    // up.
    for (int i = 0; i < 1001; ++i) {
        platform::SleepMs(5);
        if (!m_stop && m_encoderReady) {
            platform::SleepMs(5);
            break;
        }
    }
    return 0;
}

int VideoSender::Stop() {
    if (!m_encoderReady && !m_running) return 0;
    { std::lock_guard lock(m_captureMutex); }
    if (!m_thread.joinable()) return 0;
    m_stop = true;
    // ThreadMain lowers m_stop after its teardown; the wait gives up after about 5 s and joins
    // regardless.
    for (int i = 0; i < 1001 && m_stop; ++i) platform::SleepMs(5);
    m_thread.join();
    m_stop = false;
    return 0;
}

}  // namespace video
