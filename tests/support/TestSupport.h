#pragma once
// Small helpers shared by the tests.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Debian's own interpreter: its packages (cryptography, zlib) are the independent
// implementations the tests compare against.
constexpr const char* kPython = "/usr/bin/python3";

// Path of a file in the source tree.
std::string SourcePath(const std::string& relative);

// Runs a command, feeding `input` on stdin; returns its stdout. *status gets the exit status.
std::string RunCommand(const std::string& command, const std::string& input, int* status);

// Runs a Python script from tests/ with the given arguments and stdin.
std::string RunPython(const std::string& script, const std::vector<std::string>& args,
                      const std::string& input, int* status);

std::string ToHex(const void* data, size_t length);

// Polls `done` every 2 ms until it holds; false once `ms` of real time passed. The time is a
// budget for a busy machine, never a measurement: a wait that holds returns at once.
template <typename Predicate>
bool WaitFor(Predicate done, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
std::vector<uint8_t> FromHex(const std::string& hex);

}  // namespace testsupport
