#pragma once
// A voice client wired to the recording fakes, on a test clock. Own session 5 ("Alice"),
// channel 7 in the room "Garden", Bob is session 6.
#include <gtest/gtest.h>

#include <string>

#include "state/AppState.h"
#include "tests/support/platform/ClockFake.h"
#include "tests/voice/VoiceClientFakes.h"
#include "voice/VoiceClient.h"

namespace voicetest {

constexpr int32_t kOwn = 5;
constexpr int32_t kBob = 6;
constexpr int32_t kChannel = 7;

class VoiceClientTest : public ::testing::Test {
public:
    void SetUp() override {
        VoiceClient::SetPorts(&world, &engine);
        AppState::SetOwnName("Alice");
        AppState::SetWorldName("Garden");
        VoiceClient::Init(VoiceClient::GetVoiceClient(), nullptr);
        world.TakeSent();
        engine.TakeCalls();
    }
    void TearDown() override {
        VoiceClient::Shutdown(VoiceClient::GetVoiceClient());
        VoiceClient::SetPorts(nullptr, nullptr);
    }

    int Deliver(uint8_t type, int32_t code, int32_t from, int32_t to,
                const std::string& payload = "") {
        return voicetest::Deliver(type, code, from, to, payload);
    }

    // Identity, join confirmation, a full user list and the room list with the own room.
    void Join(int32_t permissions = 0x1F, int32_t roomFlags = 0x05,
              const std::string& users = "5=16~Alice;6=16~Bob;") {
        Deliver(6, permissions, -kChannel, kOwn);
        Deliver(17, 1, permissions, 0);
        Deliver(244, 0, 0, 0, users);
        Deliver(241, 0, 0, 0, "7=2|" + std::to_string(roomFlags) + "|0~Garden;");
        world.TakeSent();
        engine.TakeCalls();
    }

    std::vector<Sent> Sent_() { return world.TakeSent(); }
    // One encoded frame of 40 bytes through the engine's send callback.
    int Frame(int32_t kind = 0) {
        static const uint8_t bytes[40] = {};
        return VoiceClient::SendVoiceFrame(0, kind, 40, bytes);
    }
    void Tick() { VoiceClient::Tick(VoiceClient::GetVoiceClient()); }
    int StartTalk() { return VoiceClient::StartTalk(VoiceClient::GetVoiceClient()); }

    platform::ScopedFakeClock clock;
    FakeWorld world;
    FakeEngine engine;
};

inline Sent Talk(int32_t code, int32_t from, int32_t to, const std::string& payload = "") {
    return Sent{16, code, from, to, payload};
}

}  // namespace voicetest
