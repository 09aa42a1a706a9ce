// A voice call between two tandro-headless programs through the local service on 127.0.0.1, with
// the whole capture chain on (echo canceller, denoiser, gain control, Opus). Alice talks: silence
// with a click every 3 s; Bob listens. Over 30 s of the call it prints, for each program, the CPU
// it used (per cent of one core, from /proc/<pid>/stat) and its peak resident memory (VmHWM), the
// playback underruns Bob's engine counted, and the mouth-to-ear delay of each click. It runs the
// call twice, once on each audio driver:
//
// - SDL's disk driver: Alice's microphone is a file, Bob's loudspeaker another. A click's delay
//   runs from the moment Alice's capture device took the click's block from her file to the
//   moment Bob's playback device wrote it into his. The devices' moments come from watching the
//   files' positions every millisecond: SDL reads and writes one block per device call through a
//   stdio buffer of 4096 bytes, so read n (from 1) is the first to bring the file position to
//   5760 n or beyond, and write n the first to bring the file's size above 5760 n - 4096. The
//   file devices have no buffer of their own: the delay leaves out the block a real microphone
//   takes to fill and the block a real loudspeaker holds.
// - PulseAudio (a private daemon; SDL_AUDIODRIVER=pulseaudio): a stereo null sink "probe" whose
//   left channel is Alice's microphone (the bench plays the clicks into it; Alice records it
//   through a remapped source) and whose right channel is Bob's loudspeaker (a remapped sink).
//   One recording of the probe's monitor holds both, on the server's own clock: a click's delay
//   is the distance between it on the left and on the right, every device buffer included.
//
//   After the call the same clicks go through the same devices with nothing but SDL between
//   them (each captured block played at the playback device's next call): the least these
//   devices allow, printed beside the call's figure. Both programs also print how long their
//   queues held audio on average (Alice's capture queue, Bob's jitter buffers and playback
//   queue).
//
//   bench_voice_call [--driver disk|pulseaudio] [TANDRO-HEADLESS [TANDRO-LOCALSERVICE]]
//
// Both programs default to the ones built beside this bench; without --driver both runs are made.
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

#include <SDL.h>

#include "tests/support/PulseDaemon.h"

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
constexpr int kJoinTimeoutSeconds = 25;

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

// The engine's counters a program printed when it ended ("audio captured ... underruns N").
struct AudioLine {
    bool seen = false;
    long long underruns = -1, played = -1, silent = -1, shed = -1;
    // "held capture-queue C jitter J playback-queue P": mean ms each queue held audio.
    bool heldSeen = false;
    double heldCapture = NAN, heldJitter = NAN, heldPlayback = NAN;
};

AudioLine ReadAudioLine(const std::string& logPath) {
    std::ifstream log(logPath);
    AudioLine a;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("held ", 0) == 0) {
            std::istringstream words(line.substr(5));
            std::string name;
            double value = NAN;
            while (words >> name >> value) {
                if (name == "capture-queue") a.heldCapture = value;
                if (name == "jitter") a.heldJitter = value;
                if (name == "playback-queue") a.heldPlayback = value;
            }
            a.heldSeen = true;
            continue;
        }
        if (line.rfind("audio captured ", 0) != 0) continue;
        a.seen = true;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            long long value = -1;
            if (word == "played" && words >> value) a.played = value;
            if (word == "silent" && words >> value) a.silent = value;
            if (word == "underruns" && words >> value) a.underruns = value;
            if (word == "shed" && words >> value) a.shed = value;
        }
    }
    return a;
}

bool LogHas(const std::string& logPath, const std::string& text) {
    std::ifstream log(logPath);
    std::stringstream ss;
    ss << log.rdbuf();
    return ss.str().find(text) != std::string::npos;
}

// Runs a program and waits for it; its exit status, -1 when it could not run.
int RunQuietly(const std::vector<std::string>& argv, const std::string& logPath) {
    const pid_t pid = Spawn(argv, logPath, {});
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Which(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string full = dir + "/" + program;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return program;
}

// Alice's microphone: silence with a click (five samples of a sharp pulse) every 3 s, each
// starting on a known sample, for longer than any run can read.
std::vector<int16_t> ClickTrack(std::vector<long>* clicks) {
    std::vector<int16_t> mic(static_cast<size_t>(kRate) * 120, 0);
    for (long at = kRate * kClickEverySeconds + 1234; at + 5 < static_cast<long>(mic.size());
         at += kRate * kClickEverySeconds) {
        const int16_t pulse[] = {24000, 30000, -30000, -24000, 12000};
        std::copy(std::begin(pulse), std::end(pulse), mic.begin() + at);
        clicks->push_back(at);
    }
    return mic;
}

void PrintDelays(const std::vector<double>& delays, int lost,
                 const char* what = "mouth-to-ear delay of a click") {
    if (delays.empty()) {
        std::printf("  %s: no click came through (%d sent)\n", what, lost);
        return;
    }
    std::vector<double> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0, squares = 0;
    for (double d : delays)
        mean += d / static_cast<double>(delays.size());
    for (double d : delays)
        squares += (d - mean) * (d - mean);
    std::printf(
        "  %s: median %.0f ms, min %.0f, max %.0f, standard "
        "deviation %.0f (%zu clicks",
        what, Median(delays), sorted.front(), sorted.back(),
        std::sqrt(squares / static_cast<double>(delays.size())), delays.size());
    if (lost > 0) std::printf(", %d not found", lost);
    std::printf(")\n");
}

// How long the queues of the path held audio on average: Alice's capture queue, Bob's jitter
// buffers and playback queue, as the engines measured them.
void PrintHeld(const AudioLine& alice, const AudioLine& bob) {
    if (!alice.heldSeen || !bob.heldSeen) return;
    std::printf(
        "  held on average: Alice's capture queue %.1f ms, Bob's jitter buffers %.1f ms, Bob's "
        "playback queue %.1f ms\n",
        alice.heldCapture, bob.heldJitter, bob.heldPlayback);
}

void PrintProgram(const char* who, double cpuPercent, long hwmKb, const AudioLine& audio) {
    std::printf("  %-34s %7.1f%% %11.1f MB", who, cpuPercent, hwmKb / 1024.0);
    for (const long long count : {audio.underruns, audio.shed}) {
        if (audio.seen && count >= 0)
            std::printf(" %10lld", count);
        else
            std::printf(" %10s", "-");
    }
    std::printf("\n");
}

struct Service {
    pid_t pid = -1;
    std::string universe;
};

Service StartService(const std::string& program, const fs::path& dir) {
    Service service;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return service;
    service.pid = Spawn({program, "--session"}, (dir / "service.log").string(), {}, pipeFds[1]);
    close(pipeFds[1]);
    FILE* lines = fdopen(pipeFds[0], "r");
    char line[256];
    while (lines && std::fgets(line, sizeof line, lines)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.rfind("universe ", 0) == 0) service.universe = text.substr(9);
        if (text.rfind("ready", 0) == 0) break;
    }
    if (lines) std::fclose(lines);
    return service;
}

void Reap(pid_t pid, int* exitStatus = nullptr) {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The programs never reached the call: say where their logs are and end them. 1.
int CallDidNotBegin(pid_t alice, pid_t bob, const fs::path& dir) {
    std::fprintf(stderr, "the call did not begin within %d s (see %s)\n", kJoinTimeoutSeconds,
                 dir.c_str());
    for (const pid_t pid : {alice, bob}) {
        kill(pid, SIGKILL);
        Reap(pid);
    }
    return 1;
}

// Where a click is heard in `s` between `from` and `to`: the first sample well above what the
// first `quietSpan` samples hold (the stretch before the click arrives); -1 when none.
long FindClick(const std::vector<int16_t>& s, long from, long to, long quietSpan) {
    int floor = 0;
    for (long i = from; i < std::min(from + quietSpan, to); ++i)
        floor = std::max(floor, std::abs(static_cast<int>(s[static_cast<size_t>(i)])));
    int peak = 0;
    for (long i = from; i < to; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(s[static_cast<size_t>(i)])));
    const int threshold = std::max({peak / 4, 8 * floor, 300});
    return peak > threshold ? FirstAbove(s, from, to, threshold) : -1;
}

// The programs run this long: time to join, the measured call, and a little more. They end by
// themselves and print their engine's counters as they do.
constexpr int kProgramSeconds = kJoinTimeoutSeconds + kCallSeconds + 3;

// Waits for both programs to end by themselves, up to the time they were given and a margin.
void AwaitPrograms(pid_t alice, pid_t bob, double spawnedMs) {
    for (const pid_t pid : {alice, bob}) {
        for (;;) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;
            if (NowMs() - spawnedMs > (kProgramSeconds + 20) * 1000.0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// The call through SDL's disk driver. 0 when every step worked.
int DiskCall(const std::string& headless, const std::string& serviceProgram) {
    char pattern[] = "/tmp/tandro-voice-call-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const std::string in = (dir / "alice-in.raw").string();
    const std::string out = (dir / "bob-out.raw").string();
    std::vector<long> clicks;
    const std::vector<int16_t> mic = ClickTrack(&clicks);
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(mic.data()),
                static_cast<std::streamsize>(mic.size() * 2));
    }
    const Service service = StartService(serviceProgram, dir);
    if (service.universe.empty()) {
        std::fprintf(stderr, "the local service did not start (see %s)\n",
                     (dir / "service.log").c_str());
        kill(service.pid, SIGTERM);
        Reap(service.pid);
        return 1;
    }

    const std::vector<std::string> env = {"TANDRO_UNIVERSE=" + service.universe};
    const std::string seconds = std::to_string(kProgramSeconds);
    const std::string aliceLog = (dir / "alice.log").string(), bobLog = (dir / "bob.log").string();
    const double spawned = NowMs();
    const pid_t alice =
        Spawn({headless, "Alice", "wonderland", "--talk", "--audio-in", in, "--seconds", seconds},
              aliceLog, env);
    const pid_t bob =
        Spawn({headless, "Bob", "builder1", "--audio-out", out, "--seconds", seconds}, bobLog, env);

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
    double callStart = NAN;
    while (NowMs() - spawned < kJoinTimeoutSeconds * 1000.0) {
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
        AwaitPrograms(alice, bob, spawned);

        std::printf(
            "voice call, SDL's disk driver: %d s between two tandro-headless programs through "
            "the local\n  service, echo canceller, denoiser, gain control and Opus on\n",
            kCallSeconds);
        std::printf("  %-34s %8s %14s %10s %10s\n", "", "CPU", "peak resident", "underruns",
                    "shed");
        PrintProgram("Alice (talks, captures, encodes)", 100 * (cpuA1 - cpuA0) / wall, hwmA,
                     ReadAudioLine(aliceLog));
        PrintProgram("Bob (listens, decodes, plays)", 100 * (cpuB1 - cpuB0) / wall, hwmB,
                     ReadAudioLine(bobLog));
        PrintHeld(ReadAudioLine(aliceLog), ReadAudioLine(bobLog));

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
            const long found = FindClick(heard, from, to, kBlockSamples);
            if (found < 0) {
                ++lost;
                continue;
            }
            const double played =
                writes.At(found / kBlockSamples + 1) + (found % kBlockSamples) * 1000.0 / kRate;
            delays.push_back(played - spoken);
        }
        PrintDelays(delays, lost);
        if (delays.empty()) status = 1;
    } else {
        stop = true;
        watcher.join();
        status = CallDidNotBegin(alice, bob, dir);
    }
    std::fflush(stdout);
    kill(service.pid, SIGTERM);
    Reap(service.pid);
    if (status == 0) fs::remove_all(dir);
    return status;
}

// The probe's monitor recorded into `probe`, then Alice's clicks (the file `in`) played into
// her microphone's channel, until End.
class ProbeRun {
public:
    ProbeRun(const fs::path& dir, const std::string& in, const std::string& probe,
             const std::string& tag) {
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        m_recorder = Spawn({Which("parec"), "-d", "probe.monitor", "--format=s16le",
                            "--rate=48000", "--channels=2", "--latency-msec=10"},
                           (dir / ("parec-" + tag + ".log")).string(), {}, fd);
        close(fd);
        m_player = Spawn({Which("pacat"), "-d", "mouth", "--format=s16le", "--rate=48000",
                          "--channels=1", "--latency-msec=10", in},
                         (dir / ("pacat-" + tag + ".log")).string(), {});
    }
    void End() {
        for (const pid_t pid : {m_player, m_recorder}) kill(pid, SIGTERM);
        Reap(m_player);
        Reap(m_recorder);
    }

private:
    pid_t m_recorder = -1, m_player = -1;
};

// The clicks in a recording of the probe's monitor: each click on the left, and the first
// sample well above the right channel's floor after it, up to 1.5 s later, as delays in ms.
// Clicks before the far side came through find nothing; those are not counted as lost.
std::vector<double> ProbeDelays(const std::string& probe, int* lost) {
    const std::vector<int16_t> both = ReadSamples(probe);
    std::vector<int16_t> left(both.size() / 2), right(both.size() / 2);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = both[2 * i];
        right[i] = both[2 * i + 1];
    }
    std::vector<double> delays;
    const long length = static_cast<long>(left.size());
    for (long at = FirstAbove(left, 0, length, 8000); at >= 0;
         at = FirstAbove(left, at + kRate, length, 8000)) {
        const long from = at, to = std::min(length, at + kRate * 3 / 2);
        if (to - from < kRate * 3 / 2) break;  // the recording ended too soon after it
        const long found = FindClick(right, from, to, kRate / 50);
        if (found < 0) {
            if (!delays.empty()) ++*lost;
            continue;
        }
        delays.push_back(static_cast<double>(found - at) * 1000.0 / kRate);
    }
    return delays;
}

constexpr int kLoopSeconds = 20;

// The devices alone, as the engine opens them (48000 Hz, mono, 16-bit, 2880-sample buffers),
// with nothing between them: the capture callback leaves its block in one slot and the
// playback device's next call plays it. A newer block replaces one not yet played, so no
// backlog builds up (a sound server hands over old audio when capture starts). This is the
// least any client on these devices can do; the call adds its own blocks above it.
int DeviceLoop(int seconds) {
    struct Slot {
        std::mutex lock;
        std::vector<uint8_t> block;
        bool full = false;
    };
    static Slot slot;
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec want{};
    want.freq = kRate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    want.samples = kBlockSamples;
    SDL_AudioSpec capture = want, playback = want;
    capture.callback = [](void*, Uint8* data, int length) {
        std::lock_guard<std::mutex> lock(slot.lock);
        slot.block.assign(data, data + length);
        slot.full = true;
    };
    playback.callback = [](void*, Uint8* data, int length) {
        std::lock_guard<std::mutex> lock(slot.lock);
        const size_t n = slot.full ? std::min(slot.block.size(), static_cast<size_t>(length)) : 0;
        std::memcpy(data, slot.block.data(), n);
        std::memset(data + n, 0, static_cast<size_t>(length) - n);
        slot.full = false;
    };
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID in = SDL_OpenAudioDevice(nullptr, 1, &capture, &have, 0);
    const SDL_AudioDeviceID out = SDL_OpenAudioDevice(nullptr, 0, &playback, &have, 0);
    if (in == 0 || out == 0) {
        std::fprintf(stderr, "SDL_OpenAudioDevice: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_PauseAudioDevice(out, 0);
    SDL_PauseAudioDevice(in, 0);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    SDL_CloseAudioDevice(in);
    SDL_CloseAudioDevice(out);
    SDL_Quit();
    return 0;
}

// The call through a private PulseAudio daemon. 0 when every step worked, 2 when no daemon
// could be started here.
int PulseCall(const std::string& headless, const std::string& serviceProgram) {
    testsupport::PulseDaemon daemon;
    if (!daemon.Ok()) {
        std::printf("voice call, PulseAudio: no private daemon here (%s)\n",
                    daemon.Error().c_str());
        return 2;
    }
    daemon.ExportEnvironment();  // for pactl, pacat and parec below, and the two programs
    const fs::path dir = daemon.Dir();
    const std::string pactl = Which("pactl");
    // The probe: left is Alice's microphone, right is Bob's loudspeaker. "quiet" takes Alice's
    // own playback and gives Bob a silent microphone.
    const std::vector<std::vector<std::string>> modules = {
        {"module-null-sink", "sink_name=probe", "rate=48000", "channels=2",
         "channel_map=front-left,front-right"},
        {"module-null-sink", "sink_name=quiet", "rate=48000", "channels=1"},
        {"module-remap-sink", "sink_name=mouth", "master=probe", "channels=1",
         "master_channel_map=front-left", "channel_map=mono", "remix=no"},
        {"module-remap-sink", "sink_name=ear", "master=probe", "channels=1",
         "master_channel_map=front-right", "channel_map=mono", "remix=no"},
        {"module-remap-source", "source_name=mic", "master=probe.monitor", "channels=1",
         "master_channel_map=front-left", "channel_map=mono", "remix=no"},
    };
    for (const auto& module : modules) {
        std::vector<std::string> argv = {pactl, "load-module"};
        argv.insert(argv.end(), module.begin(), module.end());
        if (RunQuietly(argv, (dir / "pactl.log").string()) != 0) {
            std::printf("voice call, PulseAudio: %s did not load (see %s)\n", module[0].c_str(),
                        (dir / "pactl.log").c_str());
            return 1;
        }
    }
    std::vector<long> clicks;
    const std::vector<int16_t> mic = ClickTrack(&clicks);
    const std::string in = (dir / "alice-in.raw").string();
    const std::string probe = (dir / "probe.raw").string();
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(mic.data()),
                static_cast<std::streamsize>(mic.size() * 2));
    }
    const Service service = StartService(serviceProgram, dir);
    if (service.universe.empty()) {
        std::fprintf(stderr, "the local service did not start\n");
        kill(service.pid, SIGTERM);
        Reap(service.pid);
        return 1;
    }
    ProbeRun call(dir, in, probe, "call");

    const std::string seconds = std::to_string(kProgramSeconds);
    const std::string aliceLog = (dir / "alice.log").string(), bobLog = (dir / "bob.log").string();
    const double spawned = NowMs();
    const pid_t alice =
        Spawn({headless, "Alice", "wonderland", "--talk", "--seconds", seconds}, aliceLog,
              {"TANDRO_UNIVERSE=" + service.universe, "SDL_AUDIODRIVER=pulseaudio",
               "PULSE_SOURCE=mic", "PULSE_SINK=quiet"});
    const pid_t bob = Spawn({headless, "Bob", "builder1", "--voice", "--seconds", seconds}, bobLog,
                            {"TANDRO_UNIVERSE=" + service.universe, "SDL_AUDIODRIVER=pulseaudio",
                             "PULSE_SOURCE=quiet.monitor", "PULSE_SINK=ear"});

    // The call begins when Bob sees Alice talk.
    bool began = false;
    while (NowMs() - spawned < kJoinTimeoutSeconds * 1000.0) {
        if ((began = LogHas(bobLog, "\ntalk "))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = 0;
    double cpuA = 0, cpuB = 0;
    long hwmA = -1, hwmB = -1;
    if (began) {
        const double cpuA0 = CpuSeconds(alice), cpuB0 = CpuSeconds(bob);
        const double wall0 = NowMs();
        std::this_thread::sleep_for(std::chrono::seconds(kCallSeconds));
        cpuA = CpuSeconds(alice) - cpuA0;
        cpuB = CpuSeconds(bob) - cpuB0;
        const double wall = (NowMs() - wall0) / 1000.0;
        cpuA = 100 * cpuA / wall;
        cpuB = 100 * cpuB / wall;
        hwmA = StatusKb(alice, "VmHWM");
        hwmB = StatusKb(bob, "VmHWM");
        AwaitPrograms(alice, bob, spawned);
    } else {
        status = CallDidNotBegin(alice, bob, dir);
    }
    call.End();
    kill(service.pid, SIGTERM);
    Reap(service.pid);
    if (status != 0) return status;

    std::printf(
        "voice call, PulseAudio (private daemon, null sinks): %d s between two tandro-headless "
        "programs\n  through the local service, echo canceller, denoiser, gain control and Opus "
        "on\n",
        kCallSeconds);
    std::printf("  %-34s %8s %14s %10s %10s\n", "", "CPU", "peak resident", "underruns", "shed");
    PrintProgram("Alice (talks, captures, encodes)", cpuA, hwmA, ReadAudioLine(aliceLog));
    PrintProgram("Bob (listens, decodes, plays)", cpuB, hwmB, ReadAudioLine(bobLog));
    PrintHeld(ReadAudioLine(aliceLog), ReadAudioLine(bobLog));

    int lost = 0;
    const std::vector<double> delays = ProbeDelays(probe, &lost);
    PrintDelays(delays, lost);

    // The floor under those figures: the same devices through SDL alone.
    const std::string loopProbe = (dir / "loop-probe.raw").string();
    ProbeRun deviceLoop(dir, in, loopProbe, "loop");
    const pid_t loop = Spawn({"/proc/self/exe", "--device-loop", std::to_string(kLoopSeconds)},
                             (dir / "loop.log").string(),
                             {"SDL_AUDIODRIVER=pulseaudio", "PULSE_SOURCE=mic", "PULSE_SINK=ear"});
    int loopStatus = 0;
    Reap(loop, &loopStatus);
    deviceLoop.End();
    int loopLost = 0;
    const std::vector<double> floor = ProbeDelays(loopProbe, &loopLost);
    if (loopStatus == 0) {
        PrintDelays(floor, loopLost,
                    "the same devices through SDL alone, each captured block played at the "
                    "playback device's next call");
    } else {
        std::printf("  the SDL device loop did not run (see %s)\n", (dir / "loop.log").c_str());
    }
    std::fflush(stdout);
    return delays.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The PulseAudio run starts this program again for the device loop.
    if (argc == 3 && std::strcmp(argv[1], "--device-loop") == 0)
        return DeviceLoop(std::atoi(argv[2]));
    std::string driver;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--driver") == 0) {
        driver = argv[2];
        first = 3;
    }
    const std::string headless = argc > first ? argv[first] : TANDRO_HEADLESS_PROGRAM;
    const std::string service = argc > first + 1 ? argv[first + 1] : TANDRO_LOCALSERVICE_PROGRAM;
    if ((driver != "" && driver != "disk" && driver != "pulseaudio") ||
        access(headless.c_str(), X_OK) != 0 || access(service.c_str(), X_OK) != 0) {
        std::fprintf(stderr,
                     "usage: bench_voice_call [--driver disk|pulseaudio] [TANDRO-HEADLESS "
                     "[TANDRO-LOCALSERVICE]]\n(not found: %s or %s)\n",
                     headless.c_str(), service.c_str());
        return 2;
    }
    int status = 0;
    if (driver != "pulseaudio") status |= DiskCall(headless, service);
    if (driver != "disk") {
        const int pulse = PulseCall(headless, service);
        if (pulse != 2) status |= pulse;  // no daemon here is no failure of the call
    }
    return status;
}
