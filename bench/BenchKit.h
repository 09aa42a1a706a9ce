#pragma once
// Timing shared by the bench programs. A comparison runs the project's side and the raw
// library or system-call side on the same work: one untimed warm-up run of each, then several
// rounds that alternate the two (the side that goes first swaps every round, so neither always
// meets a cold cache or a busy neighbour first). It prints the minimum and median of each side
// and the ratio of the medians, project over raw: above 1 the project takes longer than the raw
// calls. With TANDRO_BENCH_TABLE naming a file, each comparison also appends one row to it for
// scripts/bench's closing table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace benchkit {

using Clock = std::chrono::steady_clock;

// Seconds that fn took.
template <typename F>
double Seconds(F&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One side of a comparison. `run` does one repetition's work and returns the seconds of its
// timed part, so a side can leave its own set-up (a fresh connection, say) outside the clock.
struct Side {
    std::string label;
    std::function<double()> run;
};

// A side whose whole run is timed.
template <typename F>
Side Timed(std::string label, F fn) {
    return Side{std::move(label), [fn]() mutable { return Seconds(fn); }};
}

struct Figures {
    double min = 0;
    double median = 0;
};

inline Figures Summarise(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    const size_t n = seconds.size();
    const double median =
        n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;  // n is never 0
    return Figures{seconds.front(), median};
}

// How a time is shown: `scale` per second (1e6 for microseconds) divided over `per` pieces of
// work (messages, blocks) in one run.
struct Unit {
    const char* name = "ms";
    double scale = 1e3;
    double per = 1;
};

constexpr int kRepetitions = 15;

// Runs the comparison, prints it, and returns the ratio of the medians (project / raw). The
// ratio of the minimums is printed too: on a busy machine it is the steadier of the two.
inline double Compare(const std::string& name, Side project, Side raw, Unit unit = {},
                      int repetitions = kRepetitions) {
    project.run();  // warm-up: caches, lazily made state, the allocator
    raw.run();
    std::vector<double> ours, theirs;
    for (int r = 0; r < repetitions; ++r) {
        if (r % 2 == 0) {
            ours.push_back(project.run());
            theirs.push_back(raw.run());
        } else {
            theirs.push_back(raw.run());
            ours.push_back(project.run());
        }
    }
    const Figures a = Summarise(ours), b = Summarise(theirs);
    const double k = unit.scale / unit.per;
    const double ratio = b.median > 0 ? a.median / b.median : 0;
    const double minRatio = b.min > 0 ? a.min / b.min : 0;
    std::printf("%s\n", name.c_str());
    std::printf("  project  %-44s min %10.2f  median %10.2f %s\n", project.label.c_str(), a.min * k,
                a.median * k, unit.name);
    std::printf("  raw      %-44s min %10.2f  median %10.2f %s\n", raw.label.c_str(), b.min * k,
                b.median * k, unit.name);
    std::printf("  ratio (project / raw): medians %.3f, minimums %.3f\n", ratio, minRatio);
    std::fflush(stdout);
    if (const char* table = std::getenv("TANDRO_BENCH_TABLE")) {
        if (FILE* f = std::fopen(table, "a")) {
            std::fprintf(f, "%s\t%.2f %s\t%.2f %s\t%.3f\t%.3f\n", name.c_str(), a.median * k,
                         unit.name, b.median * k, unit.name, ratio, minRatio);
            std::fclose(f);
        }
    }
    return ratio;
}

// Keeps a computed value observable so the compiler cannot drop the work that made it.
inline void Keep(long value) {
    static volatile long sink;
    sink = sink + value;
}

}  // namespace benchkit
