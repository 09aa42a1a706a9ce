#pragma once
// A private PulseAudio daemon for one test program: its own runtime folder, one null sink,
// the native protocol on a socket in that folder, and no other module. Stopped (and its
// folder removed) on destruction.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class PulseDaemon {
public:
    static constexpr const char* kSink = "tandro_test";

    PulseDaemon();
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool Ok() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Why the daemon is not running, with the end of its log.
    const std::string& Error() const { return m_error; }
    // The server address for clients, "unix:<folder>/native".
    std::string Server() const { return "unix:" + m_dir + "/native"; }
    const std::string& Dir() const { return m_dir; }

    // Points libpulse clients inside this process (SDL's audio driver) at the daemon.
    void ExportEnvironment() const;
    // Runs a program with the daemon's environment as a child of this process.
    pid_t SpawnChild(const std::vector<std::string>& argv) const;
    // Runs a program that is not a descendant of this process (it is reparented away).
    pid_t SpawnDetached(const std::vector<std::string>& argv) const;
    // Ends a program started by either Spawn call (waits for it when it is our child).
    static void Kill(pid_t pid);
    // Ends the daemon at once, as a crashed server would.
    void Crash();

private:
    std::vector<std::string> Environment() const;
    pid_t Spawn(const std::vector<std::string>& argv, bool detached) const;

    std::string m_dir;
    std::string m_error;
    pid_t m_pid = -1;
};

}  // namespace testsupport
