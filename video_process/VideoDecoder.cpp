#include "video_process/VideoDecoder.h"

#include <dav1d/dav1d.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "video_process/ByteBudget.h"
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

// The decoder's pictures, on blocks of our own counted against the budget: a stream that
// declares large pictures is refused before they are allocated. A stream's first picture of a
// size reserves what its working set takes (every reference slot, the picture being decoded and
// the one shown), and the blocks it lets go of are kept for its next pictures: a running stream
// is never starved by a newcomer between two frames, and no block is mapped and faulted in
// afresh for every frame. Past a change of size the count follows the larger of the new
// reservation and the blocks still alive.
class PicturePool {
public:
    explicit PicturePool(ByteBudget* budget) : m_budget(budget) { m_free.reserve(kWorkingSet); }
    ~PicturePool() {  // the decoder has given every picture back by then
        FreeKept();
        m_reserve = 0;
        Trim();
    }
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    // The decoder holds no picture any more: the blocks kept and the reservation go too.
    void Clear() {
        std::lock_guard lock(m_mutex);
        FreeKept();
        m_bytes = 0;
        m_reserve = 0;
        Trim();
    }

    static int AllocatePicture(Dav1dPicture* p, void* cookie) {
        const int w = p->p.w;
        const int h = p->p.h;
        if (w <= 0 || h <= 0 || w > kMaxDecodeSide || h > kMaxDecodeSide) return DAV1D_ERR(EINVAL);
        // The decoder writes whole 128-pixel blocks, so the planes cover the size rounded up
        // to them; a stride of a whole 1 KiB multiple gets one alignment more, so that the rows
        // of a block do not all fall on the same cache sets.
        const size_t width = (static_cast<size_t>(w) + 127) & ~size_t{127};
        const size_t height = (static_cast<size_t>(h) + 127) & ~size_t{127};
        const bool chroma = p->p.layout != DAV1D_PIXEL_LAYOUT_I400;
        const bool halfWidth = p->p.layout == DAV1D_PIXEL_LAYOUT_I420 ||
                               p->p.layout == DAV1D_PIXEL_LAYOUT_I422;
        const bool halfHeight = p->p.layout == DAV1D_PIXEL_LAYOUT_I420;
        const auto padded = [](size_t stride) { return stride % 1024 ? stride : stride + kAlign; };
        const size_t rowBytes = width << (p->p.bpc > 8 ? 1 : 0);
        const size_t yStride = padded(rowBytes);
        const size_t uvStride = chroma ? padded(halfWidth ? rowBytes / 2 : rowBytes) : 0;
        const size_t ySize = yStride * height;
        const size_t uvSize = uvStride * (halfHeight ? height / 2 : height);
        // Room to align the start, and the padding the decoder may read past the last plane.
        const size_t bytes = ySize + 2 * uvSize + 2 * kAlign;
        auto* block = new (std::nothrow) Block{static_cast<PicturePool*>(cookie), nullptr, bytes};
        if (!block) return DAV1D_ERR(ENOMEM);
        block->data = block->pool->Take(bytes);
        if (!block->data) {
            delete block;
            return DAV1D_ERR(ENOMEM);
        }
        const uintptr_t at = reinterpret_cast<uintptr_t>(block->data);
        uint8_t* planes = block->data + ((kAlign - at % kAlign) % kAlign);
        p->data[0] = planes;
        p->data[1] = chroma ? planes + ySize : nullptr;
        p->data[2] = chroma ? planes + ySize + uvSize : nullptr;
        p->stride[0] = static_cast<ptrdiff_t>(yStride);
        p->stride[1] = static_cast<ptrdiff_t>(uvStride);
        p->allocator_data = block;
        return 0;
    }

    // Any thread of the decoder's.
    static void ReleasePicture(Dav1dPicture* p, void*) {
        auto* block = static_cast<Block*>(p->allocator_data);
        if (!block) return;
        block->pool->Put(block->data, block->bytes);
        delete block;
    }

private:
    static constexpr size_t kAlign = DAV1D_PICTURE_ALIGNMENT;
    // Eight reference slots, the picture being decoded and the one shown.
    static constexpr size_t kWorkingSet = 10;

    struct Block {
        PicturePool* pool;
        uint8_t* data;
        size_t bytes;
    };

    // Nothing here may throw: it runs inside the decoder's calls.
    uint8_t* Take(size_t bytes) {
        std::lock_guard lock(m_mutex);
        const size_t capacity = BlockCapacity(bytes);
        if (bytes != m_bytes) {
            // What the old size still holds counts towards the new reservation: its pictures
            // go as the new ones replace them, so a stream that changes size needs no room for
            // both working sets at once.
            FreeKept();
            m_bytes = bytes;
            m_reserve = kWorkingSet * capacity;
            if (m_counted < m_reserve && !Charge(m_reserve - m_counted)) {
                m_bytes = 0;
                m_reserve = 0;
                Trim();
                return nullptr;
            }
            m_counted = std::max(m_counted, m_reserve);
            Trim();
        }
        if (!m_free.empty()) {
            uint8_t* data = m_free.back();
            m_free.pop_back();
            return data;
        }
        const size_t more = m_inUse + capacity > m_counted ? m_inUse + capacity - m_counted : 0;
        if (more && !Charge(more)) return nullptr;
        m_counted += more;
        uint8_t* data = AllocateBlock(bytes);
        if (data) m_inUse += capacity;
        else Trim();
        return data;
    }

    // Any thread of the decoder's.
    void Put(uint8_t* data, size_t bytes) {
        std::lock_guard lock(m_mutex);
        if (bytes == m_bytes && m_free.size() < kWorkingSet) {  // within the room reserved
            m_free.push_back(data);
            return;
        }
        FreeBlock(data, bytes);
        m_inUse -= BlockCapacity(bytes);
        Trim();
    }

    // Frees the blocks kept for reuse. m_mutex held, or the pool is going.
    void FreeKept() {
        for (uint8_t* data : m_free) {
            FreeBlock(data, m_bytes);
            m_inUse -= BlockCapacity(m_bytes);
        }
        m_free.clear();
    }

    // Gives back what is counted beyond the blocks that exist and the reservation.
    void Trim() {
        const size_t keep = std::max(m_inUse, m_reserve);
        if (m_counted <= keep) return;
        if (m_budget) m_budget->Give(m_counted - keep);
        m_counted = keep;
    }

    bool Charge(size_t bytes) { return !m_budget || m_budget->Take(bytes); }

    ByteBudget* const m_budget;
    std::mutex m_mutex;
    size_t m_bytes = 0;    // the size of the current pictures' blocks
    size_t m_reserve = 0;  // the working set of that size
    size_t m_inUse = 0;    // capacity of the blocks that exist, of any size, kept ones too
    size_t m_counted = 0;  // taken from the budget: at least m_inUse, and the reservation
    std::vector<uint8_t*> m_free;  // kept blocks of the current size; room reserved up front
};

}  // namespace

struct VideoDecoder::Impl {
    explicit Impl(ByteBudget* budget) : pictures(budget) {}
    // Before the context, which hands its pictures back here as it closes.
    PicturePool pictures;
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

VideoDecoder::VideoDecoder(int processors, ByteBudget* pictures)
    : m_impl(std::make_unique<Impl>(pictures)) {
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
    settings.allocator.cookie = &m_impl->pictures;
    settings.allocator.alloc_picture_callback = PicturePool::AllocatePicture;
    settings.allocator.release_picture_callback = PicturePool::ReleasePicture;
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

void VideoDecoder::Flush() {
    if (!*this) return;
    Impl& d = *m_impl;
    dav1d_flush(d.ctx);
    d.DropData();
    Impl::Unref(d.current);
    d.DropKept();
    d.pictures.Clear();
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
