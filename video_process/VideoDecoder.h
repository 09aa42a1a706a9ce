#pragma once
// One AV1 decoder (dav1d) behind a small owning class. It keeps the last good picture until the
// next submission, so a caller can show it again when a later picture is unusable.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace video {

class ByteBudget;

// The largest picture side a remote stream may declare: no sender fits a shared screen to more.
// Larger pictures are refused by the decoder before it allocates anything.
inline constexpr int kMaxDecodeSide = 4096;

// Decoder worker threads for a machine with `processors` logical processors.
int DecoderThreadCount(int processors);

// Planes of a decoded picture; valid until the next Decode, GetFrame or Close.
struct DecodedPicture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    ptrdiff_t yStride = 0;
    ptrdiff_t uvStride = 0;
    int width = 0;
    int height = 0;
    int bitDepth = 0;
};

class VideoDecoder {
public:
    static constexpr int kBusy = 11;     // the decoder wants its pictures taken first
    static constexpr int kNotOpen = -2;
    static constexpr int kNoMemory = -1;

    // Opens a decoder with threads for `processors` (0: this machine's count). Every picture
    // buffer it allocates is counted against `pictures` (when given) while it lives, and a
    // picture the budget has no room for is refused (a decoder error for its frame).
    explicit VideoDecoder(int processors = 0, ByteBudget* pictures = nullptr);
    ~VideoDecoder();
    VideoDecoder(VideoDecoder&&) noexcept;
    VideoDecoder& operator=(VideoDecoder&&) noexcept;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    explicit operator bool() const;

    // Submits one coded unit. 0 or more submitted, kBusy, kNotOpen, kNoMemory, or another
    // negative decoder error. With `drain`, pictures that hold the decoder up are fetched and
    // dropped (up to three tries) instead of answering kBusy at once. A frame the decoder still
    // held from an earlier input and refuses while they are fetched is answered with its error
    // and this input is not taken; *earlierLost (when given) tells that case apart from this
    // input's own refusal. The decoder holds nothing afterwards, so an input that needs no
    // earlier frame (a key frame) can be submitted again.
    int Decode(const uint8_t* data, size_t length, bool drain, bool* earlierLost = nullptr);
    // 0 and a picture, kBusy when none is ready (outputs zeroed), kNotOpen, or a negative error.
    int GetFrame(DecodedPicture* out);
    // Bytes of the decoder's copies of submitted inputs that it still holds (as allocated): an
    // input stays until the decoder has read all of it, which may take a later GetFrame.
    size_t InputBytesHeld() const;
    // Drops every picture and reference the decoder holds, and gives their memory back; the
    // next frame it can decode is a key frame.
    void Flush();
    // Flushes, drops every remaining picture and closes; later calls answer kNotOpen.
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace video
