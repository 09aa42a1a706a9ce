#pragma once
// Noise suppression of the captured voice, one 10 ms frame (480 samples at 48 kHz) at
// a time, on floats that carry 16-bit sample values. Two implementations on packaged
// libraries; the engine uses the default kind unless told otherwise.
#include <atomic>
#include <cstdint>
#include <memory>

namespace voice {

inline constexpr int kDenoiseFrame = 480;

class Denoiser {
public:
    virtual ~Denoiser() = default;
    // Denoises kDenoiseFrame values in place; values outside the 16-bit range are
    // saturated on the way in.
    virtual void ProcessFrame(float* frame) = 0;
    virtual const char* Name() const = 0;
};

enum class DenoiserKind {
    WebRtc,  // webrtc-audio-processing's noise suppressor
    Speex,   // speexdsp's preprocessor with denoise on
};

// Null when the library refuses to create its state.
std::unique_ptr<Denoiser> CreateDenoiser(DenoiserKind kind);

// The kind the engine creates.
extern std::atomic<DenoiserKind> g_denoiserKind;
inline constexpr DenoiserKind kDefaultDenoiser = DenoiserKind::WebRtc;

// scratch[i] = samples[i] x gain; denoise the scratch; with `backTo16` write it back
// to the samples, saturated to the 16-bit range. 0; -1 without a denoiser.
int Denoise(Denoiser* denoiser, int16_t* samples, int count, float* scratch, float gain,
            bool backTo16);
// Denoises `count` values in place, whole frames first; a last partial frame is padded
// with zeros and only its own values written back. 0; -1 without a denoiser.
int DenoiseFloat(Denoiser* denoiser, float* values, int count);

}  // namespace voice
