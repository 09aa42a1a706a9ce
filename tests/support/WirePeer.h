#pragma once
// The server's end of one of a client instance's connections, for request tests. The
// connection is joined to a RawPeer on 127.0.0.1 and both directions are keyed with fixed
// secrets on both ends (no key exchange), so the test reads what the client sent as messages
// and can send messages back that the client accepts.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/RawPeer.h"
#include "world/client/ClientInstance.h"
#include "world/transport/ProtocolMessage.h"
#include "world/transport/StreamCipher.h"

namespace testsupport {

inline void KeyWithSeed(StreamCipher& cipher, uint8_t seed) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>(seed + i);
    cipher.SetKey(secret, sizeof secret);
}

class WirePeer {
public:
    using Messages = std::vector<std::unique_ptr<ProtocolMessage>>;

    // Connects the instance's connection `number` to this peer, takes the plain start message
    // of the key exchange, then keys both ends. False when any of it fails.
    bool Join(ClientInstance& instance, int32_t number) {
        OwnedConnection* c = instance.Connection(number);
        if (!c || !m_peer.listening()) return false;
        if (c->Connect(htonl(INADDR_LOOPBACK), m_peer.port()) != 0 || !m_peer.Accept())
            return false;
        // Real time: tests often run on a fake clock that does not move by itself.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ClientInstance::Raw(*c) != SOCK_CONNECTED) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            c->Process(platform::WallSeconds());
            platform::SleepMs(1);
        }
        // The connected step sent the key exchange's start: one empty 16-byte-form message.
        if (m_peer.Read(LONG_HEADER_SIZE).size() != LONG_HEADER_SIZE) return false;
        KeyWithSeed(c->sendCipher(), 1);
        KeyWithSeed(c->recvCipher(), 101);
        KeyWithSeed(m_fromClient, 1);
        KeyWithSeed(m_toClient, 101);
        return true;
    }

    // Messages the client sent, until `count` arrived or the line stayed quiet for quietMs (a
    // send on the loopback is in the peer's socket when the client's send returns).
    Messages Receive(size_t count = SIZE_MAX, int quietMs = 10) {
        Messages out;
        TakeParsed(out, count);
        while (out.size() < count) {
            std::vector<uint8_t> bytes = m_peer.ReadAvailable(quietMs);
            if (bytes.empty()) break;
            m_fromClient.Decrypt(bytes.data(), static_cast<int32_t>(bytes.size()), true);
            m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
            TakeParsed(out, count);
        }
        return out;
    }

    // Sends a message to the client, enciphered as the client expects.
    bool Send(const ProtocolMessage& message) {
        std::vector<uint8_t> bytes(message.SerializedSize());
        size_t written = 0;
        if (!message.Serialize(bytes.data(), bytes.size(), &written)) return false;
        m_toClient.Encrypt(bytes.data(), static_cast<int32_t>(written), true);
        return m_peer.Write(bytes.data(), written);
    }

    // False once the buffered bytes could not be parsed.
    bool healthy() const { return m_healthy; }

private:
    // Moves every complete message (or block of messages) out of the buffer.
    void TakeParsed(Messages& out, size_t count) {
        while (m_healthy && out.size() < count && !m_buffer.empty()) {
            ProtocolMessage probe;
            uint32_t total = 0;
            const HeaderCheck check =
                CheckMessageHeader(&probe, m_buffer.data(), m_buffer.size(), &total);
            if (check == HEADER_INCOMPLETE) return;
            if (check == HEADER_BAD) {
                m_healthy = false;
                return;
            }
            if (check == HEADER_COMPRESSED) {
                std::vector<uint8_t> inflated;
                if (!probe.DecompressGrowing(&inflated, m_buffer.data(), total)) {
                    m_healthy = false;
                    return;
                }
                for (size_t pos = 0; pos < inflated.size();) {
                    auto message = std::make_unique<ProtocolMessage>();
                    size_t used = 0;
                    if (message->Unserialize(inflated.data() + pos, inflated.size() - pos, &used) !=
                        PARSE_OK) {
                        m_healthy = false;
                        return;
                    }
                    pos += used;
                    out.push_back(std::move(message));
                }
            } else {
                auto message = std::make_unique<ProtocolMessage>();
                size_t used = 0;
                if (message->Unserialize(m_buffer.data(), m_buffer.size(), &used) != PARSE_OK) {
                    m_healthy = false;
                    return;
                }
                out.push_back(std::move(message));
            }
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + total);
        }
    }

    RawPeer m_peer;
    StreamCipher m_fromClient;
    StreamCipher m_toClient;
    std::vector<uint8_t> m_buffer;
    bool m_healthy = true;
};

}  // namespace testsupport
