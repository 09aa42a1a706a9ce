#pragma once
// A private X server for one test program: Xvfb on the first free display from :90 upward, with
// an explicit screen size, no TCP, stopped with the object.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace apptest {

class XvfbServer {
public:
    explicit XvfbServer(const std::string& screen = "1280x800x24") {
        for (int display = 90; display < 190 && m_pid <= 0; ++display) {
            const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
            struct stat st {};
            if (stat(lock.c_str(), &st) == 0 || stat(socket.c_str(), &st) == 0) continue;
            const std::string name = ":" + std::to_string(display);
            const pid_t pid = fork();
            if (pid == 0) {
                // Ends with the test program, however that ends, and keeps off its output.
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                       "tcp", static_cast<char*>(nullptr));
                _exit(127);
            }
            // Ready once its socket is there; another program may have taken the number first.
            for (int i = 0; i < 200; ++i) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) break;
                if (stat(socket.c_str(), &st) == 0) {
                    m_pid = pid;
                    m_display = name;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            if (m_pid <= 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    ~XvfbServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool Running() const { return m_pid > 0; }
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace apptest
