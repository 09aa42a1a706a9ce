#pragma once
// A bare TCP peer on 127.0.0.1 for transport tests: it listens on a free port, accepts one
// connection at a time, and lets the test write and read exact bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

class RawPeer {
public:
    RawPeer();
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t port() const { return m_port; }
    bool listening() const { return m_listener >= 0; }
    // Accepts the next connection (closing the previous one); false after the time-out.
    bool Accept(int timeoutMs = 5000);
    bool Write(const void* bytes, size_t length);
    bool Write(const std::vector<uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }
    // Exactly count bytes, or what arrived before the time-out.
    std::vector<uint8_t> Read(size_t count, int timeoutMs = 5000);
    // Whatever arrives until the line has been quiet for quietMs.
    std::vector<uint8_t> ReadAvailable(int quietMs = 50);
    // True when the connection has been closed by the other side (waits up to timeoutMs).
    bool PeerClosed(int timeoutMs = 2000);
    void CloseConnection();

private:
    int m_listener = -1;
    int m_connection = -1;
    uint16_t m_port = 0;
};

}  // namespace testsupport
