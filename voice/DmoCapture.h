#pragma once
// The capture path through the platform's voice-capture DSP: a thread of its own reads the
// DSP's 16 kHz output, cuts it into 60 ms frames of 960 samples and hands each frame to a
// callback between a start and a pause signal; the frames are then resampled to 48 kHz and
// take the same road as the SDL device's blocks. "Dmo" is the historical name of this path (the
// Windows voice-capture DSP object); here the DSP is platform::VoiceDsp, PulseAudio capture with
// webrtc's gain control.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/VoiceDsp.h"
#include "voice/LinearResampler.h"

namespace voice {

inline constexpr size_t kDmoFrameSamples = 960;   // 60 ms at 16 kHz
inline constexpr size_t kDmoFrameBytes = 1920;
inline constexpr size_t kDmoBufferBytes = 32000;  // the thread's frame buffer
inline constexpr size_t kDmoOutputBytes = 4000;   // at most this much per read
inline constexpr size_t kDmoMaxFramesPerPass = 10;
inline constexpr int kDmoModeSingleChannelNsAgc = 5;
inline constexpr int kDmoStarted = 0;
inline constexpr int kDmoDidNotComeUp = 254;
inline constexpr int kDmoNoThread = 255;

// Endpoint index of a device name (matched against ids and names), -1 for an empty or
// unknown name.
int FindCaptureDeviceIndex(platform::VoiceDsp& dsp, const std::string& name);
int FindRenderDeviceIndex(platform::VoiceDsp& dsp, const std::string& name);

// One opened DSP and the bytes of a frame not yet complete. Used by the capture thread only.
class DmoEchoCanceller {
public:
    DmoEchoCanceller(platform::VoiceDsp& dsp, int captureIndex, int renderIndex, int systemMode,
                     bool noiseSuppression, bool gainControl, bool centreClip);
    ~DmoEchoCanceller();
    DmoEchoCanceller(const DmoEchoCanceller&) = delete;
    DmoEchoCanceller& operator=(const DmoEchoCanceller&) = delete;

    explicit operator bool() const { return m_stream != nullptr; }
    // Reads behind what is held into dest (room `capacity`); *held receives the new total.
    // 0 data held, 1 nothing held, -1 failure, -2 stopping.
    int ReadOutput(uint8_t* dest, size_t capacity, size_t* held);
    // Pads the held bytes at the front of `buffer` to a whole frame (or hands out the whole
    // frames held, at most ten). 0 when something was handed out (*bytes), 1 when nothing was.
    int TakeRemainder(uint8_t* buffer, size_t capacity, size_t* bytes);
    void Flush();
    size_t Held() const { return m_held; }
    void SetHeld(size_t held) { m_held = held; }

    int CaptureIndex() const { return m_captureIndex; }
    int RenderIndex() const { return m_renderIndex; }
    int SystemMode() const { return m_systemMode; }

private:
    std::unique_ptr<platform::VoiceDspStream> m_stream;
    int m_captureIndex, m_renderIndex, m_systemMode;
    size_t m_held = 0;
    bool m_stop = false;
};

class DmoCaptureThread {
public:
    using FrameCallback = std::function<void(const int16_t* samples, int bytes)>;

    // The DSP is owned jointly with every thread started on it: a thread let go while a hung
    // sound server holds it keeps the DSP alive until it ends.
    explicit DmoCaptureThread(std::shared_ptr<platform::VoiceDsp> dsp);
    ~DmoCaptureThread();
    DmoCaptureThread(const DmoCaptureThread&) = delete;
    DmoCaptureThread& operator=(const DmoCaptureThread&) = delete;

    // Starts the thread (stopping a previous one) and waits, bounded, until it serves.
    // 0 running; 254 it did not come up or ended; 255 no thread.
    int Start(FrameCallback callback, int captureIndex, int renderIndex, int systemMode,
              bool noiseSuppression, bool gainControl, bool centreClip);
    // Signals stop, waits up to 180 ms, forgets the thread and the callback. No callback runs
    // after it returns. A thread still busy then is let go: it holds its own share of its state
    // and of the DSP, and ends at its next look.
    void Stop();

    void SignalStart();  // capture on
    void SignalPause();  // capture off; the unfinished frame is handed out padded

    bool Exists() const { return m_shared != nullptr; }
    bool Running() const;
    bool Ended() const;
    bool StopSignalled() const;
    bool Paused() const { return m_paused; }
    // The thread has taken the start signal and reads for the callback.
    bool Capturing() const;
    int LastCaptureIndex() const { return m_lastCapture; }
    int LastRenderIndex() const { return m_lastRender; }
    void RememberPair(int captureIndex, int renderIndex) {
        m_lastCapture = captureIndex;
        m_lastRender = renderIndex;
    }
    void SetStartTimeoutMs(uint32_t ms) { m_startTimeoutMs = ms; }

    struct Shared;

private:
    std::shared_ptr<platform::VoiceDsp> m_dsp;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    std::atomic<bool> m_paused{true};
    int m_lastCapture = -1, m_lastRender = -1;
    uint32_t m_startTimeoutMs = 5000;
};

// The engine's side of the DSP path: whether it may be used, and bringing it up, checking
// the device pair and switching it on and off. Once it fails it is off for good and the
// engine captures through its SDL device.
class DmoCapturePath {
public:
    DmoCapturePath(std::shared_ptr<platform::VoiceDsp> dsp, DmoCaptureThread::FrameCallback callback);

    bool Allowed() const { return m_allowed; }
    void Disallow();
    // Brings the thread up for this device pair (nothing when it already serves that pair).
    // 0 when it runs; -1 when it failed or an earlier thread died: the path is then off
    // for good.
    int Open(const std::string& captureName, const std::string& playbackName, bool captureActive);
    // After the playback device changed: restarts the thread when the pair behind the names
    // changed; forgets a thread that ended.
    void CheckDevicePair(const std::string& captureName, const std::string& playbackName,
                         bool captureActive);
    // Capture on or off. On answers false when the path cannot run (the engine then uses SDL).
    bool SetCaptureActive(bool on, const std::string& captureName, const std::string& playbackName);
    void Stop();
    DmoCaptureThread& Thread() { return m_thread; }

private:
    int Restart(int captureIndex, int renderIndex, bool captureActive);

    std::shared_ptr<platform::VoiceDsp> m_dsp;
    DmoCaptureThread::FrameCallback m_callback;
    DmoCaptureThread m_thread;
    std::atomic<bool> m_allowed;
};

// The DSP frames' way into the 48 kHz chain.
class DmoFrameResampler {
public:
    static constexpr int kMaxBytes = 46080;
    // -1 for a byte count of 0 or less or above 46080; otherwise 0 with the 48 kHz samples
    // in *out (three for every input sample).
    int Convert(const int16_t* samples, int bytes, std::vector<int16_t>* out);

private:
    LinearResampler m_resampler{16000, 48000};
};

}  // namespace voice
