#pragma once
// Test programs that drive helpers: the private X server and a line-by-line helper program.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/XvfbServer.h"

namespace testsupport {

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
