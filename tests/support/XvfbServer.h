#pragma once
// The private X server every test and bench starts: Xvfb with an explicit screen size, on a
// display number the server picks itself (-displayfd, so parallel programs never collide), no
// TCP, ended with the object or, if the program is killed, with the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/ChildOfTest.h"

namespace testsupport {

struct XvfbOptions {
    std::string screen = "1280x800x24";   // width x height x depth
    std::vector<std::string> extensions;  // each turned on with +extension
};

class XvfbServer {
public:
    XvfbServer() : XvfbServer(XvfbOptions{}) {}
    explicit XvfbServer(const std::string& screen) : XvfbServer(XvfbOptions{screen, {}}) {}
    XvfbServer(int width, int height)
        : XvfbServer(XvfbOptions{std::to_string(width) + "x" + std::to_string(height) + "x24", {}}) {}
    explicit XvfbServer(const XvfbOptions& options) { Start(options); }
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool Running() const { return !m_display.empty(); }
    // The display name, e.g. ":93"; empty when the server did not start.
    const std::string& Display() const { return m_display; }
    pid_t Pid() const { return m_pid; }

private:
    void Start(const XvfbOptions& options) {
        // Built before fork: only exec-safe calls follow it in the child.
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", options.screen,
                                         "-nolisten", "tcp", "-noreset"};
        for (const std::string& extension : options.extensions) {
            args.push_back("+extension");
            args.push_back(extension);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            EndWithParent(parent);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            dup2(fds[1], 3);  // the server writes its display number here once it is ready
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        while (m_pid > 0 && text.find('\n') == std::string::npos && text.size() < 64) {
            pollfd p{fds[0], POLLIN, 0};
            char buffer[64];
            if (poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        const size_t newline = text.find('\n');
        if (newline != std::string::npos && newline > 0) m_display = ":" + text.substr(0, newline);
        else Stop();
    }
    void Stop() {
        // Asked politely, the server removes its lock file and socket itself.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace testsupport
