#pragma once
// The voice datagram transport: one UDP endpoint towards the room's voice relay and
// one I/O thread that sends what the audio engine queues and queues what arrives.
// The relay's clock replies give the offset used to timestamp outgoing voice.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/Net.h"
#include "voice/VoicePacket.h"
#include "world/transport/NetAddress.h"

namespace voice {

class VoiceUdpTransport {
public:
    // Each queue holds at most this many slots; the oldest goes first when full.
    static constexpr size_t kMaxQueuedSlots = 256;
    static constexpr size_t kReceiveBufferSize = 2 * kVoiceSlotSize;
    static constexpr int kIdlePollMs = 9999;
    static constexpr int kMaxReceivePasses = 32;
    static constexpr int kSocketBufferBytes = 32768;

    VoiceUdpTransport() = default;
    ~VoiceUdpTransport();
    VoiceUdpTransport(const VoiceUdpTransport&) = delete;
    VoiceUdpTransport& operator=(const VoiceUdpTransport&) = delete;

    // Stops any running thread, resolves the relay (an unresolvable host leaves the
    // address empty) and starts the I/O thread. Throws std::system_error when the
    // thread cannot be created. Start and Stop come from one controlling thread.
    int Start(const char* host, uint16_t port);
    // Wakes and joins the I/O thread; the queues keep their contents. -1, doing
    // nothing, when called on the I/O thread itself.
    int Stop();

    // Enciphers the datagram at the start of the slot in place and queues it.
    // 0; -1 when stopped; -2 when its lengths are impossible (slot untouched).
    int Enqueue(VoiceSlot& slot);

    // The oldest received datagram, still enciphered; false when none waits.
    bool TakeReceived(VoiceSlot& slot);
    // Called on the I/O thread after each datagram it queues for TakeReceived, so that the
    // taker need not poll for them. May be set at any time; nullptr for none.
    using ReceiveHook = void (*)();
    void SetReceiveHook(ReceiveHook hook) { m_receiveHook = hook; }
    // Datagrams TakeReceived has handed out so far: whoever takes them one at a time has
    // finished with all but the last of these.
    uint64_t TakenCount() const { return m_taken.load(); }
    size_t ReceiveQueued() const;
    size_t SendQueued() const;

    bool Running() const { return m_running.load(); }
    // Long waits (nothing to send) the I/O thread has gone into.
    uint64_t IdleWaits() const { return m_idleWaits.load(); }
    // From the last clock reply; meaningful once ClockKnown() (0 is a valid offset).
    int64_t ClockOffset() const { return m_clockOffset.load(); }
    int64_t RoundTrip() const { return m_roundTrip.load(); }
    bool ClockKnown() const { return m_clockKnown.load(); }

    // Diagnostics: a line of at most 4096 bytes to the sink, discarded without one.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    using LogSink = std::function<void(std::string_view)>;
    // Only while stopped: the I/O thread reads it unguarded.
    void SetLogSink(LogSink sink) { m_logSink = std::move(sink); }

private:
    void IoThread();
    void TakeClockReply(const ClockReply& reply);
    // Appends `length` bytes (zero-filled to a slot) under m_lock, dropping the oldest
    // slot when the queue is full.
    void Push(std::deque<VoiceSlot>& queue, const uint8_t* datagram, size_t length);
    bool SendWaiting() const;
    platform::WakeEvent& WakeEvent();

    NetAddress m_remote;
    uint16_t m_port = 0;
    mutable std::mutex m_lock;  // both queues
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_idleWaits{0};
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
    std::unique_ptr<platform::WakeEvent> m_wakeEvent;
    std::deque<VoiceSlot> m_receiveSlots;
    std::deque<VoiceSlot> m_sendSlots;
    std::atomic<int64_t> m_roundTrip{0};
    std::atomic<int64_t> m_clockOffset{0};
    std::atomic<bool> m_clockKnown{false};
    std::atomic<uint64_t> m_taken{0};
    std::atomic<ReceiveHook> m_receiveHook{nullptr};
    LogSink m_logSink;
};

// The process's one transport.
extern VoiceUdpTransport g_voiceTransport;

}  // namespace voice
