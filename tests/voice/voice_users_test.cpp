// The voice user, icon and room tables: the list parsers, the icon rules, mute and unmute.
#include <gtest/gtest.h>

#include "tests/voice/VoiceClientFixture.h"

using namespace VoiceClient;
using namespace voicetest;

namespace {

RoomMap Rooms() {
    RoomMap rooms;
    GetRoomList(GetVoiceClient(), &rooms);
    return rooms;
}

UserMap Users() {
    UserMap users;
    GetUsers(GetVoiceClient(), &users);
    return users;
}

TEST_F(VoiceClientTest, RoomListTable) {
    struct Step {
        int32_t type;
        std::string payload;
        RoomMap rooms;
    };
    const std::string name255 = "1=1|0|0~" + std::string(247, 'a');  // 255 bytes
    const std::string name256 = "2=1|0|0~" + std::string(248, 'b');  // 256 bytes
    const std::vector<Step> steps = {
        {241, "1=3|0|0~Garden;2=1|16|0~Library;", {{"Garden", 3}, {"Library", 1}}},
        // An update replaces one room and keeps the others.
        {240, "2=5|0|0~Library;", {{"Garden", 3}, {"Library", 5}}},
        // No name: a known id updates its room, an unknown one changes nothing.
        {240, "1=9|16|0~;99=4|0|0~;", {{"Garden", 9}, {"Library", 5}}},
        // A full list starts afresh; names are cut to 21 bytes.
        {241, "3=2|0|0~abcdefghijklmnopqrstuvwxyz0123;", {{"abcdefghijklmnopqrstu", 2}}},
        // Incomplete, overflowing and unterminated entries are skipped.
        {241, "3=1|0~NoFourth;4=99999999999|0|0~Big;5=1|0|0~Ok;6=1|0|0~Open", {{"Ok", 1}}},
        // An entry of 255 bytes is taken; one of 256 ends the message.
        {241, name255 + ";" + name256 + ";7=1|0|0~After;", {{"aaaaaaaaaaaaaaaaaaaaa", 1}}},
        {241, "", {}},
    };
    for (const Step& step : steps) {
        Deliver(static_cast<uint8_t>(step.type), 0, 0, 0, step.payload);
        EXPECT_EQ(Rooms(), step.rooms) << step.payload.substr(0, 60);
    }
}

TEST_F(VoiceClientTest, RoomFlagsAndModeration) {
    Deliver(241, 0, 0, 0, "1=3|0|0~Garden;2=1|16|0~Library;");
    EXPECT_FALSE(IsRoomModerated(GetVoiceClient(), "Garden"));
    EXPECT_TRUE(IsRoomModerated(GetVoiceClient(), "Library"));
    EXPECT_FALSE(IsRoomModerated(GetVoiceClient(), "Nowhere"));
    Deliver(240, 0, 0, 0, "2=1|0|0~;");
    EXPECT_FALSE(IsRoomModerated(GetVoiceClient(), "Library"));
    // The stream mode follows every room list's code.
    Deliver(240, 0x40, 0, 0, "");
    EXPECT_EQ(engine.streamMode, 0x40);
}

TEST_F(VoiceClientTest, OwnRoomTurningModeratedStopsTalk) {
    Join(0x02, 0x05);
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    Deliver(240, 0, 0, 0, "7=2|16|0~Garden;");
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, -kChannel)});
    EXPECT_EQ(RoomFlags(), ROOM_MODERATED);
    // Without voice in a moderated room the mode stays as it was.
    EXPECT_EQ(TalkMode(), TALK_CONFERENCE);
}

TEST_F(VoiceClientTest, UserListTable) {
    Join();
    struct Step {
        int32_t type;
        std::string payload;
        UserMap users;
    };
    const std::vector<Step> steps = {
        {244, "5=16~Alice;6=16~Bob;", {{5, "Alice"}, {6, "Bob"}}},
        {243, "8=0~Carol;", {{5, "Alice"}, {6, "Bob"}, {8, "Carol"}}},
        // The same name under another session: only the later stays.
        {243, "9=0~Bob;", {{5, "Alice"}, {8, "Carol"}, {9, "Bob"}}},
        // No "~": an empty name removes the user (its icon stays).
        {243, "8=0;", {{5, "Alice"}, {9, "Bob"}}},
        {242, "9=0;", {{5, "Alice"}}},
        // Out of range, overflowing, incomplete and too long entries are skipped or end it.
        {243, "0=0~Zero;100002=0~Far;-4=0~Neg;4294967301=0~Wrap;11~NoFlags;", {{5, "Alice"}}},
        {243, "12=0~" + std::string(123, 'x') + ";13=0~Late;", {{5, "Alice"}}},
        {243, "12=0~" + std::string(122, 'y') + ";", {{5, "Alice"}, {12, std::string(63, 'y')}}},
    };
    for (const Step& step : steps) {
        Deliver(static_cast<uint8_t>(step.type), 0, 0, 0, step.payload);
        EXPECT_EQ(Users(), step.users) << step.payload.substr(0, 60);
        EXPECT_EQ(UserCount(), static_cast<int32_t>(step.users.size()));
    }
    EXPECT_EQ(GetUserState(8), USER_ICON_NO_VOICE);  // its icon outlived its name
    EXPECT_EQ(SessionFlags(100002), 0);
    Deliver(244, 0, 0, 0, "");
    EXPECT_TRUE(Users().empty());
    EXPECT_EQ(GetUserState(8), -1);
    EXPECT_EQ(UserCount(), 0);
}

TEST_F(VoiceClientTest, UserListIcons) {
    Join();
    Deliver(243, 0, 0, 0, "6=18~Bob;8=22~Carol;9=20~Dave;10=0~Eve;11=24~Mod;");
    EXPECT_EQ(GetUserState(6), USER_ICON_TALKING);
    EXPECT_EQ(TalkState(6), SPEAKING_OPEN);
    EXPECT_EQ(GetUserState(8), USER_ICON_MUTED_TALKING);
    EXPECT_EQ(GetUserState(9), USER_ICON_MUTED);
    EXPECT_EQ(GetUserState(10), USER_ICON_NO_VOICE);
    EXPECT_EQ(SessionFlags(11), SESSION_MODERATOR | SESSION_MAY_TALK | SESSION_ASKED);
    EXPECT_EQ(SessionFlags(6), SESSION_MAY_TALK | SESSION_ASKED);
    // The own entry shows talking only while we talk.
    Deliver(243, 0, 0, 0, "5=18~Alice;");
    EXPECT_EQ(GetUserState(kOwn), USER_ICON_IDLE);
    EXPECT_EQ(SessionFlags(kOwn), SESSION_MAY_TALK | SESSION_ASKED);
}

TEST_F(VoiceClientTest, UserListAndTalk) {
    Join();
    // Marked moderator: granted talk, with the moderator permission.
    Deliver(243, 0, 0, 0, "5=24~Alice;");
    EXPECT_EQ(TalkMode(), TALK_GRANTED);
    EXPECT_NE(Permissions() & PERM_MODERATOR, 0);
    EXPECT_EQ(SessionFlags(kOwn), SESSION_MODERATOR | SESSION_MAY_TALK);
    // A list that leaves us alone stops talk.
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    Deliver(242, 0, 0, 0, "6=0~Bob;");
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, -kChannel)});
}

TEST_F(VoiceClientTest, UserListKeepsPrivateTalkAndStopsItForARemovedTarget) {
    Join(0x1F, 0x07, "5=16~Alice;6=16~Bob;8=16~Carol;");
    ChooseTalkMode(TALK_PRIVATE);
    SetPrivateTarget(kBob);
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    // Lists about the own entry never move private talk to the room.
    Deliver(243, 0, 0, 0, "5=16~Alice;");
    Deliver(243, 0, 0, 0, "5=24~Alice;");
    EXPECT_EQ(TalkMode(), TALK_PRIVATE);
    EXPECT_TRUE(IsTalking(GetVoiceClient()));
    // Each list restarts the talk, still privately.
    const std::vector<Sent> restarts = {Talk(131, kOwn, kBob), Talk(130, kOwn, kBob, "P"),
                                        Talk(131, kOwn, kBob), Talk(130, kOwn, kBob, "P")};
    EXPECT_EQ(Sent_(), restarts);
    Deliver(242, 0, 0, 0, "6=0~Bob;");
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_EQ(PrivateTarget(), 0);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, kBob)});
}

TEST_F(VoiceClientTest, UserListKeepsFloorTalk) {
    Join(0x0A, 0x05);
    Deliver(16, 136, kOwn, 0);
    ChooseTalkMode(TALK_FLOOR);
    ASSERT_EQ(StartTalk(), 0);
    Deliver(243, 0, 0, 0, "5=24~Alice;6=16~Bob;");
    EXPECT_EQ(TalkMode(), TALK_FLOOR);
}

// A list that leaves this client alone stops talk to the room, but not moderated or floor talk
// this client started (those may go on alone).
TEST_F(VoiceClientTest, UserListLeavingOneStopsTalkUnlessModeratedOrFloorIsOurs) {
    struct Row {
        const char* what;
        int32_t permissions, roomFlags, mode;
        bool floor, keeps;
    };
    const Row rows[] = {
        {"room", 0x1F, 0x05, TALK_CONFERENCE, false, false},
        {"moderated", 0x1F, 0x0D, TALK_MODERATED, false, true},
        {"floor", 0x0A, 0x05, TALK_FLOOR, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Join(row.permissions, row.roomFlags);
        if (row.floor) Deliver(16, 136, kOwn, 0);
        ASSERT_EQ(ChooseTalkMode(row.mode), row.mode);
        ASSERT_EQ(StartTalk(), 0);
        Sent_();
        Deliver(242, 0, 0, 0, "6=0~Bob;");
        EXPECT_EQ(UserCount(), 1);
        EXPECT_EQ(IsTalking(GetVoiceClient()), row.keeps);
        EXPECT_EQ(Sent_().empty(), row.keeps);
        StopTalk();
        Reset();
        Sent_();
    }
}

TEST_F(VoiceClientTest, UserListRestartsTalkInTheModeNowInForce) {
    Join(0x1F, 0x05);
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    // The relay says we are silent while we talk: talk starts over.
    Deliver(243, 0, 0, 0, "5=16~Alice;");
    const std::vector<Sent> expected = {Talk(131, kOwn, -kChannel),
                                        Talk(130, kOwn, -kChannel, "C")};
    EXPECT_EQ(Sent_(), expected);
    EXPECT_TRUE(IsTalking(GetVoiceClient()));
}

TEST_F(VoiceClientTest, IconRules) {
    Join();
    Deliver(243, 0, 0, 0, "8=0~Carol;");  // may not talk
    struct Row {
        int32_t session;
        int32_t icon;
        int32_t stored;
    } plain[] = {
        {kBob, USER_ICON_IDLE, USER_ICON_IDLE},
        {8, USER_ICON_IDLE, USER_ICON_NO_VOICE},
        {kBob, -1, USER_ICON_IDLE},
        {8, -1, USER_ICON_NO_VOICE},
        {kBob, USER_ICON_PRIVATE, USER_ICON_PRIVATE},
    };
    for (const Row& r : plain) {
        PutUserState(r.session, USER_ICON_IDLE);
        SetUserState(r.session, r.icon);
        EXPECT_EQ(GetUserState(r.session), r.stored) << r.session << " " << r.icon;
    }
    // A muted session keeps showing muted.
    Row muted[] = {{kBob, USER_ICON_TALKING, USER_ICON_MUTED_TALKING},
                   {kBob, USER_ICON_PRIVATE, USER_ICON_MUTED_TALKING},
                   {kBob, USER_ICON_IDLE, USER_ICON_MUTED},
                   {kBob, USER_ICON_NO_VOICE, USER_ICON_MUTED}};
    for (const Row& r : muted) {
        PutUserState(r.session, USER_ICON_MUTED);
        SetUserState(r.session, r.icon);
        EXPECT_EQ(GetUserState(r.session), r.stored) << r.icon;
    }
    EXPECT_EQ(RestingIcon(kBob), USER_ICON_MUTED);
    EXPECT_EQ(TalkingIcon(kBob), USER_ICON_MUTED_TALKING);
    // The moderated speaker never shows muted.
    Deliver(16, 133, kBob, -kChannel);
    EXPECT_EQ(GetUserState(kBob), USER_ICON_IDLE);
    EXPECT_FALSE(ShowsMuted(kBob));
    SetUserState(kBob, USER_ICON_NO_VOICE);
    IconMap icons;
    GetUserStates(GetVoiceClient(), &icons);
    EXPECT_EQ(icons[kBob], USER_ICON_IDLE);
    SetUserState(0, USER_ICON_TALKING);
    GetUserStates(GetVoiceClient(), &icons);
    EXPECT_EQ(icons.count(0), 0u);
}

TEST_F(VoiceClientTest, MuteAndUnmute) {
    Join();
    MuteUser(GetVoiceClient(), kBob);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(128, kOwn, kBob)});
    EXPECT_EQ(GetUserState(kBob), USER_ICON_MUTED);
    // Never the own session or session 1.
    MuteUser(GetVoiceClient(), kOwn);
    MuteUser(GetVoiceClient(), 1);
    MuteUser(GetVoiceClient(), 100002);
    EXPECT_TRUE(Sent_().empty());
    // Unmuting a user who talks to the room shows talking; one in a call shows the call.
    Deliver(16, 130, kBob, -kChannel, "C");
    EXPECT_EQ(GetUserState(kBob), USER_ICON_MUTED_TALKING);
    UnmuteUser(GetVoiceClient(), kBob);
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(129, kOwn, kBob)});
    EXPECT_EQ(SessionFlags(kBob) & SESSION_MUTED, 0);
    EXPECT_EQ(GetUserState(kBob), USER_ICON_TALKING);
    MuteUser(GetVoiceClient(), kBob);
    SetTalkState(kBob, SPEAKING_PRIVATE);
    UnmuteUser(GetVoiceClient(), kBob);
    EXPECT_EQ(GetUserState(kBob), USER_ICON_PRIVATE);
    Sent_();
    UnmuteUser(GetVoiceClient(), 1);
    EXPECT_TRUE(Sent_().empty());
    EXPECT_EQ(GetUserState(1), USER_ICON_NO_VOICE);
}

TEST_F(VoiceClientTest, ModeratedVoiceGrantsAndRefusals) {
    Join(0x02, 0x10);
    ASSERT_EQ(RoomFlags(), ROOM_MODERATED);
    // Voice granted to another, then to us.
    Deliver(17, 147, kBob, kOwn);
    EXPECT_NE(SessionFlags(kBob) & SESSION_MAY_TALK, 0);
    EXPECT_EQ(GetUserState(kBob), USER_ICON_IDLE);
    Deliver(17, 145, 0, kOwn);
    EXPECT_NE(RoomFlags() & ROOM_CONFERENCE, 0);
    EXPECT_EQ(TalkMode(), TALK_CONFERENCE);
    EXPECT_TRUE(MayTalk(GetVoiceClient()));
    ASSERT_EQ(StartTalk(), 0);
    Sent_();
    // Taken away again.
    Deliver(18, 147, kBob, kOwn);
    EXPECT_EQ(SessionFlags(kBob) & SESSION_MAY_TALK, 0);
    EXPECT_EQ(GetUserState(kBob), USER_ICON_NO_VOICE);
    Deliver(18, 145, 0, kOwn);
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
    EXPECT_EQ(RoomFlags(), ROOM_MODERATED);
    EXPECT_FALSE(MayTalk(GetVoiceClient()));
    EXPECT_EQ(Sent_(), std::vector<Sent>{Talk(131, kOwn, -kChannel)});
}

}  // namespace
