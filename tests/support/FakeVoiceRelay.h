#pragma once
// A voice relay on 127.0.0.1 for the audio engine's tests: it answers keep-alives with
// clock replies (its clock = the test's clock + a skew), records the voice datagrams it
// gets, and can send them back under another sender id. Header-only: it uses the voice
// library's datagram codec, which only the voice tests link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/TestSupport.h"
#include "voice/VoicePacket.h"

namespace testsupport {

class FakeVoiceRelay {
public:
    struct Datagram {
        voice::VoicePacketHeader header;  // deciphered
        std::vector<uint8_t> payload;
    };

    explicit FakeVoiceRelay(int64_t skewMs = 0) : m_skew(skewMs) {
        m_fd = testsupport::BindLoopbackUdp(&m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeVoiceRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    FakeVoiceRelay(const FakeVoiceRelay&) = delete;
    FakeVoiceRelay& operator=(const FakeVoiceRelay&) = delete;

    uint16_t Port() const { return m_port; }
    void AnswerKeepAlives(bool on) { m_answer = on; }
    // Voice datagrams go back with from = `sender` (0: not at all), to = their from.
    void Reflect(int32_t sender) { m_reflectAs = sender; }

    size_t KeepAlives() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_keepAlives.size();
    }
    std::vector<Datagram> KeepAliveDatagrams() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_keepAlives;
    }
    std::vector<Datagram> Voice() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_voice;
    }

    // Sends a datagram (plain header and payload; enciphered here) to the client.
    void SendToClient(const voice::VoicePacketHeader& header, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> d(voice::kVoiceHeaderSize + payload.size());
        header.Pack(d.data());
        std::copy(payload.begin(), payload.end(), d.begin() + voice::kVoiceHeaderSize);
        voice::EncipherDatagram(d.data(), d.size());
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_haveClient) {
            ::sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_client),
                     sizeof m_client);
        }
    }

private:
    void Run() {
        std::vector<uint8_t> buffer(4096);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            if (n < static_cast<ssize_t>(voice::kVoiceHeaderSize)) continue;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_client = from;
                m_haveClient = true;
            }
            std::vector<uint8_t> d(buffer.begin(), buffer.begin() + n);
            if (!voice::DecipherDatagram(d.data(), d.size())) continue;
            Datagram g{voice::VoicePacketHeader::Unpack(d.data()),
                       std::vector<uint8_t>(d.begin() + voice::kVoiceHeaderSize, d.end())};
            if (g.header.payloadLength == 0) {
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_keepAlives.push_back(g);
                }
                if (m_answer) AnswerKeepAlive(g.header);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_voice.push_back(g);
            }
            if (const int32_t as = m_reflectAs) {
                voice::VoicePacketHeader h = g.header;
                h.to = g.header.from;
                h.from = as;
                SendToClient(h, g.payload);
            }
        }
    }

    void AnswerKeepAlive(const voice::VoicePacketHeader& keepAlive) {
        voice::VoicePacketHeader h;
        h.totalLength = 40;
        h.timestamp = static_cast<uint64_t>(static_cast<int64_t>(platform::WallMs()) + m_skew);
        h.payloadLength = 8;
        h.from = keepAlive.from;
        h.to = keepAlive.from;
        h.kind = voice::kKindClockReply;
        std::vector<uint8_t> echo(8);
        for (int i = 0; i < 8; ++i)
            echo[static_cast<size_t>(i)] = static_cast<uint8_t>(keepAlive.timestamp >> (8 * i));
        SendToClient(h, echo);
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    const int64_t m_skew;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answer{true};
    std::atomic<int32_t> m_reflectAs{0};
    mutable std::mutex m_lock;
    sockaddr_in m_client{};
    bool m_haveClient = false;
    std::vector<Datagram> m_keepAlives;
    std::vector<Datagram> m_voice;
    std::thread m_thread;
};

}  // namespace testsupport
