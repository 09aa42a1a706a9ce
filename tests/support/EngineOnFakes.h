#pragma once
// The audio engine on fake devices, talking to a fake voice relay on loopback: what the engine
// tests share before their own steps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/FakeVoiceRelay.h"
#include "tests/support/TestSupport.h"
#include "tests/support/platform/AudioDeviceFake.h"
#include "voice/AudioEngine.h"
#include "voice/VoiceUdpTransport.h"

namespace testsupport {

// Installs `devices` with the given device names and initialises the engine on the defaults.
inline void InitEngineOnFakes(platform::FakeAudioDevices& devices,
                              std::vector<std::optional<std::string>> playback = {"Out"},
                              std::vector<std::optional<std::string>> capture = {"Mic"}) {
    platform::SetAudioDevices(&devices);
    devices.SetDevices(false, playback);
    devices.SetDevices(true, capture);
    ASSERT_EQ(0, voice::AudioEngine::Init(nullptr, nullptr, false));
}

// Capture on from a fresh chain (off first drops a canceller left from before), the worker
// threads running, and the transport connected to `relay` with session 7 on channel 5 once the
// relay's clock reply has come.
inline void RunEngineAgainst(FakeVoiceRelay& relay) {
    namespace AE = voice::AudioEngine;
    ASSERT_EQ(0, AE::SetCaptureActive(false));
    ASSERT_EQ(0, AE::SetCaptureActive(true));
    ASSERT_EQ(0, AE::StartThreads(false));
    ASSERT_TRUE(AE::ConnectTransport("127.0.0.1", relay.Port()));
    AE::SetTransportIds(7, 5);
    AE::PumpReceived(platform::WallMs());  // the keep-alive the relay answers
    ASSERT_TRUE(WaitFor([] { return voice::g_voiceTransport.ClockKnown(); }));
}

}  // namespace testsupport
