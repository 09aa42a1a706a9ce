/*
 * Writes and reads the 28-byte piece header, and turns coded frames into pieces on the relay link.
 * EncodeAndSend runs the encoder and, for each coded frame, stamps the current epoch time, reports
 * key frames and, when the relay is ready and the addressing allows, passes the frame to
 * VideoPieceWriter::SendFrame. SendFrame cuts the frame into the writer's four reused buffers and
 * sends them a group at a time.
 */
#include "video_process/VideoPacket.h"

#include <cstring>
#include <new>

#include "platform/ByteOrder.h"
#include "platform/EpochClock.h"
#include "video_process/Av1Encoder.h"

namespace video {

void WriteVideoPacketHeader(uint8_t* out, const VideoPacketHeader& h) {
    // Zeroing first leaves byte 3 and bytes 18-19 as the reserved zeros, because the fields fill
    // only bytes 0-2, 4-17 and 20-27.
    std::memset(out, 0, kVideoHeaderSize);
    platform::StoreLe16(out, h.totalLength);
    out[2] = h.type;
    platform::StoreLe32(out + 4, h.code);
    platform::StoreLe32(out + 8, static_cast<uint32_t>(h.from));
    platform::StoreLe32(out + 12, static_cast<uint32_t>(h.to));
    platform::StoreLe16(out + 16, h.payloadLength);
    platform::StoreLe(out + 20, h.timestamp, 8);
}

bool ReadVideoPacketHeader(const uint8_t* p, size_t length, VideoPacketHeader* out) {
    if (!p || length < kVideoHeaderSize) return false;
    out->totalLength = platform::LoadLe16(p);
    out->type = p[2];
    out->code = platform::LoadLe32(p + 4);
    out->from = static_cast<int32_t>(platform::LoadLe32(p + 8));
    out->to = static_cast<int32_t>(platform::LoadLe32(p + 12));
    out->payloadLength = platform::LoadLe16(p + 16);
    out->timestamp = platform::LoadLe(p + 20, 8);
    return true;
}

int64_t VideoPieceWriter::SendFrame(VideoSendLink& link, const uint8_t* frame, size_t size,
                                    bool keyFrame, bool presentation, int32_t from, int32_t to,
                                    uint64_t timestamp) {
    // If one allocation fails, every buffer is reset so that the next call starts the allocation
    // over from slot 0.
    if (!m_buffers[0]) {
        for (auto& buffer : m_buffers) {
            buffer.reset(new (std::nothrow) uint8_t[kVideoSendBufferSize]);
            if (!buffer) {
                for (auto& b : m_buffers) b.reset();
                return -1;
            }
        }
    }
    // For example, 130000 bytes give 3 pieces of 64000, 64000 and 2000 bytes. 128000 bytes also
    // give 3, the last one empty, and 0 bytes give one empty single piece.
    const size_t pieces = size / VIDEO_PIECE_MAX + 1;
    uint32_t code = pieces == 1 ? VIDEO_CODE_SINGLE : VIDEO_CODE_MULTI;
    if (keyFrame) code |= VIDEO_FLAG_KEYFRAME;
    if (presentation) code |= VIDEO_FLAG_PRESENTATION;

    std::array<const uint8_t*, kVideoSendBuffers> parts{};
    std::array<int32_t, kVideoSendBuffers> lengths{};
    size_t offset = 0;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t piece = (i + 1 < pieces) ? VIDEO_PIECE_MAX : size - offset;
        // Slots cycle 0 to 3, and each group of four goes out before the next group overwrites its
        // buffers.
        const size_t slot = i % kVideoSendBuffers;
        uint8_t* buffer = m_buffers[slot].get();
        VideoPacketHeader header;
        header.totalLength = static_cast<uint16_t>(piece + kVideoHeaderSize);
        header.code = code;
        header.from = from;
        header.to = to;
        header.payloadLength = static_cast<uint16_t>(piece + 8);
        header.timestamp = timestamp;
        WriteVideoPacketHeader(buffer, header);
        if (piece) std::memcpy(buffer + kVideoHeaderSize, frame + offset, piece);
        offset += piece;
        parts[slot] = buffer;
        lengths[slot] = static_cast<int32_t>(piece + kVideoHeaderSize);
        // Five pieces make two calls: slots 0-3, then slot 0 alone with the other slots null and 0
        // after the reset.
        if (slot == kVideoSendBuffers - 1 || i + 1 == pieces) {
            // A refused call ends the frame here, so its later pieces are never written.
            if (link.SendVoipData(parts, lengths) != 0) return 0;
            parts = {};
            lengths = {};
        }
    }
    return static_cast<int64_t>(size);
}

int64_t EncodeAndSend(VideoSendLink& link, VideoPieceWriter& writer, Av1Encoder& encoder,
                      int64_t pts, bool forceKeyFrame, bool presentation, int32_t from, int32_t to,
                      const std::function<void(uint64_t timestamp)>& onKeyFrame) {
    int64_t sent = 0;
    const int result = encoder.Encode(
        pts, forceKeyFrame, [&](const uint8_t* data, size_t size, bool keyFrame) {
            // Every piece of the frame carries this one timestamp, which lets receivers join its
            // pieces.
            const uint64_t timestamp = voice::NowMs();
            if (keyFrame && onKeyFrame) onKeyFrame(timestamp);
            // The key-frame callback has already run, so a dropped key frame is still reported.
            if (!link.VoipcastReady() || from == 0 || to > 0) return;
            const int64_t cut =
                writer.SendFrame(link, data, size, keyFrame, presentation, from, to, timestamp);
            // A result of 0 (refused) or -1 (no buffers) adds nothing.
            if (cut > 0) sent += cut;
        });
    return result < 0 ? -1 : sent;
}

}  // namespace video
