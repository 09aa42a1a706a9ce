#include "voice/EchoCanceller.h"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace voice {

std::atomic<int> g_echoPlaybackDelay{2};

void SetEchoPlaybackDelay(int frames) {
    g_echoPlaybackDelay = frames <= 0 ? 2 : std::min(frames, 8);
}

EchoCanceller::EchoCanceller(int frameSize, int filterLength, int sampleRate)
    : m_frameSize(std::max(frameSize, 1)), m_delay(std::clamp(g_echoPlaybackDelay.load(), 1, 8)) {
    m_far.assign(static_cast<size_t>(m_delay + 1) * m_frameSize, 0);
    m_mic.assign(m_frameSize, 0);
    m_position = m_delay * m_frameSize;
    if (frameSize > 0 && filterLength > 0) {
        m_state = speex_echo_state_init(frameSize, filterLength);
        if (m_state) speex_echo_ctl(m_state, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
    }
}

EchoCanceller::~EchoCanceller() {
    if (m_state) speex_echo_state_destroy(m_state);
}

void EchoCanceller::Capture(const int16_t* mic, int16_t* output) {
    m_started = true;
    const size_t frameBytes = static_cast<size_t>(m_frameSize) * sizeof(int16_t);
    if (m_position >= m_frameSize && m_state) {
        // The library reads the microphone while it writes the output: never let them alias.
        std::memcpy(m_mic.data(), mic, frameBytes);
        speex_echo_cancellation(m_state, m_mic.data(), m_far.data(), output);
        m_position -= m_frameSize;
        std::memmove(m_far.data(), m_far.data() + m_frameSize,
                     static_cast<size_t>(m_position) * sizeof(int16_t));
        return;
    }
    if (m_position > 0 && m_position < m_frameSize) {
        std::fprintf(stderr, "warning: %s\n", "internal playback buffer corruption?");
        m_position = 0;
    }
    if (output != mic) std::memmove(output, mic, frameBytes);
}

void EchoCanceller::Playback(const int16_t* frame) {
    if (!m_started) return;
    const size_t frameBytes = static_cast<size_t>(m_frameSize) * sizeof(int16_t);
    if (m_position > m_delay * m_frameSize) return;  // the playback side runs ahead
    std::memcpy(m_far.data() + m_position, frame, frameBytes);
    m_position += m_frameSize;
    // Fill back up when the playback side has fallen behind.
    if (m_position <= (m_delay - 1) * m_frameSize) {
        std::memcpy(m_far.data() + m_position, frame, frameBytes);
        m_position += m_frameSize;
    }
}

void EchoCanceller::ResetPlayback(EchoCanceller* canceller) {
    if (!canceller) return;
    std::fill(canceller->m_far.begin(), canceller->m_far.end(), int16_t{0});
    canceller->m_position = 0;
}

void EchoCanceller::ResetFarEnd() {
    std::fill(m_far.begin(), m_far.end(), int16_t{0});
    m_position = m_delay * m_frameSize;
    m_started = false;
}

}  // namespace voice
