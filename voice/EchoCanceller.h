#pragma once
// speexdsp's acoustic echo canceller on whole blocks, with a far-end buffer of our
// own between the playback side (what the loudspeaker played) and the capture side.
// Callers serialise every operation on one canceller (the engine's echo lock).
#include <atomic>
#include <cstdint>
#include <vector>

struct SpeexEchoState_;
typedef struct SpeexEchoState_ SpeexEchoState;

namespace voice {

// Far-end buffer depth in frames for cancellers created from now on: 1 to 8.
extern std::atomic<int> g_echoPlaybackDelay;
// 2 when frames is 0 or less, 8 when above 8, else frames.
void SetEchoPlaybackDelay(int frames);

class EchoCanceller {
public:
    // frameSize samples per block (one channel), filterLength samples of echo tail.
    EchoCanceller(int frameSize, int filterLength, int sampleRate = 48000);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    explicit operator bool() const { return m_state != nullptr; }

    // Cancels one microphone frame against the oldest buffered far-end frame, or
    // passes it through when no whole frame is buffered. output may equal mic.
    void Capture(const int16_t* mic, int16_t* output);
    // Buffers one played frame (ignored before the first Capture).
    void Playback(const int16_t* frame);
    // Empties the far-end buffer; the microphone passes through until a whole
    // played frame arrives. Nothing without a canceller.
    static void ResetPlayback(EchoCanceller* canceller);
    // Back to the state of a fresh canceller: D frames of silence, not started.
    void ResetFarEnd();

    int FrameSize() const { return m_frameSize; }
    int Delay() const { return m_delay; }
    // Samples buffered.
    int Position() const { return m_position; }
    bool Started() const { return m_started; }
    // The far-end frame the next Capture cancels against (valid while Position() >= FrameSize()).
    const int16_t* NextFarFrame() const { return m_far.data(); }
    // For attaching the preprocessor's residual echo suppression.
    SpeexEchoState* State() const { return m_state; }

private:
    SpeexEchoState* m_state = nullptr;
    int m_frameSize;
    int m_delay;
    std::vector<int16_t> m_far;
    std::vector<int16_t> m_mic;
    int m_position = 0;
    bool m_started = false;
};

}  // namespace voice
