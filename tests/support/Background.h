#pragma once
// A program a test runs in the background through sh, its output and errors in a log file;
// killed when the object goes and, if the test program is killed, with the program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Clock.h"
#include "tests/support/ChildOfTest.h"

namespace testsupport {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Background {
public:
    // `command` is a shell command line (settings first, as `A=b program args`). sh and env
    // exec the program in the process forked here, so it keeps the signal that ends it with
    // the test program (an exec drops that only for a set-uid program).
    Background(const std::string& command, const std::string& log) : m_log(log) {
        const std::string line = "exec env " + command + " > '" + log + "' 2>&1";
        std::remove(log.c_str());  // no earlier run's lines
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            EndWithParent(parent);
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

    // The program's pid (sh's, which the program takes over); -1 once it was reaped.
    pid_t Pid() const { return m_pid; }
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

}  // namespace testsupport
