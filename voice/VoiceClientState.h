/*
 * Each value is its own atomic, so any thread can read or write one without a lock, but two reads
 * are not one snapshot: a reader may see g_voiceState from one update and g_talkMode from another.
 * Only the user, icon and room maps sit behind a mutex.
 */
#pragma once
// The voice client's process-wide state, shared by VoiceClient.cpp and VoiceUsers.cpp only.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "voice/VoicePorts.h"

namespace VoiceClient::state {

extern std::atomic<bool> g_voiceInitialized;
extern std::atomic<int32_t> g_voiceState;
extern std::atomic<int32_t> g_talkMode;
extern std::atomic<bool> g_talking;
extern std::atomic<bool> g_receiving;
// Times of the last voice sent and taken; the talk timeout is measured from them.
extern std::atomic<uint64_t> g_lastVoiceSend;
extern std::atomic<uint64_t> g_lastVoiceReceive;
extern std::atomic<int32_t> g_voiceUserCount;
extern std::atomic<int32_t> g_ownSession;
extern std::atomic<int32_t> g_channel;
extern std::atomic<int32_t> g_parkedChannel;
extern std::atomic<int32_t> g_joinCode;
extern std::atomic<int32_t> g_permissions;
extern std::atomic<int32_t> g_currentRoomFlags;
extern std::atomic<int32_t> g_privateTarget;
extern std::atomic<int32_t> g_callPartner;
extern std::atomic<int32_t> g_moderatedSpeaker;
extern std::atomic<int32_t> g_floorOwner;
extern std::atomic<bool> g_moderatedActive;
extern std::atomic<bool> g_resumeModerated;
extern std::atomic<bool> g_roomModePending;

extern WorldPort* g_world;
extern EnginePort* g_engine;

// Guards the user, icon and room maps; innermost.
extern std::mutex g_tablesLock;

}  // namespace VoiceClient::state
