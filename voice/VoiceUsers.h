#pragma once
// The voice client's tables for the room it is in: who is in voice (session id and name), an
// icon per user for the user list, a flag byte and a talk state per session id, and the voice
// rooms with their member counts and flags. The relay sends the lists as control messages 240
// to 244; talk control messages and the user's own actions change icons and states.
//
// The maps are guarded by one lock of their own, held only while a map is read or changed,
// never while calling out. The byte tables are single atomic bytes.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace VoiceClient {

using Handle = void*;

// Icons.
constexpr int32_t USER_ICON_IDLE = 0;
constexpr int32_t USER_ICON_TALKING = 1;
constexpr int32_t USER_ICON_NO_VOICE = 2;
constexpr int32_t USER_ICON_MUTED = 4;
constexpr int32_t USER_ICON_MUTED_TALKING = 5;
constexpr int32_t USER_ICON_PRIVATE = 6;

// Per-session flag byte.
constexpr uint8_t SESSION_MUTED = 0x04;
constexpr uint8_t SESSION_MODERATOR = 0x08;
constexpr uint8_t SESSION_MAY_TALK = 0x10;
constexpr uint8_t SESSION_ASKED = 0x20;

// Per-session talk state.
constexpr uint8_t SPEAKING_NONE = 0;
constexpr uint8_t SPEAKING_OPEN = 1;
constexpr uint8_t SPEAKING_PRIVATE = 2;
constexpr uint8_t SPEAKING_MODERATED = 4;
constexpr uint8_t SPEAKING_FLOOR = 8;

// Flags of a user-list entry.
constexpr int32_t USER_FLAG_TALKING = 0x02;
constexpr int32_t USER_FLAG_MUTED = 0x04;
constexpr int32_t USER_FLAG_MODERATOR = 0x08;
constexpr int32_t USER_FLAG_MAY_TALK = 0x10;

// Entry limits of the lists, in bytes.
constexpr size_t kMaxRoomEntry = 255;
constexpr size_t kMaxRoomName = 21;
constexpr size_t kMaxUserEntry = 127;
constexpr size_t kMaxUserName = 63;

using UserMap = std::unordered_map<int32_t, std::string>;
using IconMap = std::unordered_map<int32_t, int32_t>;
using RoomMap = std::map<std::string, int32_t>;

// The lists (payload text, message type).
void ParseRoomList(const char* text, int32_t type);
void ParseUserList(const char* text, int32_t type);

void SetUserName(int32_t session, const char* name);
// USER_ICON_IDLE for the moderated speaker, else the stored icon, or -1 without one.
int32_t GetUserState(int32_t session);
// Removes the entry, then stores the icon when it is not negative.
void PutUserState(int32_t session, int32_t icon);
void SetUserState(int32_t session, int32_t icon);
int32_t DefaultIcon(int32_t session);
int32_t RestingIcon(int32_t session);
int32_t TalkingIcon(int32_t session);
int32_t PrivateIcon(int32_t session);
bool ShowsMuted(int32_t session);

void MuteUser(Handle handle, int32_t session);
void UnmuteUser(Handle handle, int32_t session);

// Copies for the user interface and the video receivers; each returns the size.
int GetUsers(Handle handle, UserMap* out);
int GetUserStates(Handle handle, IconMap* out);
int GetRoomList(Handle handle, RoomMap* out);
bool IsRoomModerated(Handle handle, const char* room);
// The room flags by name (-1 for an unknown room).
int32_t RoomFlagsOf(const char* room);
bool HasUser(int32_t session);

// The byte tables; 0 for a session id out of range, and writes out of range do nothing.
uint8_t SessionFlags(int32_t session);
void SetSessionFlags(int32_t session, uint8_t flags);
void AddSessionFlags(int32_t session, uint8_t flags);
void ClearSessionFlags(int32_t session, uint8_t flags);
uint8_t TalkState(int32_t session);
void SetTalkState(int32_t session, uint8_t state);
// Clears both byte tables.
void ClearSessionTables();
// Empties the user, icon and room maps.
void ClearUserTables();

}  // namespace VoiceClient
