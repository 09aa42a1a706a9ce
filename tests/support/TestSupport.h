#pragma once
// Small helpers shared by the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// A UDP socket bound to a free port on 127.0.0.1 with a 1 MB receive buffer; *port gets the
// port. The caller closes it. Inline: the bench programs use it without the test library.
inline int BindLoopbackUdp(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    *port = ntohs(a.sin_port);
    int bytes = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return fd;
}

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
