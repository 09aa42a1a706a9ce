// Loopback throughput of enciphered type-94 messages of 64000 bytes through a protocol
// connection, each direction beside the same bytes enciphered with the raw AES-256 keystream
// and moved with raw TCP send() and recv().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/BenchKit.h"
#include "platform/Clock.h"
#include "world/transport/ProtocolConnection.h"

namespace {

// Both sides of each direction move 100 messages.
constexpr int kMessages = 100;
constexpr size_t kPayload = 64000;
constexpr uint16_t kVoipData = 94;

// Counts what the protocol connection delivers.
class CountingOwner : public ConnectionOwner {
public:
    void OnUniverseMessage(ProtocolMessage&) override {}
    void OnUniverseConnected() override {}
    void OnUniverseDisconnected() override {}
    void OnWorldMessage(ProtocolMessage& message) override {
        // Only type-94 messages are counted. The receive loop stops once 100 have arrived.
        if (message.Type() == kVoipData) ++messages;
    }
    void OnWorldConnected() override {}
    // Set on world disconnect so the receive loop can stop instead of spinning.
    void OnWorldDisconnected() override { lost = true; }
    void OnXferMessage(ProtocolMessage&) override {}
    void OnXferConnected() override {}
    void OnXferDisconnected() override {}
    void OnVoipcastMessage(ProtocolMessage&) override {}
    void OnVoipcastConnected() override {}
    void OnVoipcastDisconnected() override {}
    void OnConnectionLog(const char* text) override { std::fprintf(stderr, "%s\n", text); }
    int messages = 0;
    bool lost = false;
};

// A zero port lets the system pick a free one, which getsockname reads back. One loopback listener
// serves every side in turn, and none of the socket calls' results are checked.
int Listen(uint16_t* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(s, 4);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    *port = ntohs(address.sin_port);
    return s;
}

// A blocking connect. It completes into the listener's backlog before accept is called.
int ConnectRaw(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return s;
}

// Repeats send() until every byte has gone. MSG_NOSIGNAL turns a closed peer into an error return
// instead of a signal. On an error or zero return it gives up silently.
void SendAll(int s, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = send(s, bytes, length, MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// Reads until `total` bytes arrived or the peer closed.
size_t Sink(int s, size_t total) {
    // Received bytes are counted and discarded into a 128 KiB buffer.
    std::vector<uint8_t> buffer(1 << 17);
    size_t got = 0;
    while (got < total) {
        ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// The same 256 bytes key the protocol ciphers. RawCipher uses the first 32 of them as the AES-256
// key.
std::vector<uint8_t> Secret() {
    std::vector<uint8_t> secret(256);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<uint8_t>(i * 7 + 1);
    return secret;
}

// A 64000-byte payload in a single data field, identical for every message.
void MakeVoiceMessage(ProtocolMessage* message) {
    std::vector<uint8_t> payload(kPayload);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31);
    message->SetHeader(kVoipData, 0, 4);
    message->AddData(1, payload.data(), payload.size());
}

// Connects a world connection to a listener and returns the accepted socket.
int Join(WorldConnection& connection, int listener, uint16_t port) {
    // accept blocks until the connection's connect reaches the listener. Process is then pumped
    // until the state is SOCK_CONNECTED, with no time limit.
    connection.Connect(htonl(INADDR_LOOPBACK), port);
    int accepted = accept(listener, nullptr, nullptr);
    while (connection.state() != SOCK_CONNECTED)
        connection.Process(platform::WallSeconds());
    return accepted;
}

// The fair limit for the connection: the same AES-256 keystream over the same bytes (output
// feedback mode, libtomcrypt) and plain send()/recv() of them.
struct RawCipher {
    symmetric_OFB ofb;
    // The IV is all zero, and the key is 32 bytes with 14 rounds, which is AES-256. Any set-up
    // failure aborts.
    RawCipher() {
        const int aes = register_cipher(&aes_desc);
        const uint8_t iv[16] = {};
        const std::vector<uint8_t> secret = Secret();
        if (aes < 0 || ofb_start(aes, iv, secret.data(), 32, 14, &ofb) != CRYPT_OK) std::abort();
    }
    ~RawCipher() { ofb_done(&ofb); }
    // Enciphers in place, continuing the keystream from earlier calls.
    void Apply(uint8_t* bytes, size_t length) { ofb_encrypt(bytes, bytes, length, &ofb); }
};

void BenchSend(int listener, uint16_t port) {
    ProtocolMessage message;
    MakeVoiceMessage(&message);
    const size_t wireLength = message.SerializedSize();
    // The receiving thread expects exactly 100 serialised messages' worth of bytes.
    const size_t total = wireLength * kMessages;
    std::vector<uint8_t> wire(wireLength), work(wireLength);
    size_t written = 0;
    message.Serialize(wire.data(), wire.size(), &written);
    const std::vector<uint8_t> secret = Secret();
    // One raw cipher serves every run, so its keystream just continues. Only its cost matters.
    RawCipher cipher;

    benchkit::Side project{"WorldConnection::SendMessage + Process", [&] {
                               CountingOwner owner;
                               WorldConnection connection;
                               connection.SetOwner(&owner);
                               const int accepted = Join(connection, listener, port);
                               // The send key is set after the connection is up and before the
                               // timed part.
                               connection.sendCipher().SetKey(secret.data(), 256);
                               size_t received = 0;
                               const double seconds = benchkit::Seconds([&] {
                                   std::thread sink([&] { received = Sink(accepted, total); });
                                   for (int i = 0; i < kMessages; ++i) {
                                       // After each send, Process is pumped until at most 64 items
                                       // are queued. This bounds how far sending runs ahead. After
                                       // the loop, the rest is flushed.
                                       connection.SendMessage(message);
                                       do
                                           connection.Process(platform::WallSeconds());
                                       while (connection.QueueLength() > 64);
                                   }
                                   while (connection.QueueLength() > 0)
                                       connection.Process(platform::WallSeconds());
                                   sink.join();
                               });
                               connection.Disconnect();
                               close(accepted);
                               // Aborts if fewer bytes arrived, so a cut-short transfer cannot
                               // pass for a fast one.
                               if (received != total) std::abort();
                               return seconds;
                           }};
    benchkit::Side raw{"AES-256 OFB of the bytes + send()", [&] {
                           const int s = ConnectRaw(port);
                           const int accepted = accept(listener, nullptr, nullptr);
                           size_t received = 0;
                           const double seconds = benchkit::Seconds([&] {
                               std::thread sink([&] { received = Sink(accepted, total); });
                               for (int i = 0; i < kMessages; ++i) {
                                   // A fresh copy of the plaintext is enciphered each time, so
                                   // every message costs one whole encryption pass.
                                   std::memcpy(work.data(), wire.data(), wireLength);
                                   cipher.Apply(work.data(), wireLength);
                                   SendAll(s, work.data(), wireLength);
                               }
                               sink.join();
                           });
                           close(s);
                           close(accepted);
                           if (received != total) std::abort();
                           return seconds;
                       }};
    // ms per MB uses total / 1e6 as the count. For example, 100 messages of about 64 KB is about
    // 6.4 MB.
    benchkit::Compare("protocol_connection: send enciphered 64000-byte type-94 messages", project,
                      raw, {"ms per MB", 1e3, static_cast<double>(total) / 1e6});
}

void BenchReceive(int listener, uint16_t port) {
    ProtocolMessage message;
    MakeVoiceMessage(&message);
    std::vector<uint8_t> wire(message.SerializedSize());
    size_t written = 0;
    message.Serialize(wire.data(), wire.size(), &written);
    // 100 serialised messages back to back, enciphered once with a StreamCipher under the same
    // secret. The sender only pushes bytes that are already prepared.
    std::vector<uint8_t> plain;
    for (int i = 0; i < kMessages; ++i)
        plain.insert(plain.end(), wire.begin(), wire.end());
    const std::vector<uint8_t> secret = Secret();
    std::vector<uint8_t> stream = plain;
    StreamCipher peerCipher;
    peerCipher.SetKey(secret.data(), 256);
    peerCipher.Encrypt(stream.data(), static_cast<int32_t>(stream.size()), true);
    RawCipher cipher;
    std::vector<uint8_t> buffer(1 << 17);

    benchkit::Side project{
        "WorldConnection::Drain (decipher, parse)", [&] {
            CountingOwner owner;
            WorldConnection connection;
            connection.SetOwner(&owner);
            const int accepted = Join(connection, listener, port);
            // The receive cipher gets the same secret, so it can decipher the prepared stream.
            connection.recvCipher().SetKey(secret.data(), 256);
            const double seconds = benchkit::Seconds([&] {
                std::thread source([&] { SendAll(accepted, stream.data(), stream.size()); });
                // Drains until all 100 messages are counted, or until the connection is lost or
                // broken. A short count afterwards aborts.
                while (owner.messages < kMessages && !owner.lost && !connection.broken())
                    connection.Drain(platform::WallSeconds());
                source.join();
            });
            connection.Disconnect();
            close(accepted);
            if (owner.messages != kMessages) std::abort();
            return seconds;
        }};
    benchkit::Side raw{
        "recv() + AES-256 OFB of the bytes", [&] {
            const int s = ConnectRaw(port);
            const int accepted = accept(listener, nullptr, nullptr);
            size_t got = 0;
            const double seconds = benchkit::Seconds([&] {
                // The raw side deciphers every received byte but never inspects the result. Only
                // the byte count is checked.
                std::thread source([&] { SendAll(accepted, stream.data(), stream.size()); });
                while (got < stream.size()) {
                    const ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    cipher.Apply(buffer.data(), static_cast<size_t>(n));
                    got += static_cast<size_t>(n);
                }
                source.join();
            });
            close(s);
            close(accepted);
            if (got != stream.size()) std::abort();
            return seconds;
        }};
    benchkit::Compare("protocol_connection: receive enciphered 64000-byte type-94 messages",
                      project, raw, {"ms per MB", 1e3, static_cast<double>(stream.size()) / 1e6});
}

}  // namespace

int main() {
    uint16_t port = 0;
    // One listener for both benchmarks. Each side accepts its own connection from it.
    int listener = Listen(&port);
    BenchSend(listener, port);
    BenchReceive(listener, port);
    close(listener);
    return 0;
}
