// Voice control messages as a relay sends them, through the voice client's dispatch: every type,
// the room and user lists included, between the user's own actions (talk, mute, ticks), so that
// the handlers run in whatever state earlier messages left behind. The world client and the
// engine are the recording fakes of the voice tests.
//
// Input: a program of operations, each an opcode byte and its operands:
//   0 a received message: a 2-byte length n, then n bytes (zero-padded when the input runs out)
//     handed to the dispatch as they are
//   1 advance the clock by a 2-byte count of milliseconds, then the per-frame tick
//   2 start talking            3 stop talking
//   4 one encoded voice frame: a length byte, then that many bytes
//   5 mute, 6 unmute a session byte      7 ask for a talk mode byte
//   8 set the private target to a session byte
// Properties: the user count is the size of the user table; the voice state and talk mode stay
// within their values; every icon is one of the six; every message sent has a payload of at most
// 64980 bytes; nothing is read or written out of bounds.
#include <set>
#include <vector>

#include "state/AppState.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/voice/VoiceClientFakes.h"
#include "voice/VoiceClient.h"

namespace {

constexpr int kMaxOperations = 64;

void CheckInvariants(voicetest::FakeWorld& world) {
    using namespace VoiceClient;
    const Handle handle = GetVoiceClient();
    UserMap users;
    const int count = GetUsers(handle, &users);
    FUZZ_CHECK(count == static_cast<int>(users.size()));
    FUZZ_CHECK(UserCount() == count);
    const int32_t state = State();
    FUZZ_CHECK(state >= VOICE_OFF && state <= VOICE_JOINED);
    static const std::set<int32_t> modes = {TALK_NONE,      TALK_PRIVATE, TALK_CONFERENCE,
                                            TALK_MODERATED, TALK_FLOOR,   TALK_GRANTED};
    FUZZ_CHECK(modes.count(TalkMode()) == 1);
    IconMap icons;
    GetUserStates(handle, &icons);
    for (const auto& [session, icon] : icons) {
        FUZZ_CHECK(session >= kMinSession && session <= kMaxSession);
        FUZZ_CHECK(icon == USER_ICON_IDLE || icon == USER_ICON_TALKING ||
                   icon == USER_ICON_NO_VOICE || icon == USER_ICON_MUTED ||
                   icon == USER_ICON_MUTED_TALKING || icon == USER_ICON_PRIVATE);
    }
    for (const voicetest::Sent& sent : world.TakeSent())
        FUZZ_CHECK(sent.payload.size() <= kMaxSentPayload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::FakeClock* clock = fuzz::Clock();
    voicetest::FakeWorld world;
    voicetest::FakeEngine engine;
    VoiceClient::SetPorts(&world, &engine);
    AppState::SetOwnName("Alice");
    AppState::SetWorldName("Garden");
    const VoiceClient::Handle handle = VoiceClient::GetVoiceClient();
    VoiceClient::Init(handle, nullptr);

    fuzz::FuzzInput input(data, size);
    for (int op = 0; op < kMaxOperations && !input.Empty(); ++op) {
        switch (input.Byte() % 9) {
            case 0: {
                const uint16_t length = input.U16();
                std::vector<uint8_t> message = input.Bytes(length);
                message.resize(length);
                // Its own allocation of exactly that size: ASan sees a read past its end.
                std::vector<uint8_t> exact(message.begin(), message.end());
                const int rc =
                    VoiceClient::Dispatch(exact.empty() ? nullptr : exact.data(), exact.size());
                FUZZ_CHECK(rc == 0 || rc == -1);
                break;
            }
            case 1:
                clock->AdvanceMs(input.U16());
                VoiceClient::Tick(handle);
                break;
            case 2:
                VoiceClient::StartTalk(handle);
                break;
            case 3:
                VoiceClient::StopTalk();
                break;
            case 4: {
                const uint8_t length = input.Byte();
                std::vector<uint8_t> frame = input.Bytes(length);
                frame.resize(length);
                const int rc = VoiceClient::SendVoiceFrame(0, 64, length,
                                                           frame.empty() ? nullptr : frame.data());
                FUZZ_CHECK(rc == 0 || rc == -1 || rc == -4 || rc == -105);
                break;
            }
            case 5:
                VoiceClient::MuteUser(handle, input.Byte());
                break;
            case 6:
                VoiceClient::UnmuteUser(handle, input.Byte());
                break;
            case 7:
                VoiceClient::ChooseTalkMode(input.Byte());
                break;
            case 8:
                VoiceClient::SetPrivateTarget(input.Byte());
                break;
        }
        CheckInvariants(world);
    }
    VoiceClient::Shutdown(handle);
    VoiceClient::SetPorts(nullptr, nullptr);
    return 0;
}
