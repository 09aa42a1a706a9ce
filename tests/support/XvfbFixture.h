#pragma once
// A private X server for tests that need a display: Xvfb with an explicit screen size on a
// display number the server picks itself (so parallel tests never collide), stopped when
// the object goes away.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class XvfbServer {
public:
    XvfbServer(int width, int height);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool Running() const { return !m_display.empty(); }
    // The display name, e.g. ":93"; empty when the server did not start.
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// A helper program with its stdin and stdout on pipes: one command line in, one reply line out.
class LineProcess {
public:
    // Runs `path` with `args`; `environment` entries ("NAME=value") are added to ours.
    LineProcess(const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& environment);
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    // Sends one line and returns the reply line ("" when the program ended or took 20 s).
    std::string Ask(const std::string& line);

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
};

}  // namespace testsupport
