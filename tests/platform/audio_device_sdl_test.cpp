// The wait SDL's disk driver reads when a device opens: a user's own SDL_DISKAUDIODELAY is
// kept, and without one the wait is shorter than a block, so the device layer's pacing keeps
// real time. The environment is set once per process: each case runs in a fresh child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/AudioDevice.h"

namespace {

void Silence(void*, uint8_t* stream, int length) {
    std::fill(stream, stream + length, uint8_t{0});
}

// In a child process: `preset` (null: unset) as SDL_DISKAUDIODELAY, then a paused disk playback
// device of 2880 samples at 48 kHz opened. "<wait after opening> <ms per buffer obtained>", or
// what failed.
std::string WaitAfterOpening(const char* preset) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    const pid_t child = fork();
    if (child < 0) return "fork";
    if (child == 0) {
        close(fds[0]);
        if (preset) setenv("SDL_DISKAUDIODELAY", preset, 1);
        else unsetenv("SDL_DISKAUDIODELAY");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        platform::AudioSpec want{48000, platform::kAudioS16LSB, 1, 2880, 0}, have;
        const uint32_t id =
            platform::SdlAudio().Open(nullptr, false, want, &have, 0, Silence, nullptr);
        const char* wait = std::getenv("SDL_DISKAUDIODELAY");
        char line[128];
        const int n = id == 0 ? std::snprintf(line, sizeof line, "no device")
                              : std::snprintf(line, sizeof line, "%s %d", wait ? wait : "unset",
                                              have.frequency > 0
                                                  ? have.samples * 1000 / have.frequency
                                                  : -1);
        if (id != 0) platform::SdlAudio().Close(id);
        _exit(write(fds[1], line, static_cast<size_t>(n)) == n ? 0 : 1);
    }
    close(fds[1]);
    std::string got;
    char buffer[128];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return got;
}

TEST(SdlDiskDriverWait, TheUsersValueStaysAndTheDefaultIsShorterThanABlock) {
    // A block of 2880 samples at 48 kHz lasts 60 ms.
    for (const std::string preset : {"45", "0"})
        EXPECT_EQ(WaitAfterOpening(preset.c_str()), preset + " 60");

    int wait = -1, block = -1;
    const std::string unset = WaitAfterOpening(nullptr);
    ASSERT_EQ(std::sscanf(unset.c_str(), "%d %d", &wait, &block), 2) << unset;
    EXPECT_EQ(block, 60);
    EXPECT_GE(wait, 0);
    EXPECT_LT(wait, block);
}

}  // namespace
