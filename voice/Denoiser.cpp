/*
 * Puts two noise suppressors behind the Denoiser interface and adds helpers that feed them buffers
 * of any length. CreateDenoiser builds the requested kind and returns null when the library could
 * not set up its state, which each class reports through its bool conversion. DenoiseFloat cuts a
 * buffer into 480-sample frames. Denoise first scales 16-bit samples into a float scratch and can
 * saturate the result back.
 */
#include "voice/Denoiser.h"

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace voice {

std::atomic<DenoiserKind> g_denoiserKind{kDefaultDenoiser};

namespace {

// Keeps a value inside the 16-bit range before it is scaled or converted, so no conversion
// overflows.
float Clamp16(float v) {
    return std::clamp(v, -32768.0f, 32767.0f);
}

class WebRtcDenoiser : public Denoiser {
public:
    // All four stream configs (input, output, reverse input, reverse output) are mono 48 kHz. If
    // any step fails, m_apm is reset, the object converts to false and Usable discards it.
    WebRtcDenoiser() : m_apm(webrtc::AudioProcessing::Create()) {
        if (!m_apm) return;
        const webrtc::StreamConfig config(48000, 1);
        const webrtc::ProcessingConfig processing = {{config, config, config, config}};
        if (m_apm->Initialize(processing) != webrtc::AudioProcessing::kNoError ||
            m_apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError ||
            m_apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) !=
                webrtc::AudioProcessing::kNoError) {
            m_apm.reset();
        }
    }
    explicit operator bool() const { return m_apm != nullptr; }

    void ProcessFrame(float* frame) override {
        // The float interface works on values near [-1, 1): 16384 goes in as 0.5 and is multiplied
        // by 32768 on the way back.
        for (int i = 0; i < kDenoiseFrame; ++i)
            m_work[i] = Clamp16(frame[i]) / 32768.0f;
        float* channels[1] = {m_work.data()};
        const webrtc::StreamConfig config(48000, 1);
        if (m_apm->ProcessStream(channels, config, config, channels) !=
            webrtc::AudioProcessing::kNoError) {
            return;  // the frame stays as it came
        }
        for (int i = 0; i < kDenoiseFrame; ++i)
            frame[i] = Clamp16(m_work[i] * 32768.0f);
    }
    const char* Name() const override { return "webrtc-ns"; }

private:
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    std::array<float, kDenoiseFrame> m_work{};
};

class SpeexDenoiser : public Denoiser {
public:
    // Only denoising is switched on; with automatic gain and dereverb off, the preprocessor
    // changes nothing but the noise.
    SpeexDenoiser() : m_state(speex_preprocess_state_init(kDenoiseFrame, 48000)) {
        if (!m_state) return;
        int on = 1, off = 0;
        speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    }
    ~SpeexDenoiser() override {
        if (m_state) speex_preprocess_state_destroy(m_state);
    }
    // Copying is deleted because the destructor frees the raw m_state, so a copy would free it
    // twice.
    SpeexDenoiser(const SpeexDenoiser&) = delete;
    SpeexDenoiser& operator=(const SpeexDenoiser&) = delete;
    explicit operator bool() const { return m_state != nullptr; }

    void ProcessFrame(float* frame) override {
        // Rounds to the nearest integer after clamping, so 40000.0 becomes 32767 and -12.6 becomes
        // -13.
        for (int i = 0; i < kDenoiseFrame; ++i)
            m_work[i] = static_cast<int16_t>(std::lrint(Clamp16(frame[i])));
        speex_preprocess_run(m_state, m_work.data());
        for (int i = 0; i < kDenoiseFrame; ++i)
            frame[i] = m_work[i];
    }
    const char* Name() const override { return "speex-preprocess"; }

private:
    SpeexPreprocessState* m_state;
    std::array<int16_t, kDenoiseFrame> m_work{};
};

// Turns a concrete denoiser into the interface pointer, or null when its library state failed.
template <typename T>
std::unique_ptr<Denoiser> Usable(std::unique_ptr<T> denoiser) {
    if (!denoiser || !*denoiser) return nullptr;
    return denoiser;
}

}  // namespace

std::unique_ptr<Denoiser> CreateDenoiser(DenoiserKind kind) {
    switch (kind) {
        case DenoiserKind::WebRtc:
            return Usable(std::make_unique<WebRtcDenoiser>());
        case DenoiserKind::Speex:
            return Usable(std::make_unique<SpeexDenoiser>());
    }
    return nullptr;
}

int DenoiseFloat(Denoiser* denoiser, float* values, int count) {
    if (!denoiser) return -1;
    int done = 0;
    // For a count of 1000, two whole frames cover 960 values. The last 40 go through a frame
    // padded with 440 zeros, and only those 40 are copied back. A count of zero or less processes
    // nothing and still returns 0.
    for (; done + kDenoiseFrame <= count; done += kDenoiseFrame)
        denoiser->ProcessFrame(values + done);
    const int rest = count - done;
    if (rest > 0) {
        std::array<float, kDenoiseFrame> frame{};
        std::memcpy(frame.data(), values + done, static_cast<size_t>(rest) * sizeof(float));
        denoiser->ProcessFrame(frame.data());
        std::memcpy(values + done, frame.data(), static_cast<size_t>(rest) * sizeof(float));
    }
    return 0;
}

int Denoise(Denoiser* denoiser, int16_t* samples, int count, float* scratch, float gain,
            bool backTo16) {
    if (!denoiser) return -1;
    // scratch must hold count floats. Without backTo16 the denoised values stay only in scratch;
    // the conversion back truncates toward zero.
    for (int i = 0; i < count; ++i)
        scratch[i] = static_cast<float>(samples[i]) * gain;
    const int result = DenoiseFloat(denoiser, scratch, count);
    if (backTo16) {
        // Saturate: a value past the 16-bit range must not wrap into a click.
        for (int i = 0; i < count; ++i)
            samples[i] = static_cast<int16_t>(std::trunc(Clamp16(scratch[i])));
    }
    return result;
}

}  // namespace voice
