#include "tests/support/XvfbFixture.h"

#include "tests/support/ChildOfTest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace testsupport {

namespace {

// Reads until a newline or the deadline; false on end of file or time-out.
bool ReadLine(int fd, std::string& pending, std::string& line, int timeoutMs) {
    for (;;) {
        size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

void StopChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

LineProcess::LineProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // A variable given here replaces ours of the same name.
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& given : environment)
            replaced |= entry.substr(0, entry.find('=') + 1) == given.substr(0, given.find('=') + 1);
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> argv{const_cast<char*>(path.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        EndWithParent(parent);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
}

LineProcess::~LineProcess() {
    if (m_in >= 0) close(m_in);  // end of input: the program leaves on its own
    if (m_pid > 0) {
        int status = 0;
        for (int i = 0; i < 500 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(m_pid, &status, WNOHANG) == 0) StopChild(m_pid);
    }
    if (m_out >= 0) close(m_out);
}

std::string LineProcess::Ask(const std::string& line) {
    if (m_in < 0) return {};
    std::string text = line + "\n";
    if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    std::string reply;
    return ReadLine(m_out, m_pending, reply, 20000) ? reply : std::string();
}

}  // namespace testsupport
