#pragma once
// tandro-headless programs against the local service's session world on free loopback ports.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/AudioFixtures.h"
#include "tests/support/Background.h"
#include "tests/support/TestSupport.h"
#include "tools/localservice/SessionWorld.h"

namespace voicetest {

using testsupport::Background;
using testsupport::ReadText;

class HeadlessKit : public ::testing::Test {
protected:
    HeadlessKit() : world(localservice::DefaultSessionScenario(std::time(nullptr))) {}
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(world.Start(&error)) << error;
    }
    // The command line that runs the program against the world, `settings` ("A=b ...") first;
    // what system libraries keep at the end is no leak of ours, and their own threads' races
    // are not ours either.
    std::string Command(const std::string& arguments, const std::string& settings = "") {
        return settings + " LSAN_OPTIONS=suppressions='" +
               testsupport::SourcePath("tests/voice/lsan.supp") +
               "' TSAN_OPTIONS='halt_on_error=1:second_deadlock_stack=1:suppressions=" +
               testsupport::SourcePath("tests/voice/tsan.supp") + "' TANDRO_UNIVERSE=" + world.UniverseSetting() + " '" + TANDRO_HEADLESS_PROGRAM +
               "' " + arguments;
    }
    // Runs the program with its output and errors; *status gets its exit status.
    std::string Run(const std::string& arguments, int* status, const std::string& settings = "") {
        return testsupport::RunCommand(Command(arguments, settings) + " 2>&1", "", status);
    }
    localservice::SessionWorld world;
};

// What Alice says in the call tests, several seconds of espeak-ng speech, written raw to `path`;
// empty when it could not be made or written.
inline std::vector<int16_t> WriteCallSpeech(const std::string& path) {
    std::vector<int16_t> speech = testsupport::Speech(
        "Tandro voice call. The quick brown fox jumps over the lazy dog. One two three four "
        "five six seven eight nine ten. Pack my box with five dozen liquor jugs.");
    if (!testsupport::WriteRaw(path, speech)) speech.clear();
    return speech;
}

}  // namespace voicetest
