#pragma once
// One AV1 encoder (libaom, real-time usage) behind a small owning class: the codec context, its
// configuration and the source I420 image the caller fills before each Encode. No libaom type
// leaves this wrapper.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace video {

// What the sender sets; everything else stays at libaom's real-time defaults.
struct EncoderSettings {
    int width = 0;
    int height = 0;
    int fps = 15;               // time base 1/fps, the encoder's frame rate
    int targetKbps = 500;
    int minQuantizer = 38;
    int maxQuantizer = 63;
    int threads = 1;
    int contentTuning = 0;      // 0 default content
    int maxKeyBitratePct = 200; // key-frame bitrate ceiling in percent of the target
};

// The speed the sender asks for and the one libaom 3.6 accepts at most in real-time usage.
inline constexpr int kEncoderSpeed = 11;
inline constexpr int kEncoderFallbackSpeed = 10;

// Worker threads for a machine with `processors` logical processors.
int EncoderThreadCount(int processors);

// Writable or readable view of 8-bit 4:2:0 planes.
struct I420Planes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int yStride = 0;
    int uvStride = 0;
    int width = 0;
    int height = 0;
    explicit operator bool() const { return y && u && v && width > 0 && height > 0; }
};

class Av1Encoder {
public:
    // Init results.
    static constexpr int kNoInterface = -11;
    static constexpr int kNoDefaults = -14;
    static constexpr int kRefused = -15;

    Av1Encoder();
    ~Av1Encoder();
    Av1Encoder(Av1Encoder&&) noexcept;
    Av1Encoder& operator=(Av1Encoder&&) noexcept;
    Av1Encoder(const Av1Encoder&) = delete;
    Av1Encoder& operator=(const Av1Encoder&) = delete;

    // Sets the encoder up; 0, or kNoInterface, kNoDefaults, kRefused (also when a control fails).
    int Init(const EncoderSettings& settings);
    void Close();
    explicit operator bool() const;

    // Applies changed settings to the running encoder; the minimum quantizer is clamped to the
    // maximum first, since libaom refuses any configuration where it is larger. False when the
    // encoder refused (the previous configuration stays).
    bool Apply(const EncoderSettings& settings);
    // The settings in force (after clamping).
    const EncoderSettings& Settings() const;
    // The speed libaom accepted (kEncoderSpeed, or kEncoderFallbackSpeed).
    int Speed() const;

    // The source image of width x height, (re)allocated when its size changed; null planes
    // when the allocation failed.
    I420Planes Source(int width, int height);

    // One coded frame out of the encoder.
    using FrameSink = std::function<void(const uint8_t* data, size_t size, bool keyFrame)>;
    // Encodes the source image with the given pts (duration 1), handing every coded frame to
    // `sink`. -1 when the encoder reports an error, else the number of frames handed over.
    int Encode(int64_t pts, bool forceKeyFrame, const FrameSink& sink);
    // Drains the encoder (no image); the frames go to `sink`. The number handed over.
    int Flush(const FrameSink& sink);
    // The encoder's reconstruction of the last frame; valid until the next Encode. Empty when
    // there is none.
    I420Planes Preview();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace video
