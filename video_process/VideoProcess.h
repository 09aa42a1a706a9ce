#pragma once
// The process's one video sender and one set of receivers, wired to the world client, the
// world session, the voice client, the voice transport and the decoded-frame store.
//
// Receiving: InstallVideoReceivers hands every video piece the voice client accepts to the
// receivers; they run on the thread that dispatches voice control messages. DropAllReceivers
// runs after that thread has stopped.
#include <string>

#include "video_process/VideoReceiver.h"
#include "video_process/VideoSender.h"

namespace video {

// The voice user table, the room's frame rate, the renderer kind and StoreDecodedFrame.
class ProcessReceiverHost : public VideoReceiverHost {
public:
    bool UserName(int32_t sessionId, std::string* name) override;
    int32_t RoomFps() override;
    int BackendKind() override;
    void StoreFrame(int32_t sessionId, int32_t width, int32_t height,
                    const uint8_t* pixels) override;
};

// The room's sharing attributes, the voice transport's ids, the voice client's end-of-talk
// timer, the renderer kind, the own universe session and StoreDecodedFrame.
class ProcessSenderHost : public SenderHost {
public:
    int32_t RoomDimension() override;
    int32_t RoomFps() override;
    int32_t VoiceSessionId() override;
    int32_t VoiceChannel() override;
    void MarkVoiceSend(uint64_t nowMs) override;
    int BackendKind() override;
    int32_t OwnSessionId() override;
    void StoreFrame(int32_t sessionId, int32_t width, int32_t height,
                    const uint8_t* pixels) override;
};

// The process's sender over the window lists, the capture engine and the world client.
VideoSender& ProcessSender();
// The process's receivers.
VideoReceivers& ProcessReceivers();
// The voice client's handler for video pieces.
int OnVideoPiece(uint64_t timestamp, int32_t from, int32_t code, uint32_t length,
                 const uint8_t* data);
// Installs OnVideoPiece in the voice client (null handler: uninstalls).
void InstallVideoReceivers(bool on = true);
// Deletes every receiver, stopping their decode threads.
void DropAllReceivers();

}  // namespace video
