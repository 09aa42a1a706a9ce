#pragma once
// One Opus encoder and one Opus decoder sharing a sample rate and channel count,
// with the encoder settings the engine switches between headset and freehand mode.
#include <array>
#include <cstdint>
#include <utility>

struct OpusEncoder;
struct OpusDecoder;

namespace voice {

// The largest payload one voice datagram carries; no encoded packet is longer.
inline constexpr int kMaxOpusPacketBytes = 1456;
// Samples in one 60 ms block at 48 kHz.
inline constexpr int kVoiceFrameSamples = 2880;

class OpusCodec {
public:
    // The encoder settings in the order they are applied, as (request, value).
    using Setting = std::pair<int, int>;
    static constexpr int kSettingCount = 5;

    OpusCodec(int sampleRate, int channels);
    ~OpusCodec();
    OpusCodec(const OpusCodec&) = delete;
    OpusCodec& operator=(const OpusCodec&) = delete;

    // Encoded length, a negative Opus error, or 0 without an encoder. The output is
    // never longer than kMaxOpusPacketBytes, whatever the capacity.
    int Encode(const int16_t* samples, int samplesPerChannel, uint8_t* out, int capacity);
    // Samples per channel, a negative Opus error, or 0 without a decoder. No FEC.
    int Decode(const uint8_t* packet, int length, int16_t* out, int capacitySamples);

    void SetMusic(bool music);
    // Stores both normalised and re-applies every encoder setting.
    void SetBitrate(int bitrate, int maxBandwidth);

    static int NormaliseBitrate(int bitrate);
    static int NormaliseBandwidth(int bandwidth);

    std::array<Setting, kSettingCount> EncoderSettings() const;
    // Reads an encoder value through a GET request; false without an encoder or on error.
    bool QueryEncoder(int getRequest, int* value) const;

    bool HasEncoder() const { return m_encoder != nullptr; }
    bool HasDecoder() const { return m_decoder != nullptr; }
    int Error() const { return m_error; }
    int SampleRate() const { return m_sampleRate; }
    int Channels() const { return m_channels; }
    int Bitrate() const { return m_bitrate; }
    int MaxBandwidth() const { return m_maxBandwidth; }
    bool Music() const { return m_music; }

private:
    void ApplySettings();

    int m_sampleRate;
    int m_channels;
    int m_error = 0;
    OpusEncoder* m_encoder = nullptr;
    OpusDecoder* m_decoder = nullptr;
    int m_bitrate;
    int m_maxBandwidth;
    bool m_music = false;
};

}  // namespace voice
