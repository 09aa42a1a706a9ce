// The engine's receive side: which datagrams reach the jitter buffers, keep-alive timing
// on the test clock, per-speaker and shared buffers, and the playback callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/support/platform/AudioDeviceFake.h"
#include "tests/support/platform/ClockFake.h"
#include "tests/support/EngineOnFakes.h"
#include "tests/support/FakeVoiceRelay.h"
#include "tests/support/TestSupport.h"
#include "voice/AudioEngine.h"
#include "voice/JitterBuffer.h"
#include "voice/VoiceUdpTransport.h"

namespace {

namespace AE = voice::AudioEngine;
using testsupport::FakeVoiceRelay;

using testsupport::WaitFor;

std::atomic<int> g_voiceUsers{2};
bool UserTableGate(int32_t, uint64_t) {
    return g_voiceUsers >= 2;
}

bool HasBuffer(int32_t speaker) {
    const std::vector<int32_t> speakers = voice::g_jitterBuffers.Speakers();
    return std::find(speakers.begin(), speakers.end(), speaker) != speakers.end();
}

voice::VoicePacketHeader Voice(int32_t from, int32_t to, uint16_t payload) {
    voice::VoicePacketHeader h;
    h.totalLength = payload + 32u;
    h.timestamp = platform::WallMs();
    h.payloadLength = payload;
    h.from = from;
    h.to = to;
    h.kind = voice::kKindVoice;
    h.nonce = 0x1234;
    return h;
}

// A running engine on fake devices and a frozen test clock: a single packet waits in
// its buffer (its deadline never comes), so what was accepted can be looked at.
class EngineReceive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testsupport::InitEngineOnFakes(m_devices));
        ASSERT_TRUE(AE::ConnectTransport("127.0.0.1", m_relay.Port()));
        AE::SetReceiveGate(UserTableGate);
        g_voiceUsers = 2;
    }
    void TearDown() override {
        AE::SetReceiveGate(nullptr);
        AE::DisconnectTransport();
        AE::Stop(false);
        AE::SetStreamMode(0);
        platform::SetAudioDevices(nullptr);
    }

    platform::ScopedFakeClock m_clock;
    platform::FakeAudioDevices m_devices;
    FakeVoiceRelay m_relay;
};

TEST_F(EngineReceive, AcceptFilter) {
    struct Row {
        const char* what;
        int32_t session, channel, to, from;
        int users;
        bool accepted;
    };
    const Row rows[] = {
        {"to our session", 7, 5, 7, 11, 2, true},
        {"to our channel", 7, 5, -5, 12, 2, true},
        {"to channel -7 on channel 7", 3, 7, -7, 13, 2, true},
        {"to another channel", 7, 5, -6, 14, 2, false},
        {"to another session", 7, 5, 8, 15, 2, false},
        {"from session 0", 7, 5, 7, 0, 2, false},
        {"from 100002", 7, 5, 7, 100002, 2, false},
        {"from 100001", 7, 5, 7, 100001, 2, true},
        {"fewer than two users", 7, 5, 7, 16, 1, false},
        {"no session, no channel", 0, 0, 0, 17, 2, false},
    };
    AE::SetStreamMode(1);       // one buffer per speaker shows who got in
    AE::SetTransportIds(7, 5);  // the first keep-alive tells the relay where we are
    ASSERT_TRUE(WaitFor([&] { return m_relay.KeepAlives() > 0; }));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        voice::g_jitterBuffers.Clear();
        AE::SetTransportIds(row.session, row.channel);
        g_voiceUsers = row.users;
        const uint64_t taken = voice::g_voiceTransport.TakenCount();
        m_relay.SendToClient(Voice(row.from, row.to, 20), std::vector<uint8_t>(20, 0x11));
        // A marker behind it: the playback thread judges one datagram before it takes the
        // next, so once the marker is taken the row's datagram has been judged.
        m_relay.SendToClient(Voice(999, 0, 20), std::vector<uint8_t>(20, 0x22));
        ASSERT_TRUE(WaitFor([&] { return voice::g_voiceTransport.TakenCount() >= taken + 2; }));
        EXPECT_EQ(row.accepted, HasBuffer(row.from));
    }
}

TEST_F(EngineReceive, PerSpeakerAndSharedBuffers) {
    // The playback thread empties the buffers as it starts; its first keep-alive shows it has.
    AE::SetTransportIds(7, 5);
    ASSERT_TRUE(WaitFor([&] { return m_relay.KeepAlives() > 0; }));
    const uint8_t frame[40] = {1};
    AE::SetStreamMode(0x01);
    EXPECT_EQ(0, AE::PushRelayedAudio(1, 21, 3, sizeof frame, frame));
    EXPECT_EQ(0, AE::PushRelayedAudio(1, 22, 3, sizeof frame, frame));
    EXPECT_EQ(2u, voice::g_jitterBuffers.Size());
    EXPECT_TRUE(HasBuffer(21));
    EXPECT_TRUE(HasBuffer(22));

    voice::g_jitterBuffers.Clear();
    AE::SetStreamMode(0x40);  // 0x40 alone is not a per-speaker code
    EXPECT_EQ(0, AE::PushRelayedAudio(1, 21, 3, sizeof frame, frame));
    EXPECT_EQ(0, AE::PushRelayedAudio(1, 22, 3, sizeof frame, frame));
    // One shared buffer (two packets in it are ready, so the playback thread may
    // already have mixed them).
    EXPECT_EQ(std::vector<int32_t>{1}, voice::g_jitterBuffers.Speakers());

    // However many speakers, the number of buffers stays bounded.
    AE::SetStreamMode(0x01);
    for (int32_t speaker = 100; speaker < 400; ++speaker)
        AE::PushRelayedAudio(1, speaker, 3, sizeof frame, frame);
    EXPECT_LE(voice::g_jitterBuffers.Size(), voice::kMaxJitterBuffers);

    EXPECT_EQ(-1, AE::PushRelayedAudio(1, 23, 3, 0, frame));
    EXPECT_EQ(-1, AE::PushRelayedAudio(1, 23, 3, 11521, frame));

    // An engine that cannot play drops what it holds.
    AE::Stop(false);
    EXPECT_EQ(-1, AE::PushRelayedAudio(1, 21, 3, sizeof frame, frame));
    EXPECT_EQ(0u, voice::g_jitterBuffers.Size());
}

TEST_F(EngineReceive, PlaybackCallback) {
    // Nothing queued: silence, zero meters, both ducks back to 1.
    std::vector<uint8_t> device(5760, 0x55);
    voice::g_captureDuck = 0.3f;
    voice::g_playbackDuck = 0.4f;
    voice::g_playbackRms = 99;
    EXPECT_EQ(0, AE::FillPlayback(device.data(), static_cast<int>(device.size())));
    EXPECT_EQ(std::vector<uint8_t>(5760, 0), device);
    EXPECT_EQ(0, voice::g_playbackRms.load());
    EXPECT_EQ(0, voice::g_playbackPeak.load());
    EXPECT_EQ(1.0f, voice::g_captureDuck.load());
    EXPECT_EQ(1.0f, voice::g_playbackDuck.load());

    // A block shorter than the device buffer: gained samples, then silence.
    std::vector<int16_t> block(960);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * static_cast<int>(i * 7 % 20001));
    voice::g_playbackQueue.Push(5, block.data(), 1920, 0);
    voice::g_playbackGain = 0.5f;
    std::fill(device.begin(), device.end(), 0x55);
    EXPECT_EQ(0, AE::FillPlayback(device.data(), 5760));
    std::vector<int16_t> played(2880);
    std::memcpy(played.data(), device.data(), 5760);
    double squares = 0;
    int peak = 0;
    for (size_t i = 0; i < 960; ++i) {
        const int expected = static_cast<int>(block[i] * 0.5);  // truncated toward zero
        ASSERT_EQ(expected, played[i]) << i;
        squares += static_cast<double>(expected) * expected;
        peak = std::max(peak, std::abs(expected));
    }
    for (size_t i = 960; i < 2880; ++i)
        ASSERT_EQ(0, played[i]) << i;
    EXPECT_EQ(static_cast<int>(std::sqrt(squares / 960)), voice::g_playbackRms.load());
    EXPECT_EQ(peak, voice::g_playbackPeak.load());
    voice::g_playbackGain = 1.0f;

    // Lengths the callback refuses.
    EXPECT_EQ(voice::kErrBadLength, AE::FillPlayback(device.data(), 0));
    std::vector<uint8_t> big(23041);
    EXPECT_EQ(voice::kErrBadLength, AE::FillPlayback(big.data(), 23041));
    // A device callback asking for more than it was granted gets silence.
    voice::g_playbackQueue.Push(5, block.data(), 1920, 0);
    std::vector<uint8_t> odd(5762, 0x55);
    AE::OnPlaybackAudio(nullptr, odd.data(), 5762);
    EXPECT_EQ(std::vector<uint8_t>(5762, 0), odd);
}

// Keep-alives on the test clock, without the engine's threads: only the transport runs.
TEST(EngineKeepAlive, EveryIntervalAndSoonerAfterARefusal) {
    platform::ScopedFakeClock clock;
    FakeVoiceRelay relay;
    ASSERT_TRUE(AE::ConnectTransport("127.0.0.1", relay.Port()));
    AE::SetTransportIds(7, 5);
    const uint64_t t0 = platform::WallMs();

    EXPECT_EQ(0, AE::PumpReceived(t0));  // requested: at once
    ASSERT_TRUE(WaitFor([&] { return relay.KeepAlives() == 1; }));
    EXPECT_EQ(1, AE::PumpReceived(t0 + 1));
    EXPECT_EQ(1, AE::PumpReceived(t0 + 5489));
    EXPECT_EQ(0, AE::PumpReceived(t0 + 5490));
    ASSERT_TRUE(WaitFor([&] { return relay.KeepAlives() == 2; }));
    EXPECT_EQ(1, AE::PumpReceived(t0 + 5490 + 5489));

    // The transport refuses (it stopped under us): the next try comes 240 ms later.
    voice::g_voiceTransport.Stop();
    EXPECT_EQ(0, AE::PumpReceived(t0 + 10980));
    EXPECT_EQ(1, AE::PumpReceived(t0 + 10980 + 239));
    EXPECT_EQ(0, AE::PumpReceived(t0 + 10980 + 240));

    // A request goes out at once; with no own session nothing is sent.
    AE::SetTransportIds(0, 0);
    EXPECT_EQ(-1, AE::PumpReceived(t0 + 10980 + 241));
    AE::DisconnectTransport();
    EXPECT_FALSE(voice::g_transportUp.load());
    EXPECT_EQ(0, voice::g_transportSessionId.load());
}

TEST(EngineKeepAlive, DatagramFields) {
    platform::ScopedFakeClock clock;
    FakeVoiceRelay relay;
    ASSERT_TRUE(AE::ConnectTransport("127.0.0.1", relay.Port()));
    AE::SetTransportIds(4242, 9);
    EXPECT_EQ(0, AE::PumpReceived(platform::WallMs()));
    ASSERT_TRUE(WaitFor([&] { return relay.KeepAlives() == 1; }));
    AE::DisconnectTransport();
    const auto keepAlive = relay.KeepAliveDatagrams().at(0).header;
    EXPECT_EQ(32u, keepAlive.totalLength);
    EXPECT_EQ(0u, keepAlive.payloadLength);
    EXPECT_EQ(4242, keepAlive.from);
    EXPECT_EQ(4242, keepAlive.to);
    EXPECT_EQ(platform::WallMs(), keepAlive.timestamp);
    // The relay's answer (its clock = ours, the test clock standing still) gives offset 0.
    EXPECT_TRUE(voice::g_voiceTransport.ClockKnown());
    EXPECT_EQ(0, voice::g_voiceTransport.ClockOffset());
}

}  // namespace
