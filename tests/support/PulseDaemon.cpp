#include "tests/support/PulseDaemon.h"

#include "tests/support/ChildOfTest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

// libpulse 16.1 now and then loses an operation record when a connection closes while the
// server still answers (SDL's own connection shows the same). Every program that talks to
// the test daemon links this file.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpulse.so\n";
}
// libpulse is not built with ThreadSanitizer and hands memory between its threads through
// its own atomics, which the tool does not see; these reports are about accesses made inside
// the library itself. Our callbacks on its thread are still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:pa_iochannel_read_with_ancil_data\n"
           "race:pa_packet_new_data\n"
           "race:pa_mutex_lock\n";
}

namespace testsupport {
namespace {

bool CanConnect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Waits up to timeoutMs for a child to end; true when it did.
bool Reap(pid_t pid, int timeoutMs) {
    for (int i = 0; i < timeoutMs / 10; ++i) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string Tail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 1500 ? s.substr(s.size() - 1500) : s;
}

// A killed test program cannot remove its daemon's folder (the daemon ends with it); the next
// daemon removes every folder whose owner program is gone.
void RemoveFoldersOfEndedPrograms() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::directory_entry& entry = *it;
        if (entry.path().filename().string().rfind("tandro-pulse-", 0) != 0) continue;
        std::ifstream in(entry.path() / "owner");
        pid_t owner = 0;
        if (!(in >> owner) || owner <= 0) continue;  // still being made, or not one of ours
        if (kill(owner, 0) != 0 && errno == ESRCH) std::filesystem::remove_all(entry.path(), ec);
    }
}

}  // namespace

PulseDaemon::PulseDaemon() {
    RemoveFoldersOfEndedPrograms();
    char templ[] = "/tmp/tandro-pulse-XXXXXX";
    if (!mkdtemp(templ)) {
        m_error = "mkdtemp failed";
        return;
    }
    m_dir = templ;
    std::ofstream(m_dir + "/owner") << getpid() << "\n";
    {
        std::ofstream script(m_dir + "/daemon.pa");
        script << "load-module module-null-sink sink_name=" << kSink
               << " rate=48000 channels=1\n"
               << "load-module module-native-protocol-unix socket=" << m_dir
               << "/native auth-anonymous=1\n";
    }
    const std::string log = m_dir + "/daemon.log";
    // Root is allowed a per-user daemon with --system=false (it warns).
    pid_t pid = Spawn({"pulseaudio", "-n", "--daemonize=no", "--system=false",
                       "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=false",
                       "--disable-shm=true", "--log-target=file:" + log, "-F",
                       m_dir + "/daemon.pa"},
                      false);
    if (pid <= 0) {
        m_error = "could not start pulseaudio";
        return;
    }
    for (int i = 0; i < 1000; ++i) {
        if (CanConnect(m_dir + "/native")) {
            m_pid = pid;
            return;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    Reap(pid, 2000);
    m_error = "pulseaudio did not come up: " + Tail(log);
}

PulseDaemon::~PulseDaemon() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (!Reap(m_pid, 5000)) {
            kill(m_pid, SIGKILL);
            Reap(m_pid, 2000);
        }
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

void PulseDaemon::Crash() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    Reap(m_pid, 2000);
    m_pid = -1;
}

std::vector<std::string> PulseDaemon::Environment() const {
    return {"HOME=" + m_dir, "XDG_RUNTIME_DIR=" + m_dir, "PULSE_RUNTIME_PATH=" + m_dir,
            "PULSE_STATE_PATH=" + m_dir, "PULSE_SERVER=" + Server(), "PULSE_SINK=" + std::string(kSink)};
}

void PulseDaemon::ExportEnvironment() const {
    for (const std::string& kv : Environment()) {
        const size_t eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.c_str() + eq + 1, 1);
    }
}

pid_t PulseDaemon::Spawn(const std::vector<std::string>& argv, bool detached) const {
    // Everything the child needs is built before fork: only exec-safe calls follow it.
    std::vector<std::string> env;
    const std::vector<std::string> ours = Environment();
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& kv : ours)
            if (std::strncmp(*e, kv.c_str(), kv.find('=') + 1) == 0) replaced = true;
        if (!replaced) env.emplace_back(*e);
    }
    env.insert(env.end(), ours.begin(), ours.end());
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    const std::string logPath = m_dir + "/children.log";

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The daemon and the programs run beside it end with the test program; a detached
        // program is on its own (this middle process leaves at once anyway).
        EndWithParent(parent);
        const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        if (detached) {
            setsid();
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                execvpe(args[0], args.data(), envp.data());
                _exit(127);
            }
            (void)!write(pipefd[1], &grandchild, sizeof grandchild);
            _exit(0);
        }
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(pipefd[1]);
    pid_t result = child;
    if (detached) {
        pid_t grandchild = -1;
        if (read(pipefd[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
        waitpid(child, nullptr, 0);
        result = grandchild;
    }
    close(pipefd[0]);
    return result;
}

pid_t PulseDaemon::SpawnChild(const std::vector<std::string>& argv) const {
    return Spawn(argv, false);
}

pid_t PulseDaemon::SpawnDetached(const std::vector<std::string>& argv) const {
    return Spawn(argv, true);
}

void PulseDaemon::Kill(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    Reap(pid, 2000);  // a detached program is not ours to wait for: this returns at once
}

}  // namespace testsupport
