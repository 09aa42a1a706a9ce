#pragma once
// The voice client: joins the voice of the room the user is in, keeps the own talk state in
// step with the voice relay and the other clients, and opens and closes the microphone. It
// speaks the voice control protocol (VoiceControl.h) over the world client's voice data
// messages, and keeps the voice user, icon and room tables (VoiceUsers.h).
//
// One per process, as free functions over process-wide state. The user interface passes the
// handle of GetVoiceClient back as the first argument of its operations; it is ignored.
//
// Threads: Dispatch runs on the thread that pumps the world client with its API lock held;
// the user interface's operations and Tick on the main thread; SendVoiceFrame on the capture
// thread. Locks, outermost first: the world client's API lock, the talk lock (the end of talk
// and the talk announcement go out under it, so they cannot pass each other), the send lock
// (the control send buffer); the tables' lock is innermost and never held while calling out.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "voice/VoiceControl.h"
#include "voice/VoicePorts.h"
#include "voice/VoiceUsers.h"

namespace VoiceClient {

using Handle = void*;
Handle GetVoiceClient();

// Voice states.
constexpr int32_t VOICE_OFF = -1;
constexpr int32_t VOICE_IDLE = 0;
constexpr int32_t VOICE_JOINING = 1;
constexpr int32_t VOICE_JOINED = 2;

// Talk modes.
constexpr int32_t TALK_NONE = 0;
constexpr int32_t TALK_PRIVATE = 1;
constexpr int32_t TALK_CONFERENCE = 2;
constexpr int32_t TALK_MODERATED = 4;
constexpr int32_t TALK_FLOOR = 8;
constexpr int32_t TALK_GRANTED = 16;

// Permissions from the relay.
constexpr int32_t PERM_PRIVATE = 0x01;
constexpr int32_t PERM_CONFERENCE = 0x02;
constexpr int32_t PERM_MODERATED = 0x04;
constexpr int32_t PERM_FLOOR = 0x08;
constexpr int32_t PERM_MODERATOR = 0x10;

// Flags of the own room.
constexpr int32_t ROOM_ALL_MODES = 0x01;
constexpr int32_t ROOM_PRIVATE = 0x02;
constexpr int32_t ROOM_CONFERENCE = 0x04;
constexpr int32_t ROOM_MODERATED_TALK = 0x08;
constexpr int32_t ROOM_MODERATED = 0x10;

// Without voice for this long, the end of talk is announced; relayed audio older than this no
// longer counts as receiving.
constexpr uint64_t kTalkTimeoutMs = 1500;
constexpr int32_t kDefaultJoinCode = 64;
// Engine parameters and level meters.
constexpr int32_t kCaptureGain = 256;
constexpr int32_t kPlaybackGain = 512;

// Results of the operations.
constexpr int kRefused = -1;
constexpr int kNotReady = -2;
constexpr int kNotSent = -4;
constexpr int kBadFrame = -105;

// ---- lifecycle (main thread) ----
void Init(Handle handle, void* window);
void Shutdown(Handle handle);
// Back to idle: tables cleared, talk stopped, the transport following the relay.
void Reset();
// Once per user-interface frame while logged in.
void Tick(Handle handle);

// ---- world client side ----
// wc_event_set for the voice data event; the world client's reason.
int32_t RegisterEventHandler();
// The voice data event handler: reads the data and dispatches it.
void OnVoipData();
// One received control message; 0, or -1 when the entry checks drop it.
int Dispatch(const uint8_t* bytes, size_t length);
// Builds and sends one message: 20 + payload length, -2 when not ready or the payload is too
// long, else the negated magnitude of the world client's reason.
int SendControl(uint8_t type, int32_t code, int32_t from, int32_t to, uint32_t payloadLength,
                const void* payload);

// ---- talk (main thread unless said) ----
int StartTalk(Handle handle);
void StopTalk();
bool IsTalking(Handle handle);
bool MayTalk(Handle handle);
// The engine's send callback (capture thread): 0 sent or dropped by design, -1 not joined with
// another user, -105 bad frame, -4 refused by the engine (counted in RefusedFrames, and the
// first of each run of refusals written to the debug output).
int SendVoiceFrame(uint64_t timestamp, int32_t kind, int32_t length, const uint8_t* bytes);
// The mode in force after asking for `requested`.
int32_t ChooseTalkMode(int32_t requested);
// The choice itself, from the requested mode, the permissions, the room flags and the mode in
// force before; pure.
int32_t ChooseTalkModeFor(int32_t requested, int32_t permissions, int32_t roomFlags, int32_t prior);
// The engine's gate for received voice datagrams, the same rule as relayed audio: taken when
// joined with at least two users and the sender is a session this user has not muted (whether
// the user list names it yet or not); a taken one counts as receiving (the time is the voice
// client's own clock, not `now`).
bool AcceptVoiceFrom(int32_t sender, uint64_t now);
// Starts, moves or stops the UDP transport so that it follows the relay.
void UpdateTransport();
// The screen-sharing capture thread keeps the talk going while a screen is shared.
void KeepTalkAlive();

// ---- devices, levels and modes (main thread) ----
bool SetFreehandMode(Handle handle, bool freehand);
int RefreshDevices(Handle handle);
bool SetOsSoundMix(Handle handle, bool on);
int GetCaptureDevices(Handle handle, std::vector<std::string>* names);
int GetPlaybackDevices(Handle handle, std::vector<std::string>* names);
bool SelectCaptureDevice(Handle handle, const char* name);
bool SelectPlaybackDevice(Handle handle, const char* name);
// RMS meter 0..1, the peak meter through *peak.
float GetCaptureLevel(Handle handle, float* peak);
float GetPlaybackLevel(Handle handle, float* peak);
// 1 - min(-20 log10(min(v, 32767) / 32767), 60) / 60 for v > 0; 0 otherwise.
float LevelMeter(int level);

// ---- video pieces ----
// Receives each accepted piece of a shared screen: the timestamp from the payload, the sender,
// the code and the piece behind the timestamp. Called on the dispatching thread.
using VideoPieceHandler = int (*)(uint64_t timestamp, int32_t from, int32_t code, uint32_t length,
                                  const uint8_t* data);
void SetVideoPieceHandler(VideoPieceHandler handler);

// ---- state for other threads and the user interface (any thread) ----
int32_t State();
int32_t TalkMode();
int32_t Permissions();
int32_t RoomFlags();
int32_t Channel();
int32_t OwnSession();
int32_t UserCount();
bool IsReceiving();
bool IsInitialized();
int32_t CallPartner();
int32_t PrivateTarget();
int32_t FloorOwner();
int32_t ModeratedSpeaker();
int32_t JoinCode();
uint64_t LastVoiceSend();
// Voice frames the engine refused since the process started.
uint64_t RefusedFrames();
// Sets the private talk target (the user list's choice of a partner).
void SetPrivateTarget(int32_t session);

}  // namespace VoiceClient
