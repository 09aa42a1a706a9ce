/*
 * Runs a platform voice DSP that captures with echo cancelling on its own thread and hands its
 * output to a callback one fixed-size frame at a time. DmoEchoCanceller owns one opened DSP stream
 * and collects its reads until whole frames are held. DmoCaptureThread::Shared is what one run of
 * that thread shares with its owner: start, pause and stop flags under a mutex and condition
 * variable, the callback under its own mutex, and the DSP. DmoCapturePath picks endpoints by name,
 * restarts the thread when the pair changes, and gives up on the DSP after a failure.
 * DmoFrameResampler converts delivered frames in fixed pieces.
 */
#include "voice/DmoCapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"

namespace voice {
namespace {

constexpr size_t kReadChunkBytes = 320;  // the DSP's own 10 ms frame
// How long Stop waits for the thread to report that it ended before detaching it instead of
// joining.
constexpr uint32_t kStopWaitMs = 180;
constexpr uint32_t kPauseSettleMs = 60;
// Reads that keep failing this often in a row mean the DSP is gone: the thread ends so the
// engine can fall back.
constexpr int kFailuresBeforeGivingUp = 60;

// Matches the name against each endpoint's id or display name and returns the first position that
// matches. An empty name or no match gives -1, which FixIndex later turns into the default
// endpoint.
int FindDeviceIndex(platform::VoiceDsp& dsp, platform::VoiceDspFlow flow, const std::string& name) {
    if (name.empty()) return -1;
    const std::vector<platform::VoiceDspEndpoint> endpoints = dsp.Endpoints(flow);
    for (size_t i = 0; i < endpoints.size(); ++i)
        if (endpoints[i].id == name || endpoints[i].name == name) return static_cast<int>(i);
    return -1;
}

// An index outside the endpoint list becomes the default endpoint's, else 0.
int FixIndex(platform::VoiceDsp& dsp, platform::VoiceDspFlow flow, int index) {
    const std::vector<platform::VoiceDspEndpoint> endpoints = dsp.Endpoints(flow);
    if (index >= 0 && index < static_cast<int>(endpoints.size())) return index;
    const platform::VoiceDspEndpoint def = dsp.DefaultEndpoint(flow);
    for (size_t i = 0; i < endpoints.size(); ++i)
        if (!def.id.empty() && endpoints[i].id == def.id) return static_cast<int>(i);
    return 0;
}

}  // namespace

int FindCaptureDeviceIndex(platform::VoiceDsp& dsp, const std::string& name) {
    return FindDeviceIndex(dsp, platform::VoiceDspFlow::Capture, name);
}

int FindRenderDeviceIndex(platform::VoiceDsp& dsp, const std::string& name) {
    return FindDeviceIndex(dsp, platform::VoiceDspFlow::Render, name);
}

// ---------------------------------------------------------------------------------------

DmoEchoCanceller::DmoEchoCanceller(platform::VoiceDsp& dsp, int captureIndex, int renderIndex,
                                   int systemMode, bool noiseSuppression, bool gainControl,
                                   bool centreClip)
    : m_captureIndex(FixIndex(dsp, platform::VoiceDspFlow::Capture, captureIndex)),
      m_renderIndex(FixIndex(dsp, platform::VoiceDspFlow::Render, renderIndex)),
      m_systemMode(systemMode == 0 || systemMode == kDmoModeSingleChannelNsAgc ? systemMode : 0) {
    // Indices have already been normalised by FixIndex, and any system mode other than 0 or
    // kDmoModeSingleChannelNsAgc became 0. A failed Open leaves m_stream null, and ReadOutput and
    // TakeRemainder then return kVoiceDspFailure.
    platform::VoiceDspSettings s;
    s.captureIndex = m_captureIndex;
    s.renderIndex = m_renderIndex;
    s.systemMode = m_systemMode;
    s.noiseSuppression = noiseSuppression;
    s.gainControl = gainControl;
    s.centreClip = centreClip;
    m_stream = dsp.Open(s);
    if (!m_stream) platform::DebugOutput("Voice capture DSP: open failed");
}

DmoEchoCanceller::~DmoEchoCanceller() {
    // m_stop makes any later ReadOutput or TakeRemainder return kVoiceDspStopping. Only a stream
    // that opened is asked to stop.
    m_stop = true;
    if (m_stream) m_stream->RequestStop();
}

// Appends into dest, which the capture loop points just past the bytes already held. It makes at
// most two read passes and sleeps 34 ms after a pass that got nothing. It stops early once the
// bytes held from earlier calls plus this call's reads make a whole frame. *held receives the new
// total. The return is 0 when anything is held, including earlier bytes, and 1 when nothing is. A
// failure also forgets the held bytes.
int DmoEchoCanceller::ReadOutput(uint8_t* dest, size_t capacity, size_t* held) {
    if (!m_stream) return platform::kVoiceDspFailure;
    size_t read = 0;
    int last = platform::kVoiceDspNothingYet;
    for (int pass = 0; pass < 2 && kReadChunkBytes + read < kDmoOutputBytes; ++pass) {
        if (m_stop) return platform::kVoiceDspStopping;
        // The inner min keeps the subtraction from wrapping when read already exceeds capacity. A
        // room of zero is treated like an empty read, sleep included.
        const size_t room = std::min(capacity - std::min(capacity, read), kDmoOutputBytes - read);
        size_t got = 0;
        last = room ? m_stream->Read(dest + read, room, &got) : platform::kVoiceDspNothingYet;
        if (last == platform::kVoiceDspStopping) return last;
        if (last == platform::kVoiceDspFailure) {
            m_held = 0;
            return last;
        }
        if (last == platform::kVoiceDspNothingYet) {
            platform::SleepMs(34);  // the DSP has nothing yet
            continue;
        }
        read += got;
        if (m_held + read >= kDmoFrameBytes) break;
    }
    m_held += read;
    *held = m_held;
    return m_held ? 0 : 1;
}

// Called on pause to hand out what is held at the start of the buffer. With a frame or more held,
// it returns up to kDmoMaxFramesPerPass frames' worth of bytes, and the caller delivers only the
// whole frames. A partial frame is zero-padded to one full frame when capacity allows. In every
// case the held count goes back to 0.
int DmoEchoCanceller::TakeRemainder(uint8_t* buffer, size_t capacity, size_t* bytes) {
    *bytes = 0;
    if (!m_stream) return platform::kVoiceDspFailure;
    if (m_stop) return platform::kVoiceDspStopping;
    size_t out = 0;
    if (m_held >= kDmoFrameBytes) {
        out = std::min(m_held, kDmoMaxFramesPerPass * kDmoFrameBytes);
    } else if (m_held > 0 && capacity >= kDmoFrameBytes) {
        std::memset(buffer + m_held, 0, kDmoFrameBytes - m_held);
        out = kDmoFrameBytes;
    }
    m_held = 0;
    *bytes = out;
    return out ? 0 : 1;
}

// Drops both the frame being assembled and whatever the stream has buffered, so audio from before
// a pause is not delivered after the next start.
void DmoEchoCanceller::Flush() {
    m_held = 0;
    if (m_stream) m_stream->Flush();
}

// ---------------------------------------------------------------------------------------

// What one run of the thread shares with its owner, the DSP included. A thread that does not
// stop in time is let go with its own reference, so it never touches a freed owner or DSP.
struct DmoCaptureThread::Shared {
    // When several flags are set, Wait reports Pause first and Start on the following call. Stop
    // is never reset, so once no pause or start is pending, every Wait returns Stop.
    enum class Event { Pause, Start, Stop, Timeout };

    std::mutex mutex;
    std::condition_variable cv;
    bool start = false, pause = false, stop = false;  // start and pause reset when taken
    // running is true only between the DSP opening and a stop. ended is set only by Finish, and
    // Stop waits on it.
    bool running = false, ended = false;
    // Atomic so Capturing can read it without the mutex.
    std::atomic<bool> capturing{false};

    std::mutex callbackMutex;  // held while a frame is handed out
    // Stop clears this under callbackMutex. Deliver holds the same lock for its whole loop, so
    // once Stop returns, no callback call can begin.
    FrameCallback callback;

    std::shared_ptr<platform::VoiceDsp> dsp;
    int captureIndex = -1, renderIndex = -1, systemMode = 0;
    bool noiseSuppression = true, gainControl = true, centreClip = true;

    // A wait of 0 checks the flags once and returns at once, normally as Timeout.
    Event Wait(uint32_t ms) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return pause || start || stop; });
        if (pause) {
            pause = false;
            return Event::Pause;
        }
        if (start) {
            start = false;
            return Event::Start;
        }
        return stop ? Event::Stop : Event::Timeout;
    }

    // Takes a pointer to one of the bool members, so a single function raises start, pause or
    // stop. The waiters are notified after the lock is released.
    void Signal(bool Shared::*event) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*event = true;
        }
        cv.notify_all();
    }

    // count is in frames; each callback gets a pointer to one frame's samples and the frame's
    // length in bytes.
    void Deliver(const uint8_t* frames, size_t count) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        for (size_t i = 0; i < count && callback; ++i)
            callback(reinterpret_cast<const int16_t*>(frames + i * kDmoFrameBytes),
                     static_cast<int>(kDmoFrameBytes));
    }

    void Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            running = false;
            ended = true;
        }
        cv.notify_all();
    }

    static void Run(std::shared_ptr<Shared> self);
};

// Takes the shared state by value, so it outlives the owner if the thread is detached. The
// DmoEchoCanceller lives in an inner block, so it is destroyed before Finish reports the thread
// ended. If the DSP does not open, running is never set, and Finish wakes Start with stop set.
void DmoCaptureThread::Shared::Run(std::shared_ptr<Shared> self) {
    {
        DmoEchoCanceller dsp(*self->dsp, self->captureIndex, self->renderIndex, self->systemMode,
                             self->noiseSuppression, self->gainControl, self->centreClip);
        if (dsp) {
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->running = true;
            }
            self->cv.notify_all();
            // The buffer is a whole number of 16-bit samples, aligned for them.
            std::vector<int16_t> storage(kDmoBufferBytes / 2);
            uint8_t* buffer = reinterpret_cast<uint8_t*>(storage.data());
            bool capturing = false;
            // The first Wait returns immediately, so draining the idle DSP begins at once.
            uint32_t wait = 0;
            int failures = 0;
            for (bool serving = true; serving;) {
                switch (self->Wait(wait)) {
                case Event::Pause: {
                    // Hands out what was held, then flushes the DSP so stale audio is not
                    // delivered at the next start. The wait of 0 resumes draining right away.
                    if (capturing) {
                        size_t out = 0;
                        if (dsp.TakeRemainder(buffer, kDmoBufferBytes, &out) == 0)
                            self->Deliver(buffer, std::min(out / kDmoFrameBytes, kDmoMaxFramesPerPass));
                        dsp.Flush();
                    }
                    dsp.SetHeld(0);
                    capturing = false;
                    self->capturing = false;
                    wait = 0;
                    break;
                }
                case Event::Start:
                    dsp.SetHeld(0);
                    capturing = true;
                    self->capturing = true;
                    wait = 34;
                    break;
                case Event::Timeout:
                    // While paused, output is read and discarded every 59 ms to keep the DSP
                    // drained. Failures are not counted here, but a stopping DSP ends the thread.
                    if (!capturing) {
                        // Keep the DSP drained while nobody listens.
                        size_t held = 0;
                        dsp.SetHeld(0);
                        if (dsp.ReadOutput(buffer, kDmoBufferBytes, &held) == platform::kVoiceDspStopping)
                            serving = false;
                        dsp.SetHeld(0);
                        wait = 59;
                    } else {
                        // Reads after the held bytes and delivers whole frames. The partial tail
                        // is moved to the front. Timing example: a pass that took 20 ms waits 39
                        // ms, so reads stay about 59 ms apart. No whole frame yet means 17 ms, and
                        // an empty or failed read means 34 ms.
                        const uint64_t began = platform::MonotonicMs();
                        const size_t before = dsp.Held();
                        size_t held = before;
                        const int r = dsp.ReadOutput(buffer + before, kDmoBufferBytes - before, &held);
                        wait = 34;
                        if (r == platform::kVoiceDspStopping) {
                            serving = false;
                        } else if (r == platform::kVoiceDspFailure) {
                            if (++failures >= kFailuresBeforeGivingUp) serving = false;
                        } else {
                            failures = 0;
                        }
                        if (r == 0) {
                            wait = 17;
                            if (held >= kDmoFrameBytes) {
                                const size_t whole = held / kDmoFrameBytes;
                                self->Deliver(buffer, std::min(whole, kDmoMaxFramesPerPass));
                                const size_t rest = held - whole * kDmoFrameBytes;
                                std::memmove(buffer, buffer + whole * kDmoFrameBytes, rest);
                                dsp.SetHeld(rest);
                                const uint64_t took = platform::MonotonicMs() - began;
                                wait = took >= 59 ? 0 : static_cast<uint32_t>(59 - took);
                            }
                        }
                    }
                    break;
                case Event::Stop: serving = false; break;
                }
            }
        }
    }
    self->capturing = false;
    self->Finish();
}

DmoCaptureThread::DmoCaptureThread(std::shared_ptr<platform::VoiceDsp> dsp)
    : m_dsp(std::move(dsp)) {}

DmoCaptureThread::~DmoCaptureThread() {
    Stop();
}

// Running, Ended and StopSignalled read under the mutex. All report false before the first Start
// and after Stop, because Stop moves m_shared out.
bool DmoCaptureThread::Running() const {
    if (!m_shared) return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->running;
}

bool DmoCaptureThread::Capturing() const {
    return m_shared && m_shared->capturing;
}

bool DmoCaptureThread::Ended() const {
    if (!m_shared) return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->ended;
}

bool DmoCaptureThread::StopSignalled() const {
    if (!m_shared) return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->stop;
}

// m_paused is recorded even when no thread exists; the flag only reaches a running thread.
void DmoCaptureThread::SignalStart() {
    m_paused = false;
    if (m_shared) m_shared->Signal(&Shared::start);
}

void DmoCaptureThread::SignalPause() {
    m_paused = true;
    if (m_shared) m_shared->Signal(&Shared::pause);
}

// Stops any earlier run first, so at most one thread belongs to this object. A new run starts
// paused until SignalStart. It returns kDmoNoThread without a DSP or when the thread cannot be
// created, and then m_shared stays empty. Otherwise it waits up to m_startTimeoutMs. A DSP that
// failed to open or is still opening gives kDmoDidNotComeUp, with the thread left for Stop.
int DmoCaptureThread::Start(FrameCallback callback, int captureIndex, int renderIndex,
                            int systemMode, bool noiseSuppression, bool gainControl,
                            bool centreClip) {
    Stop();
    auto shared = std::make_shared<Shared>();
    shared->callback = std::move(callback);
    shared->dsp = m_dsp;
    shared->captureIndex = captureIndex;
    shared->renderIndex = renderIndex;
    shared->systemMode = systemMode;
    shared->noiseSuppression = noiseSuppression;
    shared->gainControl = gainControl;
    shared->centreClip = centreClip;
    m_paused = true;
    if (!m_dsp) return kDmoNoThread;
    try {
        m_thread = std::thread(&Shared::Run, shared);
    } catch (const std::system_error&) {
        return kDmoNoThread;
    }
    m_shared = shared;
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->cv.wait_for(lock, std::chrono::milliseconds(m_startTimeoutMs),
                        [&] { return shared->running || shared->stop; });
    if (shared->running) return kDmoStarted;
    return kDmoDidNotComeUp;
}

// Moving m_shared out makes the object look empty at once. A thread that sets ended within 180 ms
// is joined; otherwise it is detached. Clearing the callback last means a detached thread's later
// deliveries call nothing.
void DmoCaptureThread::Stop() {
    if (!m_shared) return;
    std::shared_ptr<Shared> shared = std::move(m_shared);
    bool ended;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->stop = true;
        shared->running = false;
        shared->cv.notify_all();
        ended = shared->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                    [&] { return shared->ended; });
    }
    if (m_thread.joinable()) {
        if (ended)
            m_thread.join();
        else
            m_thread.detach();  // it holds its own reference and ends at its next look
    }
    std::lock_guard<std::mutex> lock(shared->callbackMutex);
    shared->callback = nullptr;
}

// ---------------------------------------------------------------------------------------

DmoCapturePath::DmoCapturePath(std::shared_ptr<platform::VoiceDsp> dsp,
                               DmoCaptureThread::FrameCallback callback)
    : m_dsp(dsp), m_callback(std::move(callback)), m_thread(dsp),
      m_allowed(dsp != nullptr && dsp->Available()) {}

// After this, Open and SetCaptureActive refuse, and the engine uses the capture device.
void DmoCapturePath::Disallow() {
    m_thread.Stop();
    m_allowed = false;
}

// An active thread is paused first so it hands out its held frames before it stops. The new thread
// runs with noise suppression off and gain control and centre clipping on. It counts as started
// only if it came up and is still running with no stop raised, and then capture resumes if it was
// on. Any failure disallows the DSP and returns -1.
int DmoCapturePath::Restart(int captureIndex, int renderIndex, bool captureActive) {
    m_thread.RememberPair(captureIndex, renderIndex);
    if (captureActive && m_thread.Exists()) {
        m_thread.SignalPause();
        platform::SleepMs(kPauseSettleMs);  // lets the running thread hand out its last frame
    }
    m_thread.Stop();
    const int r = m_thread.Start(m_callback, captureIndex, renderIndex, kDmoModeSingleChannelNsAgc,
                                 false, true, true);
    if (r == kDmoStarted && m_thread.Running() && !m_thread.StopSignalled()) {
        if (captureActive) m_thread.SignalStart();
        return 0;
    }
    platform::DebugPrintf("Voice capture DSP: start failed (%d); using the capture device", r);
    Disallow();
    return -1;
}

int DmoCapturePath::Open(const std::string& captureName, const std::string& playbackName,
                         bool captureActive) {
    if (!m_allowed) return -1;
    // A thread that died is a failed DSP. Bringing it back would mean waiting for it on
    // whatever thread switches capture on, which may be the session's own: the device
    // takes over at once instead.
    if (m_thread.Exists() && (m_thread.Ended() || m_thread.StopSignalled())) {
        platform::DebugOutput("Voice capture DSP: the capture thread ended; using the capture device");
        Disallow();
        return -1;
    }
    // An empty or unknown name gives -1, which FixIndex maps to the default endpoint. A live
    // thread already on the same pair is kept as it is.
    const int c = FindCaptureDeviceIndex(*m_dsp, captureName);
    const int r = FindRenderDeviceIndex(*m_dsp, playbackName);
    if (m_thread.Exists() && c == m_thread.LastCaptureIndex() && r == m_thread.LastRenderIndex())
        return 0;
    return Restart(c, r, captureActive);
}

// Restarts when the looked-up indices differ from the running pair, for example when a device
// added earlier in the list shifts the chosen one's position. A thread that has ended is only
// stopped here; the next Open disallows the DSP.
void DmoCapturePath::CheckDevicePair(const std::string& captureName,
                                     const std::string& playbackName, bool captureActive) {
    if (!m_allowed || !m_thread.Exists()) return;
    if (m_thread.Ended() || m_thread.StopSignalled()) {
        m_thread.Stop();
        return;
    }
    const int c = FindCaptureDeviceIndex(*m_dsp, captureName);
    const int r = FindRenderDeviceIndex(*m_dsp, playbackName);
    if (c != m_thread.LastCaptureIndex() || r != m_thread.LastRenderIndex())
        Restart(c, r, captureActive);
}

bool DmoCapturePath::SetCaptureActive(bool on, const std::string& captureName,
                                      const std::string& playbackName) {
    if (!m_allowed) return false;
    // Switching off only pauses, and the thread keeps draining the DSP. Switching on first brings
    // up a missing thread paused, then signals start. A dead thread makes Open fail, so false
    // tells the caller to capture from the device.
    if (!on) {
        m_thread.SignalPause();
        return true;
    }
    if (!m_thread.Exists() || m_thread.Ended() || m_thread.StopSignalled()) {
        if (Open(captureName, playbackName, false) != 0) return false;
    }
    m_thread.SignalStart();
    return true;
}

void DmoCapturePath::Stop() {
    m_thread.Stop();
}

// ---------------------------------------------------------------------------------------

int DmoFrameResampler::Convert(const int16_t* samples, int bytes, std::vector<int16_t>* out) {
    // out is cleared first, so a rejected call leaves it empty. An odd byte count drops its last
    // byte. For example, 2000 bytes give 1000 samples, run as pieces of 480, 480 and 40, each
    // appended at the end of out.
    out->clear();
    if (bytes <= 0 || bytes > kMaxBytes || !samples) return -1;
    const size_t n = static_cast<size_t>(bytes) / 2;
    out->reserve(n * 3 + 3);
    // Pieces of 480 samples (30 ms), then the rest.
    for (size_t off = 0; off < n; off += 480) {
        const size_t piece = std::min<size_t>(480, n - off);
        const size_t want = m_resampler.OutputCount(piece);
        const size_t at = out->size();
        out->resize(at + want);
        m_resampler.Run(samples + off, piece, out->data() + at, want);
    }
    return 0;
}

}  // namespace voice
