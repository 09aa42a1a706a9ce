/*
 * Adapts the world session, voice client, voice transport and decoded-frame store to the host
 * interfaces used by the video sender and receivers. It also builds the process's one sender and
 * one receiver set lazily, as function-local statics. Video pieces reach the receivers through
 * OnVideoPiece once InstallVideoReceivers registers it with the voice client.
 */
#include "video_process/VideoProcess.h"

#include "state/FrameStore.h"
#include "video_process/ShareCapture.h"
#include "video_process/VideoWorld.h"
#include "voice/AudioEngine.h"
#include "voice/VoiceClient.h"
#include "voice/VoiceUsers.h"
#include "world/client/AttributeTable.h"
#include "world/client/WorldClient.h"
#include "world/session/WorldSession.h"

namespace video {

bool ProcessReceiverHost::UserName(int32_t sessionId, std::string* name) {
    // The whole voice user table is copied to look up one session. On a miss the name is left
    // untouched and the result is false.
    VoiceClient::UserMap users;
    VoiceClient::GetUsers(VoiceClient::GetVoiceClient(), &users);
    const auto it = users.find(sessionId);
    if (it == users.end()) return false;
    *name = it->second;
    return true;
}

int32_t ProcessReceiverHost::RoomFps() {
    return WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_FPS);
}

int ProcessReceiverHost::BackendKind() { return RendererKind(); }

void ProcessReceiverHost::StoreFrame(int32_t sessionId, int32_t width, int32_t height,
                                     const uint8_t* pixels) {
    StoreDecodedFrame(sessionId, width, height, pixels);
}

int32_t ProcessSenderHost::RoomDimension() {
    return WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_DIMENSION);
}
int32_t ProcessSenderHost::RoomFps() { return WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_FPS); }
int32_t ProcessSenderHost::VoiceSessionId() { return voice::g_transportSessionId; }
int32_t ProcessSenderHost::VoiceChannel() { return voice::g_transportChannel; }
void ProcessSenderHost::MarkVoiceSend(uint64_t) { VoiceClient::KeepTalkAlive(); }
int ProcessSenderHost::BackendKind() { return RendererKind(); }
int32_t ProcessSenderHost::OwnSessionId() { return wc_universe_session(); }
void ProcessSenderHost::StoreFrame(int32_t sessionId, int32_t width, int32_t height,
                                   const uint8_t* pixels) {
    StoreDecodedFrame(sessionId, width, height, pixels);
}

namespace {

ProcessReceiverHost& ReceiverHost() {
    // This is built on first use and destroyed after the receivers built from it, since they take
    // it after it exists.
    static ProcessReceiverHost host;
    return host;
}

}  // namespace

VideoSender& ProcessSender() {
    // The statics are built in declaration order, so the link, capture and host exist before the
    // sender takes them, and they outlive it.
    static WorldVideoLink link;
    static ShareCapture capture;
    static ProcessSenderHost host;
    static VideoSender sender(link, capture, host);
    return sender;
}

VideoReceivers& ProcessReceivers() {
    static VideoReceivers receivers(ReceiverHost());
    return receivers;
}

int OnVideoPiece(uint64_t timestamp, int32_t from, int32_t code, uint32_t length,
                 const uint8_t* data) {
    // The cast keeps every bit of the code, including the presentation flag that Route reads.
    return ProcessReceivers().OnMessage(timestamp, from, static_cast<uint32_t>(code), length, data);
}

void InstallVideoReceivers(bool on) { VoiceClient::SetVideoPieceHandler(on ? &OnVideoPiece : nullptr); }

// Stop is requested on every receiver, including retiring ones, before they are destroyed.
void DropAllReceivers() { ProcessReceivers().DropAll(); }

}  // namespace video
