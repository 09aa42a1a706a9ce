#pragma once
// tandro-headless programs against the local service's session world on free loopback ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Clock.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TestSupport.h"
#include "tools/localservice/SessionWorld.h"

namespace voicetest {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One program run in the background through sh, its output and errors in a log file; killed
// if still running when the object goes.
class Background {
public:
    // `command` is a shell command line (settings first, as `A=b program args`).
    Background(const std::string& command, const std::string& log) : m_log(log) {
        const std::string line = "exec env " + command + " > '" + log + "' 2>&1";
        std::remove(log.c_str());  // no earlier run's lines
        m_pid = fork();
        if (m_pid == 0) {
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Background() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    std::string Log() const { return ReadText(m_log); }
    // Waits (at most `seconds`) until the log holds `line` as a whole line; false when the
    // program ended or the time ran out first.
    bool WaitForLine(const std::string& line, int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            const std::string log = "\n" + Log();
            if (log.find("\n" + line + "\n") != std::string::npos) return true;
            if (m_pid <= 0 || waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_pid = -1;
                return ("\n" + Log()).find("\n" + line + "\n") != std::string::npos;
            }
            platform::SleepMs(50);
        }
        return false;
    }
    void Signal(int signal) {
        if (m_pid > 0) kill(m_pid, signal);
    }
    // Waits (at most `seconds`) for the end: the exit status, 128 + the signal that ended it,
    // or -1 when it was still running (it is killed then).
    int Wait(int seconds) {
        for (int i = 0; m_pid > 0 && i < seconds * 20; ++i) {
            if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_pid = -1;
            else platform::SleepMs(50);
        }
        if (m_pid > 0) return -1;  // the destructor kills it
        if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
        return WIFSIGNALED(m_status) ? 128 + WTERMSIG(m_status) : -2;
    }

private:
    std::string m_log;
    pid_t m_pid = -1;
    int m_status = 0;
};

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
