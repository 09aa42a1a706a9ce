// The X server, the sound daemon and the background programs a test starts end with it: at the
// end of their scope, and when the test program is killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/Background.h"
#include "tests/support/PulseDaemon.h"
#include "tests/support/XvfbServer.h"

namespace {

using testsupport::Background;
using testsupport::PulseDaemon;
using testsupport::XvfbServer;

// Ended: no such process, or one that only waits to be reaped by whoever adopted it.
bool Ended(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(10000);
    }
    return true;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The file a server made, told apart from one a later server of the same name may make.
ino_t Inode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string SocketOf(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

TEST(Launchers, AtTheEndOfTheirScopeServersStopAndTheirFilesGo) {
    pid_t x = -1, pulse = -1;
    std::string socket, dir;
    ino_t socketFile = 0;
    {
        XvfbServer server(640, 480);
        PulseDaemon daemon;
        ASSERT_TRUE(server.Running());
        ASSERT_TRUE(daemon.Ok()) << daemon.Error();
        x = server.Pid();
        pulse = daemon.Pid();
        socket = SocketOf(server.Display());
        dir = daemon.Dir();
        socketFile = Inode(socket);
        EXPECT_NE(socketFile, 0u) << socket;
        EXPECT_TRUE(Exists(dir + "/native"));
    }
    EXPECT_TRUE(Ended(x));
    EXPECT_TRUE(Ended(pulse));
    EXPECT_NE(Inode(socket), socketFile) << socket;
    EXPECT_FALSE(Exists(dir)) << dir;
}

TEST(Launchers, AKilledTestProgramTakesItsServersWithIt) {
    const std::string log = "/tmp/tandro-launchers-" + std::to_string(getpid()) + ".log";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // The "test program": starts each kind, reports them, then waits to be killed.
        close(fds[0]);
        XvfbServer server(320, 240);
        PulseDaemon daemon;
        Background sleeper("sleep 600", log);
        char line[512];
        const int n = std::snprintf(line, sizeof line, "%s %d %d %d\n",
                                    daemon.Ok() ? daemon.Dir().c_str() : "-",
                                    server.Running() ? server.Pid() : -1,
                                    daemon.Ok() ? daemon.Pid() : -1, sleeper.Pid());
        if (write(fds[1], line, static_cast<size_t>(n)) != n) _exit(1);
        for (;;) pause();
    }
    close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; report.find('\n') == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    struct Launched {
        const char* name;
        int pid;
    } launched[] = {{"Xvfb", -1}, {"pulseaudio", -1}, {"a background program", -1}};
    char dir[256] = {};
    const bool reported = std::sscanf(report.c_str(), "%255s %d %d %d", dir, &launched[0].pid,
                                      &launched[1].pid, &launched[2].pid) == 4;

    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    ASSERT_TRUE(reported) << report;
    for (const Launched& l : launched) {
        ASSERT_GT(l.pid, 0) << l.name << " did not start";
        EXPECT_TRUE(EndsWithin(l.pid, std::chrono::seconds(10)))
            << l.name << " " << l.pid << " outlived its program";
    }

    // Nobody was left to remove the daemon's folder; the next daemon does.
    ASSERT_TRUE(Exists(dir)) << dir;
    PulseDaemon next;
    EXPECT_FALSE(Exists(dir)) << dir;
    for (const Launched& l : launched)
        if (!Ended(l.pid)) kill(l.pid, SIGKILL);
    std::remove(log.c_str());
}

}  // namespace
