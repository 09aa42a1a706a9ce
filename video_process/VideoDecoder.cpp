#include "video_process/VideoDecoder.h"

#include <dav1d/dav1d.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "video_process/CodedBuffer.h"

namespace video {

int DecoderThreadCount(int processors) {
    if (processors <= 3) return 1;
    if (processors <= 8) return 2;
    if (processors <= 12) return 4;
    if (processors <= 15) return 5;
    if (processors <= 23) return 7;
    if (processors < 32) return 9;
    return 11;
}

namespace {

// The library's messages (a refused stream, a parse error) go to the debug channel.
void LogLine(void*, const char* format, va_list args) {
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    platform::DebugOutput(std::string("AV1 decoder: ") + line);
}

// The decoder's copy of one input, on a block that goes back to the system once the decoder
// lets go of it; `held` counts the bytes of such copies still alive.
struct InputCopy {
    std::atomic<size_t>* held;
    size_t bytes;

    static void Release(const uint8_t* block, void* cookie) {
        auto* copy = static_cast<InputCopy*>(cookie);
        FreeBlock(const_cast<uint8_t*>(block), copy->bytes);
        *copy->held -= BlockCapacity(copy->bytes);
        delete copy;
    }
};

}  // namespace

struct VideoDecoder::Impl {
    Dav1dContext* ctx = nullptr;
    std::atomic<size_t> inputBytes{0};
    Dav1dData data{};
    Dav1dPicture current{};
    Dav1dPicture kept{};
    bool hasKept = false;

    static void Unref(Dav1dPicture& picture) {
        if (picture.ref) dav1d_picture_unref(&picture);
        std::memset(&picture, 0, sizeof picture);
    }
    void DropData() {
        if (data.ref) dav1d_data_unref(&data);
        std::memset(&data, 0, sizeof data);
    }
    void DropKept() {
        if (hasKept) Unref(kept);
        hasKept = false;
    }
    void Close() {
        if (ctx) {
            dav1d_flush(ctx);
            Dav1dPicture picture{};
            while (dav1d_get_picture(ctx, &picture) == 0) Unref(picture);
        }
        DropData();
        Unref(current);
        DropKept();
        if (ctx) dav1d_close(&ctx);
        ctx = nullptr;
    }
    ~Impl() { Close(); }

    static void Fill(const Dav1dPicture& p, DecodedPicture* out) {
        out->y = static_cast<const uint8_t*>(p.data[0]);
        out->u = static_cast<const uint8_t*>(p.data[1]);
        out->v = static_cast<const uint8_t*>(p.data[2]);
        out->yStride = p.stride[0];
        out->uvStride = p.stride[1];
        out->width = p.p.w;
        out->height = p.p.h;
        out->bitDepth = p.p.bpc;
    }
    static bool Usable(const Dav1dPicture& p) {
        return p.data[0] && p.data[1] && p.data[2] && p.stride[0] > 0 && p.stride[1] > 0 &&
               p.p.w > 0 && p.p.h > 0 && p.p.bpc == 8 && p.p.layout == DAV1D_PIXEL_LAYOUT_I420;
    }
};

VideoDecoder::VideoDecoder(int processors) : m_impl(std::make_unique<Impl>()) {
    if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = DecoderThreadCount(processors);
    settings.max_frame_delay = 1;
    settings.apply_grain = 0;
    settings.inloop_filters = DAV1D_INLOOPFILTER_ALL;
    settings.logger.cookie = nullptr;
    settings.logger.callback = LogLine;
    settings.frame_size_limit = static_cast<unsigned>(kMaxDecodeSide) * kMaxDecodeSide;
    if (dav1d_open(&m_impl->ctx, &settings) != 0) m_impl->ctx = nullptr;
}

VideoDecoder::~VideoDecoder() = default;
VideoDecoder::VideoDecoder(VideoDecoder&&) noexcept = default;
VideoDecoder& VideoDecoder::operator=(VideoDecoder&&) noexcept = default;

VideoDecoder::operator bool() const { return m_impl && m_impl->ctx; }

void VideoDecoder::Close() {
    if (m_impl) m_impl->Close();
}

int VideoDecoder::Decode(const uint8_t* bytes, size_t length, bool drain, bool* earlierLost) {
    if (earlierLost) *earlierLost = false;
    if (!*this) return kNotOpen;
    Impl& d = *m_impl;
    d.DropData();
    if (length == 0 || !bytes) return kNoMemory;
    uint8_t* target = AllocateBlock(length);
    auto* copy = target ? new (std::nothrow) InputCopy{&d.inputBytes, length} : nullptr;
    if (!copy) {
        FreeBlock(target, length);
        return kNoMemory;
    }
    std::memcpy(target, bytes, length);
    d.inputBytes += BlockCapacity(length);
    if (dav1d_data_wrap(&d.data, target, length, InputCopy::Release, copy) != 0) {
        InputCopy::Release(target, copy);
        return kNoMemory;
    }
    d.DropKept();

    int result = dav1d_send_data(d.ctx, &d.data);
    for (int attempt = 0; result == DAV1D_ERR(EAGAIN) && drain && attempt < 3; ++attempt) {
        Impl::Unref(d.current);
        Dav1dPicture picture{};
        int got = 0;
        while ((got = dav1d_get_picture(d.ctx, &picture)) == 0) Impl::Unref(picture);
        // A frame it still held from an earlier input was refused. Whether this input refers
        // to it only the caller knows: it is not taken, and the caller hears of the loss.
        if (got != DAV1D_ERR(EAGAIN)) {
            if (earlierLost) *earlierLost = true;
            result = got;
            break;
        }
        platform::SleepMs(1);
        result = dav1d_send_data(d.ctx, &d.data);
    }
    if (result >= 0) {
        std::memset(&d.data, 0, sizeof d.data);  // the decoder owns the reference now
        return result;
    }
    d.DropData();
    return result == DAV1D_ERR(EAGAIN) ? kBusy : result;
}

size_t VideoDecoder::InputBytesHeld() const { return m_impl ? m_impl->inputBytes.load() : 0; }

int VideoDecoder::GetFrame(DecodedPicture* out) {
    *out = DecodedPicture{};
    if (!*this) return kNotOpen;
    Impl& d = *m_impl;
    Impl::Unref(d.current);
    const int result = dav1d_get_picture(d.ctx, &d.current);
    if (result == DAV1D_ERR(EAGAIN)) return kBusy;
    if (result < 0) {
        Impl::Unref(d.current);
        return result;
    }
    if (Impl::Usable(d.current)) {
        d.DropKept();
        d.kept = d.current;  // the reference moves
        std::memset(&d.current, 0, sizeof d.current);
        d.hasKept = true;
        Impl::Fill(d.kept, out);
        return 0;
    }
    Impl::Unref(d.current);
    if (!d.hasKept) return kBusy;
    Impl::Fill(d.kept, out);
    return 0;
}

}  // namespace video
