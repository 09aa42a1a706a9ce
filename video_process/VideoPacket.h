#pragma once
// The wire form of a shared screen: each coded AV1 frame is cut into pieces of at most 64000
// bytes, each behind a 28-byte header (a voice control header of type 32 and an 8-byte
// timestamp), and handed to the world client four pieces to a call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace video {

inline constexpr uint8_t VOICE_CONTROL_TYPE_VIDEO = 32;
inline constexpr uint32_t VIDEO_CODE_SINGLE = 0x41;  // 'A': the whole frame in one piece
inline constexpr uint32_t VIDEO_CODE_MULTI = 0x42;   // 'B': every piece of a cut frame
inline constexpr uint32_t VIDEO_FLAG_KEYFRAME = 0x1000;
inline constexpr uint32_t VIDEO_FLAG_PRESENTATION = 0x10000000;
inline constexpr size_t VIDEO_PIECE_MAX = 64000;
inline constexpr size_t kVideoHeaderSize = 28;
inline constexpr size_t kVideoSendBufferSize = 65000;
inline constexpr int kVideoSendBuffers = 4;

struct VideoPacketHeader {
    uint16_t totalLength = 0;    // piece + 28
    uint8_t type = VOICE_CONTROL_TYPE_VIDEO;
    uint32_t code = 0;
    int32_t from = 0;
    int32_t to = 0;
    uint16_t payloadLength = 0;  // piece + 8: the timestamp counts as payload
    uint64_t timestamp = 0;      // epoch ms the frame left the encoder
};

// Writes the 28 bytes (reserved bytes 0, little-endian).
void WriteVideoPacketHeader(uint8_t* out, const VideoPacketHeader& header);
// Reads a header; false when fewer than 28 bytes are given.
bool ReadVideoPacketHeader(const uint8_t* data, size_t length, VideoPacketHeader* out);

// The world client as the sending side needs it.
class VideoSendLink {
public:
    virtual ~VideoSendLink() = default;
    // wc_voipcast_ready.
    virtual bool VoipcastReady() = 0;
    // wc_voip_data_send with four (bytes, length) pairs; null and 0 for an unused slot. 0 when
    // the connection took them; anything else is a refusal, which closed the connection.
    virtual int32_t SendVoipData(const std::array<const uint8_t*, kVideoSendBuffers>& parts,
                                 const std::array<int32_t, kVideoSendBuffers>& lengths) = 0;
    // Buffers queued for sending on the voice relay connection (wc_send_queue_stats for
    // connection 3); 0 when it cannot be read.
    virtual int32_t RelayBacklog() = 0;
};

// The four piece buffers, allocated on the first send and kept.
class VideoPieceWriter {
public:
    VideoPieceWriter() = default;
    VideoPieceWriter(const VideoPieceWriter&) = delete;
    VideoPieceWriter& operator=(const VideoPieceWriter&) = delete;

    // Cuts one coded frame into size / 64000 + 1 pieces and sends them four to a call. The
    // number of frame bytes that went out; 0 when the link refused a call (the frame's other
    // pieces are not offered: their connection has closed), -1 when the buffers cannot be
    // allocated.
    int64_t SendFrame(VideoSendLink& link, const uint8_t* frame, size_t size, bool keyFrame,
                      bool presentation, int32_t from, int32_t to, uint64_t timestamp);

private:
    std::unique_ptr<uint8_t[]> m_buffers[kVideoSendBuffers];
};

}  // namespace video

namespace video {

class Av1Encoder;

// Encodes the encoder's source image (pts, duration 1) and sends every coded frame as pieces.
// A key frame calls `onKeyFrame` with its timestamp whether or not it is sent. Frames are sent
// only while the relay is ready, `from` is not 0 and `to` is 0 or less; otherwise dropped.
// The number of frame bytes that went out (frames the link refused do not count), or -1 when
// the encoder refused the image.
int64_t EncodeAndSend(VideoSendLink& link, VideoPieceWriter& writer, Av1Encoder& encoder,
                      int64_t pts, bool forceKeyFrame, bool presentation, int32_t from, int32_t to,
                      const std::function<void(uint64_t timestamp)>& onKeyFrame);

}  // namespace video
