#include "video_process/VideoReceiver.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "platform/DebugOutput.h"
#include "video_process/ColourConvert.h"
#include "video_process/VideoPacket.h"
#include "platform/EpochClock.h"

namespace video {

namespace {

int ClampFps(int32_t fps) { return std::clamp<int32_t>(fps, 4, 30); }

bool IsKey(uint32_t flags) { return (flags & VIDEO_FLAG_KEYFRAME) != 0; }

}  // namespace

VideoReceiver::VideoReceiver(VideoReceiverHost& host, int presentationBit, std::string name,
                             int32_t sessionId, const ReceiverOptions& options)
    : m_host(host),
      m_pictures(kMaxPresenterPictureBytes, options.pictures),
      m_decoder(options.processors, &m_pictures),
      m_processors(options.processors > 0 ? options.processors
                                          : static_cast<int>(std::thread::hardware_concurrency())),
      m_idleStepsPerFps(options.idleStepsPerFps),
      m_coded(kMaxPresenterBytes, options.budget),
      m_name(std::move(name)),
      m_sessionId(sessionId),
      m_presentation(presentationBit ? 1 : 0) {
    if (!m_decoder) return;
    // Active from the start: the dispatching thread holds the world client's lock here and
    // must not wait for the thread to report in.
    m_active = true;
    if (options.decodeThread) {
        try {
            m_thread = std::thread([this] { DecodeLoop(); });
        } catch (...) {
            return;
        }
    } else {
        m_finished = true;
    }
    m_ok = true;
}

VideoReceiver::~VideoReceiver() {
    RequestStop();
    if (m_thread.joinable()) m_thread.join();
    ClearQueue(0);
    m_decoder.Close();
    FreeInput();  // and what was counted for the decoder's copies
    m_pictures.Give(m_picture.size());
}

void VideoReceiver::RequestStop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
}

void VideoReceiver::ReleaseQueueLocked() {
    for (const auto& packet : m_queue) m_coded.Give(packet->data.capacity());
    m_queue.clear();
}

void VideoReceiver::DropToKeyFrameLocked() {
    while (!m_queue.empty() && !IsKey(m_queue.front()->flags)) {
        m_coded.Give(m_queue.front()->data.capacity());
        m_queue.pop_front();
    }
    if (m_queue.empty()) m_waitForKeyFrame = true;
}

void VideoReceiver::FreePartial() {
    m_partial.Free();
    m_coded.Give(m_partialCharged);
    m_partialCharged = 0;
}

void VideoReceiver::FreeInput() {
    ReleaseDecoderCopies();
    m_input.Free();
    m_coded.Give(m_inputCharged);
    m_inputCharged = 0;
}

int VideoReceiver::DecodeInput(bool drain, bool* earlierLost) {
    // The decoder takes a copy of the input, which exists beside it until the input is freed:
    // counted before it is made.
    const size_t copy = BlockCapacity(m_input.size());
    if (!m_coded.Take(copy)) return VideoDecoder::kNoMemory;
    m_decoderCharged += copy;
    const int rc = m_decoder.Decode(m_input.data(), m_input.size(), drain, earlierLost);
    ReleaseDecoderCopies();  // a copy the decoder did not keep
    return rc;
}

void VideoReceiver::ReleaseDecoderCopies() {
    const size_t copies = m_decoder.InputBytesHeld();
    if (copies >= m_decoderCharged) return;
    m_coded.Give(m_decoderCharged - copies);
    m_decoderCharged = copies;
}

size_t VideoReceiver::KeptBytes() const {
    std::lock_guard lock(m_mutex);
    size_t bytes = m_partial.capacity() + m_input.capacity() + m_decoder.InputBytesHeld();
    for (const auto& packet : m_queue) bytes += packet->data.capacity();
    return bytes;
}

void VideoReceiver::ClearQueue(uint32_t flags) {
    std::lock_guard lock(m_mutex);
    ReleaseQueueLocked();
    if (!IsKey(flags) && (flags & 0xFF) != VIDEO_CODE_MULTI) FreePartial();
}

std::vector<std::pair<uint32_t, size_t>> VideoReceiver::QueuedFrames() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<uint32_t, size_t>> out;
    for (const auto& packet : m_queue) out.emplace_back(packet->flags, packet->data.size());
    return out;
}

void VideoReceiver::Queue(std::unique_ptr<VideoPacket> packet) {
    {
        std::lock_guard lock(m_mutex);
        if (IsKey(packet->flags)) m_waitForKeyFrame = false;
        bool queued = false;
        if (!m_waitForKeyFrame && !packet->data.empty()) {
            if (m_queue.size() >= kMaxQueuedFrames) {
                // The decoder fell far behind. Later frames refer to the dropped ones, so
                // nothing more is queued until a key frame makes the stream whole again.
                ReleaseQueueLocked();
                m_waitForKeyFrame = true;
            } else {
                try {
                    m_queue.push_back(std::move(packet));
                    queued = true;
                } catch (const std::bad_alloc&) {
                    m_waitForKeyFrame = true;
                }
            }
        }
        if (!queued) m_coded.Give(packet->data.capacity());
    }
    m_wake.notify_all();
}

bool VideoReceiver::ReservePartial(size_t total) {
    const size_t have = m_partial.capacity();
    if (total <= have) return true;
    if (total > kMaxPartialFrameBytes) return false;
    // Doubling keeps a frame of many pieces from being copied piece by piece; a frame of one
    // piece gets just its size.
    size_t want = m_partial.empty() ? total : std::min(std::max(total, have * 2), kMaxPartialFrameBytes);
    if (!m_coded.Take(BlockCapacity(want) - have)) {
        if (want == total || !m_coded.Take(BlockCapacity(total) - have)) return false;
        want = total;
    }
    if (!m_partial.Reserve(want)) {
        m_coded.Give(BlockCapacity(want) - have);
        return false;
    }
    m_partialCharged = m_partial.capacity();
    return true;
}

void VideoReceiver::LoseFrame(uint64_t timestamp, bool middle) {
    FreePartial();
    if (middle) {
        m_discarding = true;
        m_discardTimestamp = timestamp;
    }
    std::lock_guard lock(m_mutex);
    m_waitForKeyFrame = true;
}

void VideoReceiver::FinishPartial() {
    auto packet = std::unique_ptr<VideoPacket>(new (std::nothrow) VideoPacket);
    if (!packet) {
        LoseFrame(m_partialTimestamp, false);
        return;
    }
    packet->timestamp = m_partialTimestamp;
    packet->sessionId = m_sessionId;
    packet->flags = m_partialFlags;
    packet->data.Swap(m_partial);  // its bytes stay counted, now as the queue's
    m_partialCharged = 0;
    Queue(std::move(packet));
}

int VideoReceiver::PushPacket(uint64_t timestamp, uint32_t flags, size_t length,
                              const uint8_t* data) {
    if (!data) length = 0;
    // Every piece of one frame carries the same timestamp, and a piece shorter than 64000
    // bytes ends its frame. A frame of whole 64000-byte pieces ends with an empty piece, which
    // the voice dispatch does not pass on: when the next frame's first piece comes, the partial
    // frame is whole and goes into the queue as it is, ahead of the new one.
    if (!m_partial.empty() && timestamp != m_partialTimestamp) FinishPartial();
    if (m_discarding && timestamp != m_discardTimestamp) m_discarding = false;
    if (IsKey(flags)) ClearQueue(flags);

    const bool middle = (flags & 0xFF) == VIDEO_CODE_MULTI && length >= VIDEO_PIECE_MAX;
    if (m_discarding) {
        if (!middle) m_discarding = false;
        return middle ? kPartialLost : kFrameLost;
    }
    if (length > kMaxPartialFrameBytes - m_partial.size() ||
        !ReservePartial(m_partial.size() + length)) {
        LoseFrame(timestamp, middle);
        return middle ? kPartialLost : kFrameLost;
    }
    m_partial.Append(data, length);  // room was made
    m_partialTimestamp = timestamp;
    m_partialFlags = flags;
    if (!middle) FinishPartial();
    return 0;
}

bool VideoReceiver::Present(const DecodedPicture& picture) {
    const int kind = m_host.BackendKind();
    if (kind == 0) return true;
    if (picture.width > kMaxDecodeSide || picture.height > kMaxDecodeSide) return true;
    if (m_picture.empty() || picture.width != m_pictureWidth ||
        picture.height != m_pictureHeight) {
        const size_t bytes = (static_cast<size_t>(picture.height) + 16) *
                             static_cast<size_t>(picture.width) * 4;
        m_pictures.Give(m_picture.size());
        std::vector<uint8_t>().swap(m_picture);
        m_pictureWidth = m_pictureHeight = 0;
        bool made = m_pictures.Take(bytes);
        try {
            if (made) m_picture.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            m_pictures.Give(bytes);
            made = false;
        }
        if (!made) {
            // A stream that cannot be shown keeps nothing: the decoder's pictures go, and the
            // next key frame tries again.
            m_decoder.Flush();
            std::lock_guard lock(m_mutex);
            DropToKeyFrameLocked();
            return false;
        }
        m_pictureWidth = picture.width;
        m_pictureHeight = picture.height;
    }
    if (!I420ToRenderer(picture.y, static_cast<int>(picture.yStride), picture.u, picture.v,
                        static_cast<int>(picture.uvStride), picture.width, picture.height, kind,
                        m_picture.data()))
        return true;
    m_host.StoreFrame(m_sessionId, picture.width, picture.height, m_picture.data());
    return true;
}

int VideoReceiver::DecodeStep(bool drain) {
    bool merge = drain || m_processors <= 4;
    uint64_t timestamp = 0;
    uint32_t flags = 0;
    int taken = 0;
    size_t lastStart = 0;  // where the last frame taken begins in the input
    {
        std::lock_guard lock(m_mutex);
        while (!m_queue.empty()) {
            VideoPacket& next = *m_queue.front();
            lastStart = m_input.size();
            if (m_input.empty()) {
                // The frame's own block becomes the input, and its count goes with it.
                m_input.Swap(next.data);
                m_inputCharged = m_input.capacity();
            } else {
                // A second frame joins the first in a block of both; its own block goes. Without
                // room for both, it waits for the next step instead.
                const size_t both = m_input.size() + next.data.size();
                const size_t have = m_input.capacity();
                const size_t grow = both > have ? BlockCapacity(both) - have : 0;
                if (!m_coded.Take(grow)) break;
                if (!m_input.Reserve(both)) {
                    m_coded.Give(grow);
                    break;
                }
                m_input.Append(next.data.data(), next.data.size());
                m_inputCharged += grow;
                m_coded.Give(next.data.capacity());
            }
            timestamp = next.timestamp;
            flags = next.flags;
            m_queue.pop_front();
            ++taken;
            if (m_queue.empty() || IsKey(flags)) {
                drain = false;
                break;
            }
            if (m_processors > 4 || taken == 2) break;
        }
    }
    const bool merged = taken > 1;
    bool submitted = false;
    if (!m_input.empty()) {
        bool earlierLost = false;
        int rc = DecodeInput(merge || drain || IsKey(flags), &earlierLost);
        if (rc < 0 && earlierLost && IsKey(flags)) {
            // The decoder refused a frame it held from an earlier input. The key frame needs
            // nothing of it: it goes in again, alone, and the stream goes on from it.
            platform::DebugPrintf("video from %d: a held frame was refused (%d); key frame "
                                  "submitted again\n", m_sessionId, rc);
            m_input.DropFront(lastStart);
            rc = DecodeInput(true, nullptr);
        }
        if (rc == VideoDecoder::kBusy) {
            // The decoder wants its pictures taken first; the same input goes in again first,
            // still counted.
            auto packet = std::unique_ptr<VideoPacket>(new (std::nothrow) VideoPacket);
            std::lock_guard lock(m_mutex);
            bool queued = false;
            if (packet) {
                packet->timestamp = timestamp;
                packet->sessionId = m_sessionId;
                packet->flags = flags;
                packet->data.Swap(m_input);
                try {
                    m_queue.push_front(std::move(packet));
                    queued = true;
                } catch (const std::bad_alloc&) {
                }
            }
            if (queued) m_inputCharged = 0;  // the queue's now
            else DropToKeyFrameLocked();
        }
        FreeInput();
        if (rc < 0) {
            std::lock_guard lock(m_mutex);
            DropToKeyFrameLocked();
            return -4;
        }
        submitted = rc != VideoDecoder::kBusy;
    }
    int stored = 0;
    // A cap on pictures per step: a decoder that keeps answering with its kept picture must
    // not hold the thread.
    for (int i = 0; i < 8; ++i) {
        DecodedPicture picture;
        const int got = m_decoder.GetFrame(&picture);
        if (got < 0) {
            // The decoder refused a frame it still held from a merged input.
            std::lock_guard lock(m_mutex);
            DropToKeyFrameLocked();
        }
        if (got != 0) break;
        if (picture.bitDepth == 8 && picture.width > 0 && picture.height > 0) {
            if (!Present(picture)) break;  // the decoder was flushed
            ++stored;
        }
        // A large input the decoder has not read to its end would stay with it until the next
        // frame comes: the rest of its pictures are taken now, so that it goes.
        if (!drain && !merged && m_decoder.InputBytesHeld() < kMappedBlockBytes) break;
    }
    ReleaseDecoderCopies();
    return (submitted || stored > 0) ? 1 : 0;
}

void VideoReceiver::DecodeLoop() {
    voice::EpochClock clock;
    const auto periodFor = [this](int fps) {
        return m_presentation ? 1000 / fps : 1000 / kThumbnailDecodeFps;
    };
    int fps = ClampFps(m_host.RoomFps());
    m_fps = fps;
    int period = periodFor(fps);
    bool slept = true;
    int idle = 0;
    uint64_t nextRefresh = 0;
    while (!m_stop) {
        const uint64_t start = clock.NowMs();
        const int result = DecodeStep(!slept);
        idle = result > 0 ? 0 : idle + 1;
        m_active = idle < fps * m_idleStepsPerFps;
        if (m_active && !m_stop && start > nextRefresh) {
            fps = ClampFps(m_host.RoomFps());
            m_fps = fps;
            period = periodFor(fps);
            nextRefresh = start + 5555;
        }
        const uint64_t now = clock.NowMs();
        const int64_t remaining =
            static_cast<int64_t>(start + static_cast<uint64_t>(period)) - static_cast<int64_t>(now);
        const int64_t wait = remaining > 0 ? std::min<int64_t>(remaining, period) : 5;
        std::unique_lock lock(m_mutex);
        // Frames waiting are decoded at once; otherwise rest until the period ends or one comes.
        if (!m_queue.empty()) {
            slept = false;
            continue;
        }
        m_wake.wait_for(lock, std::chrono::milliseconds(wait),
                        [this] { return m_stop.load() || !m_queue.empty(); });
        slept = true;
    }
    m_active = false;
    m_finished = true;
}

// ---- the map ----

VideoReceivers::VideoReceivers(VideoReceiverHost& host, const ReceiverOptions& options)
    : m_host(host), m_options(options) {
    if (!m_options.budget) m_options.budget = &m_budget;
    if (!m_options.pictures) m_options.pictures = &m_pictureBudget;
    m_receivers.reserve(8);
}

VideoReceivers::~VideoReceivers() { DropAll(); }

VideoReceiver* VideoReceivers::Find(int32_t sessionId) {
    auto it = m_receivers.find(sessionId);
    return it == m_receivers.end() ? nullptr : it->second.get();
}

void VideoReceivers::Reap() {
    std::erase_if(m_retiring, [](const std::unique_ptr<VideoReceiver>& r) { return r->Finished(); });
}

std::unique_ptr<VideoReceiver> VideoReceivers::MakeReceiver(int presentationBit, std::string name,
                                                            int32_t sessionId) {
    return std::make_unique<VideoReceiver>(m_host, presentationBit, std::move(name), sessionId,
                                           m_options);
}

int VideoReceivers::OnMessage(uint64_t timestamp, int32_t from, uint32_t code, size_t length,
                              const uint8_t* data) {
    // The voice dispatch is no place for an exception: whatever fails here refuses the piece.
    try {
        return Route(timestamp, from, code, length, data);
    } catch (const std::exception& e) {
        platform::DebugPrintf("video piece from %d refused: %s\n", from, e.what());
    } catch (...) {
        platform::DebugPrintf("video piece from %d refused\n", from);
    }
    return -2;
}

int VideoReceivers::Route(uint64_t timestamp, int32_t from, uint32_t code, size_t length,
                          const uint8_t* data) {
    Reap();
    const uint64_t now = voice::NowMs();
    if (now > m_nextSweepMs) {
        m_nextSweepMs = now + kReceiverSweepMs;
        for (auto it = m_receivers.begin(); it != m_receivers.end();) {
            if (it->second->Active()) {
                ++it;
                continue;
            }
            it->second->RequestStop();
            it->second->ClearQueue(0);  // its bytes are free at once
            m_retiring.push_back(std::move(it->second));
            it = m_receivers.erase(it);
        }
        Reap();
    }
    const int presentation = (code & VIDEO_FLAG_PRESENTATION) ? 1 : 0;
    VideoReceiver* receiver = Find(from);
    if (!receiver) {
        std::string name;
        if (!m_host.UserName(from, &name)) return -404;
        if (m_receivers.size() + m_retiring.size() >= kMaxReceivers) return -2;
        std::unique_ptr<VideoReceiver> created = MakeReceiver(presentation, std::move(name), from);
        if (!created || !created->Ok()) {
            platform::DebugPrintf("no video receiver for %d: decoder or thread not started\n", from);
            return -2;
        }
        receiver = created.get();
        m_receivers.emplace(from, std::move(created));
    } else {
        receiver->SetPresentation(presentation);
    }
    return receiver->PushPacket(timestamp, code & ~VIDEO_FLAG_PRESENTATION, length, data);
}

void VideoReceivers::DropAll() {
    for (auto& [id, receiver] : m_receivers) receiver->RequestStop();
    for (auto& receiver : m_retiring) receiver->RequestStop();
    m_receivers.clear();
    m_retiring.clear();
}

}  // namespace video
