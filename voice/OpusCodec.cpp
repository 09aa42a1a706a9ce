#include "voice/OpusCodec.h"

#include <opus/opus.h>

#include <algorithm>

namespace voice {

OpusCodec::OpusCodec(int sampleRate, int channels)
    : m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitrate(OPUS_AUTO),
      m_maxBandwidth(OPUS_BANDWIDTH_SUPERWIDEBAND) {
    m_encoder = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_VOIP, &m_error);
    if (m_error != OPUS_OK) m_encoder = nullptr;
    m_bitrate = NormaliseBitrate(m_bitrate);
    m_maxBandwidth = NormaliseBandwidth(m_maxBandwidth);
    ApplySettings();
    int decoderError = OPUS_OK;
    m_decoder = opus_decoder_create(sampleRate, channels, &decoderError);
    if (decoderError != OPUS_OK) m_decoder = nullptr;
}

OpusCodec::~OpusCodec() {
    if (m_encoder) opus_encoder_destroy(m_encoder);
    if (m_decoder) opus_decoder_destroy(m_decoder);
}

int OpusCodec::NormaliseBitrate(int bitrate) {
    if (bitrate <= 0) return OPUS_AUTO;
    return std::clamp(bitrate, 500, 500000);
}

int OpusCodec::NormaliseBandwidth(int bandwidth) {
    if (bandwidth >= OPUS_BANDWIDTH_NARROWBAND && bandwidth <= OPUS_BANDWIDTH_FULLBAND)
        return bandwidth;
    return OPUS_AUTO;
}

std::array<OpusCodec::Setting, OpusCodec::kSettingCount> OpusCodec::EncoderSettings() const {
    return {{
        {OPUS_SET_BITRATE_REQUEST, m_bitrate},
        {OPUS_SET_BANDWIDTH_REQUEST, OPUS_AUTO},
        {OPUS_SET_MAX_BANDWIDTH_REQUEST, m_maxBandwidth},
        {OPUS_SET_LSB_DEPTH_REQUEST, 15},
        {OPUS_SET_PREDICTION_DISABLED_REQUEST, 1},
    }};
}

void OpusCodec::ApplySettings() {
    if (!m_encoder) return;
    for (const auto& [request, value] : EncoderSettings()) {
        opus_encoder_ctl(m_encoder, request, static_cast<opus_int32>(value));
    }
}

void OpusCodec::SetBitrate(int bitrate, int maxBandwidth) {
    m_bitrate = NormaliseBitrate(bitrate);
    m_maxBandwidth = NormaliseBandwidth(maxBandwidth);
    ApplySettings();
}

void OpusCodec::SetMusic(bool music) {
    if (!m_encoder) return;
    m_music = music;
    opus_encoder_ctl(m_encoder, OPUS_SET_SIGNAL(music ? OPUS_SIGNAL_MUSIC : OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(m_encoder, OPUS_SET_LSB_DEPTH(15));
}

bool OpusCodec::QueryEncoder(int getRequest, int* value) const {
    if (!m_encoder || !value) return false;
    opus_int32 v = 0;
    if (opus_encoder_ctl(m_encoder, getRequest, &v) != OPUS_OK) return false;
    *value = v;
    return true;
}

int OpusCodec::Encode(const int16_t* samples, int samplesPerChannel, uint8_t* out, int capacity) {
    if (!m_encoder) return 0;
    return opus_encode(m_encoder, samples, samplesPerChannel, out,
                       std::min(capacity, kMaxOpusPacketBytes));
}

int OpusCodec::Decode(const uint8_t* packet, int length, int16_t* out, int capacitySamples) {
    if (!m_decoder) return 0;
    return opus_decode(m_decoder, packet, length, out, capacitySamples, 0);
}

}  // namespace voice
