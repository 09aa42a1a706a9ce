// tandro-headless against the local service: two programs join the voice, see each other and
// one's talk reaches the other as talk states; the audio driver each run chooses; SIGTERM and
// SIGINT end a run with its audio up cleanly; the frames folder is made at start or refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/PulseDaemon.h"
#include "tests/support/TestSupport.h"
#include "tests/voice/HeadlessKit.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return std::string::npos;
}

using HeadlessVoice = voicetest::HeadlessKit;

TEST_F(HeadlessVoice, TwoClientsJoinAndSeeEachOthersTalk) {
    // Reaching the relay takes up to two of the world client's 10 s relay rounds.
    int statusA = -1;
    int statusB = -1;
    std::string outA;
    // Silent devices: Alice's talk sends frames of silence.
    std::thread a([&] {
        outA = Run("Alice wonderland --talk --seconds 30", &statusA, "SDL_AUDIODRIVER=dummy");
    });
    const std::string outB = Run("Bob builder1 --voice --seconds 28", &statusB,
                                 "SDL_AUDIODRIVER=dummy");
    a.join();
    EXPECT_EQ(statusA, 0) << outA;
    EXPECT_EQ(statusB, 0) << outB;

    const std::vector<std::string> linesA = Lines(outA);
    const std::vector<std::string> linesB = Lines(outB);
    for (const auto* lines : {&linesA, &linesB}) {
        EXPECT_NE(IndexOf(*lines, "voice 2"), std::string::npos);
        EXPECT_NE(IndexOf(*lines, "users 2"), std::string::npos);
    }
    std::string sessionA;
    for (const std::string& line : linesA)
        if (line.rfind("session ", 0) == 0) sessionA = line.substr(8);
    ASSERT_FALSE(sessionA.empty()) << outA;
    // Bob sees Alice talk to the room.
    EXPECT_NE(IndexOf(linesB, "talk " + sessionA + " 1"), std::string::npos) << outB;
    // Alice never lists herself.
    EXPECT_EQ(IndexOf(linesA, "talk " + sessionA + " 1"), std::string::npos) << outA;
}

// Which device the engine plays into, told by the files SDL's disk driver writes: the user's
// SDL_AUDIODRIVER with voice options and no file, the disk driver for a file whatever the user
// set, and a silent device without voice options.
TEST_F(HeadlessVoice, TheAudioDriverFollowsTheOptionsAndTheUsersSetting) {
    const std::string dir = testsupport::ArtifactPath("headless-drivers");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string user = dir + "/user.raw", given = dir + "/given.raw";
    struct Case {
        std::string options;
        std::string driver;  // the user's SDL_AUDIODRIVER
        bool userFileWritten;
        bool givenFileWritten;
    };
    const Case cases[] = {
        {"--voice", "disk", true, false},
        {"--talk", "disk", true, false},
        {"--voice --audio-out '" + given + "'", "dummy", false, true},
        {"", "disk", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " with SDL_AUDIODRIVER=" + c.driver);
        std::filesystem::remove(user);
        std::filesystem::remove(given);
        int status = -1;
        const std::string out =
            Run("Alice wonderland --seconds 3 " + c.options, &status,
                "SDL_AUDIODRIVER=" + c.driver + " SDL_DISKAUDIOFILE='" + user +
                    "' SDL_DISKAUDIOFILEIN=/dev/zero");
        // Playback runs from the start, writing a block of silence every 60 ms.
        EXPECT_EQ(std::filesystem::exists(user) && std::filesystem::file_size(user) > 0,
                  c.userFileWritten)
            << out;
        EXPECT_EQ(std::filesystem::exists(given) && std::filesystem::file_size(given) > 0,
                  c.givenFileWritten)
            << out;
    }
}

// With the user's sound server: a private PulseAudio daemon sees each program's playback
// stream, and SIGTERM or SIGINT, once the audio is up, ends a program through its normal
// shutdown (the audio counts are its last words) with status 0.
TEST_F(HeadlessVoice, PlaysIntoTheUsersSoundServerAndEndsCleanlyOnASignal) {
    testsupport::PulseDaemon pulse;
    ASSERT_TRUE(pulse.Ok()) << pulse.Error();
    const std::string settings = "SDL_AUDIODRIVER=pulseaudio PULSE_SERVER='" + pulse.Server() + "'";
    voicetest::Background alice(Command("Alice wonderland --voice --seconds 200", settings),
                                testsupport::ArtifactPath("headless-sigterm.log"));
    voicetest::Background bob(Command("Bob builder1 --talk --seconds 200", settings),
                              testsupport::ArtifactPath("headless-sigint.log"));
    ASSERT_TRUE(alice.WaitForLine("voice 2", 60)) << alice.Log();
    ASSERT_TRUE(bob.WaitForLine("voice 2", 60)) << bob.Log();
    int status = -1;
    const std::string streams = testsupport::RunCommand(
        "pactl -s '" + pulse.Server() + "' list short sink-inputs", "", &status);
    // One stream each, in the engine's format.
    const std::string format = "\ts16le 1ch 48000Hz\n";
    const size_t first = streams.find(format);
    ASSERT_NE(first, std::string::npos) << streams;
    EXPECT_NE(streams.find(format, first + 1), std::string::npos) << streams;
    alice.Signal(SIGTERM);
    bob.Signal(SIGINT);
    for (voicetest::Background* program : {&alice, &bob}) {
        EXPECT_EQ(program->Wait(60), 0) << program->Log();
        EXPECT_NE(program->Log().find("\naudio captured "), std::string::npos) << program->Log();
    }
}

// The frames folder is made with its parents at start; one that cannot be made or written
// stops the program at once with one line.
TEST_F(HeadlessVoice, TheFramesFolderIsMadeAtStartOrRefusedWithOneLine) {
    const std::string dir = testsupport::ArtifactPath("headless-frames-folder");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/plain-file";
    testsupport::WriteRaw(file, std::vector<int16_t>(4));
    struct Case {
        std::string folder;
        bool made;
    };
    const Case cases[] = {
        {dir + "/not/yet/there", true},
        {file, false},             // a file, not a folder
        {file + "/below", false},  // below a file
    };
    const std::string errors = dir + "/errors";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        int status = -1;
        testsupport::RunCommand(
            Command("Alice wonderland --seconds 0 --frames-out '" + c.folder + "'",
                    "SDL_AUDIODRIVER=dummy") +
                " >/dev/null 2>'" + errors + "'",
            "", &status);
        const std::string err = voicetest::ReadText(errors);
        if (c.made) {
            EXPECT_TRUE(std::filesystem::is_directory(c.folder));
            EXPECT_EQ(err.find("frames-out"), std::string::npos) << err;
            EXPECT_NE(status, 2);
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_EQ(err.find("tandro-headless: --frames-out " + c.folder + ": "), 0u) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        }
    }
}

TEST_F(HeadlessVoice, AnAudioOptionNeedsAFile) {
    int status = -1;
    const std::string out = Run("Alice wonderland --seconds 1 --audio-in", &status);
    EXPECT_EQ(status, 2) << out;
}

}  // namespace
