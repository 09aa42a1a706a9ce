#pragma once
// The receiving side of shared screens: one VideoReceiver per remote presenter reassembles
// pieces into whole coded frames, queues them and decodes them on its own thread; the
// VideoReceivers map routes each piece to its presenter's receiver.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "video_process/ByteBudget.h"
#include "video_process/CodedBuffer.h"
#include "video_process/VideoDecoder.h"

namespace video {

// Everything a frame of the remote side may cost: no screen shared here comes near.
inline constexpr size_t kMaxPartialFrameBytes = 16u << 20;
inline constexpr size_t kMaxQueuedFrames = 64;
// Coded bytes one presenter's receiver may hold (queued frames and the partial frame), and all
// receivers together: two presenters at their cap. A stream of real screens stays far below
// (a few frames of at most a few hundred kB wait at a time).
inline constexpr size_t kMaxPresenterBytes = 64u << 20;
inline constexpr size_t kMaxReceiveBytes = 128u << 20;
// Decoded pictures one presenter's receiver may hold (the decoder's, reserved for its working
// set of ten, and the converted one), and all receivers together. A presentation at 4096 x 2304
// takes about 174 MiB, one at 1280 x 720 about 18 MiB, a thumbnail under 2 MiB. A presenter
// gets room for the first with two pictures to spare for a change of size (a squarer picture
// of that area, up to about 3300 pixels a side, fits too), so that no single presenter can take
// the room two such presentations, or sixteen at the room's default size, share.
inline constexpr size_t kMaxPresenterPictureBytes = 208u << 20;
inline constexpr size_t kMaxPictureBytes = 384u << 20;
// Receivers at once; a room with more presenters than this is not served beyond them.
inline constexpr size_t kMaxReceivers = 32;
inline constexpr uint64_t kReceiverSweepMs = 21000;
inline constexpr int kThumbnailDecodeFps = 8;

// What the receivers need from the voice client, the room and the application. Called from
// the dispatching thread and from the decode threads.
class VideoReceiverHost {
public:
    virtual ~VideoReceiverHost() = default;
    // The voice user table: the name of a session id; false when it is not in the table.
    virtual bool UserName(int32_t sessionId, std::string* name) = 0;
    // VX_WORLD_VOIPCAST_FPS as the room gives it.
    virtual int32_t RoomFps() = 0;
    // The renderer's kind (kBackendBgra, kBackendRgba, ...); 0 while there is no application,
    // when pictures are not stored.
    virtual int BackendKind() = 0;
    // StoreDecodedFrame.
    virtual void StoreFrame(int32_t sessionId, int32_t width, int32_t height,
                            const uint8_t* pixels) = 0;
};

struct ReceiverOptions {
    int processors = 0;         // 0: this machine's count
    bool decodeThread = true;   // false: the caller runs DecodeStep itself
    int idleStepsPerFps = 31;   // idle steps, per frame of fps, before a receiver turns inactive
    ByteBudget* budget = nullptr;  // shared by the receivers; null: the receiver's own
    ByteBudget* pictures = nullptr;  // the same for decoded pictures
};

// One whole coded frame waiting for its decoder.
struct VideoPacket {
    uint64_t timestamp = 0;
    int32_t sessionId = 0;
    uint32_t flags = 0;  // code word of the last piece, without VIDEO_FLAG_PRESENTATION
    CodedBuffer data;
};

class VideoReceiver {
public:
    // Push results besides 0.
    static constexpr int kPartialLost = -11;  // a middle piece could not be kept
    static constexpr int kFrameLost = -12;    // a final piece could not be joined

    VideoReceiver(VideoReceiverHost& host, int presentationBit, std::string name,
                  int32_t sessionId, const ReceiverOptions& options = {});
    ~VideoReceiver();
    VideoReceiver(const VideoReceiver&) = delete;
    VideoReceiver& operator=(const VideoReceiver&) = delete;

    // Decoder open and decode thread (when asked for) running.
    bool Ok() const { return m_ok; }

    // One piece (dispatching thread). 0, kPartialLost or kFrameLost.
    int PushPacket(uint64_t timestamp, uint32_t flags, size_t length, const uint8_t* data);
    // Deletes every queued frame; the partial frame too unless flags carry
    // VIDEO_FLAG_KEYFRAME or the 'B' low byte.
    void ClearQueue(uint32_t flags);
    // One decode step (decode thread): positive when a frame was submitted or a picture
    // stored, 0 when neither, -4 on a decoder error.
    int DecodeStep(bool drain);

    void SetPresentation(int bit) { m_presentation = bit ? 1 : 0; }
    int Presentation() const { return m_presentation; }
    bool Active() const { return m_active; }
    // Asks the decode thread to end without waiting for it.
    void RequestStop();
    // The decode thread has ended (joining is immediate).
    bool Finished() const { return m_finished; }
    const std::string& Name() const { return m_name; }
    int32_t SessionId() const { return m_sessionId; }

    // What waits: the flags and sizes of the queued frames, and the partial frame's size.
    std::vector<std::pair<uint32_t, size_t>> QueuedFrames() const;
    size_t PartialBytes() const { return m_partial.size(); }
    // Bytes held for frames, as allocated, counted against the limits: the partial frame, the
    // queued frames, the input being decoded and the decoder's copy of it until the decoder
    // lets go.
    size_t HeldBytes() const { return m_coded.Used(); }
    // The same bytes as the buffers themselves have them, to hold HeldBytes against. Between
    // decode steps only (the caller runs them itself).
    size_t KeptBytes() const;
    // Bytes of decoded pictures held, counted against the picture limits.
    size_t PictureBytes() const { return m_pictures.Used(); }

private:
    void DecodeLoop();
    // Converts and stores a picture; false when there was no room for the converted picture,
    // after which the decoder holds nothing and a key frame is awaited.
    bool Present(const DecodedPicture& picture);
    // Queues the partial frame as a whole one.
    void FinishPartial();
    void Queue(std::unique_ptr<VideoPacket> packet);
    // Makes room in the partial frame for `total` bytes, within both byte limits.
    bool ReservePartial(size_t total);
    void FreePartial();
    // A frame could not be kept: its rest is dropped and so is everything up to a key frame,
    // since the frames after it refer to it.
    void LoseFrame(uint64_t timestamp, bool middle);
    // A frame was lost after those already taken from the queue (the decoder refused it, or
    // memory was refused): the frames queued behind it refer to it and go too, up to a key
    // frame; with none queued, nothing but a key frame is queued from now on. m_mutex held.
    void DropToKeyFrameLocked();
    void ReleaseQueueLocked();
    // Submits the input, its copy in the decoder counted first (kNoMemory without room).
    int DecodeInput(bool drain, bool* earlierLost);
    // The input is done with: its block and its count are given back, and what was counted
    // for copies the decoder has let go of.
    void FreeInput();
    // Gives back what was counted for the decoder's copies it has let go of since.
    void ReleaseDecoderCopies();

    VideoReceiverHost& m_host;
    // Before the decoder, which counts its pictures here until it is gone.
    ByteBudget m_pictures;
    VideoDecoder m_decoder;
    int m_processors;
    int m_idleStepsPerFps;
    int32_t m_pictureWidth = 0;
    int32_t m_pictureHeight = 0;
    std::atomic<int> m_fps{15};
    std::vector<uint8_t> m_picture;  // counted in m_pictures
    // Decode thread alone: the frames of one step, and what is counted for them and for the
    // decoder's copies.
    CodedBuffer m_input;
    size_t m_inputCharged = 0;
    size_t m_decoderCharged = 0;
    std::deque<std::unique_ptr<VideoPacket>> m_queue;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // A frame was lost, here or in the decoder: the next one queued is a key frame.
    bool m_waitForKeyFrame = false;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_active{true};
    std::atomic<bool> m_finished{false};
    bool m_ok = false;
    // Coded bytes, within the presenter's limit and the shared one (when given).
    ByteBudget m_coded;
    // Written by the dispatching thread alone.
    CodedBuffer m_partial;
    size_t m_partialCharged = 0;  // m_partial's capacity, counted in m_coded
    uint64_t m_partialTimestamp = 0;
    uint32_t m_partialFlags = 0;
    bool m_discarding = false;  // the rest of an oversized frame is dropped
    uint64_t m_discardTimestamp = 0;
    std::string m_name;
    int32_t m_sessionId;
    std::atomic<int> m_presentation{0};
};

// One receiver per presenter, entered from the voice control dispatch only.
class VideoReceivers {
public:
    explicit VideoReceivers(VideoReceiverHost& host, const ReceiverOptions& options = {});
    virtual ~VideoReceivers();
    VideoReceivers(const VideoReceivers&) = delete;
    VideoReceivers& operator=(const VideoReceivers&) = delete;

    // One piece: 0 taken, -404 sender not in the voice user table, -2 no receiver could be
    // made (logged), or PushPacket's result. Never throws.
    int OnMessage(uint64_t timestamp, int32_t from, uint32_t code, size_t length,
                  const uint8_t* data);
    // Deletes every receiver, joining each decode thread.
    void DropAll();

    VideoReceiver* Find(int32_t sessionId);
    size_t Count() const { return m_receivers.size(); }
    // Receivers swept but whose threads have not ended yet.
    size_t Retiring() const { return m_retiring.size(); }
    // Coded bytes all receivers hold.
    size_t HeldBytes() const { return m_budget.Used(); }
    // Bytes of decoded pictures all receivers hold.
    size_t PictureBytes() const { return m_pictureBudget.Used(); }

protected:
    // A new receiver; it may throw or come back not Ok.
    virtual std::unique_ptr<VideoReceiver> MakeReceiver(int presentationBit, std::string name,
                                                        int32_t sessionId);

private:
    int Route(uint64_t timestamp, int32_t from, uint32_t code, size_t length,
              const uint8_t* data);
    void Reap();

    VideoReceiverHost& m_host;
    ByteBudget m_budget{kMaxReceiveBytes};  // outlives every receiver
    ByteBudget m_pictureBudget{kMaxPictureBytes};
    ReceiverOptions m_options;
    std::unordered_map<int32_t, std::unique_ptr<VideoReceiver>> m_receivers;
    // Swept receivers whose threads were told to stop; destroyed once they have ended, so the
    // dispatching thread never waits on a decode.
    std::vector<std::unique_ptr<VideoReceiver>> m_retiring;
    uint64_t m_nextSweepMs = 0;
};

}  // namespace video
