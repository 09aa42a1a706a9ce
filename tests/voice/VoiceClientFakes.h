/*
 * Fakes that record what the voice client does, so tests can check it afterwards. FakeWorld turns
 * each outgoing control message back into a Sent record. FakeEngine logs its calls as strings and
 * its packets as Packet records. Tests drain these records with the Take methods, each of which
 * swaps the vector out under the fake's own mutex, so each drain returns only what happened since
 * the previous one. Message and Deliver build inbound control messages byte by byte and feed them
 * to VoiceClient::Dispatch, the same layout FakeWorld parses on the way out.
 */
#pragma once
// Recording fakes of the voice client's world and engine ports, and a message builder that
// writes control messages byte by byte (independently of the header codec under test).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "voice/VoiceClient.h"
#include "voice/VoicePorts.h"

namespace voicetest {

// A control message as it left through the world port.
struct Sent {
    uint8_t type = 0;
    int32_t code = 0;
    int32_t from = 0;
    int32_t to = 0;
    std::string payload;
    // Defaulted equality compares all five fields, so tests can compare whole lists of sent
    // messages.
    bool operator==(const Sent&) const = default;
};

// Googletest picks up this PrintTo for failure output; the type is cast to int so it prints as a
// number, not as a character.
inline void PrintTo(const Sent& s, std::ostream* os) {
    *os << "{" << int(s.type) << " " << s.code << " from " << s.from << " to " << s.to << " '"
        << s.payload << "'}";
}

// Writes the value low byte first, e.g. -7 becomes 0xFFFFFFF9 and is written F9 FF FF FF.
inline void Put32(std::vector<uint8_t>& out, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Little-endian: length (2), type, 0, code, from, to (4 each), payload length (2), 0, 0.
inline std::vector<uint8_t> Message(uint8_t type, int32_t code, int32_t from, int32_t to,
                                    const std::string& payload = "") {
    std::vector<uint8_t> out;
    // The header is 20 bytes. E.g. the payload "7=2|5|0~Garden;" has 15 bytes, giving a total of
    // 35, written as 0x23 0x00.
    const size_t total = 20 + payload.size();
    out.push_back(static_cast<uint8_t>(total));
    out.push_back(static_cast<uint8_t>(total >> 8));
    out.push_back(type);
    out.push_back(0);
    Put32(out, code);
    Put32(out, from);
    Put32(out, to);
    // The payload length sits at bytes 16 and 17, followed by two zero bytes that bring the header
    // to 20.
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A control message as the relay sends it, handed to the voice client's dispatch; its result.
inline int Deliver(uint8_t type, int32_t code, int32_t from, int32_t to,
                   const std::string& payload = "") {
    const std::vector<uint8_t> bytes = Message(type, code, from, to, payload);
    return VoiceClient::Dispatch(bytes.data(), bytes.size());
}

inline int32_t Get32(const uint8_t* p) {
    // The top byte is widened to uint32_t before shifting by 24, so the shift does not go into the
    // sign bit of int.
    return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                                (static_cast<uint32_t>(p[3]) << 24));
}

class FakeWorld : public VoiceClient::WorldPort {
public:
    std::recursive_mutex& ApiLock() override { return apiLock; }
    int32_t VoipDataSend(const void* bytes, int32_t length) override {
        // A send goes through the connection, as the world client's does.
        std::lock_guard<std::recursive_mutex> connection(connectionLock);
        std::lock_guard<std::mutex> lock(m_lock);
        const auto* p = static_cast<const uint8_t*>(bytes);
        // A message shorter than the 20-byte header is neither recorded nor counted in rawLengths.
        if (length >= 20) {
            Sent sent;
            sent.type = p[2];
            sent.code = Get32(p + 4);
            sent.from = Get32(p + 8);
            sent.to = Get32(p + 12);
            // The payload is cut by the length at bytes 16 and 17, not by the total at bytes 0 and
            // 1.
            const size_t n = p[16] | (p[17] << 8);
            sent.payload.assign(reinterpret_cast<const char*>(p + 20), n);
            rawLengths.push_back(length);
            // With a nonzero sendReason the length is still recorded but the message is left out
            // of TakeSent, and the value is returned as the send's failure.
            if (sendReason == 0) sent_.push_back(sent);
        }
        return sendReason;
    }
    int32_t VoipControlSend(int32_t code, const char* text) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // A null text is recorded as an empty string.
        controls.emplace_back(code, text ? text : "");
        return 0;
    }
    // Like the world client, the queries take the API lock.
    int32_t UniverseSession() override {
        std::lock_guard<std::recursive_mutex> api(apiLock);
        return session;
    }
    bool VoipcastReady() override {
        std::lock_guard<std::recursive_mutex> api(apiLock);
        return ready;
    }
    std::string VoipcastHost() override {
        std::lock_guard<std::recursive_mutex> api(apiLock);
        // The host is guarded by the mutex because SetHost can change it from another thread.
        std::lock_guard<std::mutex> lock(m_lock);
        return host;
    }
    int32_t VoipcastPort() override { return port; }
    std::string VoipRight() override { return "voice-right"; }
    bool ReadVoipData(std::vector<uint8_t>* bytes) override {
        *bytes = voipData;
        return true;
    }
    int32_t RegisterVoipHandler(void (*handler)()) override {
        registered = handler;
        return 0;
    }
    void StopSession() override { ++stops; }
    void StartSession() override {
        ++starts;
        // onStart lets a test act from inside StartSession, after the start has been counted.
        if (onStart) onStart();
    }

    std::vector<Sent> TakeSent() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Sent> out;
        out.swap(sent_);
        return out;
    }
    void SetHost(const std::string& h, int32_t p) {
        std::lock_guard<std::mutex> lock(m_lock);
        host = h;
        port = p;
    }

    std::recursive_mutex apiLock;
    // The connection's own lock: taken by a send, and held (under the API lock) by the pumping
    // thread while it delivers received voice data.
    std::recursive_mutex connectionLock;
    // Session 5 matches the fixture's own session id.
    std::atomic<int32_t> session{5};
    std::atomic<bool> ready{true};
    std::atomic<int32_t> port{7000};
    std::atomic<int32_t> sendReason{0};
    // The fields below are neither atomic nor locked; tests read them after the client's calls
    // have returned.
    std::vector<std::pair<int32_t, std::string>> controls;
    std::vector<int32_t> rawLengths;
    std::vector<uint8_t> voipData;
    void (*registered)() = nullptr;
    int stops = 0;
    int starts = 0;
    void (*onStart)() = nullptr;

private:
    std::mutex m_lock;
    std::string host = "127.0.0.1";
    std::vector<Sent> sent_;
};

struct Packet {
    uint64_t timestamp;
    int32_t kind, from, to;
    uint32_t length;
};

class FakeEngine : public VoiceClient::EnginePort {
public:
    int Init(const char*, const char*, bool) override { return Note("Init"); }
    int Stop(bool) override { return Note("Stop"); }
    // Note returns 0, so Reopen's result is exactly reopenResult.
    int Reopen() override { return Note("Reopen") + reopenResult; }
    int SetCaptureActive(bool on) override {
        // Capture counts as on only when it is asked for and captureResult is 0. Turning capture
        // off always returns 0; only turning it on can fail.
        captureOn = on && captureResult == 0;
        Note(on ? "Capture(on)" : "Capture(off)");
        return on ? captureResult.load() : 0;
    }
    int SetPlaybackActive(bool on) override { return Note(on ? "Playback(on)" : "Playback(off)"); }
    int PushRelayedAudio(uint64_t timestamp, int32_t from, int32_t kind, uint32_t length,
                         const uint8_t*) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // The arguments arrive as (from, kind) but are stored in Packet's kind, from order, with
        // to left at 0.
        relayed.push_back({timestamp, kind, from, 0, length});
        return 0;
    }
    // Like the engine: refused while the transport is down or the own session id is unknown.
    int SendVoicePacket(uint64_t timestamp, int32_t kind, int32_t from, int32_t to, uint32_t length,
                        const uint8_t*) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // The packet is recorded before the refusal check, so TakePackets also shows the attempts
        // that got -4.
        packets.push_back({timestamp, kind, from, to, length});
        if (!transportUp || session < 1) return -4;
        return packetResult;
    }
    int SetStreamMode(int32_t code) override {
        streamMode = code;
        return 0;
    }
    void SetSendCallback(SendCallback callback) override { sendCallback = callback; }
    void SetTransportIds(int32_t s, int32_t c) override {
        session = s;
        channel = c;
        Note("Ids(" + std::to_string(s) + "," + std::to_string(c) + ")");
    }
    int ConnectTransport(const char* host, int32_t port) override {
        transportUp = true;
        return Note("Connect(" + std::string(host) + ":" + std::to_string(port) + ")");
    }
    // Like the engine, disconnecting forgets the ids.
    int DisconnectTransport() override {
        session = 0;
        channel = 0;
        transportUp = false;
        return Note("Disconnect");
    }
    int GetLevel(int32_t which, int* peak) override {
        // 256 selects the capture levels and any other value selects playback; the peak is written
        // only when a pointer is given.
        if (peak) *peak = which == 256 ? capturePeak : playbackPeak;
        return which == 256 ? captureRms : playbackRms;
    }
    int SetParameter(int32_t which, float value, int32_t) override {
        return Note("Param(" + std::to_string(which) + "," + std::to_string(value) + ")");
    }
    int SetLoopback(bool) override { return 0; }
    void SetFreehand(bool on) override { Note(on ? "Freehand(on)" : "Freehand(off)"); }
    std::vector<std::string> ListCaptureDevices() override { return {"Default Input", "Mic"}; }
    std::vector<std::string> ListPlaybackDevices() override { return {"Speakers"}; }
    int SelectCaptureDevice(const char* name) override {
        // Only "Mic" can be selected for capture; every playback selection fails with -1.
        return std::strcmp(name, "Mic") == 0 ? 0 : -1;
    }
    int SelectPlaybackDevice(const char*) override { return -1; }
    uint32_t OsVersion() override { return 0x4A610006; }

    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    std::vector<Packet> TakePackets() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Packet> out;
        out.swap(packets);
        return out;
    }

    std::atomic<int> captureResult{0};
    std::atomic<int> packetResult{0};
    std::atomic<int> reopenResult{0};
    std::atomic<bool> captureOn{false};
    std::atomic<int32_t> streamMode{-1};
    // The transport as the engine holds it.
    std::atomic<bool> transportUp{false};
    std::atomic<int32_t> session{0};
    std::atomic<int32_t> channel{0};
    SendCallback sendCallback = nullptr;
    int captureRms = 0, capturePeak = 0, playbackRms = 0, playbackPeak = 0;
    std::vector<Packet> relayed;

private:
    // Note always returns 0, so methods that return its result report success.
    int Note(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_lock);
        // Each piece in every recorded call is handed to the receivers in turn, so the pieces of
        // one frame arrive in the order they were sent.
        calls.push_back(call);
        return 0;
    }
    std::mutex m_lock;
    std::vector<std::string> calls;
    std::vector<Packet> packets;
};

}  // namespace voicetest
