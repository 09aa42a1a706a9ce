#include "video_process/Av1Encoder.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <algorithm>
#include <cstring>

#include "platform/DebugOutput.h"

namespace video {

int EncoderThreadCount(int processors) {
    if (processors < 1) return 1;
    if (processors >= 16) return 13;
    if (processors >= 9) return processors - 3;
    return processors;
}

struct Av1Encoder::Impl {
    aom_codec_ctx_t ctx{};
    aom_codec_enc_cfg_t cfg{};
    bool open = false;
    aom_image_t* source = nullptr;
    EncoderSettings settings;
    int speed = kEncoderSpeed;

    ~Impl() { Close(); }

    void Close() {
        if (source) aom_img_free(source);
        source = nullptr;
        if (open) aom_codec_destroy(&ctx);
        open = false;
    }

    void Fill(const EncoderSettings& s) {
        cfg.g_w = static_cast<unsigned>(s.width);
        cfg.g_h = static_cast<unsigned>(s.height);
        cfg.g_timebase.num = 1;
        cfg.g_timebase.den = std::max(1, s.fps);
        cfg.rc_target_bitrate = static_cast<unsigned>(std::max(1, s.targetKbps));
        cfg.rc_max_quantizer = static_cast<unsigned>(std::clamp(s.maxQuantizer, 0, 63));
        // libaom refuses every configuration whose minimum is above the maximum.
        cfg.rc_min_quantizer =
            static_cast<unsigned>(std::clamp(s.minQuantizer, 0, static_cast<int>(cfg.rc_max_quantizer)));
    }

    EncoderSettings FromConfig() const {
        EncoderSettings s = settings;
        s.width = static_cast<int>(cfg.g_w);
        s.height = static_cast<int>(cfg.g_h);
        s.fps = cfg.g_timebase.den;
        s.targetKbps = static_cast<int>(cfg.rc_target_bitrate);
        s.minQuantizer = static_cast<int>(cfg.rc_min_quantizer);
        s.maxQuantizer = static_cast<int>(cfg.rc_max_quantizer);
        return s;
    }

    bool Control(int id, int value, const char* name) {
        const aom_codec_err_t err = aom_codec_control(&ctx, id, value);
        if (err != AOM_CODEC_OK) {
            platform::DebugPrintf("AV1 encoder: %s %d refused: %s\n", name, value,
                                  aom_codec_err_to_string(err));
            return false;
        }
        return true;
    }
};

Av1Encoder::Av1Encoder() : m_impl(std::make_unique<Impl>()) {}
Av1Encoder::~Av1Encoder() = default;
Av1Encoder::Av1Encoder(Av1Encoder&&) noexcept = default;
Av1Encoder& Av1Encoder::operator=(Av1Encoder&&) noexcept = default;

Av1Encoder::operator bool() const { return m_impl && m_impl->open; }

void Av1Encoder::Close() {
    if (m_impl) m_impl->Close();
}

const EncoderSettings& Av1Encoder::Settings() const { return m_impl->settings; }
int Av1Encoder::Speed() const { return m_impl->speed; }

int Av1Encoder::Init(const EncoderSettings& settings) {
    if (!m_impl) m_impl = std::make_unique<Impl>();
    Impl& d = *m_impl;
    d.Close();
    if (settings.width < 1 || settings.height < 1) return kRefused;
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    if (!iface) return kNoInterface;
    std::memset(&d.cfg, 0, sizeof d.cfg);
    if (aom_codec_enc_config_default(iface, &d.cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK)
        return kNoDefaults;
    d.settings = settings;
    d.Fill(settings);
    d.cfg.g_error_resilient = 0;
    d.cfg.g_lag_in_frames = 0;
    d.cfg.kf_mode = AOM_KF_DISABLED;
    d.cfg.g_bit_depth = AOM_BITS_8;
    d.cfg.g_input_bit_depth = 8;
    d.cfg.g_threads = static_cast<unsigned>(std::max(1, settings.threads));
    d.cfg.large_scale_tile = 0;
    d.cfg.save_as_annexb = 0;

    std::memset(&d.ctx, 0, sizeof d.ctx);
    const aom_codec_err_t err = aom_codec_enc_init(&d.ctx, iface, &d.cfg, 0);
    if (err != AOM_CODEC_OK) {
        platform::DebugPrintf("AV1 encoder: set-up refused: %s\n", aom_codec_err_to_string(err));
        return kRefused;
    }
    d.open = true;

    // libaom 3.6 ends its real-time speeds at 10; a later one may accept 11.
    d.speed = kEncoderSpeed;
    if (aom_codec_control(&d.ctx, AOME_SET_CPUUSED, kEncoderSpeed) != AOM_CODEC_OK) {
        platform::DebugPrintf("AV1 encoder: speed %d refused, using %d\n", kEncoderSpeed,
                              kEncoderFallbackSpeed);
        d.speed = kEncoderFallbackSpeed;
        if (!d.Control(AOME_SET_CPUUSED, kEncoderFallbackSpeed, "speed")) {
            d.Close();
            return kRefused;
        }
    }
    const bool controlsOk =
        d.Control(AV1E_SET_TUNE_CONTENT, settings.contentTuning, "content tuning") &&
        d.Control(AV1E_SET_TILE_ROWS, 2, "tile rows") && d.Control(AV1E_SET_ROW_MT, 1, "row-mt") &&
        d.Control(AV1E_SET_FRAME_PARALLEL_DECODING, 1, "frame-parallel decoding") &&
        d.Control(AOME_SET_MAX_INTRA_BITRATE_PCT, settings.maxKeyBitratePct, "key-frame bitrate");
    if (!controlsOk || aom_codec_enc_config_set(&d.ctx, &d.cfg) != AOM_CODEC_OK) {
        d.Close();
        return kRefused;
    }
    d.settings = d.FromConfig();
    return 0;
}

bool Av1Encoder::Apply(const EncoderSettings& settings) {
    Impl& d = *m_impl;
    if (!d.open) return false;
    const aom_codec_enc_cfg_t before = d.cfg;
    d.Fill(settings);
    const aom_codec_err_t err = aom_codec_enc_config_set(&d.ctx, &d.cfg);
    if (err != AOM_CODEC_OK) {
        platform::DebugPrintf("AV1 encoder: configuration refused: %s\n",
                              aom_codec_err_to_string(err));
        d.cfg = before;
        return false;
    }
    d.settings = d.FromConfig();
    return true;
}

I420Planes Av1Encoder::Source(int width, int height) {
    Impl& d = *m_impl;
    if (width < 2 || height < 2) return {};
    if (!d.source || static_cast<int>(d.source->d_w) != width ||
        static_cast<int>(d.source->d_h) != height) {
        if (d.source) aom_img_free(d.source);
        d.source = aom_img_alloc(nullptr, AOM_IMG_FMT_I420, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 1);
        if (!d.source) return {};
    }
    aom_image_t* img = d.source;
    return {img->planes[AOM_PLANE_Y], img->planes[AOM_PLANE_U], img->planes[AOM_PLANE_V],
            img->stride[AOM_PLANE_Y],  img->stride[AOM_PLANE_U], width, height};
}

namespace {

int TakeFrames(aom_codec_ctx_t* ctx, const Av1Encoder::FrameSink& sink) {
    int count = 0;
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(ctx, &iter)) {
        if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
        ++count;
        if (sink)
            sink(static_cast<const uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz,
                 (pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0);
    }
    return count;
}

}  // namespace

int Av1Encoder::Encode(int64_t pts, bool forceKeyFrame, const FrameSink& sink) {
    Impl& d = *m_impl;
    if (!d.open || !d.source) return -1;
    if (static_cast<unsigned>(d.source->d_w) != d.cfg.g_w ||
        static_cast<unsigned>(d.source->d_h) != d.cfg.g_h)
        return -1;
    const aom_enc_frame_flags_t flags = forceKeyFrame ? AOM_EFLAG_FORCE_KF : 0;
    if (aom_codec_encode(&d.ctx, d.source, pts, 1, flags) != AOM_CODEC_OK) return -1;
    return TakeFrames(&d.ctx, sink);
}

int Av1Encoder::Flush(const FrameSink& sink) {
    Impl& d = *m_impl;
    if (!d.open) return 0;
    if (aom_codec_encode(&d.ctx, nullptr, 0, 1, 0) != AOM_CODEC_OK) return 0;
    return TakeFrames(&d.ctx, sink);
}

I420Planes Av1Encoder::Preview() {
    Impl& d = *m_impl;
    if (!d.open) return {};
    const aom_image_t* img = aom_codec_get_preview_frame(&d.ctx);
    if (!img || img->fmt != AOM_IMG_FMT_I420 || img->bit_depth != 8) return {};
    return {img->planes[AOM_PLANE_Y], img->planes[AOM_PLANE_U],
            img->planes[AOM_PLANE_V], img->stride[AOM_PLANE_Y],
            img->stride[AOM_PLANE_U], static_cast<int>(img->d_w),
            static_cast<int>(img->d_h)};
}

}  // namespace video
