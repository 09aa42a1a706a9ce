// The voice client used from four threads at once, as the application does: dispatch on the
// world client's pumping thread (with its API lock and the connection's lock held), talk and
// mute calls on the main thread, voice frames on the capture thread and table copies for the
// panels. Run under ThreadSanitizer by scripts/tsan, which also reports two locks taken in
// both orders; a watchdog ends the program when the threads deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/voice/VoiceClientFixture.h"

using namespace VoiceClient;
using namespace voicetest;

namespace {

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_lock);
              if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "voice client threads deadlocked\n");
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

TEST_F(VoiceClientTest, FourThreadsWithoutRacesOrDeadlock) {
    Join(0x1F, 0x07, "5=16~Alice;6=16~Bob;8=16~Carol;");
    Watchdog watchdog(std::chrono::seconds(60));
    constexpr int kRounds = 400;
    std::atomic<bool> stop{false};

    std::thread dispatch([&] {
        const std::vector<std::vector<uint8_t>> messages = {
            Message(16, 130, kBob, -kChannel, "C"),
            Message(16, 131, kBob, -kChannel),
            Message(243, 0, 0, 0, "6=18~Bob;9=16~Dan;"),
            Message(242, 0, 0, 0, "9=0;"),
            Message(240, 0, 0, 0, "7=3|7|0~Garden;2=1|0|0~Library;"),
            Message(3, 64, kBob, -kChannel, "audio"),
            Message(17, 148, 8, kOwn),
            Message(16, 149, 8, kOwn),
            Message(16, 133, 8, -kChannel),
            Message(16, 134, 8, -kChannel),
            Message(244, 0, 0, 0, "5=16~Alice;6=16~Bob;8=16~Carol;"),
            Message(6, 0x1F, -kChannel, kOwn),
            Message(17, 1, 0x1F, 0),
        };
        for (int i = 0; i < kRounds; ++i) {
            // The pumping thread holds the API lock and then the connection's lock around
            // every handler; a send from the talk thread takes the connection's lock, so the
            // voice client must hold no lock of its own across a send.
            std::lock_guard<std::recursive_mutex> api(world.apiLock);
            std::lock_guard<std::recursive_mutex> connection(world.connectionLock);
            const std::vector<uint8_t>& m = messages[i % messages.size()];
            Dispatch(m.data(), m.size());
        }
    });
    std::thread talk([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (i % 2 == 0)
                StartTalk();
            else
                StopTalk();
            if (i % 5 == 0) MuteUser(GetVoiceClient(), kBob);
            if (i % 7 == 0) UnmuteUser(GetVoiceClient(), kBob);
            if (i % 3 == 0) UpdateTransport();
            clock.AdvanceMs(700);
            Tick();
        }
    });
    std::thread frames([&] {
        const uint8_t bytes[60] = {};
        while (!stop.load()) {
            SendVoiceFrame(0, 64, sizeof bytes, bytes);
            KeepTalkAlive();
            std::this_thread::yield();
        }
    });
    std::thread copies([&] {
        UserMap users;
        IconMap icons;
        RoomMap rooms;
        while (!stop.load()) {
            GetUsers(GetVoiceClient(), &users);
            GetUserStates(GetVoiceClient(), &icons);
            GetRoomList(GetVoiceClient(), &rooms);
            IsRoomModerated(GetVoiceClient(), "Garden");
            float peak;
            GetCaptureLevel(GetVoiceClient(), &peak);
            std::this_thread::yield();
        }
    });
    dispatch.join();
    talk.join();
    stop.store(true);
    frames.join();
    copies.join();

    // Every thread finished; the client still answers and shuts down cleanly.
    EXPECT_EQ(State(), VOICE_JOINED);
    StopTalk();
    EXPECT_FALSE(IsTalking(GetVoiceClient()));
}

}  // namespace
