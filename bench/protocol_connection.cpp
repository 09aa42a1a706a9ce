// Loopback throughput of enciphered type-94 messages of 64000 bytes through a protocol
// connection, each direction beside the same bytes through raw TCP send() and recv().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "world/transport/ProtocolConnection.h"

namespace {

constexpr int kMessages = 400;
constexpr size_t kPayload = 64000;
constexpr uint16_t kVoipData = 94;

using Clock = std::chrono::steady_clock;

double MegabytesPerSecond(size_t bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// Counts what the protocol connection delivers.
class CountingOwner : public ConnectionOwner {
public:
    void OnUniverseMessage(ProtocolMessage&) override {}
    void OnUniverseConnected() override {}
    void OnUniverseDisconnected() override {}
    void OnWorldMessage(ProtocolMessage& message) override {
        if (message.Type() == kVoipData) ++messages;
    }
    void OnWorldConnected() override {}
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

int ConnectRaw(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return s;
}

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
    std::vector<uint8_t> buffer(1 << 17);
    size_t got = 0;
    while (got < total) {
        ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

std::vector<uint8_t> Secret() {
    std::vector<uint8_t> secret(256);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<uint8_t>(i * 7 + 1);
    return secret;
}

void MakeVoiceMessage(ProtocolMessage* message) {
    std::vector<uint8_t> payload(kPayload);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31);
    message->SetHeader(kVoipData, 0, 4);
    message->AddData(1, payload.data(), payload.size());
}

// Connects a world connection to a listener and returns the accepted socket.
int Join(WorldConnection& connection, int listener, uint16_t port) {
    connection.Connect(htonl(INADDR_LOOPBACK), port);
    int accepted = accept(listener, nullptr, nullptr);
    while (connection.state() != SOCK_CONNECTED)
        connection.Process(platform::WallSeconds());
    return accepted;
}

void BenchSend(int listener, uint16_t port) {
    ProtocolMessage message;
    MakeVoiceMessage(&message);
    const size_t wireLength = message.SerializedSize();
    const size_t total = wireLength * kMessages;

    CountingOwner owner;
    WorldConnection connection;
    connection.SetOwner(&owner);
    int accepted = Join(connection, listener, port);
    const std::vector<uint8_t> secret = Secret();
    connection.sendCipher().SetKey(secret.data(), 256);
    size_t received = 0;
    std::thread sink([&] { received = Sink(accepted, total); });
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        connection.SendMessage(message);
        do
            connection.Process(platform::WallSeconds());
        while (connection.QueueLength() > 64);
    }
    while (connection.QueueLength() > 0)
        connection.Process(platform::WallSeconds());
    sink.join();
    const auto elapsed = Clock::now() - start;
    connection.Disconnect();
    close(accepted);

    // The same bytes through plain send().
    std::vector<uint8_t> wire(wireLength);
    size_t written = 0;
    message.Serialize(wire.data(), wire.size(), &written);
    int raw = ConnectRaw(port);
    int rawAccepted = accept(listener, nullptr, nullptr);
    size_t rawReceived = 0;
    std::thread rawSink([&] { rawReceived = Sink(rawAccepted, total); });
    const auto rawStart = Clock::now();
    for (int i = 0; i < kMessages; ++i)
        SendAll(raw, wire.data(), wire.size());
    rawSink.join();
    const auto rawElapsed = Clock::now() - rawStart;
    close(raw);
    close(rawAccepted);

    std::printf(
        "send    %d enciphered type-94 messages of %zu bytes: %8.1f MB/s"
        "   raw TCP send(): %8.1f MB/s   (%zu / %zu bytes arrived)\n",
        kMessages, kPayload, MegabytesPerSecond(received, elapsed),
        MegabytesPerSecond(rawReceived, rawElapsed), received, rawReceived);
}

void BenchReceive(int listener, uint16_t port) {
    ProtocolMessage message;
    MakeVoiceMessage(&message);
    std::vector<uint8_t> wire(message.SerializedSize());
    size_t written = 0;
    message.Serialize(wire.data(), wire.size(), &written);
    std::vector<uint8_t> stream;
    for (int i = 0; i < kMessages; ++i)
        stream.insert(stream.end(), wire.begin(), wire.end());
    std::vector<uint8_t> plainStream = stream;
    const std::vector<uint8_t> secret = Secret();
    StreamCipher peerCipher;
    peerCipher.SetKey(secret.data(), 256);
    peerCipher.Encrypt(stream.data(), static_cast<int32_t>(stream.size()), true);

    CountingOwner owner;
    WorldConnection connection;
    connection.SetOwner(&owner);
    int accepted = Join(connection, listener, port);
    connection.recvCipher().SetKey(secret.data(), 256);
    const auto start = Clock::now();
    std::thread source([&] { SendAll(accepted, stream.data(), stream.size()); });
    while (owner.messages < kMessages && !owner.lost && !connection.broken())
        connection.Drain(platform::WallSeconds());
    const auto elapsed = Clock::now() - start;
    source.join();
    connection.Disconnect();
    close(accepted);

    int raw = ConnectRaw(port);
    int rawAccepted = accept(listener, nullptr, nullptr);
    const auto rawStart = Clock::now();
    std::thread rawSource([&] { SendAll(rawAccepted, plainStream.data(), plainStream.size()); });
    const size_t rawReceived = Sink(raw, plainStream.size());
    const auto rawElapsed = Clock::now() - rawStart;
    rawSource.join();
    close(raw);
    close(rawAccepted);

    std::printf(
        "receive %d enciphered type-94 messages of %zu bytes: %8.1f MB/s"
        "   raw TCP recv(): %8.1f MB/s   (%d messages delivered)\n",
        kMessages, kPayload,
        MegabytesPerSecond(static_cast<size_t>(owner.messages) * wire.size(), elapsed),
        MegabytesPerSecond(rawReceived, rawElapsed), owner.messages);
}

}  // namespace

int main() {
    uint16_t port = 0;
    int listener = Listen(&port);
    BenchSend(listener, port);
    BenchReceive(listener, port);
    close(listener);
    return 0;
}
