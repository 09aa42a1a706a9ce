// The voice client against recording fakes of the world client and the engine: entry checks,
// the join, identity, talk modes and the messages of each, the private call and the floor.
#include <gtest/gtest.h>

#include <functional>

#include "platform/DebugOutput.h"
#include "tests/voice/VoiceClientFixture.h"

using namespace VoiceClient;
using namespace voicetest;

namespace {

TEST_F(VoiceClientTest, DispatchEntryChecks) {
    EXPECT_EQ(Dispatch(nullptr, 20), -1);
    std::vector<uint8_t> m = Message(4, 99, 0, 0);
    EXPECT_EQ(Dispatch(m.data(), 19), -1);
    std::vector<uint8_t> huge(65021, 0);
    EXPECT_EQ(Dispatch(huge.data(), huge.size()), -1);
    // Header length above 65000.
    std::vector<uint8_t> longHeader = Message(4, 99, 0, 0);
    longHeader[0] = 0xE9;  // 65001
    longHeader[1] = 0xFD;
    EXPECT_EQ(Dispatch(longHeader.data(), longHeader.size()), -1);
    // Payload length beyond what arrived.
    std::vector<uint8_t> cut = Message(4, 99, 0, 0, "abc");
    EXPECT_EQ(Dispatch(cut.data(), cut.size() - 1), -1);
    // A payload length above 65000 in a message that is long enough.
    std::vector<uint8_t> wide(65020, 0);
    wide[2] = 4;
    wide[16] = 0xE9;
    wide[17] = 0xFD;
    EXPECT_EQ(Dispatch(wide.data(), wide.size()), -1);
    EXPECT_EQ(JoinCode(), 64);
    // A bare 20-byte message is handled.
    EXPECT_EQ(Dispatch(m.data(), m.size()), 0);
    EXPECT_EQ(JoinCode(), 99);
    // Unknown and no-effect types are accepted and change nothing.
    EXPECT_EQ(Deliver(200, 1, 2, 3), 0);
    EXPECT_EQ(Deliver(239, 1, 2, 3), 0);
    EXPECT_TRUE(Sent_().empty());
}

TEST_F(VoiceClientTest, JoinSendsHelloThenJoinAndConnectsTheTransport) {
    Deliver(6, 0x1F, -kChannel, kOwn);
    EXPECT_EQ(Channel(), kChannel);
    EXPECT_EQ(Deliver(17, 1, 0x1B, 0), 0);
    const std::vector<Sent> expected = {
        {19, 0x0500001A, kOwn, 0x4A610006, ""},
        {1, 64, kOwn, -kChannel, std::string("Alice", 6)},  // with its NUL
    };
    EXPECT_EQ(Sent_(), expected);
    ASSERT_EQ(world.controls.size(), 1u);
    EXPECT_EQ(world.controls[0], std::make_pair(0, std::string("voice-right")));
    EXPECT_EQ(State(), VOICE_JOINED);
    EXPECT_EQ(Permissions(), 0x1B);
    EXPECT_EQ(OwnSession(), kOwn);
    const std::vector<std::string> calls = engine.TakeCalls();
    // Not joined at the identity: no transport yet; the join starts it.
    const std::vector<std::string> transport = {"Disconnect", "Ids(5,7)", "Connect(127.0.0.1:7000)",
                                                "Ids(5,7)"};
    EXPECT_EQ(calls, transport);
    // The join did not restart the session from the dispatching thread.
    EXPECT_EQ(world.starts, 1);
    EXPECT_EQ(world.stops, 1);
}

TEST_F(VoiceClientTest, JoinStopsAtTheFirstMessageNotSentWhole) {
    Deliver(6, 0x1F, -kChannel, kOwn);
    world.sendReason = 439;
    Deliver(17, 1, 0x1F, 0);
    EXPECT_EQ(world.rawLengths.size(), 1u);  // the hello only
    EXPECT_EQ(State(), VOICE_IDLE);
    EXPECT_TRUE(world.controls.empty());
}

TEST_F(VoiceClientTest, SendControlResults) {
    EXPECT_EQ(SendControl(16, 130, 5, -7, 1, "C"), 21);
    std::vector<uint8_t> big(64981, 'x');
    EXPECT_EQ(SendControl(16, 130, 5, -7, 64981, big.data()), -2);
    EXPECT_EQ(SendControl(16, 130, 5, -7, 64980, big.data()), 65000);
    // Every world-client reason comes back as its negated magnitude, the small ones too.
    struct Row {
        int32_t reason;
        int result;
    } rows[] = {{1, -1},
                {2, -2},
                {3, -3},
                {4, -4},
                {5, -5},
                {439, -439},
                {-445, -445},
                {-2, -2},
                {INT32_MAX, -INT32_MAX},
                {INT32_MIN, -INT32_MAX}};
    for (const Row& row : rows) {
        world.sendReason = row.reason;
        EXPECT_EQ(SendControl(16, 130, 5, -7, 0, nullptr), row.result) << row.reason;
    }
    world.sendReason = 0;
    Shutdown(GetVoiceClient());
    EXPECT_EQ(SendControl(16, 130, 5, -7, 0, nullptr), -2);
}

TEST_F(VoiceClientTest, IdentityOnlyForTheOwnSession) {
    Join(0x1F, 0x05);
    ASSERT_EQ(TalkMode(), TALK_CONFERENCE);
    Deliver(6, 0x01, -9, 4711);  // somebody else's
    EXPECT_EQ(Channel(), kChannel);
    EXPECT_EQ(Permissions(), 0x0F);     // the own user entry is no moderator
    Deliver(6, 0x1F, -kChannel, kOwn);  // same world and channel: nothing resets
    EXPECT_EQ(TalkMode(), TALK_CONFERENCE);
    EXPECT_EQ(RoomFlags(), 0x05);
    Deliver(6, 0x1F, -9, kOwn);  // a new channel in the same world
    EXPECT_EQ(Channel(), 9);
    EXPECT_EQ(TalkMode(), TALK_NONE);
    EXPECT_EQ(RoomFlags(), 0);
    // The most negative channel does not overflow.
    Deliver(6, 0x1F, INT32_MIN, kOwn);
    EXPECT_EQ(Channel(), INT32_MAX);
}

TEST_F(VoiceClientTest, TransportFollowsTheRelayAndChannel) {
    Join();
    ASSERT_EQ(StartTalk(), 0);
    engine.TakeCalls();
    world.SetHost("127.0.0.2", 7001);
    Deliver(6, 0x1F, -9, kOwn);
    const std::vector<std::string> expected = {"Disconnect", "Ids(5,9)", "Connect(127.0.0.2:7001)"};
    EXPECT_EQ(engine.TakeCalls(), expected);
    // The moved transport still knows who we are and where we talk: voice goes out.
    EXPECT_TRUE(engine.transportUp);
    EXPECT_EQ(engine.session, kOwn);
    EXPECT_EQ(engine.channel, 9);
    engine.TakePackets();
    EXPECT_EQ(Frame(), 0);
    ASSERT_EQ(engine.TakePackets().size(), 1u);
    // The same relay again only asks for a keep-alive.
    UpdateTransport();
    const std::vector<std::string> again = {"Ids(5,9)", "Connect(127.0.0.2:7001)"};
    EXPECT_EQ(engine.TakeCalls(), again);
    world.ready = false;
    UpdateTransport();
    EXPECT_EQ(engine.TakeCalls(), std::vector<std::string>{"Disconnect"});
}

TEST_F(VoiceClientTest, RefusedFramesAreCountedAndEachRunReportedOnce) {
    Join();
    ASSERT_EQ(StartTalk(), 0);
    platform::DebugCapture debug;
    const uint64_t before = RefusedFrames();
    engine.packetResult = -4;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Frame(), kNotSent);
    EXPECT_EQ(RefusedFrames(), before + 3);
    const auto lines = [&] {
        const std::string text = debug.Text();
        size_t n = 0;
        for (size_t at = text.find("refused a voice frame"); at != std::string::npos;
             at = text.find("refused a voice frame", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(lines(), 1u);
    // Sent again, then refused again: a new run, reported again.
    engine.packetResult = 0;
    EXPECT_EQ(Frame(), 0);
    engine.packetResult = -4;
    EXPECT_EQ(Frame(), kNotSent);
    EXPECT_EQ(RefusedFrames(), before + 4);
    EXPECT_EQ(lines(), 2u);
}

TEST(VoiceChooseTalkMode, Table) {
    struct Row {
        int32_t requested, permissions, room, prior, expected;
    } rows[] = {
        // Requested and permitted.
        {1, 0x01, 0x02, 0, 1},
        {1, 0x01, 0x04, 0, 0},  // the room allows no private talk: keep
        {2, 0x02, 0x04, 0, 2},
        {2, 0x02, 0x01, 8, 2},
        {4, 0x04, 0x08, 0, 4},
        {4, 0x04, 0x02, 2, 2},
        {8, 0x08, 0x00, 0, 8},
        {16, 0x10, 0x10, 0, 16},
        {16, 0x12, 0x04, 2, 2},
        {3, 0x03, 0x03, 4, 4},  // not one mode: keep
        // Not permitted: by priority.
        {2, 0x01, 0x10, 4, 4},  // moderated room without voice: keep, and stop there
        {0, 0x02, 0x10, 0, 16},
        {0, 0x03, 0x01, 0, 2},  // conference before private
        {0, 0x01, 0x02, 0, 1},
        {0, 0x04, 0x08, 0, 4},
        {1, 0x08, 0x00, 0, 8},
        {0, 0x00, 0x07, 2, 2},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ChooseTalkModeFor(r.requested, r.permissions, r.room, r.prior), r.expected)
            << r.requested << " " << r.permissions << " " << r.room << " " << r.prior;
}

// The messages each mode's StartTalk, StopTalk and end-of-talk timer send.
struct ModeRow {
    const char* name;
    int32_t permissions;
    int32_t roomFlags;
    std::function<void(VoiceClientTest&)> setup;
    int32_t mode;
    std::vector<Sent> start, stop, timeout;
};

class VoiceTalkModes : public VoiceClientTest, public ::testing::WithParamInterface<int> {};

std::vector<ModeRow> ModeRows() {
    return {
        {"conference",
         0x1F,
         0x05,
         nullptr,
         TALK_CONFERENCE,
         {Talk(130, kOwn, -kChannel, "C")},
         {Talk(131, kOwn, -kChannel)},
         {Talk(131, kOwn, -kChannel)}},
        {"private",
         0x01,
         0x02,
         [](VoiceClientTest&) { SetPrivateTarget(kBob); },
         TALK_PRIVATE,
         {Talk(130, kOwn, kBob, "P")},
         {Talk(131, kOwn, kBob)},
         {Talk(131, kOwn, kBob)}},
        {"moderated",
         0x04,
         0x08,
         nullptr,
         TALK_MODERATED,
         {Talk(133, kOwn, -kChannel)},
         {Talk(134, kOwn, -kChannel)},
         {Talk(134, kOwn, -kChannel)}},
        {"granted",
         0x12,
         0x10,
         [](VoiceClientTest&) { ChooseTalkMode(TALK_GRANTED); },
         TALK_GRANTED,
         {Talk(130, kOwn, -kChannel, "C")},
         {Talk(131, kOwn, -kChannel)},
         {Talk(131, kOwn, -kChannel)}},
        {"floor",
         0x08,
         0x00,
         [](VoiceClientTest& t) {
             t.Deliver(16, 136, kOwn, 0);  // the floor is ours
             ChooseTalkMode(TALK_FLOOR);
         },
         TALK_FLOOR,
         {Talk(135, kOwn, 0), Talk(136, kOwn, 0)},
         {Talk(137, kOwn, 0)},
         {Talk(137, kOwn, 0)}},
    };
}

TEST_P(VoiceTalkModes, StartStopAndEndOfTalk) {
    const ModeRow row = ModeRows()[GetParam()];
    SCOPED_TRACE(row.name);
    Join(row.permissions, row.roomFlags);
    if (row.setup) row.setup(*this);
    Sent_();
    ASSERT_EQ(TalkMode(), row.mode);

    ASSERT_EQ(StartTalk(), 0);
    EXPECT_EQ(Sent_(), row.start);
    EXPECT_TRUE(IsTalking(GetVoiceClient()));
    EXPECT_TRUE(engine.captureOn);
    StopTalk();
    EXPECT_EQ(Sent_(), row.stop);
    EXPECT_FALSE(engine.captureOn);
    // The stop cleared the last send: no second end of talk.
    clock.AdvanceMs(5000);
    Tick();
    EXPECT_TRUE(Sent_().empty());

    // Talk again; the timer ends it 1.5 s after the last frame, once.
    if (row.setup) row.setup(*this);
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    EXPECT_EQ(Frame(), 0);
    clock.AdvanceMs(1500);
    Tick();
    EXPECT_TRUE(Sent_().empty());
    clock.AdvanceMs(1);
    Tick();
    EXPECT_EQ(Sent_(), row.timeout);
    Tick();
    EXPECT_TRUE(Sent_().empty());
    EXPECT_TRUE(IsTalking(GetVoiceClient()));
}

INSTANTIATE_TEST_SUITE_P(Modes, VoiceTalkModes, ::testing::Range(0, 5));

TEST_F(VoiceClientTest, FramesAnnounceTalkAgainAfterTheTimeout) {
    Join();
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    EXPECT_EQ(Frame(), 0);
    clock.AdvanceMs(1600);
    Tick();
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, -kChannel)});
    EXPECT_EQ(Frame(), 0);
    EXPECT_EQ(Frame(), 0);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(130, kOwn, -kChannel, "C")});
    const std::vector<Packet> packets = engine.TakePackets();
    ASSERT_EQ(packets.size(), 3u);
    for (const Packet& p : packets) {
        EXPECT_EQ(p.from, kOwn);
        EXPECT_EQ(p.to, -kChannel);
        EXPECT_EQ(p.kind, 32);
        EXPECT_EQ(p.length, 40u);
    }
}

TEST_F(VoiceClientTest, VoiceFrameChecks) {
    const uint8_t bytes[4] = {};
    EXPECT_EQ(SendVoiceFrame(0, 64, 4, bytes), -1);  // not joined
    Join();
    EXPECT_EQ(SendVoiceFrame(0, 64, 4, nullptr), -105);
    EXPECT_EQ(SendVoiceFrame(0, 64, 0, bytes), -105);
    std::vector<uint8_t> big(65001);
    EXPECT_EQ(SendVoiceFrame(0, 64, 65001, big.data()), -105);
    engine.packetResult = -1;
    EXPECT_EQ(SendVoiceFrame(0, 64, 4, bytes), -4);
    engine.packetResult = 0;
    // A private target of 1 is sent as the own session id; no target drops the frame.
    Deliver(241, 0, 0, 0, "7=2|2|0~Garden;");
    Deliver(6, 0x01, -kChannel, kOwn);
    ChooseTalkMode(TALK_PRIVATE);
    SetPrivateTarget(0);
    engine.TakePackets();
    EXPECT_EQ(SendVoiceFrame(0, 64, 4, bytes), 0);
    EXPECT_TRUE(engine.TakePackets().empty());
    SetPrivateTarget(1);
    EXPECT_EQ(SendVoiceFrame(0, 64, 4, bytes), 0);
    const std::vector<Packet> packets = engine.TakePackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].to, kOwn);
    EXPECT_EQ(packets[0].kind, 64);
    // Alone in voice nothing is sent.
    Deliver(242, 0, 0, 0, "6=0~Bob;");
    EXPECT_EQ(SendVoiceFrame(0, 64, 4, bytes), -1);
}

TEST_F(VoiceClientTest, StartTalkRefusals) {
    Join(0x1F, 0x05, "5=16~Alice;");
    ASSERT_EQ(TalkMode(), TALK_CONFERENCE);
    EXPECT_EQ(StartTalk(), -1);  // alone
    EXPECT_TRUE(Sent_().empty());
    EXPECT_FALSE(engine.captureOn);
    // Moderated talk may start alone.
    Deliver(241, 0, 0, 0, "7=1|8|0~Garden;");
    ChooseTalkMode(TALK_MODERATED);
    ASSERT_EQ(TalkMode(), TALK_MODERATED);
    EXPECT_EQ(StartTalk(), 0);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(133, kOwn, -kChannel)});
}

TEST_F(VoiceClientTest, FailedCaptureSendsTheStopMessage) {
    Join();
    engine.captureResult = -104;
    EXPECT_EQ(StartTalk(), -1);
    const std::vector<Sent> expected = {Talk(130, kOwn, -kChannel, "C"),
                                        Talk(131, kOwn, -kChannel)};
    EXPECT_EQ(Sent_(), expected);
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_EQ(LastVoiceSend(), 0u);
}

TEST_F(VoiceClientTest, TalkControlFromOthers) {
    Join();
    UserMap users;
    IconMap icons;
    // "P" without a call: talking to the room.
    Deliver(16, 130, kBob, -kChannel, "P");
    EXPECT_EQ(TalkState(kBob), SPEAKING_OPEN);
    EXPECT_EQ(GetUserState(kBob), USER_ICON_TALKING);
    Deliver(16, 131, kBob, -kChannel);
    EXPECT_EQ(TalkState(kBob), SPEAKING_NONE);
    EXPECT_EQ(GetUserState(kBob), USER_ICON_IDLE);
    // Moderated talk of another stops ours.
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    Deliver(16, 133, kBob, -kChannel);
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, -kChannel)});
    EXPECT_EQ(ModeratedSpeaker(), kBob);
    EXPECT_EQ(TalkState(kBob), SPEAKING_MODERATED);
    GetUserStates(GetVoiceClient(), &icons);
    EXPECT_EQ(icons[kBob], USER_ICON_TALKING);
    EXPECT_EQ(StartTalk(), -1);  // somebody else holds the talk
    Deliver(16, 134, kBob, -kChannel);
    EXPECT_EQ(ModeratedSpeaker(), 0);
    EXPECT_EQ(TalkState(kBob), SPEAKING_NONE);
    // Hostile senders leave the tables alone.
    Deliver(16, 130, 100002, -kChannel, "C");
    Deliver(16, 130, -3, -kChannel, "C");
    Deliver(16, 130, INT32_MIN, -kChannel, "C");
    GetUserStates(GetVoiceClient(), &icons);
    EXPECT_EQ(icons.count(100002), 0u);
    EXPECT_EQ(icons.count(-3), 0u);
    // 150 clears an asked flag named in the payload.
    AddSessionFlags(kBob, SESSION_ASKED);
    Deliver(16, 150, 9, 0, "6");
    EXPECT_EQ(SessionFlags(kBob) & SESSION_ASKED, 0);
    Deliver(16, 150, 9, 0, "99999999999999");
}

TEST_F(VoiceClientTest, ServerArrangedPrivateCall) {
    Join(0x1F, 0x07);
    Deliver(17, 148, kBob, kOwn);
    EXPECT_EQ(CallPartner(), kBob);
    EXPECT_EQ(TalkMode(), TALK_PRIVATE);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(130, kOwn, kBob, "P")});
    EXPECT_EQ(GetUserState(kOwn), USER_ICON_PRIVATE);
    EXPECT_EQ(TalkState(kOwn), SPEAKING_PRIVATE);
    // The partner's talk shows as the call; another call gets the busy answer.
    Deliver(16, 130, kBob, kOwn, "P");
    EXPECT_EQ(GetUserState(kBob), USER_ICON_PRIVATE);
    Deliver(16, 148, 8, kOwn);
    EXPECT_EQ(Sent_(), (std::vector<Sent>{{18, 148, kOwn, 8, ""}}));
    // The end of the call: talk stops, back to the room.
    Deliver(16, 149, kBob, kOwn);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, kBob)});
    EXPECT_EQ(CallPartner(), 0);
    EXPECT_EQ(TalkMode(), TALK_CONFERENCE);
    EXPECT_EQ(GetUserState(kOwn), USER_ICON_IDLE);
    EXPECT_EQ(TalkState(kBob), SPEAKING_NONE);
}

TEST_F(VoiceClientTest, ServerArrangedCallAloneEndsAtOnce) {
    Join(0x1F, 0x07, "5=16~Alice;");
    Deliver(17, 148, kBob, kOwn);
    const std::vector<Sent> expected = {Talk(149, kOwn, kBob), Talk(149, kBob, kOwn)};
    EXPECT_EQ(Sent_(), expected);
    EXPECT_FALSE(engine.captureOn);
}

TEST_F(VoiceClientTest, ServerArrangedCallWithoutPrivateTalkNeverOpensTheMicrophone) {
    Join(0x02, 0x05);
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    Deliver(17, 148, kBob, kOwn);
    EXPECT_EQ(TalkMode(), TALK_CONFERENCE);
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_FALSE(engine.captureOn);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, -kChannel)});
}

TEST_F(VoiceClientTest, FloorParksTheChannelAndTheEchoedEndRestoresIt) {
    Join(0x0A, 0x05);
    Deliver(16, 136, kOwn, 0);
    ChooseTalkMode(TALK_FLOOR);
    ASSERT_EQ(StartTalk(), 0);
    const std::vector<Sent> start = {Talk(135, kOwn, 0), Talk(136, kOwn, 0)};
    EXPECT_EQ(Sent_(), start);
    EXPECT_EQ(Channel(), 0);
    // The relay echoes our floor end.
    Deliver(16, 137, kOwn, 0);
    const std::vector<Sent> end = {Talk(137, kOwn, 0), Talk(135, kOwn, -kChannel)};
    EXPECT_EQ(Sent_(), end);
    EXPECT_EQ(Channel(), kChannel);
    EXPECT_EQ(FloorOwner(), 0);
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
}

TEST_F(VoiceClientTest, FloorStartWhenTheChannelMessageFailsSendsNothingMore) {
    Join(0x0A, 0x05);
    Deliver(16, 136, kOwn, 0);
    ChooseTalkMode(TALK_FLOOR);
    world.sendReason = 439;
    const size_t before = world.rawLengths.size();
    StartTalk();
    EXPECT_EQ(world.rawLengths.size(), before + 1);
}

TEST_F(VoiceClientTest, RefusalsAndRemoval) {
    Join();
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    Deliver(18, 130, 0, kOwn);
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_FALSE(engine.captureOn);
    EXPECT_EQ(TalkState(kOwn), SPEAKING_NONE);
    Sent_();
    // Removal from voice closes the microphone and stops talk.
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    Deliver(18, 252, 0, kOwn);
    EXPECT_EQ(State(), VOICE_IDLE);
    EXPECT_FALSE(engine.captureOn);
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, -kChannel)});
}

// The relay refusing the end of a talk only re-chooses the mode (here from private talk to the
// room, which the room and permissions favour); the microphone stays as it is.
TEST_F(VoiceClientTest, RefusedStopsReChooseTheMode) {
    for (const int32_t code : {131, 134, 137}) {
        SCOPED_TRACE(code);
        Join(0x1F, 0x07);
        ChooseTalkMode(TALK_PRIVATE);
        SetPrivateTarget(kBob);
        ASSERT_EQ(StartTalk(), 0);
        Sent_();
        engine.TakeCalls();
        Deliver(18, code, 0, kOwn);
        EXPECT_EQ(TalkMode(), TALK_CONFERENCE);
        EXPECT_TRUE(IsTalking(GetVoiceClient()));
        EXPECT_TRUE(engine.captureOn);
        EXPECT_TRUE(Sent_().empty());
        StopTalk();
        Sent_();
    }
}

TEST_F(VoiceClientTest, RefusedFloorAndChannel) {
    Join(0x0A, 0x05);
    Deliver(16, 136, kOwn, 0);  // the floor is ours
    ChooseTalkMode(TALK_FLOOR);
    ASSERT_EQ(StartTalk(), 0);
    ASSERT_EQ(Channel(), 0);  // parked
    Sent_();
    // The channel move refused: back to the parked channel.
    Deliver(18, 135, 0, kOwn);
    EXPECT_EQ(Channel(), kChannel);
    // The floor refused: microphone off, the stop sent, the mode chosen afresh.
    Deliver(18, 136, 0, kOwn);
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_FALSE(engine.captureOn);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(137, kOwn, 0)});
    EXPECT_EQ(TalkMode(), TALK_CONFERENCE);
    // Refused again: the parked channel stays; with nothing parked it is channel 1.
    Deliver(18, 135, 0, kOwn);
    EXPECT_EQ(Channel(), kChannel);
    Reset();
    Join();
    Deliver(18, 135, 0, kOwn);
    EXPECT_EQ(Channel(), 1);
}

// Another client asking the moderator for voice marks it, only in a moderated room.
TEST_F(VoiceClientTest, AskingForVoiceInAModeratedRoom) {
    Join(0x12, 0x05, "5=16~Alice;6=0~Bob;");
    Deliver(16, 147, kBob, -kChannel);
    EXPECT_EQ(SessionFlags(kBob) & SESSION_ASKED, 0);
    Deliver(241, 0, 0, 0, "7=2|16|0~Garden;");
    ASSERT_NE(RoomFlags() & ROOM_MODERATED, 0);
    Deliver(16, 147, kBob, -kChannel);
    EXPECT_NE(SessionFlags(kBob) & SESSION_ASKED, 0);
    // Out-of-range senders touch no table entry.
    Deliver(16, 147, 0, -kChannel);
    Deliver(16, 147, 100002, -kChannel);
    EXPECT_EQ(SessionFlags(0), 0);
    // The request answered: cleared again.
    Deliver(16, 150, 0, -kChannel, "6");
    EXPECT_EQ(SessionFlags(kBob) & SESSION_ASKED, 0);
}

TEST_F(VoiceClientTest, RelayedAudioAndVideoGates) {
    static std::vector<std::pair<uint64_t, uint32_t>> pieces;
    pieces.clear();
    SetVideoPieceHandler(
        [](uint64_t ts, int32_t from, int32_t, uint32_t length, const uint8_t* data) {
            EXPECT_EQ(from, kBob);
            EXPECT_EQ(data[0], 'z');
            pieces.emplace_back(ts, length);
            return 0;
        });
    const std::string stamp("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    Deliver(3, 64, kBob, -kChannel, "abc");  // not joined yet
    EXPECT_TRUE(engine.relayed.empty());
    Join();
    Deliver(3, 64, kBob, -kChannel, "abc");
    ASSERT_EQ(engine.relayed.size(), 1u);
    EXPECT_EQ(engine.relayed[0].from, kBob);
    EXPECT_EQ(engine.relayed[0].kind, 64);
    EXPECT_EQ(engine.relayed[0].length, 3u);
    EXPECT_TRUE(IsReceiving());
    Deliver(32, 1, kBob, -kChannel, stamp + "zz");
    Deliver(32, 1, kBob, -kChannel, stamp);  // no piece behind the timestamp
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].first, 0x0102030405060708u);
    EXPECT_EQ(pieces[0].second, 2u);
    // Receiving lapses 1.5 s after the last audio.
    clock.AdvanceMs(1501);
    Tick();
    EXPECT_FALSE(IsReceiving());
    // Muted: neither audio nor video, also after a user list names the user again.
    MuteUser(GetVoiceClient(), kBob);
    Deliver(244, 0, 0, 0, "5=16~Alice;6=18~Bob;");
    EXPECT_NE(SessionFlags(kBob) & SESSION_MUTED, 0);
    EXPECT_EQ(GetUserState(kBob), USER_ICON_MUTED_TALKING);
    Deliver(3, 64, kBob, -kChannel, "abc");
    Deliver(32, 1, kBob, -kChannel, stamp + "zz");
    EXPECT_EQ(engine.relayed.size(), 1u);
    EXPECT_EQ(pieces.size(), 1u);
    SetVideoPieceHandler(nullptr);
}

TEST_F(VoiceClientTest, VoiceDataEventAndDatagramGate) {
    EXPECT_EQ(RegisterEventHandler(), 0);
    ASSERT_EQ(world.registered, &OnVoipData);
    world.voipData = Message(4, 77, 0, 0);
    world.registered();
    EXPECT_EQ(JoinCode(), 77);

    EXPECT_FALSE(AcceptVoiceFrom(kBob, 0));  // not joined
    Join();
    EXPECT_TRUE(AcceptVoiceFrom(kBob, 0));
    EXPECT_TRUE(IsReceiving());
    EXPECT_FALSE(AcceptVoiceFrom(0, 0));
    EXPECT_FALSE(AcceptVoiceFrom(100002, 0));
    MuteUser(GetVoiceClient(), kBob);
    EXPECT_FALSE(AcceptVoiceFrom(kBob, 0));
    // Alone in voice: nobody is heard.
    Deliver(242, 0, 0, 0, "6=0~Bob;");
    EXPECT_FALSE(AcceptVoiceFrom(8, 0));
}

// Datagrams and relayed audio follow one rule: a speaker the user list does not name yet is
// heard on both, one this user muted on neither.
TEST_F(VoiceClientTest, OneReceiveRuleForDatagramsAndRelayedAudio) {
    constexpr int32_t kCarol = 8;
    Join();
    ASSERT_EQ(UserCount(), 2);
    EXPECT_TRUE(AcceptVoiceFrom(kCarol, 0));
    EXPECT_EQ(Deliver(3, 64, kCarol, -kChannel, "abc"), 0);
    ASSERT_EQ(engine.relayed.size(), 1u);
    EXPECT_EQ(engine.relayed[0].from, kCarol);
    // Stamped in epoch milliseconds (the test clock's wall time), as the engine's mixer counts.
    EXPECT_EQ(engine.relayed[0].timestamp, 1700000000000u);
    clock.AdvanceMs(60);
    Deliver(3, 64, kCarol, -kChannel, "abc");
    ASSERT_EQ(engine.relayed.size(), 2u);
    EXPECT_EQ(engine.relayed[1].timestamp, 1700000000060u);
    // Her entry arrives: still heard on both.
    Deliver(243, 0, 0, 0, "8=16~Carol;");
    EXPECT_TRUE(AcceptVoiceFrom(kCarol, 0));
    Deliver(3, 64, kCarol, -kChannel, "abc");
    EXPECT_EQ(engine.relayed.size(), 3u);
    // Muted before she is listed: heard on neither.
    constexpr int32_t kDave = 9;
    MuteUser(GetVoiceClient(), kDave);
    EXPECT_FALSE(AcceptVoiceFrom(kDave, 0));
    Deliver(3, 64, kDave, -kChannel, "abc");
    EXPECT_EQ(engine.relayed.size(), 3u);
}

TEST_F(VoiceClientTest, TimersFollowTheMonotonicClockNotTheWallClock) {
    Join();
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    EXPECT_EQ(Frame(), 0);
    clock.SetWallMs(5);  // the wall clock jumps back
    clock.AdvanceMs(1000);
    Tick();
    EXPECT_TRUE(Sent_().empty());
    clock.SetWallMs(9000000000000ull);  // and far ahead
    Tick();
    EXPECT_TRUE(Sent_().empty());
    clock.AdvanceMs(501);
    Tick();
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, -kChannel)});
}

TEST_F(VoiceClientTest, LifecycleOrderAndShutdownState) {
    static bool initialisedAtStart = false;
    world.onStart = [] { initialisedAtStart = IsInitialized(); };
    Init(GetVoiceClient(), nullptr);
    EXPECT_TRUE(initialisedAtStart);
    EXPECT_EQ(engine.sendCallback, &SendVoiceFrame);
    Join();
    ASSERT_EQ(StartTalk(), 0);
    Shutdown(GetVoiceClient());
    EXPECT_EQ(State(), VOICE_OFF);
    EXPECT_FALSE(IsInitialized());
    EXPECT_FALSE(engine.captureOn);
    EXPECT_EQ(engine.sendCallback, nullptr);
    EXPECT_EQ(UserCount(), 0);
    // A tick after shutdown starts the client again.
    const int starts = world.starts;
    Tick();
    EXPECT_EQ(world.starts, starts + 1);
    EXPECT_EQ(State(), VOICE_IDLE);
}

// Switching headset and freehand, and a device change, reopen the engine; a talk in progress
// stops first (its end announced) and starts again after; the gains come back from the settings.
TEST_F(VoiceClientTest, FreehandModeAndDeviceRefreshReopenTheEngine) {
    AppState::SetPlaybackLevel(0.25f);
    AppState::SetCaptureLevel(0.5f);
    const std::string playbackGain = "Param(512," + std::to_string(0.25f) + ")";
    const std::string captureGain = "Param(256," + std::to_string(0.5f) + ")";
    EXPECT_TRUE(SetFreehandMode(GetVoiceClient(), true));
    const std::vector<std::string> idle = {"Freehand(on)", "Reopen", playbackGain, captureGain};
    EXPECT_EQ(engine.TakeCalls(), idle);
    EXPECT_TRUE(Sent_().empty());

    Join();
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    engine.TakeCalls();
    EXPECT_TRUE(SetFreehandMode(GetVoiceClient(), false));
    const std::vector<std::string> talking = {"Freehand(off)", "Capture(off)", "Reopen",
                                              "Capture(on)",   playbackGain,   captureGain};
    EXPECT_EQ(engine.TakeCalls(), talking);
    const std::vector<Sent> restart = {Talk(131, kOwn, -kChannel), Talk(130, kOwn, -kChannel, "C")};
    EXPECT_EQ(Sent_(), restart);
    EXPECT_TRUE(IsTalking(GetVoiceClient()));

    // A device change: the same without the mode, with the engine's result.
    engine.reopenResult = -104;
    EXPECT_EQ(RefreshDevices(GetVoiceClient()), -104);
    const std::vector<std::string> refresh = {"Capture(off)", "Reopen", "Capture(on)", playbackGain,
                                              captureGain};
    EXPECT_EQ(engine.TakeCalls(), refresh);
    EXPECT_EQ(Sent_(), restart);
    StopTalk();
    engine.TakeCalls();
    EXPECT_EQ(RefreshDevices(GetVoiceClient()), -104);
    const std::vector<std::string> quiet = {"Reopen", playbackGain, captureGain};
    EXPECT_EQ(engine.TakeCalls(), quiet);
    AppState::SetPlaybackLevel(1.0f);
    AppState::SetCaptureLevel(1.0f);
}

TEST_F(VoiceClientTest, MetersAndDevices) {
    engine.captureRms = 3277;
    engine.capturePeak = 32767;
    engine.playbackRms = 32767;
    engine.playbackPeak = 32767;
    float peak = -1;
    EXPECT_EQ(GetCaptureLevel(GetVoiceClient(), &peak), 0.0f);  // not talking
    EXPECT_EQ(peak, 0.0f);
    EXPECT_FLOAT_EQ(GetPlaybackLevel(GetVoiceClient(), &peak), 1.0f);
    Join();
    ASSERT_EQ(StartTalk(), 0);
    EXPECT_NEAR(GetCaptureLevel(GetVoiceClient(), &peak), 0.66668, 1e-4);
    EXPECT_FLOAT_EQ(peak, 1.0f);
    engine.capturePeak = 0;
    EXPECT_EQ(GetCaptureLevel(GetVoiceClient(), &peak), 0.0f);

    std::vector<std::string> names = {"stale"};
    EXPECT_EQ(GetCaptureDevices(GetVoiceClient(), &names), 2);
    EXPECT_EQ(names[1], "Mic");
    EXPECT_TRUE(SelectCaptureDevice(GetVoiceClient(), "Mic"));
    EXPECT_EQ(AppState::CaptureDevice(), "Mic");
    EXPECT_FALSE(SelectPlaybackDevice(GetVoiceClient(), "Nope"));
    AppState::SetCaptureDevice(nullptr);
}

}  // namespace
