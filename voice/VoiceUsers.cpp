// The voice user, icon and room tables and the list messages that fill them.
#include "voice/VoiceUsers.h"

#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "voice/VoiceClient.h"
#include "voice/VoiceClientState.h"

namespace VoiceClient {

using namespace state;

namespace {

// One flag byte per session id, holding bits such as SESSION_MUTED and SESSION_MAY_TALK. The bytes
// are atomic, so the accessors below take no lock and can run with g_tablesLock free or held.
std::array<std::atomic<uint8_t>, kSessionTableSize> g_sessionFlags{};
// One talk-state byte per session id, such as SPEAKING_OPEN or SPEAKING_PRIVATE. User lists set
// it, and UnmuteUser reads it to put a speaking icon back.
std::array<std::atomic<uint8_t>, kSessionTableSize> g_talkStates{};

// Session id to name, changed only under g_tablesLock. After each user list its size becomes
// g_voiceUserCount.
UserMap g_voiceUsers;
// Session id to list icon. A session with no entry reads as -1 in GetUserState.
IconMap g_voiceUserIcons;
// Room name to member count, ordered by name, as GetRoomList hands it out.
RoomMap g_rooms;
// Room id to name, so an update entry that carries no name can still find its room.
std::unordered_map<int32_t, std::string> g_roomNames;
// Room name to its flag word, read by RoomFlagsOf and IsRoomModerated.
std::unordered_map<std::string, int32_t> g_roomFlagsByName;

// Reads a decimal number as the list format writes it (optional blanks and sign, then digits).
// False when there are no digits or the value does not fit 32 bits.
bool ReadNumber(std::string_view text, size_t* pos, int32_t* out) {
    size_t i = *pos;
    // Blanks are skipped on a local index. *pos moves only on success, so a failed read leaves the
    // caller's position where it was.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    // A lone sign with no digits after it still fails at the digit check below.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    const size_t digits = i;
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        // The bound is INT32_MAX + 1 so that "-2147483648" can be read. It also stops a long digit
        // run before the 64-bit value can overflow.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return false;
        ++i;
    }
    if (i == digits) return false;
    if (negative) value = -value;
    // "2147483648" reaches here and fails, while "-2147483648" becomes INT32_MIN and passes.
    if (value > INT32_MAX || value < INT32_MIN) return false;
    *out = static_cast<int32_t>(value);
    *pos = i;
    return true;
}

// Numbers separated by the given characters, as many as could be read.
int ReadNumbers(std::string_view entry, const char* separators, int32_t* values, int count) {
    // Returns how many numbers were read in order, so callers compare the result with count to
    // reject a short entry. Values past the returned count are left unwritten.
    size_t pos = 0;
    for (int n = 0; n < count; ++n) {
        if (n > 0) {
            // Each separator must follow the previous number directly, while blanks after it are
            // skipped by ReadNumber. For "17=24~ann" with "=", the numbers 17 and 24 are read and
            // 2 is returned.
            if (pos >= entry.size() || entry[pos] != separators[n - 1]) return n;
            ++pos;
        }
        if (!ReadNumber(entry, &pos, &values[n])) return n;
    }
    return count;
}

// The text after the first '~', cut to `limit` bytes; empty without one.
std::string NameOf(std::string_view entry, size_t limit) {
    // Only the first '~' counts, so a name may itself contain '~'.
    const size_t tilde = entry.find('~');
    if (tilde == std::string_view::npos) return std::string();
    // substr clamps to what is left, so a shorter name is taken whole. "5=0~" gives an empty name.
    return std::string(entry.substr(tilde + 1, limit));
}

// Walks the entries of a list payload: each ends with ';', one longer than `limit` ends the
// walk, and text after the last ';' is not an entry.
template <typename Fn>
void ForEachEntry(const char* text, size_t limit, Fn fn) {
    // A null payload has no entries.
    if (!text) return;
    std::string_view rest(text);
    for (;;) {
        const size_t semi = rest.find(';');
        // With limit 127, an entry of 128 bytes before its ';' stops the walk, and the entries
        // after it are not seen either.
        if (semi == std::string_view::npos || semi > limit) return;
        // The view points into text and is valid only during the call. ";;" yields an empty entry,
        // which the callers' number reads reject.
        fn(rest.substr(0, semi));
        rest.remove_prefix(semi + 1);
    }
}

bool Unlocked_ShowsMuted(int32_t session);

int32_t Unlocked_GetUserState(int32_t session) {
    // The moderated speaker always reads as idle, whatever icon is stored for it; 0 means there is
    // no speaker. The caller must hold g_tablesLock.
    const int32_t speaker = g_moderatedSpeaker.load();
    if (speaker != 0 && session == speaker) return USER_ICON_IDLE;
    const auto it = g_voiceUserIcons.find(session);
    return it == g_voiceUserIcons.end() ? -1 : it->second;
}

// Same lock rule as above. Both the muted and muted-talking icons count as shown muted.
bool Unlocked_ShowsMuted(int32_t session) {
    const int32_t icon = Unlocked_GetUserState(session);
    return icon == USER_ICON_MUTED || icon == USER_ICON_MUTED_TALKING;
}

// A user list never moves private or floor talk elsewhere.
void ChooseUnlessPrivateOrFloor() {
    // The current mode is chosen again after the user set has changed.
    const int32_t mode = g_talkMode.load();
    if (mode != TALK_PRIVATE && mode != TALK_FLOOR) ChooseTalkMode(mode);
}

}  // namespace

// ---- byte tables ----

uint8_t SessionFlags(int32_t s) {
    // IsValidSession bounds the index.
    return IsValidSession(s) ? g_sessionFlags[s].load() : 0;
}
void SetSessionFlags(int32_t s, uint8_t flags) {
    if (IsValidSession(s)) g_sessionFlags[s].store(flags);
}
void AddSessionFlags(int32_t s, uint8_t flags) {
    // fetch_or and fetch_and change only the given bits, so an add and a clear of different bits
    // running at once cannot undo each other.
    if (IsValidSession(s)) g_sessionFlags[s].fetch_or(flags);
}
void ClearSessionFlags(int32_t s, uint8_t flags) {
    if (IsValidSession(s)) g_sessionFlags[s].fetch_and(static_cast<uint8_t>(~flags));
}
uint8_t TalkState(int32_t s) {
    return IsValidSession(s) ? g_talkStates[s].load() : 0;
}
void SetTalkState(int32_t s, uint8_t value) {
    if (IsValidSession(s)) g_talkStates[s].store(value);
}
void ClearSessionTables() {
    // Each byte only needs to be written whole; ordered stores would make every clear of the
    // 200 KB a locked instruction per byte.
    for (auto& b : g_sessionFlags)
        b.store(0, std::memory_order_relaxed);
    for (auto& b : g_talkStates)
        b.store(0, std::memory_order_relaxed);
}

// The byte tables are left alone; ClearSessionTables clears those.
void ClearUserTables() {
    std::lock_guard<std::mutex> lock(g_tablesLock);
    g_voiceUsers.clear();
    g_voiceUserIcons.clear();
    g_rooms.clear();
    g_roomNames.clear();
    g_roomFlagsByName.clear();
}

// ---- icons ----

int32_t GetUserState(int32_t s) {
    // g_tablesLock is a plain mutex and must not be taken twice on one thread, so the Unlocked_
    // forms serve callers that already hold it.
    std::lock_guard<std::mutex> lock(g_tablesLock);
    return Unlocked_GetUserState(s);
}

bool ShowsMuted(int32_t s) {
    std::lock_guard<std::mutex> lock(g_tablesLock);
    return Unlocked_ShowsMuted(s);
}

void PutUserState(int32_t s, int32_t icon) {
    if (!IsValidSession(s)) return;
    std::lock_guard<std::mutex> lock(g_tablesLock);
    // Erasing first means a negative icon leaves no entry, which then reads as -1.
    g_voiceUserIcons.erase(s);
    if (icon >= 0) g_voiceUserIcons[s] = icon;
}

int32_t DefaultIcon(int32_t s) {
    return (SessionFlags(s) & SESSION_MAY_TALK) ? USER_ICON_IDLE : USER_ICON_NO_VOICE;
}
int32_t RestingIcon(int32_t s) {
    return ShowsMuted(s) ? USER_ICON_MUTED : DefaultIcon(s);
}
int32_t TalkingIcon(int32_t s) {
    return ShowsMuted(s) ? USER_ICON_MUTED_TALKING : USER_ICON_TALKING;
}
// Each of these icon helpers locks once inside ShowsMuted.
int32_t PrivateIcon(int32_t s) {
    return ShowsMuted(s) ? USER_ICON_MUTED_TALKING : USER_ICON_PRIVATE;
}

void SetUserState(int32_t s, int32_t icon) {
    // Session 0 is never stored.
    if (s == 0 || !IsValidSession(s)) return;
    const int32_t speaker = g_moderatedSpeaker.load();
    int32_t stored;
    // -1 resets the icon to the default instead of removing the entry, unlike PutUserState.
    if (icon == -1) {
        stored = DefaultIcon(s);
    } else if (speaker != 0 && s == speaker) {
        // For the moderated speaker, an idle or no-voice request becomes the default icon and
        // other icons are kept. Reads still show idle.
        stored = (icon == USER_ICON_IDLE || icon == USER_ICON_NO_VOICE) ? DefaultIcon(s) : icon;
    } else if (ShowsMuted(s)) {
        // A user shown muted stays muted. A request for USER_ICON_IDLE on such a user stores
        // USER_ICON_MUTED, and a request for talking or private stores USER_ICON_MUTED_TALKING.
        stored = (icon == USER_ICON_TALKING || icon == USER_ICON_PRIVATE) ? USER_ICON_MUTED_TALKING
                                                                          : USER_ICON_MUTED;
    } else {
        // An idle request becomes the default, so a user without SESSION_MAY_TALK shows no voice.
        stored = icon == USER_ICON_IDLE ? DefaultIcon(s) : icon;
    }
    // ShowsMuted and DefaultIcon above take the lock on their own; this lock covers only the
    // store.
    std::lock_guard<std::mutex> lock(g_tablesLock);
    g_voiceUserIcons[s] = stored;
}

// ---- users ----

void SetUserName(int32_t s, const char* name) {
    if (s <= 0) return;
    std::lock_guard<std::mutex> lock(g_tablesLock);
    if (name && *name) {
        // A name is kept under one session only. The first other session found with the same name
        // loses its entry before the new one is stored.
        for (auto it = g_voiceUsers.begin(); it != g_voiceUsers.end(); ++it) {
            if (it->second == name) {
                g_voiceUsers.erase(it);
                break;
            }
        }
        g_voiceUsers[s] = name;
    } else {
        // A null or empty name removes only the name; the icon stays.
        g_voiceUsers.erase(s);
    }
}

void ParseUserList(const char* text, int32_t type) {
    if (type != CONTROL_TYPE_USERS_REMOVED && type != CONTROL_TYPE_USERS_CHANGED &&
        type != CONTROL_TYPE_USERS_FULL)
        return;
    // The count from the previous list, or 0 for a full list. The end of the function uses it to
    // decide whether to choose the talk mode again.
    const int32_t before = type == CONTROL_TYPE_USERS_FULL ? 0 : g_voiceUserCount.load();
    // A full list empties the count and the two maps first. The byte tables are kept, so a local
    // SESSION_MUTED survives.
    if (type == CONTROL_TYPE_USERS_FULL) {
        g_voiceUserCount.store(0);
        std::lock_guard<std::mutex> lock(g_tablesLock);
        g_voiceUsers.clear();
        g_voiceUserIcons.clear();
    }
    const int32_t own = g_ownSession.load();
    bool ownSeen = false;
    ForEachEntry(text, kMaxUserEntry, [&](std::string_view entry) {
        int32_t numbers[2];
        // Entries are "session=flags~name". For "17=24~ann", s is 17 and f is 24, which is the
        // moderator flag plus the may-talk flag.
        if (ReadNumbers(entry, "=", numbers, 2) != 2) return;
        const int32_t s = numbers[0];
        const int32_t f = numbers[1];
        if (!IsValidSession(s)) return;
        if (s == own) {
            const int32_t mode = g_talkMode.load();
            // Moderated, private and floor modes are left alone. Otherwise the own moderator flag
            // picks granted mode, and its absence picks conference.
            const bool keepMode =
                mode == TALK_MODERATED || mode == TALK_PRIVATE || mode == TALK_FLOOR;
            if (f & USER_FLAG_MODERATOR) {
                g_permissions.fetch_or(PERM_MODERATOR);
                // The own flags are replaced whole, so any SESSION_MUTED on one's own session is
                // dropped.
                SetSessionFlags(s, SESSION_MODERATOR | SESSION_MAY_TALK);
                if (!keepMode) g_talkMode.store(TALK_GRANTED);
            } else {
                g_permissions.fetch_and(~PERM_MODERATOR);
                SetSessionFlags(s, (f & USER_FLAG_MAY_TALK) ? SESSION_MAY_TALK | SESSION_ASKED : 0);
                if (!keepMode) g_talkMode.store(TALK_CONFERENCE);
            }
            ownSeen = true;
        } else {
            // The relay does not know whom this user muted: that flag stays.
            uint8_t flags = SessionFlags(s) & SESSION_MUTED;
            if (f & USER_FLAG_MODERATOR) flags |= SESSION_MODERATOR;
            // For example, f = 0x18 adds SESSION_MODERATOR, SESSION_MAY_TALK and SESSION_ASKED to
            // the kept mute bit.
            if (f & USER_FLAG_MAY_TALK) flags |= SESSION_MAY_TALK | SESSION_ASKED;
            SetSessionFlags(s, flags);
        }
        // In a removed list the flags above are still written, then the user leaves both maps; the
        // name and icon steps are skipped.
        if (type == CONTROL_TYPE_USERS_REMOVED) {
            if (s == g_privateTarget.load()) {
                if (g_talkMode.load() == TALK_PRIVATE) StopTalk();
                g_privateTarget.store(0);
            }
            std::lock_guard<std::mutex> lock(g_tablesLock);
            g_voiceUsers.erase(s);
            g_voiceUserIcons.erase(s);
            return;
        }
        // An entry with no '~' gives an empty name, which SetUserName treats as a removal from
        // g_voiceUsers.
        SetUserName(s, NameOf(entry, kMaxUserName).c_str());
        const bool talking = (f & USER_FLAG_TALKING) != 0;
        // The icon is built in order of precedence: the default, then talking, then the entry's
        // muted flag, then the local mute.
        int32_t icon = DefaultIcon(s);
        if (talking) {
            SetTalkState(s, SPEAKING_OPEN);
            // The own entry shows talking only while this client is talking itself.
            if (s != own || g_talking.load()) icon = USER_ICON_TALKING;
        } else {
            SetTalkState(s, SPEAKING_NONE);
        }
        if (talking && (f & USER_FLAG_MUTED))
            icon = USER_ICON_MUTED_TALKING;
        else if (f & USER_FLAG_MUTED)
            icon = USER_ICON_MUTED;
        // For other users the local mute wins over the relay. f = 0x02 with a local mute gives
        // USER_ICON_MUTED_TALKING.
        if (s != own && (SessionFlags(s) & SESSION_MUTED))
            icon = talking ? USER_ICON_MUTED_TALKING : USER_ICON_MUTED;
        PutUserState(s, icon);
    });

    int32_t count;
    {
        std::lock_guard<std::mutex> lock(g_tablesLock);
        count = static_cast<int32_t>(g_voiceUsers.size());
    }
    g_voiceUserCount.store(count);
    // Outside moderated mode, with at most one user left, talking stops and the private target is
    // dropped.
    if (!g_moderatedActive.load() && count <= 1) {
        StopTalk();
        g_privateTarget.store(0);
        ChooseUnlessPrivateOrFloor();
    }
    // A changed list that leaves out one's own entry, in a room that had more than one user,
    // returns here without choosing the mode again.
    if (!ownSeen && before > 1) return;
    ChooseUnlessPrivateOrFloor();
    // One's own entry says this client is not speaking and its icon is not talking, yet the client
    // is talking, so talk is stopped and started again.
    if (ownSeen && g_talking.load() && GetUserState(own) != USER_ICON_TALKING &&
        TalkState(own) == SPEAKING_NONE) {
        StopTalk();
        StartTalk(GetVoiceClient());
    }
}

// ---- rooms ----

void ParseRoomList(const char* text, int32_t type) {
    if (type != CONTROL_TYPE_ROOMS_UPDATE && type != CONTROL_TYPE_ROOMS_FULL) return;
    // A full list replaces all three room maps.
    if (type == CONTROL_TYPE_ROOMS_FULL) {
        std::lock_guard<std::mutex> lock(g_tablesLock);
        g_rooms.clear();
        g_roomNames.clear();
        g_roomFlagsByName.clear();
    }
    ForEachEntry(text, kMaxRoomEntry, [&](std::string_view entry) {
        int32_t numbers[4];
        // Entries are "id=members|flags|number~name". Entries with fewer than four numbers are
        // skipped.
        if (ReadNumbers(entry, "=||", numbers, 4) != 4) return;
        const int32_t id = numbers[0];
        const int32_t members = numbers[1];
        const int32_t flags = numbers[2];
        const std::string name = NameOf(entry, kMaxRoomName);
        {
            std::lock_guard<std::mutex> lock(g_tablesLock);
            // A named entry writes all three maps. An entry without a name updates the room
            // already known by that id. An unknown id without a name changes no map.
            if (!name.empty()) {
                g_rooms[name] = members;
                g_roomNames[id] = name;
                g_roomFlagsByName[name] = flags;
            } else if (const auto it = g_roomNames.find(id); it != g_roomNames.end()) {
                g_rooms[it->second] = members;
                g_roomFlagsByName[it->second] = flags;
            }
        }
        // Only the room in g_channel affects talking.
        if (id != g_channel.load()) return;
        const int32_t room = g_currentRoomFlags.load();
        // When the moderated bit differs between the new and current flags, talking stops and a
        // mode change is marked pending.
        if ((flags ^ room) & ROOM_MODERATED) {
            StopTalk();
            g_roomModePending.store(true);
        } else if (!(flags & ROOM_MODERATED) && !(room & ROOM_MODERATED)) {
            g_currentRoomFlags.store(flags);
        }
        if (!g_roomModePending.load()) return;
        int32_t next = flags;
        // A non-moderator in a moderated room keeps only ROOM_MODERATED. For example, moderated
        // flags with other bits are stored as ROOM_MODERATED alone.
        if ((flags & ROOM_MODERATED) && !(g_permissions.load() & PERM_MODERATOR))
            next = ROOM_MODERATED;
        g_currentRoomFlags.store(next);
        // Moderated mode is tried first, and talking starts if it is granted; otherwise the mode
        // falls back to conference. Either way the resume mark is then cleared.
        if (g_resumeModerated.load()) {
            if (ChooseTalkMode(TALK_MODERATED) == TALK_MODERATED)
                StartTalk(GetVoiceClient());
            else
                ChooseTalkMode(TALK_CONFERENCE);
            g_resumeModerated.store(false);
        } else {
            ChooseTalkMode(TALK_CONFERENCE);
        }
        g_roomModePending.store(false);
    });
}

// ---- mute ----

void MuteUser(Handle, int32_t s) {
    if (!g_voiceInitialized.load() || !g_world) return;
    const int32_t own = g_world->UniverseSession();
    // One's own session, ids below 2 and ids above kMaxSession are refused. The relay is told
    // before the local flag and icon change.
    if (s == own || s < 2 || s > kMaxSession) return;
    SendControl(CONTROL_TYPE_TALK, CODE_MUTE, own, s, 0, nullptr);
    AddSessionFlags(s, SESSION_MUTED);
    SetUserState(s, USER_ICON_MUTED);
}

void UnmuteUser(Handle, int32_t s) {
    if (!g_voiceInitialized.load() || !g_world) return;
    const int32_t own = g_world->UniverseSession();
    if (s == own || !IsValidSession(s)) return;
    // For session 1 nothing is sent and SESSION_MUTED is kept; only the icon is reset.
    if (s != 1) {
        SendControl(CONTROL_TYPE_TALK, CODE_UNMUTE, own, s, 0, nullptr);
        ClearSessionFlags(s, SESSION_MUTED);
    }
    // The default icon goes in first, so ShowsMuted is false when the speaking icon is picked.
    // SPEAKING_PRIVATE then gives USER_ICON_PRIVATE.
    PutUserState(s, DefaultIcon(s));
    if (!(SessionFlags(s) & SESSION_MAY_TALK)) return;
    const uint8_t talk = TalkState(s);
    if (talk == SPEAKING_PRIVATE)
        PutUserState(s, PrivateIcon(s));
    else if (talk != SPEAKING_NONE)
        PutUserState(s, TalkingIcon(s));
}

// ---- copies ----

int GetUsers(Handle, UserMap* out) {
    std::lock_guard<std::mutex> lock(g_tablesLock);
    // The copy is made under the lock, so it is one consistent state. A null out returns only the
    // size.
    if (out) *out = g_voiceUsers;
    return static_cast<int>(g_voiceUsers.size());
}

int GetUserStates(Handle, IconMap* out) {
    std::lock_guard<std::mutex> lock(g_tablesLock);
    if (out) *out = g_voiceUserIcons;
    return static_cast<int>(g_voiceUserIcons.size());
}

int GetRoomList(Handle, RoomMap* out) {
    std::lock_guard<std::mutex> lock(g_tablesLock);
    if (out) *out = g_rooms;
    return static_cast<int>(g_rooms.size());
}

// Returns -1 for a null or unknown room. Flags come from the last room list.
int32_t RoomFlagsOf(const char* room) {
    if (!room) return -1;
    std::lock_guard<std::mutex> lock(g_tablesLock);
    const auto it = g_roomFlagsByName.find(room);
    return it == g_roomFlagsByName.end() ? -1 : it->second;
}

bool IsRoomModerated(Handle, const char* room) {
    if (!room) return false;
    std::lock_guard<std::mutex> lock(g_tablesLock);
    const auto it = g_roomFlagsByName.find(room);
    return it != g_roomFlagsByName.end() && (it->second & ROOM_MODERATED);
}

bool HasUser(int32_t s) {
    std::lock_guard<std::mutex> lock(g_tablesLock);
    // Only users stored with a name are in this map.
    return g_voiceUsers.count(s) != 0;
}

}  // namespace VoiceClient
