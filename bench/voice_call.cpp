// A voice call between two tandro-headless programs through the local service on 127.0.0.1, audio
// through SDL's disk driver with the whole capture chain on (echo canceller, denoiser, gain
// control, Opus). Alice talks from a file of silence with a click every 3 s; Bob listens into a
// file. Over 30 s of the call it prints, for each program, the CPU it used (per cent of one
// core, from /proc/<pid>/stat) and its peak resident memory (VmHWM), and the mouth-to-ear delay
// of each click: from the moment Alice's capture device took the click's block from her file
// to the moment Bob's playback device wrote it into his.
//
//   bench_voice_call [TANDRO-HEADLESS [TANDRO-LOCALSERVICE]]
//
// Both programs default to the ones built beside this bench. The devices' moments come from
// watching the files' positions every millisecond: SDL reads and writes one block per device
// call through a stdio buffer of 4096 bytes, so read n (from 1) is the first to bring the file
// position to 5760 n or beyond, and write n the first to bring the file's size above
// 5760 n - 4096.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TANDRO_HEADLESS_PROGRAM
#define TANDRO_HEADLESS_PROGRAM "tandro-headless"
#endif
#ifndef TANDRO_LOCALSERVICE_PROGRAM
#define TANDRO_LOCALSERVICE_PROGRAM "tandro-localservice"
#endif

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kBlockSamples = 2880;
constexpr int64_t kBlockBytes = kBlockSamples * 2;
constexpr int64_t kStdioBuffer = 4096;
constexpr int kCallSeconds = 30;
constexpr int kClickEverySeconds = 3;
constexpr int kJoinTimeoutSeconds = 90;

double NowMs() {
    return std::chrono::duration<double, std::milli>(Steady::now().time_since_epoch()).count();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::vector<std::string>& env, int stdoutPipe = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(stdoutPipe >= 0 ? stdoutPipe : log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    for (const std::string& e : env)
        putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// CPU seconds (user + system) of a process so far; -1 when it is gone.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return -1;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in kB; -1 when missing.
long StatusKb(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

// The kernel's position in the file `path` that process `pid` has open (the first such
// descriptor found); -1 when it has none open.
int64_t OpenFilePosition(pid_t pid, const std::string& path, int* fdOut) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base + "/fd", ec)) {
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError) != path || linkError) continue;
        std::ifstream info(base + "/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("pos:", 0) == 0) {
                *fdOut = std::atoi(entry.path().filename().c_str());
                return std::atoll(line.c_str() + 4);
            }
        }
    }
    return -1;
}

// When each device call happened, from a file position or size that one call moves by one
// block: first[n - 1] is when the value first reached threshold(n). A value that goes down
// (the device was opened again, which starts the file over) starts the list again.
struct DeviceCalls {
    std::vector<double> first;
    int64_t last = -1;
    void Observe(int64_t value, double at, bool reading) {
        if (value < last) first.clear();
        last = value;
        for (;;) {
            const int64_t n = static_cast<int64_t>(first.size()) + 1;
            const int64_t threshold =
                reading ? kBlockBytes * n : kBlockBytes * n - kStdioBuffer + 1;
            if (value < threshold) break;
            first.push_back(at);
        }
    }
    // When call n (from 1) happened; NaN when not seen.
    double At(int64_t n) const {
        return n >= 1 && n <= static_cast<int64_t>(first.size()) ? first[n - 1] : NAN;
    }
};

std::vector<int16_t> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// The first sample at or after `from` whose magnitude exceeds the threshold; -1 when none.
long FirstAbove(const std::vector<int16_t>& s, long from, long to, int threshold) {
    for (long i = std::max(from, 0L); i < std::min<long>(to, static_cast<long>(s.size())); ++i)
        if (std::abs(static_cast<int>(s[static_cast<size_t>(i)])) > threshold) return i;
    return -1;
}

double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string headless = argc > 1 ? argv[1] : TANDRO_HEADLESS_PROGRAM;
    const std::string service = argc > 2 ? argv[2] : TANDRO_LOCALSERVICE_PROGRAM;
    if (access(headless.c_str(), X_OK) != 0 || access(service.c_str(), X_OK) != 0) {
        std::fprintf(stderr,
                     "usage: bench_voice_call [TANDRO-HEADLESS [TANDRO-LOCALSERVICE]]\n"
                     "(not found: %s or %s)\n",
                     headless.c_str(), service.c_str());
        return 2;
    }
    char pattern[] = "/tmp/tandro-voice-call-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const std::string in = (dir / "alice-in.raw").string();
    const std::string out = (dir / "bob-out.raw").string();

    // Alice's microphone: silence with a click (five samples of a sharp pulse) every 3 s,
    // each starting on a known sample, for longer than any run can read.
    std::vector<int16_t> mic(static_cast<size_t>(kRate) * 120, 0);
    std::vector<long> clicks;
    for (long at = kRate * kClickEverySeconds + 1234; at + 5 < static_cast<long>(mic.size());
         at += kRate * kClickEverySeconds) {
        const int16_t pulse[] = {24000, 30000, -30000, -24000, 12000};
        std::copy(std::begin(pulse), std::end(pulse), mic.begin() + at);
        clicks.push_back(at);
    }
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(mic.data()),
                static_cast<std::streamsize>(mic.size() * 2));
    }

    // The local service's session world.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    const pid_t servicePid =
        Spawn({service, "--session"}, (dir / "service.log").string(), {}, pipeFds[1]);
    close(pipeFds[1]);
    std::string universe;
    {
        FILE* lines = fdopen(pipeFds[0], "r");
        char line[256];
        while (lines && std::fgets(line, sizeof line, lines)) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (text.rfind("universe ", 0) == 0) universe = text.substr(9);
            if (text.rfind("ready", 0) == 0) break;
        }
        if (lines) std::fclose(lines);
    }
    if (universe.empty()) {
        std::fprintf(stderr, "the local service did not start (see %s)\n",
                     (dir / "service.log").c_str());
        kill(servicePid, SIGTERM);
        waitpid(servicePid, nullptr, 0);
        return 1;
    }

    const std::vector<std::string> env = {"TANDRO_UNIVERSE=" + universe};
    const std::string seconds = std::to_string(kJoinTimeoutSeconds + kCallSeconds + 10);
    const pid_t alice =
        Spawn({headless, "Alice", "wonderland", "--talk", "--audio-in", in, "--seconds", seconds},
              (dir / "alice.log").string(), env);
    const pid_t bob = Spawn({headless, "Bob", "builder1", "--audio-out", out, "--seconds", seconds},
                            (dir / "bob.log").string(), env);

    // Every millisecond: where Alice's capture is in her file, how much Bob's playback wrote.
    DeviceCalls reads, writes;
    std::mutex callsLock;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        int fd = -1;
        while (!stop) {
            const double at = NowMs();
            const int64_t position = OpenFilePosition(alice, in, &fd);
            struct stat st {};
            const int64_t size = stat(out.c_str(), &st) == 0 ? st.st_size : -1;
            {
                std::lock_guard<std::mutex> lock(callsLock);
                if (position >= 0) reads.Observe(position, at, true);
                if (size >= 0) writes.Observe(size, at, false);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The call begins when Alice starts talking: her capture reads its first block.
    const double started = NowMs();
    double callStart = NAN;
    while (NowMs() - started < kJoinTimeoutSeconds * 1000.0) {
        {
            std::lock_guard<std::mutex> lock(callsLock);
            callStart = reads.At(1);
        }
        if (!std::isnan(callStart)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = 0;
    if (!std::isnan(callStart)) {
        const double cpuA0 = CpuSeconds(alice), cpuB0 = CpuSeconds(bob);
        const double wall0 = NowMs();
        std::this_thread::sleep_for(std::chrono::seconds(kCallSeconds));
        const double cpuA1 = CpuSeconds(alice), cpuB1 = CpuSeconds(bob);
        const double wall = (NowMs() - wall0) / 1000.0;
        const long hwmA = StatusKb(alice, "VmHWM"), hwmB = StatusKb(bob, "VmHWM");
        stop = true;
        watcher.join();

        std::printf(
            "voice call: %d s between two tandro-headless programs through the local "
            "service,\n  SDL's disk audio driver, echo canceller, denoiser, gain control "
            "and Opus on\n",
            kCallSeconds);
        std::printf("  %-34s %8s %14s\n", "", "CPU", "peak resident");
        std::printf("  %-34s %7.1f%% %11.1f MB\n", "Alice (talks, captures, encodes)",
                    100 * (cpuA1 - cpuA0) / wall, hwmA / 1024.0);
        std::printf("  %-34s %7.1f%% %11.1f MB\n", "Bob (listens, decodes, plays)",
                    100 * (cpuB1 - cpuB0) / wall, hwmB / 1024.0);
        std::printf(
            "  (CPU: per cent of one core over the call, user + system time from "
            "/proc/<pid>/stat;\n   peak resident: VmHWM from /proc/<pid>/status, the "
            "whole run)\n");

        // Mouth to ear: each click Alice's capture read during the call, found in Bob's file.
        const std::vector<int16_t> heard = ReadSamples(out);
        std::vector<double> delays;
        int lost = 0;
        for (const long click : clicks) {
            const int64_t block = click / kBlockSamples;
            const double taken = reads.At(block + 1);
            if (std::isnan(taken) || taken > wall0 + wall * 1000 - 1500) break;
            const double spoken = taken + (click % kBlockSamples) * 1000.0 / kRate;
            // Bob's blocks written from that moment on, up to 1.5 s later.
            long from = -1, to = -1;
            for (int64_t n = 1; n <= static_cast<int64_t>(writes.first.size()); ++n) {
                const double at = writes.At(n);
                if (from < 0 && at >= taken) from = static_cast<long>((n - 1) * kBlockSamples);
                if (at <= taken + 1500) to = static_cast<long>(n * kBlockSamples);
            }
            if (from < 0 || to <= from) {
                ++lost;
                continue;
            }
            // Well above what the stretch holds before the click arrives.
            int floor = 0;
            for (long i = from; i < std::min<long>(from + kBlockSamples, to); ++i)
                floor = std::max(floor, std::abs(static_cast<int>(heard[static_cast<size_t>(i)])));
            int peak = 0;
            for (long i = from; i < to; ++i)
                peak = std::max(peak, std::abs(static_cast<int>(heard[static_cast<size_t>(i)])));
            const int threshold = std::max({peak / 4, 8 * floor, 300});
            const long found = peak > threshold ? FirstAbove(heard, from, to, threshold) : -1;
            if (found < 0) {
                ++lost;
                continue;
            }
            const double played =
                writes.At(found / kBlockSamples + 1) + (found % kBlockSamples) * 1000.0 / kRate;
            delays.push_back(played - spoken);
        }
        if (!delays.empty()) {
            std::printf(
                "  mouth-to-ear delay of a click, Alice's capture to Bob's playback: "
                "median %.0f ms, min %.0f, max %.0f (%zu clicks",
                Median(delays), *std::min_element(delays.begin(), delays.end()),
                *std::max_element(delays.begin(), delays.end()), delays.size());
            if (lost > 0) std::printf(", %d not found", lost);
            std::printf(")\n");
        } else {
            std::printf("  mouth-to-ear delay: no click reached Bob (%d sent)\n", lost);
            status = 1;
        }
    } else {
        stop = true;
        watcher.join();
        std::fprintf(stderr, "the call did not begin within %d s (see %s)\n", kJoinTimeoutSeconds,
                     dir.c_str());
        status = 1;
    }
    std::fflush(stdout);

    // The programs' SDL turns SIGTERM into a quit event that nobody reads here: kill them.
    kill(alice, SIGKILL);
    kill(bob, SIGKILL);
    kill(servicePid, SIGTERM);
    for (const pid_t pid : {alice, bob, servicePid})
        waitpid(pid, nullptr, 0);
    if (status == 0) fs::remove_all(dir);
    return status;
}
