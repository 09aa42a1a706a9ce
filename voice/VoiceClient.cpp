// The voice client: control messages in and out, the join, talk states and the microphone.
#include "voice/VoiceClient.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "state/AppState.h"
#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "platform/EpochClock.h"
#include "voice/VoiceClientState.h"

namespace VoiceClient {

namespace state {

std::atomic<bool> g_voiceInitialized{false};
std::atomic<int32_t> g_voiceState{VOICE_IDLE};
std::atomic<int32_t> g_talkMode{TALK_NONE};
std::atomic<bool> g_talking{false};
std::atomic<bool> g_receiving{false};
std::atomic<uint64_t> g_lastVoiceSend{0};
std::atomic<uint64_t> g_lastVoiceReceive{0};
std::atomic<int32_t> g_voiceUserCount{0};
std::atomic<int32_t> g_ownSession{0};
std::atomic<int32_t> g_channel{1};
std::atomic<int32_t> g_parkedChannel{1};
std::atomic<int32_t> g_joinCode{kDefaultJoinCode};
std::atomic<int32_t> g_permissions{0};
std::atomic<int32_t> g_currentRoomFlags{0};
std::atomic<int32_t> g_privateTarget{0};
std::atomic<int32_t> g_callPartner{0};
std::atomic<int32_t> g_moderatedSpeaker{0};
std::atomic<int32_t> g_floorOwner{0};
std::atomic<bool> g_moderatedActive{false};
std::atomic<bool> g_resumeModerated{false};
std::atomic<bool> g_roomModePending{false};

WorldPort* g_world = nullptr;
EnginePort* g_engine = nullptr;

std::mutex g_tablesLock;

}  // namespace state

using namespace state;

namespace {

// The world names compared at identity messages are kept to this many bytes.
constexpr size_t kIdentityWorldBytes = 31;

// The voice client's own locks never sit around a call into the world client: its pumping
// thread delivers voice control holding the API lock and then the connection's lock, and a
// send takes that connection lock, so any lock of ours held across a send would be taken in
// both orders. The send buffer and the talk state are guarded by the API lock instead.
std::atomic<bool> g_voiceLockCreated{false};
// Guarded by the world client's API lock.
std::vector<uint8_t> g_controlBuffer;
// The talk guard while no world port is installed (nothing is sent then).
std::recursive_mutex g_talkLock;
// The world name of the last identity message; guarded by g_tablesLock.
std::string g_identityWorld;
std::atomic<VideoPieceHandler> g_videoHandler{nullptr};
// The relay endpoint the transport was last started for; guarded by g_transportLock.
std::mutex g_transportLock;
std::string g_transportHost;
int32_t g_transportPort = 0;
bool g_transportStarted = false;

int g_handleTag = 0;

// Voice frames the engine refused, and whether the current run of refusals has been reported.
std::atomic<uint64_t> g_refusedFrames{0};
std::atomic<bool> g_refusalReported{false};

uint64_t NowMs() {
    return std::max<uint64_t>(platform::MonotonicMs(), 1);
}

// The talk announcement, the end of talk and the last-send time change together under it, so
// that an end of talk cannot pass the announcement on the wire. It is the API lock, which the
// dispatching thread already holds.
struct TalkGuard {
    TalkGuard() : lock(g_world ? &g_world->ApiLock() : &g_talkLock) { lock->lock(); }
    ~TalkGuard() { lock->unlock(); }
    TalkGuard(const TalkGuard&) = delete;
    TalkGuard& operator=(const TalkGuard&) = delete;
    std::recursive_mutex* lock;
};

// Voice from s is heard (relayed or by datagram, audio or video) when joined with another user
// and this user has not muted s.
bool HearsFrom(int32_t s) {
    return g_voiceState.load() == VOICE_JOINED && g_voiceUserCount.load() >= 2 &&
           IsValidSession(s) && !(SessionFlags(s) & SESSION_MUTED);
}

int SendTalk(int32_t code, int32_t from, int32_t to, const char* payload = nullptr) {
    return SendControl(CONTROL_TYPE_TALK, code, from, to, payload ? 1 : 0, payload);
}

bool PayloadIs(const std::vector<uint8_t>& payload, const char* text) {
    return std::strcmp(reinterpret_cast<const char*>(payload.data()), text) == 0;
}

// The stop message of a talk mode, as StartTalk's failure path and StopTalk send it.
void SendStopOf(int32_t mode, int32_t own) {
    const int32_t channel = Magnitude(g_channel.load());
    switch (mode) {
        case TALK_PRIVATE:
            SendTalk(CODE_TALK_STOP, own, g_privateTarget.load());
            break;
        case TALK_CONFERENCE:
        case TALK_GRANTED:
            SendTalk(CODE_TALK_STOP, own, -channel);
            break;
        case TALK_MODERATED:
            SendTalk(CODE_MODERATED_STOP, own, -channel);
            break;
        case TALK_FLOOR:
            SendTalk(CODE_FLOOR_STOP, own, 0);
            break;
        default:
            break;
    }
}

// ---- the handlers of received messages ----

void TalkControl(const VoiceControlHeader& h, const std::vector<uint8_t>& payload) {
    const int32_t s = h.from;
    const int32_t own = g_ownSession.load();
    switch (h.code) {
        case CODE_TALK_START:
            if (PayloadIs(payload, "P") && g_callPartner.load() != 0) {
                PutUserState(s, PrivateIcon(s));
                SetTalkState(s, SPEAKING_PRIVATE);
            } else {
                SetUserState(s, USER_ICON_TALKING);
                SetTalkState(s, SPEAKING_OPEN);
            }
            break;
        case CODE_TALK_STOP: {
            const int32_t partner = g_callPartner.load();
            if ((PayloadIs(payload, "P") && partner != 0) || (partner != 0 && s == partner))
                PutUserState(s, PrivateIcon(s));
            else
                PutUserState(s, RestingIcon(s));
            SetTalkState(s, SPEAKING_NONE);
            break;
        }
        case CODE_MODERATED_START:
            g_floorOwner.store(0);
            g_moderatedSpeaker.store(s);
            if (s != own) {
                StopTalk();
                if (s != 0) PutUserState(s, USER_ICON_TALKING);
            }
            SetTalkState(s, SPEAKING_MODERATED);
            break;
        case CODE_MODERATED_STOP:
            if (s != 0) PutUserState(s, RestingIcon(s));
            if (s == own) {
                StopTalk();
                g_moderatedActive.store(false);
                g_resumeModerated.store(false);
            }
            g_moderatedSpeaker.store(0);
            g_floorOwner.store(0);
            if (g_engine) g_engine->SetPlaybackActive(false);
            ChooseTalkMode(g_talkMode.load());
            SetTalkState(s, SPEAKING_NONE);
            break;
        case CODE_FLOOR_START:
            if (s != own) {
                g_resumeModerated.store(g_moderatedActive.load());
                StopTalk();
                PutUserState(s, TalkingIcon(s));
            }
            g_moderatedSpeaker.store(0);
            g_floorOwner.store(s);
            SetTalkState(s, SPEAKING_FLOOR);
            break;
        case CODE_FLOOR_STOP:
            if (s == own) {
                g_moderatedActive.store(false);
                g_resumeModerated.store(false);
                StopTalk();
                g_channel.store(Magnitude(std::max(1, g_parkedChannel.load())));
                g_roomModePending.store(true);
                SendTalk(CODE_CHANNEL, own, -g_channel.load());
            }
            g_floorOwner.store(0);
            if (g_engine) g_engine->SetPlaybackActive(false);
            ChooseTalkMode(g_talkMode.load());
            if (g_resumeModerated.load()) {
                if (ChooseTalkMode(TALK_MODERATED) == TALK_MODERATED) StartTalk(GetVoiceClient());
                g_resumeModerated.store(false);
            }
            SetTalkState(s, SPEAKING_NONE);
            break;
        case CODE_VOICE_FOR:
            if ((g_currentRoomFlags.load() & ROOM_MODERATED) && IsValidSession(s))
                AddSessionFlags(s, SESSION_ASKED);
            break;
        case CODE_PRIVATE_CALL:
            if (g_callPartner.load() != 0)
                SendControl(CONTROL_TYPE_DENIAL, CODE_PRIVATE_CALL, own, s, 0, nullptr);
            break;
        case CODE_PRIVATE_CALL_END: {
            StopTalk();
            ChooseTalkMode(TALK_CONFERENCE);
            const int32_t partner = g_callPartner.load();
            for (const int32_t who : {own, partner}) {
                if (who == 0) continue;
                PutUserState(who, RestingIcon(who));
                SetTalkState(who, SPEAKING_NONE);
            }
            g_callPartner.store(0);
            break;
        }
        case CODE_REQUEST_CLEAR:
            if (h.payloadLength > 0) {
                const char* text = reinterpret_cast<const char*>(payload.data());
                char* end = nullptr;
                const long id = std::strtol(text, &end, 10);
                if (end != text && id >= kMinSession && id <= kMaxSession)
                    ClearSessionFlags(static_cast<int32_t>(id), SESSION_ASKED);
            }
            break;
        default:
            break;
    }
}

void JoinSequence(const VoiceControlHeader& h);

void Confirmation(const VoiceControlHeader& h) {
    const int32_t s = h.from;
    const int32_t own = g_ownSession.load();
    switch (h.code) {
        case CODE_JOIN:
            JoinSequence(h);
            break;
        case CODE_VOICE:
        case CODE_VOICE_FOR:
            if (!(g_currentRoomFlags.load() & ROOM_MODERATED) ||
                (g_permissions.load() & PERM_MODERATOR))
                break;
            if (h.code == CODE_VOICE_FOR && s != own) {
                if (!IsValidSession(s)) break;
                AddSessionFlags(s, SESSION_MAY_TALK);
                PutUserState(s, ShowsMuted(s) ? USER_ICON_MUTED : USER_ICON_IDLE);
                break;
            }
            AddSessionFlags(own, SESSION_MAY_TALK);
            g_currentRoomFlags.fetch_or(ROOM_CONFERENCE);
            ChooseTalkMode(TALK_CONFERENCE);
            if (h.code == CODE_VOICE_FOR) PutUserState(own, RestingIcon(own));
            break;
        case CODE_PRIVATE_CALL: {
            if (!IsValidSession(s) || s == own) break;
            g_callPartner.store(s);
            StopTalk();
            ChooseTalkMode(TALK_PRIVATE);
            if (g_voiceUserCount.load() < 2) {
                SendTalk(CODE_PRIVATE_CALL_END, own, s);
                SendTalk(CODE_PRIVATE_CALL_END, s, own);
            } else if (g_talkMode.load() == TALK_PRIVATE) {
                // A call the server arranges never opens the microphone to anyone else.
                StartTalk(GetVoiceClient());
            }
            break;
        }
        default:
            break;
    }
}

void Refusal(const VoiceControlHeader& h) {
    const int32_t s = h.from;
    const int32_t own = g_ownSession.load();
    switch (h.code) {
        case CODE_JOIN:
        case CODE_REMOVED:
            // Out of voice: the microphone closes too.
            if (g_engine) g_engine->SetCaptureActive(false);
            StopTalk();
            g_voiceState.store(VOICE_IDLE);
            break;
        case CODE_TALK_START:
        case CODE_MODERATED_START:
        case CODE_FLOOR_START:
            if (g_engine) g_engine->SetCaptureActive(false);
            StopTalk();
            ChooseTalkMode(TALK_NONE);
            if (h.code != CODE_FLOOR_START) SetTalkState(own, SPEAKING_NONE);
            break;
        case CODE_TALK_STOP:
        case CODE_MODERATED_STOP:
        case CODE_FLOOR_STOP:
            ChooseTalkMode(TALK_NONE);
            break;
        case CODE_CHANNEL:
            g_channel.store(Magnitude(std::max(1, g_parkedChannel.load())));
            break;
        case CODE_VOICE:
        case CODE_VOICE_FOR:
            if (!IsValidSession(own) || !(g_currentRoomFlags.load() & ROOM_MODERATED)) break;
            if (h.code == CODE_VOICE_FOR) {
                if (!IsValidSession(s) || (SessionFlags(s) & SESSION_MODERATOR)) break;
                if (s != own) {
                    ClearSessionFlags(s, SESSION_MAY_TALK);
                    PutUserState(s, ShowsMuted(s) ? USER_ICON_MUTED : USER_ICON_NO_VOICE);
                    break;
                }
            } else if (g_permissions.load() & PERM_MODERATOR) {
                break;
            }
            ClearSessionFlags(own, SESSION_MAY_TALK);
            g_currentRoomFlags.store(ROOM_MODERATED);
            ChooseTalkMode(g_talkMode.load());
            if (g_engine) g_engine->SetCaptureActive(false);
            StopTalk();
            PutUserState(own, RestingIcon(own));
            break;
        default:
            break;
    }
}

void Identity(const VoiceControlHeader& h) {
    if (!g_world || h.to != g_world->UniverseSession() || !IsValidSession(h.to)) return;
    g_ownSession.store(h.to);
    g_permissions.store(h.code);
    const int32_t channel = Magnitude(h.from);
    std::string world = AppState::WorldName();
    world.resize(std::min(world.size(), kIdentityWorldBytes));
    bool sameWorld;
    {
        std::lock_guard<std::mutex> lock(g_tablesLock);
        sameWorld = world.size() == g_identityWorld.size() &&
                    strncasecmp(world.c_str(), g_identityWorld.c_str(), kIdentityWorldBytes) == 0;
        g_identityWorld = world;
    }
    if (!sameWorld || channel != g_channel.load()) {
        g_resumeModerated.store(false);
        g_talkMode.store(TALK_NONE);
        g_currentRoomFlags.store(0);
    }
    g_channel.store(channel);
    // A new channel or relay moves the running transport with it.
    UpdateTransport();
}

void TickStep();

void JoinSequence(const VoiceControlHeader& h) {
    if (!g_world || !g_engine) return;
    g_permissions.store(h.from);
    const int32_t own = g_world->UniverseSession();
    g_ownSession.store(own);
    if (SendControl(CONTROL_TYPE_HELLO, static_cast<int32_t>(PackVersion(VOICE_VERSION_TEXT)), own,
                    static_cast<int32_t>(g_engine->OsVersion()), 0,
                    nullptr) != static_cast<int>(kControlHeaderSize))
        return;
    const std::string name = AppState::OwnName();
    if (SendControl(CONTROL_TYPE_JOIN, g_joinCode.load(), own, -Magnitude(g_channel.load()),
                    static_cast<uint32_t>(name.size() + 1),
                    name.c_str()) != static_cast<int>(name.size() + kControlHeaderSize + 1))
        return;
    if (g_voiceState.load() == VOICE_IDLE && g_world->VoipcastPort() != 0 &&
        !g_world->VoipcastHost().empty() && g_world->VoipcastReady())
        g_world->VoipControlSend(0, g_world->VoipRight().c_str());
    g_voiceState.store(VOICE_JOINING);
    TickStep();
    g_roomModePending.store(true);
    g_voiceState.store(VOICE_JOINED);
    g_engine->SetTransportIds(own, g_channel.load());
}

// Tick without the start-up step: safe on the dispatching thread.
void TickStep() {
    if (!g_voiceInitialized.load()) return;
    if (g_voiceState.load() == VOICE_JOINING) {
        UpdateTransport();
        return;
    }
    const uint64_t now = NowMs();
    if (g_lastVoiceSend.load() != 0) {
        TalkGuard guard;
        uint64_t last = g_lastVoiceSend.load();
        if (last != 0 && now > last && now - last > kTalkTimeoutMs &&
            g_lastVoiceSend.compare_exchange_strong(last, 0)) {
            const int32_t own = g_ownSession.load();
            const int32_t channel = Magnitude(g_channel.load());
            switch (g_talkMode.load()) {
                case TALK_PRIVATE:
                    if (const int32_t target = g_privateTarget.load(); target > 0) {
                        SendTalk(CODE_TALK_STOP, own, target);
                        PutUserState(own, PrivateIcon(own));
                    }
                    break;
                case TALK_MODERATED:
                    SendTalk(CODE_MODERATED_STOP, own, -channel);
                    break;
                case TALK_FLOOR:
                    SendTalk(CODE_FLOOR_STOP, own, 0);
                    break;
                default:
                    SendTalk(CODE_TALK_STOP, own, -channel);
                    break;
            }
            if (g_talkMode.load() != TALK_PRIVATE) PutUserState(own, RestingIcon(own));
        }
    }
    const uint64_t received = g_lastVoiceReceive.load();
    if (g_receiving.load() && now > received && now - received > kTalkTimeoutMs) {
        g_receiving.store(false);
        g_lastVoiceReceive.store(0);
    }
}

// Everything Shutdown does after stopping the session.
void TearDown() {
    g_voiceInitialized.store(false);
    if (g_engine) {
        g_engine->DisconnectTransport();
        g_engine->SetTransportIds(0, 0);
        g_engine->SetSendCallback(nullptr);
        g_engine->Stop(false);
    }
    {
        std::lock_guard<std::mutex> lock(g_transportLock);
        g_transportStarted = false;
        g_transportHost.clear();
        g_transportPort = 0;
    }
    g_voiceState.store(VOICE_OFF);
    Reset();
    // Out of voice: nobody is listed and the next start joins channel 1 afresh.
    ClearUserTables();
    g_voiceUserCount.store(0);
    g_ownSession.store(0);
    g_channel.store(1);
    g_voiceState.store(VOICE_OFF);
    g_voiceLockCreated.store(false);
}

}  // namespace

void SetPorts(WorldPort* world, EnginePort* engine) {
    g_world = world;
    g_engine = engine;
}

Handle GetVoiceClient() {
    return &g_handleTag;
}

// ---- lifecycle ----

void Init(Handle, void*) {
    if (!g_world || !g_engine) return;
    g_world->StopSession();
    if (g_voiceInitialized.load()) TearDown();
    g_voiceLockCreated.store(true);
    ClearSessionTables();
    g_joinCode.store(kDefaultJoinCode);
    g_engine->SetSendCallback(&SendVoiceFrame);
    g_engine->Init(AppState::PlaybackDevice().c_str(), AppState::CaptureDevice().c_str(), false);
    g_engine->SetParameter(kCaptureGain, 1.0f, 0);
    g_engine->SetParameter(kPlaybackGain, 1.0f, 0);
    g_engine->SetParameter(kCaptureGain, AppState::CaptureLevel(), 0);
    g_engine->SetParameter(kPlaybackGain, AppState::PlaybackLevel(), 0);
    if (g_voiceState.load() == VOICE_OFF) g_voiceState.store(VOICE_IDLE);
    // Ready before the session thread runs, so that its first voice message finds us.
    g_voiceInitialized.store(true);
    g_world->StartSession();
}

void Shutdown(Handle) {
    if (g_world) g_world->StopSession();
    if (g_voiceInitialized.load()) TearDown();
    g_voiceState.store(VOICE_OFF);
}

void Reset() {
    if (g_voiceInitialized.load()) UpdateTransport();
    if (g_voiceState.load() == VOICE_IDLE && !g_receiving.load() &&
        g_talkMode.load() == TALK_NONE && g_currentRoomFlags.load() == 0)
        return;
    ClearSessionTables();
    {
        std::lock_guard<std::mutex> lock(g_tablesLock);
        g_identityWorld.clear();
    }
    if (g_engine) g_engine->SetCaptureActive(false);
    g_voiceState.store(VOICE_IDLE);
    g_resumeModerated.store(g_moderatedActive.load());
    StopTalk();
    g_receiving.store(false);
    g_privateTarget.store(0);
    g_moderatedSpeaker.store(0);
    g_floorOwner.store(0);
    g_callPartner.store(0);
    g_lastVoiceSend.store(0);
    g_permissions.store(0);
    g_talkMode.store(TALK_NONE);
    g_currentRoomFlags.store(0);
    ChooseTalkMode(TALK_NONE);
    g_parkedChannel.store(1);
}

void Tick(Handle handle) {
    if (!g_voiceLockCreated.load() || !g_voiceInitialized.load()) {
        Init(handle, AppState::MainWindow());
        return;
    }
    TickStep();
}

// ---- world client side ----

int32_t RegisterEventHandler() {
    return g_world ? g_world->RegisterVoipHandler(&OnVoipData) : -1;
}

void OnVoipData() {
    if (!g_world) return;
    std::vector<uint8_t> data;
    if (!g_world->ReadVoipData(&data)) return;
    Dispatch(data.data(), data.size());
}

int SendControl(uint8_t type, int32_t code, int32_t from, int32_t to, uint32_t payloadLength,
                const void* payload) {
    if (payloadLength > kMaxSentPayload || (payloadLength > 0 && !payload) ||
        !g_voiceLockCreated.load() || !g_voiceInitialized.load() || !g_world)
        return kNotReady;
    // Serialises the buffer and the sends, in the order the talk guard decided.
    std::lock_guard<std::recursive_mutex> api(g_world->ApiLock());
    const size_t total = kControlHeaderSize + payloadLength;
    if (g_controlBuffer.size() < kMaxControlMessage) g_controlBuffer.resize(kMaxControlMessage);
    VoiceControlHeader header;
    header.length = static_cast<uint16_t>(total);
    header.type = type;
    header.code = code;
    header.from = from;
    header.to = to;
    header.payloadLength = static_cast<uint16_t>(payloadLength);
    header.Pack(g_controlBuffer.data());
    if (payloadLength > 0)
        std::memcpy(g_controlBuffer.data() + kControlHeaderSize, payload, payloadLength);
    const int32_t reason =
        g_world->VoipDataSend(g_controlBuffer.data(), static_cast<int32_t>(total));
    return reason == 0 ? static_cast<int>(total) : -Magnitude(reason);
}

int Dispatch(const uint8_t* bytes, size_t length) {
    if (!bytes || length < kControlHeaderSize || length > kMaxControlMessage) return kRefused;
    const VoiceControlHeader h = VoiceControlHeader::Unpack(bytes);
    if (h.length > kMaxReceivedPayload || h.payloadLength > kMaxReceivedPayload ||
        h.payloadLength > length - kControlHeaderSize)
        return kRefused;
    std::vector<uint8_t> payload(h.payloadLength + 1u);
    if (h.payloadLength > 0)
        std::memcpy(payload.data(), bytes + kControlHeaderSize, h.payloadLength);
    payload[h.payloadLength] = 0;
    const int32_t s = h.from;
    const bool fromListener = HearsFrom(s);

    switch (h.type) {
        case CONTROL_TYPE_AUDIO:
            if (!fromListener) break;
            g_receiving.store(true);
            g_lastVoiceReceive.store(NowMs());
            if (g_engine) {
                g_engine->SetPlaybackActive(true);
                // The engine's buffers and mixer count in epoch milliseconds, not in the
                // monotonic time the voice client's own timers use.
                g_engine->PushRelayedAudio(voice::NowMs(), s, h.code, h.payloadLength,
                                           payload.data());
            }
            break;
        case CONTROL_TYPE_PARAM:
            g_joinCode.store(h.code);
            break;
        case CONTROL_TYPE_IDENTITY:
            Identity(h);
            break;
        case CONTROL_TYPE_TALK:
            TalkControl(h, payload);
            break;
        case CONTROL_TYPE_REPLY:
            Confirmation(h);
            break;
        case CONTROL_TYPE_DENIAL:
            Refusal(h);
            break;
        case VOICE_CONTROL_TYPE_VIDEO:
            if (h.payloadLength > 8 && fromListener) {
                uint64_t timestamp = 0;
                for (int i = 7; i >= 0; --i)
                    timestamp = (timestamp << 8) | payload[i];
                if (const VideoPieceHandler handler = g_videoHandler.load())
                    handler(timestamp, s, h.code, h.payloadLength - 8u, payload.data() + 8);
            }
            break;
        case CONTROL_TYPE_ROOMS_UPDATE:
        case CONTROL_TYPE_ROOMS_FULL:
            if (g_engine) g_engine->SetStreamMode(h.code);
            ParseRoomList(reinterpret_cast<const char*>(payload.data()), h.type);
            break;
        case CONTROL_TYPE_USERS_REMOVED:
        case CONTROL_TYPE_USERS_CHANGED:
        case CONTROL_TYPE_USERS_FULL:
            ParseUserList(reinterpret_cast<const char*>(payload.data()), h.type);
            break;
        default:
            break;
    }
    return 0;
}

// ---- talk ----

int32_t ChooseTalkModeFor(int32_t requested, int32_t p, int32_t r, int32_t prior) {
    if (requested & p) {
        switch (requested) {
            case TALK_PRIVATE:
                return (r & 0x03) && (p & 0x01) ? TALK_PRIVATE : prior;
            case TALK_CONFERENCE:
                return (r & 0x05) && (p & 0x02) ? TALK_CONFERENCE : prior;
            case TALK_MODERATED:
                return (r & 0x09) && (p & 0x04) ? TALK_MODERATED : prior;
            case TALK_FLOOR:
                return (p & 0x08) ? TALK_FLOOR : prior;
            case TALK_GRANTED:
                return (r & 0x10) && (p & 0x12) ? TALK_GRANTED : prior;
            default:
                return prior;
        }
    }
    if (r & 0x10) return (p & 0x12) ? TALK_GRANTED : prior;
    if ((r & 0x05) && (p & 0x02)) return TALK_CONFERENCE;
    if ((r & 0x03) && (p & 0x01)) return TALK_PRIVATE;
    if ((r & 0x09) && (p & 0x04)) return TALK_MODERATED;
    if (p & 0x08) return TALK_FLOOR;
    return prior;
}

int32_t ChooseTalkMode(int32_t requested) {
    const int32_t mode = ChooseTalkModeFor(requested, g_permissions.load(),
                                           g_currentRoomFlags.load(), g_talkMode.load());
    g_talkMode.store(mode);
    return mode;
}

int StartTalk(Handle) {
    if (g_voiceState.load() != VOICE_JOINED || !g_voiceInitialized.load() || !g_engine)
        return kRefused;
    const int32_t mode = g_talkMode.load();
    const int32_t own = g_ownSession.load();
    const int32_t speaker = g_moderatedSpeaker.load();
    const int32_t floor = g_floorOwner.load();
    if ((speaker != 0 || floor != 0) && own != speaker && own != floor && mode != TALK_FLOOR)
        return kRefused;
    if (g_voiceUserCount.load() < 2 && mode != TALK_MODERATED && mode != TALK_FLOOR)
        return kRefused;

    TalkGuard guard;
    g_channel.store(Magnitude(g_channel.load()));
    const int32_t c = g_channel.load();
    switch (mode) {
        case TALK_PRIVATE: {
            const int32_t partner = g_callPartner.load();
            if (partner != 0) g_privateTarget.store(partner);
            const int32_t target = partner != 0 ? partner : g_privateTarget.load();
            if (!IsValidSession(target) || target == own) return kRefused;
            SendTalk(CODE_TALK_START, own, target, "P");
            break;
        }
        case TALK_CONFERENCE:
            if (c == 0 || !IsValidSession(own)) return kRefused;
            SendTalk(CODE_TALK_START, own, -c, "C");
            break;
        case TALK_MODERATED:
            if (c == 0 || !IsValidSession(own)) return kRefused;
            SendTalk(CODE_MODERATED_START, own, -c);
            g_moderatedActive.store(true);
            break;
        case TALK_FLOOR:
            if (!IsValidSession(own) || floor != own) return kRefused;
            g_parkedChannel.store(c);
            g_channel.store(0);
            g_moderatedActive.store(true);
            if (SendTalk(CODE_CHANNEL, own, 0) == static_cast<int>(kControlHeaderSize)) {
                g_roomModePending.store(true);
                SendTalk(CODE_FLOOR_START, own, 0);
            }
            break;
        case TALK_GRANTED:
            if (c == 0 || !IsValidSession(own) ||
                (!(SessionFlags(own) & SESSION_MAY_TALK) &&
                 !(g_permissions.load() & PERM_MODERATOR)))
                return kRefused;
            SendTalk(CODE_TALK_START, own, -c, "C");
            break;
        default:
            break;
    }
    if (g_engine->SetCaptureActive(true) != 0) {
        g_talking.store(false);
        // The others would wait for audio that never comes.
        SendStopOf(mode, own);
        g_lastVoiceSend.store(0);
        return kRefused;
    }
    g_talking.store(true);
    if (mode == TALK_PRIVATE && g_callPartner.load() != 0) {
        PutUserState(own, PrivateIcon(own));
        SetTalkState(own, SPEAKING_PRIVATE);
    } else {
        SetUserState(own, USER_ICON_TALKING);
        SetTalkState(own, SPEAKING_OPEN);
    }
    g_lastVoiceSend.store(NowMs());
    return 0;
}

void StopTalk() {
    if (g_engine) g_engine->SetCaptureActive(false);
    const int32_t own = g_ownSession.load();
    {
        TalkGuard guard;
        if (g_talking.load() && g_voiceState.load() > VOICE_IDLE) {
            g_channel.store(Magnitude(g_channel.load()));
            SendStopOf(g_talkMode.load(), own);
        }
        g_talking.store(false);
        g_moderatedActive.store(false);
        // The end of talk has gone out: Tick must not send a second one.
        g_lastVoiceSend.store(0);
    }
    if (own != 0) {
        if (g_talkMode.load() == TALK_PRIVATE && g_callPartner.load() != 0)
            PutUserState(own, PrivateIcon(own));
        else
            PutUserState(own, RestingIcon(own));
    }
    SetTalkState(own, SPEAKING_NONE);
}

bool IsTalking(Handle) {
    return g_talking.load();
}

bool MayTalk(Handle) {
    const int32_t own = g_ownSession.load();
    return IsValidSession(own) &&
           ((SessionFlags(own) & SESSION_MAY_TALK) || (g_permissions.load() & PERM_MODERATOR));
}

int SendVoiceFrame(uint64_t timestamp, int32_t kind, int32_t length, const uint8_t* bytes) {
    if (g_voiceState.load() != VOICE_JOINED || g_voiceUserCount.load() < 2 || !g_engine)
        return kRefused;
    if (!bytes || length < 1 || length > static_cast<int32_t>(kMaxReceivedPayload))
        return kBadFrame;
    const int32_t mode = g_talkMode.load();
    const int32_t own = g_ownSession.load();
    int32_t target;
    switch (mode) {
        case TALK_PRIVATE:
            target = g_privateTarget.load();
            if (target <= 0) return 0;
            break;
        case TALK_FLOOR:
            target = 0;
            break;
        default:
            target = -Magnitude(g_channel.load());
            break;
    }
    const uint64_t now = NowMs();
    uint64_t last = g_lastVoiceSend.load();
    for (;;) {
        if (last == 0) {
            // Announce under the talk lock, so that an end of talk cannot pass it.
            TalkGuard guard;
            if (g_lastVoiceSend.load() == 0) {
                switch (mode) {
                    case TALK_PRIVATE:
                        SendTalk(CODE_TALK_START, own, target, "P");
                        PutUserState(own, PrivateIcon(own));
                        SetTalkState(own, SPEAKING_PRIVATE);
                        break;
                    case TALK_MODERATED:
                        SendTalk(CODE_MODERATED_START, own, target);
                        SetUserState(own, USER_ICON_TALKING);
                        SetTalkState(own, SPEAKING_MODERATED);
                        break;
                    case TALK_FLOOR:
                        SendTalk(CODE_FLOOR_START, own, 0);
                        SetUserState(own, USER_ICON_TALKING);
                        SetTalkState(own, SPEAKING_FLOOR);
                        break;
                    default:
                        SendTalk(CODE_TALK_START, own, target, "C");
                        SetUserState(own, USER_ICON_TALKING);
                        SetTalkState(own, SPEAKING_OPEN);
                        break;
                }
            }
            g_lastVoiceSend.store(now);
            break;
        }
        if (g_lastVoiceSend.compare_exchange_weak(last, now)) break;
    }
    const int32_t to = target == 1 ? own : target;
    if (g_engine->SendVoicePacket(timestamp, kind > 0 ? kind : 32, own, to,
                                  static_cast<uint32_t>(length), bytes) == 0) {
        g_refusalReported.store(false);
        return 0;
    }
    // Refused frames are silence at the other end: counted, and each run of them reported once.
    const uint64_t refused = ++g_refusedFrames;
    if (!g_refusalReported.exchange(true))
        platform::DebugPrintf("Voice: the engine refused a voice frame [%llu refused]",
                              static_cast<unsigned long long>(refused));
    return kNotSent;
}

bool AcceptVoiceFrom(int32_t sender, uint64_t) {
    if (!HearsFrom(sender)) return false;
    g_receiving.store(true);
    g_lastVoiceReceive.store(NowMs());
    return true;
}

void UpdateTransport() {
    if (!g_world || !g_engine) return;
    // The world's attributes are read under the API lock, which comes first.
    std::lock_guard<std::recursive_mutex> api(g_world->ApiLock());
    std::lock_guard<std::mutex> lock(g_transportLock);
    const std::string host = g_world->VoipcastHost();
    const int32_t port = g_world->VoipcastPort();
    if (g_voiceState.load() > VOICE_IDLE && port != 0 && !host.empty() &&
        g_world->VoipcastReady()) {
        // A running transport keeps its endpoint: move it when the relay moved. Disconnecting
        // clears the engine's ids, so they are set after it.
        if (g_transportStarted && (host != g_transportHost || port != g_transportPort))
            g_engine->DisconnectTransport();
        g_engine->SetTransportIds(g_ownSession.load(), g_channel.load());
        g_engine->ConnectTransport(host.c_str(), port);
        g_transportHost = host;
        g_transportPort = port;
        g_transportStarted = true;
    } else {
        g_engine->DisconnectTransport();
        g_transportStarted = false;
    }
}

void KeepTalkAlive() {
    g_lastVoiceSend.store(NowMs());
}

// ---- devices, levels, modes ----

bool SetFreehandMode(Handle handle, bool freehand) {
    if (!g_engine) return false;
    g_engine->SetFreehand(freehand);
    if (g_talking.load()) {
        StopTalk();
        g_engine->Reopen();
        StartTalk(handle);
    } else {
        g_engine->Reopen();
    }
    g_engine->SetParameter(kPlaybackGain, AppState::PlaybackLevel(), 0);
    g_engine->SetParameter(kCaptureGain, AppState::CaptureLevel(), 0);
    return true;
}

int RefreshDevices(Handle handle) {
    if (!g_engine) return kRefused;
    int result;
    if (g_talking.load()) {
        StopTalk();
        result = g_engine->Reopen();
        StartTalk(handle);
    } else {
        result = g_engine->Reopen();
    }
    g_engine->SetParameter(kPlaybackGain, AppState::PlaybackLevel(), 0);
    g_engine->SetParameter(kCaptureGain, AppState::CaptureLevel(), 0);
    return result;
}

bool SetOsSoundMix(Handle, bool on) {
    return g_engine && g_engine->SetLoopback(on) == 0;
}

int GetCaptureDevices(Handle, std::vector<std::string>* names) {
    if (!names) return 0;
    names->clear();
    if (g_engine) *names = g_engine->ListCaptureDevices();
    return static_cast<int>(names->size());
}

int GetPlaybackDevices(Handle, std::vector<std::string>* names) {
    if (!names) return 0;
    names->clear();
    if (g_engine) *names = g_engine->ListPlaybackDevices();
    return static_cast<int>(names->size());
}

bool SelectCaptureDevice(Handle, const char* name) {
    if (!g_engine || !name || g_engine->SelectCaptureDevice(name) != 0) return false;
    AppState::SetCaptureDevice(name);
    return true;
}

bool SelectPlaybackDevice(Handle, const char* name) {
    if (!g_engine || !name || g_engine->SelectPlaybackDevice(name) != 0) return false;
    AppState::SetPlaybackDevice(name);
    return true;
}

float LevelMeter(int level) {
    if (level <= 0) return 0.0f;
    const double ratio = std::min(level, 32767) / 32767.0;
    const double db = -20.0 * std::log10(ratio);
    return static_cast<float>(1.0 - std::min(db, 60.0) / 60.0);
}

namespace {
float Meters(int32_t which, float* peak) {
    int peakLevel = 0;
    const int rms = g_engine ? g_engine->GetLevel(which, &peakLevel) : 0;
    if (rms == 0 || peakLevel == 0) {
        if (peak) *peak = 0.0f;
        return 0.0f;
    }
    if (peak) *peak = LevelMeter(peakLevel);
    return LevelMeter(rms);
}
}  // namespace

float GetCaptureLevel(Handle, float* peak) {
    if (!g_talking.load()) {
        if (peak) *peak = 0.0f;
        return 0.0f;
    }
    return Meters(kCaptureGain, peak);
}

float GetPlaybackLevel(Handle, float* peak) {
    return Meters(kPlaybackGain, peak);
}

void SetVideoPieceHandler(VideoPieceHandler handler) {
    g_videoHandler.store(handler);
}

// ---- state ----

int32_t State() {
    return g_voiceState.load();
}
int32_t TalkMode() {
    return g_talkMode.load();
}
int32_t Permissions() {
    return g_permissions.load();
}
int32_t RoomFlags() {
    return g_currentRoomFlags.load();
}
int32_t Channel() {
    return g_channel.load();
}
int32_t OwnSession() {
    return g_ownSession.load();
}
int32_t UserCount() {
    return g_voiceUserCount.load();
}
bool IsReceiving() {
    return g_receiving.load();
}
bool IsInitialized() {
    return g_voiceInitialized.load();
}
int32_t CallPartner() {
    return g_callPartner.load();
}
int32_t PrivateTarget() {
    return g_privateTarget.load();
}
int32_t FloorOwner() {
    return g_floorOwner.load();
}
int32_t ModeratedSpeaker() {
    return g_moderatedSpeaker.load();
}
int32_t JoinCode() {
    return g_joinCode.load();
}
uint64_t LastVoiceSend() {
    return g_lastVoiceSend.load();
}
uint64_t RefusedFrames() {
    return g_refusedFrames.load();
}
void SetPrivateTarget(int32_t session) {
    g_privateTarget.store(IsValidSession(session) ? session : 0);
}

}  // namespace VoiceClient
